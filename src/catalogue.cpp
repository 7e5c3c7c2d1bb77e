// The catalogue: the tune table read from the list file at start-up (or made of the names on
// the command line), the tags of its tunes, and the list's pages, mapped and held with a lease
// so that no other program can change a name under the program.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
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
    std::string text = std::string("Cannot read the music list '") + musiclist + "': " + why + ".\n";
    missingList(text.c_str(), nullptr);
}

// The list as mapped from its file: the names point into these bytes, which are the file's own
// cached pages for as long as nothing writes to it. So that a writer cannot change the names
// under the program, the list is held with a read lease: another program's open for writing
// or truncation first tells this one (SIGIO), which then takes a copy of every page and lets
// the writer go on. Where no lease can be had, the copy is taken at once. A page that is cut
// off the file all the same (a lease broken by time, a disk error) raises SIGBUS when it is
// read; the handler puts zero pages in its place and notes the loss.
char *mappedList = nullptr;
size_t mappedBytes = 0;
int listFd = -1;
// Set by the SIGBUS handler, which may run in any thread of the parse at once: lock-free, and
// so safe in a handler.
std::atomic<bool> namesLost{false};
static_assert(std::atomic<bool>::is_always_lock_free);
volatile sig_atomic_t namesDetached = 0;
// Set by the lease's handler: another program opened the list to write or cut it, which its
// size and times need not show yet.
volatile sig_atomic_t writerNoticed = 0;

// The fault is taken in the thread that read the page, which may be any of those that parse
// the list; two of them may be here at once, each putting zero pages from its own page on, and
// a thread still reading a later page then reads zeros: the list is not read whole either way.
void lostPages(int, siginfo_t *info, void *) {
    int saved = errno;
    char *at = static_cast<char *>(info->si_addr);
    if (mappedList == nullptr || at < mappedList || at >= mappedList + mappedBytes) {
        // Not the list: the fault it is, as though no handler had been there.
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
        return;
    }
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    char *from = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(at) & ~(page - 1));
    size_t rest = static_cast<size_t>(mappedList + mappedBytes - from);
    if (mmap(from, rest, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
        MAP_FAILED) {
        signal(SIGBUS, SIG_DFL);
        return;
    }
    namesLost = true;
    errno = saved;
}

// Puts a copy of the mapped list in its place, then gives up the lease. The copy is memory of
// its own, moved over the mapping in one step: even pages written to, once cut off the file,
// would be taken from the program. Only system calls and a copy: it runs in the SIGIO handler.
void copyMappedPages() {
    if (mappedList != nullptr && !namesDetached) {
        void *copy = mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy != MAP_FAILED) {
            memcpy(copy, mappedList, mappedBytes);
            if (mremap(copy, mappedBytes, mappedBytes, MREMAP_MAYMOVE | MREMAP_FIXED,
                       mappedList) == MAP_FAILED) {
                munmap(copy, mappedBytes);
            }
        }
    }
    namesDetached = 1;
    if (listFd >= 0) fcntl(listFd, F_SETLEASE, F_UNLCK);
}

void listWanted(int, siginfo_t *, void *) {
    int saved = errno;
    writerNoticed = 1;
    copyMappedPages();
    errno = saved;
}

// Guards the mapping of fd; false when no lease could be had.
bool guardMappedList(int fd) {
    installListGuards(lostPages, listWanted);
    return fcntl(fd, F_SETSIG, SIGIO) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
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

// Reads the whole of fd into one block, for a file that cannot be mapped. nullptr with errno
// set when a read fails or memory runs out.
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
    // A list read before (only the tests read one twice) is let go.
    if (listFd >= 0) close(listFd);
    listFd = -1;
    mappedList = nullptr;
    namesLost = false;
    namesDetached = 0;
    writerNoticed = 0;
    forgetLongNames();
    size_t size = static_cast<size_t>(st.st_size);
    const int parts = listParts(size);
    const char *block = "";
    bool leased = false;
    // A writer's open between the lease and the end of the load is answered once the mapping
    // and the descriptor that holds the lease are known: until then the handler could neither
    // copy the names nor give the lease up, and the writer would wait for the kernel's break.
    sigset_t io, before;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, &before);
    if (size > 0) {
        // Mapped, the list costs no memory of its own: its names are the file's cached pages.
        // The lease comes first, so that no writer can come between it and the mapping.
        leased = guardMappedList(fd);
        // A list parsed in parts has each part's pages made by the thread that parses it.
        const int populate = parts > 1 ? 0 : MAP_POPULATE;
        void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | populate, fd, 0);
        if (map != MAP_FAILED) {
            mappedList = static_cast<char *>(map);
            mappedBytes = size;
            block = mappedList;
        } else {
            char *read = readWhole(fd, size, &size);
            if (read == nullptr) unreadableList(strerror(errno));
            block = read;
        }
    }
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
    // A page of the file that could not be read while it was parsed (a disk error, or another
    // program that cut the list short) leaves a list that was not read whole.
    if (namesLost) unreadableList(strerror(EIO));
    struct stat after;
    bool sameFile = fstat(fd, &after) == 0 && after.st_size == st.st_size &&
                    after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    loadedList = LoadedList{musiclist, st, written && sameFile, tunes, nrsongs};
    if (mappedList != nullptr && leased) {
        listFd = fd;  // the lease lasts as long as this descriptor
    } else {
        if (mappedList != nullptr) copyMappedPages();
        close(fd);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool listNamesLost() { return namesLost; }

void detachNamesFromList() { copyMappedPages(); }

bool listChangedSinceLoad(const char *path) {
    if (loadedList.path == nullptr || strcmp(path, loadedList.path) != 0) return false;
    // Pages cut off the mapped list took the names the table had from it with them.
    if (listNamesLost()) return true;
    struct stat now;
    return stat(path, &now) != 0 || !sameFileState(now, loadedList.file);
}

bool listStillAsLoaded(const char *path, const struct stat &now) {
    if (loadedList.path == nullptr || strcmp(path, loadedList.path) != 0) return true;
    const struct stat &then = loadedList.file;
    return !writerNoticed && !listNamesLost() && now.st_dev == then.st_dev &&
           now.st_ino == then.st_ino && now.st_size == then.st_size &&
           now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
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
