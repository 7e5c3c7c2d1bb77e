// SPDX-License-Identifier: GPL-2.0-or-later
// Standard error of the scan: the warnings, which any thread may write, and the progress line,
// which the main thread draws while standard error is a terminal. One lock keeps a warning
// from landing in the middle of the progress line.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mklist.h"
#include "core.h"

namespace mklist {

const char *const PROGRAM = "zinto-mklist";

namespace {

std::mutex errorLock;                        // held for every write to standard error
bool enabled = false;                        // standard error is a terminal
std::atomic<bool> drawn{false};              // a progress line is on the screen now
long found = 0;                              // entries seen that are not folders (main thread)
std::atomic<long> readCount{0};              // music files opened (the readers)
std::atomic<long> unreadable{0};             // files that could not be opened or looked at
long skipped = 0;                            // music files whose names the list cannot hold
std::string folder;                          // the folder being read, as listed (main thread)
bool walking = true;                         // the line shows the folder until the walk ends
std::chrono::steady_clock::time_point last;  // when the line was drawn last

int terminalColumns() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void drawProgress() {
    char counts[64];
    snprintf(counts, sizeof counts, "files found: %ld, read: %ld%s", found, readCount.load(),
             walking ? "  " : "");
    // One column is kept free: writing the last one would wrap the line on some terminals.
    int room = terminalColumns() - 1;
    std::string line = "\r";
    line += screenText(counts, room);
    int left = room - static_cast<int>(strlen(counts));
    if (left > 0 && walking) line += shownName(folder, left);
    line += "\033[K";
    std::lock_guard<std::mutex> hold(errorLock);
    fputs(line.c_str(), stderr);
    drawn = true;
}

}  // namespace

std::string shownName(const std::string &path, int maxcols) {
    std::string out;
    size_t end = path.size();
    if (end > 1 && path[end - 1] == '/') end--;
    for (size_t i = 0; i < end; i++) {
        if (path[i] == '\n') {
            out += "\\n";
        } else {
            out += path[i];
        }
    }
    if (out.empty()) out = ".";
    return screenText(out.c_str(), maxcols);
}

void enableProgress() { enabled = true; }

void warn(const std::string &text) {
    std::lock_guard<std::mutex> hold(errorLock);
    if (drawn) {
        fputs("\r\033[K", stderr);
        drawn = false;
    }
    fprintf(stderr, "%s: %s\n", PROGRAM, text.c_str());
}

void warnUnreadable(const std::string &path, int error) {
    warn("cannot read " + shownName(path) + ": " + strerror(error));
}

void countFound() { found++; }

void countRead() { readCount++; }

void countUnreadable() { unreadable++; }

void countSkipped(long files) { skipped += files; }

void setProgressFolder(const std::string &name) {
    folder = name;
    tickProgress();
}

void tickProgress(bool force) {
    if (!enabled) return;
    auto now = std::chrono::steady_clock::now();
    if (!force && drawn && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    drawProgress();
}

void walkEnded() { walking = false; }

void endProgress() {
    if (!enabled) return;
    walking = false;
    tickProgress(true);
    // The closing figures, which add up to the files found: each is read, no music, or left
    // out for one reason.
    std::string figures = std::to_string(found - readCount - unreadable - skipped) + " not music";
    if (skipped > 0) figures += ", " + std::to_string(skipped) + " with names the list cannot hold";
    if (unreadable > 0) figures += ", " + std::to_string(unreadable) + " unreadable";
    std::lock_guard<std::mutex> hold(errorLock);
    fprintf(stderr, "\n%s: of the files found, %s\n", PROGRAM, figures.c_str());
    drawn = false;
}

}  // namespace mklist
