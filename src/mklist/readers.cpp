// SPDX-License-Identifier: GPL-2.0-or-later
// The pool of reader threads: each takes the next music file that the walk queued, opens it and
// measures its length, while the main thread walks on. The files stay in the order they were
// queued; the list is sorted when all are read, so the output never depends on which reader
// was quicker.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "mklist.h"

namespace mklist {

namespace {

std::mutex queueLock;             // guards everything below but the threads
std::condition_variable queued;   // a file was queued, or the walk has ended
std::condition_variable allRead;  // the last file was read after the walk had ended
std::deque<Found> files;          // every file queued; push_back keeps the others in place
size_t nextFile = 0;              // the first file that no reader has taken
size_t filesRead = 0;             // files whose reader is done with them
bool walkDone = false;            // no more files will be queued
size_t sleeping = 0;              // readers waiting for a file
std::vector<std::thread> threads;

void measure(Found &file, mpg123_handle *mh) {
    const std::string &path = file.open.empty() ? file.listed : file.open;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        warnUnreadable(file.listed, errno);
        countUnreadable();
        return;
    }
    countRead();
    file.readable = true;
    if (file.kind == Kind::Vorbis) {
        file.length = vorbisLength(fd, file.listed);
    } else if (file.kind == Kind::Mpeg) {
        file.length = mpegLength(mh, fd);
    } else {
        file.length = taggedLength(fd, lowerExtension(file.listed), file.listed);
    }
}

void readerThread() {
    mpg123_handle *mh = newMpegReader();
    std::unique_lock<std::mutex> hold(queueLock);
    for (;;) {
        while (nextFile == files.size() && !walkDone) {
            sleeping++;
            queued.wait(hold);
            sleeping--;
        }
        if (nextFile == files.size()) break;  // the walk has ended and every file is taken
        Found &file = files[nextFile++];
        hold.unlock();
        measure(file, mh);
        hold.lock();
        filesRead++;
        if (walkDone && filesRead == files.size()) allRead.notify_one();
    }
    hold.unlock();
    if (mh != nullptr) mpg123_delete(mh);
}

}  // namespace

int processorCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

void startReaders(int count) {
    try {
        for (int i = 0; i < count; i++) threads.emplace_back(readerThread);
    } catch (const std::system_error &) {
        // Fewer readers than processors; with none at all, the main thread reads at the end.
    }
}

namespace {

// Files found by the walk and not yet handed to the readers: they are queued a few at a time,
// under one lock, which the readers then take less often from the walk.
std::vector<Found> pending;
constexpr size_t BATCH = 16;

}  // namespace

void addFile(std::string open, std::string listed, Kind kind) {
    pending.push_back(Found{std::move(open), std::move(listed), kind});
    if (pending.size() >= BATCH) handFiles();
}

void handFiles() {
    if (pending.empty()) return;
    bool wake;
    {
        std::lock_guard<std::mutex> hold(queueLock);
        for (Found &file : pending) files.push_back(std::move(file));
        // A reader is woken only when the readers awake have more than two files each to
        // take: waking one costs the walk a system call, and a reader that is awake takes
        // every file queued before it sleeps again, so no file waits for a reader.
        size_t waiting = files.size() - nextFile;
        size_t awake = threads.size() - sleeping;
        wake = sleeping > 0 && waiting > 2 * awake;
    }
    pending.clear();
    if (wake) queued.notify_one();
}

std::deque<Found> &finishReaders() {
    handFiles();
    walkEnded();
    std::unique_lock<std::mutex> hold(queueLock);
    walkDone = true;
    queued.notify_all();
    if (threads.empty()) {
        hold.unlock();
        readerThread();
        hold.lock();
    }
    while (filesRead < files.size()) {
        allRead.wait_for(hold, std::chrono::milliseconds(100));
        hold.unlock();
        tickProgress();
        hold.lock();
    }
    hold.unlock();
    for (std::thread &t : threads) t.join();
    threads.clear();
    return files;
}

}  // namespace mklist
