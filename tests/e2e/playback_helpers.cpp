// SPDX-License-Identifier: GPL-2.0-or-later
#include "playback_helpers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// The result has exactly width bytes: longer text is cut, shorter text is filled with NULs, so
// "abc" at width 5 becomes "abc" and two NULs.
std::string padded(const std::string &text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, '\0');
    return s;
}

std::string trimmed(std::string s) {
    // For an empty or all-blank string find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // everything is erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

}  // namespace

std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album,
                     const std::string &year) {
    // 3 + 30 + 30 + 30 + 4 + 30 = 127 bytes; the genre byte below makes 128.
    std::string tag = "TAG" + padded(title, 30) + padded(artist, 30) + padded(album, 30) +
                      padded(year, 4) + padded("", 30);
    tag += '\xff';  // no genre
    return tag;
}

std::string taggedMp3(const std::string &title, const std::string &artist, const std::string &album,
                      const std::string &year) {
    return std::string(600, '\x55') + id3v1Tag(title, artist, album, year);
}

int runEncoder(const Fixture &fx, std::vector<std::string> argv) {
    // The pointers refer to the strings in argv, which is taken by value so that they are writable
    // and live until the child has ended.
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = fx.path("encoder.log");
    // The actions run in this order in the child. Descriptor 1 must be the log before it is
    // duplicated onto 2, and O_APPEND keeps the output of earlier runs.
    posix_spawn_file_actions_addchdir_np(&actions, fx.dir().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    // If the spawn fails, status stays -1, which WIFEXITED does not take for an exit, so the
    // result is -1, as it is for death by a signal.
    int status = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TitleLine titleLine(const Terminal &t) {
    // With 80 columns the title is columns 0 to 67, the remaining time 68 to 72 and the elapsed
    // time 74 to 78.
    return TitleLine{trimmed(t.text(0, 0, t.cols() - 12)), remainingField(t), elapsedField(t)};
}

void PrintTo(const TitleLine &l, std::ostream *os) {
    *os << "[" << l.title << "] [" << l.remaining << "] [" << l.elapsed << "]";
}

std::string describe(const std::vector<TitleLine> &states) {
    std::ostringstream s;
    for (const TitleLine &l : states) {
        s << "  ";
        PrintTo(l, &s);
        s << "\n";
    }
    return states.empty() ? "  (none)\n" : s.str();
}

std::vector<TitleLine> watchTitleLine(Terminal &t,
                                      const std::function<bool(const Terminal &)> &until,
                                      const std::string &what, milliseconds timeout) {
    std::vector<TitleLine> states;
    auto result = t.waitFor(
        [&] {
            // Recorded before until is asked, so the state that ends the wait is in the list too.
            TitleLine now = titleLine(t);
            // Only the last entry is compared: a title that goes from A to B and back to A gives
            // three entries.
            if (states.empty() || !(states.back() == now)) states.push_back(now);
            return until(t);
        },
        what, timeout);
    if (!result) {
        ADD_FAILURE() << result.message() << "\ntitle lines seen:\n" << describe(states);
        states.clear();
    }
    return states;
}

void waitForStartOfSecond(Terminal &t) {
    auto early = [] {
        timeval now;
        gettimeofday(&now, nullptr);
        // The window keeps clear of the second's boundary on both sides. It is at most 650 ms away
        // (from 0.40 to 1.05), well within the timeout.
        return now.tv_usec >= 50000 && now.tv_usec < 400000;
    };
    EXPECT_TRUE(t.waitFor(early, "the start of a second", milliseconds(2000)));
}

::testing::AssertionResult holdsFor(Terminal &t, const std::function<bool()> &pred,
                                    const std::string &what, milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    bool broken = false;
    // The result of the wait is not used: broken alone decides. The extra second lets the end
    // time, not the timeout, finish the wait.
    t.waitFor(
        [&] {
            if (!pred()) broken = true;
            return broken || std::chrono::steady_clock::now() >= end;
        },
        what, duration + milliseconds(1000));
    if (broken)
        return ::testing::AssertionFailure() << "no longer true: " << what << "\n" << t.dump();
    return ::testing::AssertionSuccess();
}

bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself hold ")", so the last one is searched;
    // the state letter follows it after a blank.
    size_t paren = line.rfind(')');
    return paren == std::string::npos || line.compare(paren, 3, ") Z") == 0;
}

std::vector<PlayerRecord> startsIn(const Fixture &fx, const std::string &log) {
    std::vector<PlayerRecord> starts;
    // A log that does not exist yet counts as one without starts, so this can be polled before any
    // player has run.
    for (PlayerRecord &r : parsePlayerLog(fx.tryRead(log).value_or("")))
        if (r.kind == "start") starts.push_back(std::move(r));
    return starts;
}

std::vector<PlayerRecord> waitForStarts(const Fixture &fx, Terminal &t, size_t n,
                                        const std::string &log, milliseconds timeout) {
    EXPECT_TRUE(t.waitFor([&] { return startsIn(fx, log).size() >= n; },
                          std::to_string(n) + " player starts in " + log, timeout));
    // Read again after the wait, so the result can also hold more than n starts.
    return startsIn(fx, log);
}

std::unique_ptr<Terminal> startWithPlayer(const Fixture &fx, const std::vector<std::string> &lines,
                                          const std::string &mode) {
    fx.writeList(lines);
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({}, mode);
    EXPECT_TRUE(waitForMainScreen(*t));
    return t;
}

std::string wrapFakePlayer(const Fixture &fx, const std::string &name, const std::string &mode) {
    // The shell expands mode when the script runs: "${1%.mp3}" makes the tune exit.mp3 run in mode
    // exit. exec keeps the process id, so the player is still the program's direct child.
    fx.write(name,
             "#!/bin/sh\n"
             "export FAKEPLAYER_LOG='" +
                 fx.path(name + ".log") +
                 "'\n"
                 "export FAKEPLAYER_MODE=" +
                 mode +
                 "\n"
                 "exec '" +
                 kFakePlayer + "' \"$0\" \"$@\"\n",
             0755);
    return fx.path(name);
}

std::string statusField(pid_t pid, const std::string &key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 2);
    return "";
}

char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

pid_t forkJob() {
    pid_t job = fork();
    if (job == 0) {
        // Parent and child both set the group, so it exists whichever of them runs first.
        setpgid(0, 0);
        // tcsetpgrp from a background group raises SIGTTOU, which would stop the child. The
        // default is restored afterwards because an ignored signal stays ignored across exec.
        signal(SIGTTOU, SIG_IGN);
        tcsetpgrp(0, getpid());
        signal(SIGTTOU, SIG_DFL);
        return 0;
    }
    setpgid(job, job);
    return job;
}

// (A session leader's own group has no such parent, and the system does not stop it on
// Ctrl-Z.)
pid_t programUnderJobControl(Terminal &t) {
    std::vector<std::pair<pid_t, char>> below = childProcesses(t.pid());
    return below.size() == 1 ? below[0].first : -1;
}

void underJobControl() {
    pid_t program = forkJob();
    // The child returns to go on as the program; the parent never returns from this function.
    if (program == 0) return;
    int status;
    for (;;) {
        // Without WUNTRACED a stopped program is not reported, so the parent keeps waiting through
        // a Ctrl-Z until the program really ends.
        pid_t r = waitpid(program, &status, 0);
        if (r == program) break;
        if (r < 0 && errno != EINTR) _exit(126);
    }
    if (WIFSIGNALED(status)) {
        // The parent dies of the same signal, so whoever waits for it sees the program's own end.
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

}  // namespace e2e
