// SPDX-License-Identifier: GPL-2.0-or-later
// The catalogue: the tune table read from the list file at start-up (or made of the names on
// the command line), the tags of its tunes, and the list's bytes, copied once into memory of
// the program's own so that no other program can change a name under it.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

const char *musiclist = "list";
Tune *tunes;
int nrsongs = 0;
int nrtagged = 0;
int oneShotPlaylist = 0;
LoadedList loadedList;

namespace {

[[noreturn]] void missingList(const char *first, const char *second) {
    leaveCurses();
    reportToUser(first);
    if (second != nullptr) reportToUser(second);
    endProgram(1);
}

// A list that is there but cannot be read whole: the program ends rather than start on part
// of it, which its save would then write over the whole.
[[noreturn]] void unreadableList(const char *why) {
    std::string text =
        std::string("Cannot read the music list '") + musiclist + "': " + why + ".\n";
    missingList(text.c_str(), nullptr);
}

// Memory for a large table that lives until exit: fresh zeroed pages. Only what is used is
// ever touched, so the block may be sized generously. (Huge pages would be fewer faults, but
// where none is free the kernel compacts memory for them at the first touch, which made some
// starts several times slower than the rest.)
void *takeBlock(size_t size) {
    if (size < (1 << 21)) return calloc(1, size);
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    return block;
}

// Reads the whole of fd, of about expected bytes, into one block, by one thread: a list too
// small to be read in parts, or one that changed while it was. nullptr with errno set when a
// read fails or memory runs out.
char *readWhole(int fd, size_t expected, size_t *size) {
    size_t capacity = expected + 1;
    char *block = static_cast<char *>(malloc(capacity));
    size_t used = 0;
    while (block != nullptr) {
        if (used == capacity) {
            char *larger = static_cast<char *>(realloc(block, capacity * 2));
            if (larger == nullptr) free(block);
            block = larger;
            capacity *= 2;
            continue;
        }
        ssize_t n = read(fd, block + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            free(block);
            errno = error;
            return nullptr;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (block == nullptr) errno = ENOMEM;
    *size = used;
    return block;
}
// Reads size bytes of fd into block in `parts` stretches, each by a thread of its own: the copy
// out of the page cache is most of a large list's load, and many threads make it in a fraction
// of the time. False when a read fails or the file holds fewer bytes by now.
bool readInParts(int fd, char *block, size_t size, int parts) {
    std::atomic<bool> whole{true};
    auto readStretch = [&](size_t from, size_t to) {
        while (from < to) {
            ssize_t n = pread(fd, block + from, to - from, static_cast<off_t>(from));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                whole = false;
                return;
            }
            from += static_cast<size_t>(n);
        }
    };
    // The program's signals are for its main thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::vector<std::thread> threads;
    const size_t stretch = size / static_cast<size_t>(parts) + 1;
    size_t from = stretch;
    try {
        for (; from < size; from += stretch) {
            threads.emplace_back(readStretch, from, std::min(size, from + stretch));
        }
    } catch (const std::system_error &) {
        readStretch(from, size);  // a thread that cannot start: its stretch and the rest here
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    readStretch(0, std::min(size, stretch));
    for (std::thread &thread : threads) thread.join();
    return whole;
}

// The bytes of the list open as fd, of size bytes when it was opened, in memory of the
// program's own: *size is then what was read. nullptr, with errno set, when a read fails or
// memory runs out.
char *readList(int fd, size_t *size) {
    const int parts = listParts(*size);
    if (parts > 1) {
        char *block = static_cast<char *>(takeBlock(*size + 1));
        if (block != nullptr && readInParts(fd, block, *size, parts)) return block;
        // Cut short meanwhile, or a read failed: what it holds now, read from its start.
        if (block != nullptr) munmap(block, *size + 1);
        if (lseek(fd, 0, SEEK_SET) != 0) return nullptr;
    }
    return readWhole(fd, *size, size);
}

// Opens the list to read it, or ends the program saying why it cannot.
int openList(struct stat *st) {
    int fd = openRegularFile(musiclist, st);
    if (fd < 0 && errno == ENOENT) {
        missingList("I'm sorry, I can't find the music list (called 'list').\n",
                    "Make one in this folder with zinto-mklist: zinto-mklist -o list .\n");
    }
    if (fd < 0 && errno == NOT_REGULAR) unreadableList("it is not a regular file");
    if (fd < 0) unreadableList(strerror(errno));
    return fd;
}

// Has the kernel make the pages of table that the list will fill, as many as the lines of its
// first part promise, in one call: many times faster than one fault a page.
void prepareTable(Tune *table, const char *block, size_t size, size_t capacity) {
    if (size == 0) return;
    const size_t sample = std::min<size_t>(size, 1 << 18);
    size_t lines = countListLines(block, sample);
    size_t expected = static_cast<size_t>(static_cast<double>(size) / sample * lines * 1.02) + 1;
    // The first part may promise far more lines than the rest holds (a run of empty lines
    // before long names): past a few million tunes the records are made as the lines fill
    // them, so that such a list never costs many times its size in memory.
    constexpr size_t mostPrepared = size_t{1} << 22;
    madvise(table, std::min({expected, capacity, mostPrepared}) * sizeof(Tune), MADV_POPULATE_WRITE);
}

}  // namespace

void loadMusicList() {
    struct stat st;
    int fd = openList(&st);
    forgetLongNames();
    // A copy of its own: another program may write or cut the list while this one runs (or
    // stands stopped) without waiting for it, and the names stay those that were read.
    size_t size = static_cast<size_t>(st.st_size);
    const char *block = "";
    if (size > 0) {
        char *read = readList(fd, &size);
        if (read == nullptr) unreadableList(strerror(errno));
        block = read;
    }
    const int parts = listParts(size);
    // The table may take one record a byte; only the records that the lines fill are touched.
    size_t capacity = std::min<size_t>(size + 1, INT_MAX);
    tunes = static_cast<Tune *>(takeBlock(capacity * sizeof(Tune)));
    if (tunes == nullptr) {
        capacity = std::min<size_t>(countListLines(block, size), INT_MAX);
        tunes = static_cast<Tune *>(takeBlock(capacity * sizeof(Tune)));
    }
    if (tunes == nullptr) {
        leaveCurses();
        reportToUser("Not enough memory for the music list.\n");
        endProgram(1);
    }
    // In parts, each thread makes the pages of its own stretch of the table, of which it knows
    // the size once it has counted its lines.
    if (parts == 1) prepareTable(tunes, block, size, capacity);
    bool written = false;
    nrsongs = parseMusicListInParts(block, size, tunes, static_cast<int>(capacity), &written, parts);
    // A list changed while it was read is not the one whose state st holds: the save leaves
    // it alone.
    struct stat after;
    bool sameFile = fstat(fd, &after) == 0 && sameFileState(after, st) &&
                    size == static_cast<size_t>(st.st_size);
    close(fd);
    loadedList = LoadedList{musiclist, st, written && sameFile, tunes, nrsongs, block};
}

bool listChangedSinceLoad(const char *path) {
    if (loadedList.path == nullptr || strcmp(path, loadedList.path) != 0) return false;
    struct stat now;
    return stat(path, &now) != 0 || !listStillAsLoaded(path, now, false);
}

bool listStillAsLoaded(const char *path, const struct stat &now, bool linked) {
    if (loadedList.path == nullptr || strcmp(path, loadedList.path) != 0) return true;
    return linked ? sameFileContent(now, loadedList.file) : sameFileState(now, loadedList.file);
}

void useOneShotTunes(int count, char **names) {
    oneShotPlaylist = 1;
    nrsongs = count;
    tunes = static_cast<Tune *>(calloc(static_cast<size_t>(count), sizeof(Tune)));
    if (tunes == nullptr) {
        leaveCurses();
        reportToUser("Not enough memory for the tune table.\n");
        endProgram(1);
    }
    for (int i = 0; i < count; i++) {
        fputs(names[i], stderr);
        fputs("**", stderr);
        tunes[i].name = names[i];
        tunes[i].length = 0;
        tunes[i].flags = TAGGED;
    }
    fflush(stderr);
    nrtagged = count;
}

void setTagged(int t, bool on) {
    Tune &tune = tunes[t];
    if (((tune.flags & TAGGED) != 0) == on) return;
    tune.flags = on ? TAGGED : 0;
    nrtagged += on ? 1 : -1;
}

void tagAllTunes() {
    bool untag = (tunes[0].flags & TAGGED) != 0;
    for (int i = 0; i < nrsongs; i++) tunes[i].flags = untag ? 0 : TAGGED;
    nrtagged = untag ? 0 : nrsongs;
}

void setTuneTableForTesting(Tune *table, int count) {
    tunes = table;
    nrsongs = count;
    nrtagged = 0;
    for (int i = 0; i < count; i++) nrtagged += (table[i].flags & TAGGED) != 0;
}
