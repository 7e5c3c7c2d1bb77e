// The music list file: read once at start-up into the tune table, written back at ESC.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "zinto.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

// What the list file was when it was read, and whether writing the tune table back would give
// the same bytes again (every line already "%s#%d\n"): then a save only needs the backup.
struct stat loadedList;
bool listLoaded = false;  // loadedList holds that state
bool listIsWrittenForm = false;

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

// The lengths of names too long for Tune::nameLength, by where they start.
using LongNames = std::vector<std::pair<const char *, size_t>>;
LongNames longNames;

const char noName[] = "";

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
    copyMappedPages();
    errno = saved;
}

void install(int sig, void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// Guards the mapping of fd; false when no lease could be had.
bool guardMappedList(int fd) {
    install(SIGBUS, lostPages);
    install(SIGIO, listWanted);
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

// The first '#' or line feed in [p, end), or end.
const char *hashOrLineEnd(const char *p, const char *end) {
#ifdef __SSE2__
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        int found = _mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, hash), _mm_cmpeq_epi8(bytes, lineFeed)));
        if (found != 0) return p + __builtin_ctz(static_cast<unsigned>(found));
        p += 16;
    }
#endif
    while (p < end && *p != '#' && *p != '\n') p++;
    return p;
}

// Reads the length after a line's '#', from p up to the line end or end: blanks, a sign,
// digits. Returns where the number ended; *written says whether the text so far is the
// number's own written form ("%d").
const char *readLength(const char *p, const char *end, int32_t *length, bool *written) {
    const char *start = p;
    while (p < end && *p != '\n' && isBlank(*p)) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    const char *digits = p;
    long long value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
        p++;
    }
    size_t count = static_cast<size_t>(p - digits);
    if (count == 0) {
        *length = 0;
        *written = false;
        return p;
    }
    if (negative) value = -value;
    bool clamped = value > INT_MAX || value < INT_MIN;
    *length = static_cast<int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
    // "%d" writes no blank, no '+', no leading zero and no "-0".
    *written = (digits == start || (digits == start + 1 && negative)) && !clamped &&
               (digits[0] != '0' || (count == 1 && !negative));
    return p;
}

void setName(Tune *tune, const char *name, size_t length, LongNames *longs) {
    if (length == 0) {
        tune->name = noName;
        tune->nameLength = 0;
        return;
    }
    tune->name = name;
    if (length >= LONG_NAME) {
        tune->nameLength = LONG_NAME;
        longs->emplace_back(name, length);
    } else {
        tune->nameLength = static_cast<uint32_t>(length);
    }
}

}  // namespace

ListLine splitListLine(const char *line, size_t len) {
    ListLine result{len, 0, false};
    const char *hash = static_cast<const char *>(memchr(line, '#', len));
    if (hash == nullptr) return result;
    result.nameLength = static_cast<size_t>(hash - line);
    const char *end = line + len;
    result.writtenForm = readLength(hash + 1, end, &result.length, &result.writtenForm) == end &&
                         result.writtenForm;
    return result;
}

size_t tuneNameLength(const Tune &tune) {
    if (tune.nameLength == 0) return strlen(tune.name);
    if (tune.nameLength != LONG_NAME) return tune.nameLength;
    for (const auto &[name, length] : longNames) {
        if (name == tune.name) return length;
    }
    return strlen(tune.name);
}

std::string tuneName(const Tune &tune) {
    const char *name = tune.name;
    size_t length = tuneNameLength(tune);
    const char *nul = static_cast<const char *>(memchr(name, '\0', length));
    return std::string(name, nul != nullptr ? static_cast<size_t>(nul - name) : length);
}

namespace {

// Parses the lines of block[0..size) into table, at most capacity of them, the lengths of names
// too long for their field into longs. One tune a line, of any length; a file without any
// character is one empty line.
int parseLines(const char *block, size_t size, Tune *table, int capacity, bool *writtenForm,
               LongNames *longs) {
    bool written = size > 0;
    const char *p = block;
    const char *end = block + size;
    int i = 0;
    while (i < capacity && (p < end || (size == 0 && i == 0))) {
        const char *stop = hashOrLineEnd(p, end);
        Tune &tune = table[i++];
        tune.flags = 0;
        if (stop == end || *stop == '\n') {
            // No '#': the whole line is the name, and a CR before the line feed is no part of it.
            size_t len = static_cast<size_t>(stop - p);
            if (stop != end && len > 0 && p[len - 1] == '\r') len--;
            setName(&tune, p, len, longs);
            tune.length = 0;
            written = false;
            p = stop == end ? end : stop + 1;
            continue;
        }
        setName(&tune, p, static_cast<size_t>(stop - p), longs);
        bool lineWritten = false;
        int32_t length = 0;
        const char *after = readLength(stop + 1, end, &length, &lineWritten);
        tune.length = length;
        if (after == end || *after != '\n') {
            written = false;
            after = static_cast<const char *>(memchr(after, '\n', static_cast<size_t>(end - after)));
            if (after == nullptr) after = end;
        } else if (!lineWritten) {
            written = false;
        }
        p = after == end ? end : after + 1;
    }
    if (p < end) written = false;
    if (writtenForm != nullptr) *writtenForm = written;
    return i;
}

// The line feeds in [p, end).
size_t countLineFeeds(const char *p, const char *end) {
    size_t count = 0;
#ifdef __SSE2__
    const __m128i lineFeed = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        // Each byte of sums counts the line feeds at its place, for up to 255 steps of 16 bytes.
        __m128i sums = _mm_setzero_si128();
        const ptrdiff_t steps = std::min<ptrdiff_t>((end - p) / 16, 255);
        for (ptrdiff_t s = 0; s < steps; s++, p += 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(bytes, lineFeed));
        }
        __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
        count += static_cast<size_t>(_mm_cvtsi128_si32(total)) +
                 static_cast<size_t>(_mm_extract_epi16(total, 4));
    }
#endif
    for (; p < end; p++) count += *p == '\n';
    return count;
}

// Has the kernel make the pages of [from, from + bytes) in one call, many times faster than one
// fault a page: for reading (the list) or for writing (the table).
void preparePages(const void *from, size_t bytes, int advice) {
    if (bytes == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    const uintptr_t stop = reinterpret_cast<uintptr_t>(from) + bytes;
    madvise(reinterpret_cast<void *>(start), stop - start, advice);
}

// A stretch of the list that ends just after a line feed (the last: where the list ends), and
// the stretch of the table that its lines fill.
struct ListPart {
    ListPart(const char *from, const char *to) : from(from), to(to) {}
    const char *from;
    const char *to;
    size_t lines = 0;
    size_t first = 0;  // the index of its first tune
    size_t count = 0;  // the tunes it fills: its lines, fewer past the table's capacity
    bool written = false;
    LongNames longs;
};

// Cuts block[0..size) into at most `parts` stretches of about the same size, each cut just
// after the first line feed from where it was aimed. A line longer than a stretch makes fewer.
std::vector<ListPart> cutAtLineEnds(const char *block, size_t size, int parts) {
    std::vector<ListPart> cut;
    const char *from = block;
    const char *end = block + size;
    for (int i = 1; i < parts && from < end; i++) {
        const char *aim = block + size / static_cast<size_t>(parts) * static_cast<size_t>(i);
        if (aim < from) continue;
        const char *lineFeed =
            static_cast<const char *>(memchr(aim, '\n', static_cast<size_t>(end - aim)));
        if (lineFeed == nullptr) break;
        cut.emplace_back(from, lineFeed + 1);
        from = lineFeed + 1;
    }
    if (from < end) cut.emplace_back(from, end);
    return cut;
}

// The lines of a part, as parseLines makes tunes of them: one a line feed, and one for the
// bytes after the last line feed of the list.
void countPart(ListPart *part) {
    preparePages(part->from, static_cast<size_t>(part->to - part->from), MADV_POPULATE_READ);
    part->lines = countLineFeeds(part->from, part->to) + (part->to[-1] != '\n' ? 1 : 0);
}

void fillPart(ListPart *part, Tune *table) {
    Tune *stretch = table + part->first;
    const int count = static_cast<int>(part->count);
    if (count == 0) return;
    preparePages(stretch, part->count * sizeof(Tune), MADV_POPULATE_WRITE);
    int filled = parseLines(part->from, static_cast<size_t>(part->to - part->from), stretch, count,
                            &part->written, &part->longs);
    // Fewer lines than were counted: pages of the list were lost under the parse, and read as
    // zeros since. The load gives up on such a list; until then every record is a name.
    for (int i = filled; i < count; i++) {
        stretch[i].name = noName;
        stretch[i].nameLength = 0;
        stretch[i].length = 0;
        stretch[i].flags = 0;
        part->written = false;
    }
}

// The threads of a parse in parts: each counts the lines of its part, waits until the first
// thread has laid out the table (it needs every count for that), then fills its stretch.
struct PartTurns {
    std::mutex lock;
    std::condition_variable change;
    // No thread starts its work before the last is started: a thread's start takes the
    // process's map of memory for writing, which waits for every thread making pages.
    bool allStarted = false;
    size_t counted = 0;
    bool laidOut = false;
};

// Starts a parsing thread with every signal blocked but those of a fault in its own work (a
// lost page of the list among them): the program's other signals, SIGIO of the list's lease
// too, are for the thread that handles them.
bool startPartThread(std::vector<std::thread> *threads, ListPart *part, Tune *table,
                     PartTurns *turns) {
    sigset_t all, before;
    sigfillset(&all);
    for (int sig : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
        threads->emplace_back([part, table, turns] {
            {
                std::unique_lock<std::mutex> hold(turns->lock);
                turns->change.wait(hold, [turns] { return turns->allStarted; });
            }
            countPart(part);
            std::unique_lock<std::mutex> hold(turns->lock);
            turns->counted++;
            turns->change.notify_all();
            turns->change.wait(hold, [turns] { return turns->laidOut; });
            hold.unlock();
            fillPart(part, table);
        });
    } catch (const std::system_error &) {
        started = false;  // no thread to be had: the first thread parses this part too
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

// How many parts a list of size bytes is parsed in: none smaller than a mebibyte (a thread
// costs about what the parse of a tenth of that does), as many as there are processors for
// the program, and no more than 8: a list of a million tunes was read no faster in 15.
int partsFor(size_t size) {
    constexpr size_t partBytes = size_t{1} << 20;
    constexpr int mostParts = 8;
    cpu_set_t set;
    int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<int>(std::clamp<size_t>(size / partBytes, 1,
                                               static_cast<size_t>(std::min(processors, mostParts))));
}

}  // namespace

int parseMusicListInParts(const char *block, size_t size, Tune *table, int capacity,
                          bool *writtenForm, int parts) {
    std::vector<ListPart> cut;
    if (parts > 1 && size > 0 && capacity > 0) cut = cutAtLineEnds(block, size, parts);
    if (cut.size() <= 1) return parseLines(block, size, table, capacity, writtenForm, &longNames);

    PartTurns turns;
    std::vector<std::thread> threads;
    threads.reserve(cut.size());  // a thread once started is always kept, to be joined
    std::vector<ListPart *> mine{&cut[0]};
    for (size_t i = 1; i < cut.size(); i++) {
        if (!startPartThread(&threads, &cut[i], table, &turns)) mine.push_back(&cut[i]);
    }
    {
        std::lock_guard<std::mutex> hold(turns.lock);
        turns.allStarted = true;
    }
    turns.change.notify_all();
    for (ListPart *part : mine) countPart(part);
    {
        std::unique_lock<std::mutex> hold(turns.lock);
        turns.change.wait(hold, [&] { return turns.counted == threads.size(); });
        size_t next = 0;
        const size_t room = static_cast<size_t>(capacity);
        for (ListPart &part : cut) {
            part.first = std::min(next, room);
            part.count = std::min(part.lines, room - part.first);
            next += part.lines;
        }
        turns.laidOut = true;
    }
    turns.change.notify_all();
    for (ListPart *part : mine) fillPart(part, table);
    for (std::thread &thread : threads) thread.join();

    bool written = true;
    size_t filled = 0;
    for (ListPart &part : cut) {
        written = written && part.written;  // false too in a part cut short by the capacity
        filled += part.count;
        longNames.insert(longNames.end(), part.longs.begin(), part.longs.end());
    }
    if (writtenForm != nullptr) *writtenForm = written;
    return static_cast<int>(filled);
}

int parseMusicList(const char *block, size_t size, Tune *table, int capacity, bool *writtenForm) {
    return parseMusicListInParts(block, size, table, capacity, writtenForm, partsFor(size));
}

namespace {

// Opens the list to read it, or ends the program saying why it cannot.
int openList(struct stat *st) {
    int fd = open(musiclist, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        missingList("I'm sorry, I can't find the music list (called 'list').\n",
                    "Make one in this folder with zinto-mklist: zinto-mklist -o list .\n");
    }
    if (fd < 0) unreadableList(strerror(errno));
    if (fstat(fd, st) != 0) unreadableList(strerror(errno));
    if (S_ISDIR(st->st_mode)) unreadableList(strerror(EISDIR));
    if (!S_ISREG(st->st_mode)) unreadableList("it is not a regular file");
    return fd;
}

// The number of lines in block[0..size), as the table needs them.
size_t countLines(const char *block, size_t size) {
    size_t lines = countLineFeeds(block, block + size);
    return size == 0 || block[size - 1] != '\n' ? lines + 1 : lines;
}

// Has the kernel make the pages of the table that the list will fill, as many as the lines of
// its first part promise, in one call: many times faster than one fault a page.
void prepareTable(const char *block, size_t size, size_t capacity) {
    if (size == 0) return;
    const size_t sample = std::min<size_t>(size, 1 << 18);
    size_t lines = countLines(block, sample);
    size_t expected = static_cast<size_t>(static_cast<double>(size) / sample * lines * 1.02) + 1;
    // The first part may promise far more lines than the rest holds (a run of empty lines
    // before long names): past a few million tunes the records are made as the lines fill
    // them, so that such a list never costs many times its size in memory.
    constexpr size_t mostPrepared = size_t{1} << 22;
    madvise(tunes, std::min({expected, capacity, mostPrepared}) * sizeof(Tune), MADV_POPULATE_WRITE);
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
    longNames.clear();
    size_t size = static_cast<size_t>(st.st_size);
    const int parts = partsFor(size);
    const char *block = noName;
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
        capacity = std::min<size_t>(countLines(block, size), INT_MAX);
        tunes = static_cast<Tune *>(takeBlock(capacity * sizeof(Tune)));
    }
    if (tunes == nullptr) {
        leaveCurses();
        reportToUser("Not enough memory for the music list.\n");
        endProgram(1);
    }
    // In parts, each thread makes the pages of its own stretch of the table, of which it knows
    // the size once it has counted its lines.
    if (parts == 1) prepareTable(block, size, capacity);
    bool written = false;
    nrsongs = parseMusicListInParts(block, size, tunes, static_cast<int>(capacity), &written, parts);
    // A page of the file that could not be read while it was parsed (a disk error, or another
    // program that cut the list short) leaves a list that was not read whole.
    if (namesLost) unreadableList(strerror(EIO));
    struct stat after;
    bool sameFile = fstat(fd, &after) == 0 && after.st_size == st.st_size &&
                    after.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    loadedList = st;
    listLoaded = true;
    listIsWrittenForm = written && sameFile;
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

namespace {

// Set while a save is begun ahead of its ESC: true when it is to stop, the ESC having turned
// out to begin a longer key.
bool (*stopEarly)();

// False, with errno EINTR, when the save begun ahead is to stop.
bool goOn() {
    if (stopEarly == nullptr || !stopEarly()) return true;
    errno = EINTR;
    return false;
}

// Writes the used bytes of out and empties it, handing what was written to the disk every few
// megabytes: the sync that ends a save then has little left to wait for, and the disk works
// while the rest is formatted. (Not a sync: a descriptor that cannot take the hint, a pipe, is
// written all the same.)
bool writeOut(int fd, const char *out, size_t *used, off_t *written, off_t *handed) {
    if (!goOn() || !writeAll(fd, out, *used)) return false;
    *written += static_cast<off_t>(*used);
    *used = 0;
    if (*written - *handed >= (8 << 20)) {
        sync_file_range(fd, *handed, *written - *handed, SYNC_FILE_RANGE_WRITE);
        *handed = *written;
    }
    return true;
}

}  // namespace

bool writeTuneTable(int fd, const Tune *table, int count, void (*progress)(int)) {
    // Written out once a chunk is full; a line shorter than a chunk always fits behind it.
    constexpr size_t chunk = 1 << 20;
    std::vector<char> buffer(2 * chunk + 16);
    char *out = buffer.data();
    size_t used = 0;
    off_t start = lseek(fd, 0, SEEK_CUR);
    off_t written = start < 0 ? 0 : start, handed = written;
    for (int i = 0; i < count; i++) {
        const Tune &tune = table[i];
        size_t len = tuneNameLength(tune);
        if (len >= chunk) {
            // A name this long goes out from where it lies, not through a copy of it.
            if (!writeOut(fd, out, &used, &written, &handed) || !writeAll(fd, tune.name, len)) {
                return false;
            }
            written += static_cast<off_t>(len);
        } else {
            memcpy(out + used, tune.name, len);
            used += len;
        }
        out[used++] = '#';
        used = static_cast<size_t>(std::to_chars(out + used, out + used + 12, tune.length).ptr - out);
        out[used++] = '\n';
        if (progress != nullptr) progress(i);
        if (used >= chunk && !writeOut(fd, out, &used, &written, &handed)) return false;
    }
    return writeAll(fd, out, used);
}

namespace {

int openUnnamed(const char *folder, int flags) {
    return open(folder, O_TMPFILE | O_WRONLY | flags, 0600);
}

int linkUnnamed(int fd, const char *to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    // Without /proc: through the descriptor itself, which only a privileged user may do.
    return linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH);
}

int openToWrite(const char *path, int flags) { return open(path, flags); }

}  // namespace

SaveCalls saveCalls = {openUnnamed, linkUnnamed, mkostemp, link, rename, fsync, openToWrite};

namespace {

// The caller's progress, and how many tunes it was told of: a save that starts its write over
// tells of each tune once all the same.
void (*progressOf)(int);
int reportedTunes;

void reportTune(int i) {
    if (i < reportedTunes) return;
    reportedTunes = i + 1;
    if (progressOf != nullptr) progressOf(i);
}

void reportAllTunes(int count) {
    for (int i = 0; i < count; i++) reportTune(i);
}

// The rename that would put a file in place of the list or of its backup is refused for that
// name itself (a mounted file, a sticky folder), not for a fault of the disk: only a write into
// the list can save it, and the backup cannot be made.
bool listCannotMove(int error) { return error == EBUSY || error == EXDEV || error == EPERM; }

// The folder lets no new file be made in it: only a write into the list can save it. Any other
// failure (a full disk, a quota, an I/O error, too many open files) would stop the write into
// the list as well.
bool folderRefuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// True when the names a and b are both there and are one file.
bool sameEntry(const char *a, const char *b) {
    struct stat sa, sb;
    return lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool sameFileState(const struct stat &a, const struct stat &b) {
    // The change time too: an edit can put the modification time back, but not that one.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when path is still the file that was read and in the written form: writing the table
// would give its very bytes.
bool listUnchangedSinceLoad(const char *path) {
    struct stat now;
    return listIsWrittenForm && stat(path, &now) == 0 && sameFileState(now, loadedList);
}

// The folder that path is in.
std::string folderOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? "."
           : slash == path  ? "/"
                            : std::string(path, static_cast<size_t>(slash - path));
}

// A name beside path that make(name) could take: path, '.' and six random letters or digits.
// make fails with EEXIST for a name that is taken. Empty, with errno set, when none was made.
template <typename Make>
std::string freshName(const char *path, Make make) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string name = std::string(path) + ".";
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        if (make(name.c_str()) == 0) return name;
        if (errno != EEXIST) break;
    }
    return "";
}

// A file being made beside the list. It has no name until it is complete where the file
// system allows that, so that a save cut short leaves nothing behind; elsewhere it has a
// temporary name from the start.
struct NewFile {
    int fd = -1;
    std::string name;  // empty while it has none
};

// Makes file in the folder of path. 0, or the errno of the failure.
int makeBeside(const char *path, NewFile *file) {
    file->name.clear();
    file->fd = saveCalls.makeUnnamed(folderOf(path).c_str(), O_CLOEXEC);
    if (file->fd >= 0) return 0;
    // A file system, or a kernel, without unnamed files says so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    file->name = std::string(path) + ".XXXXXX";
    file->fd = saveCalls.makeTemporary(&file->name[0], O_CLOEXEC);
    if (file->fd >= 0) return 0;
    int error = errno;
    file->name.clear();
    return error;
}

// Closes file and takes away the name it has.
void discard(NewFile *file) {
    if (file->fd >= 0) close(file->fd);
    if (!file->name.empty()) unlink(file->name.c_str());
    file->fd = -1;
    file->name.clear();
}

// Closes the complete file and renames it over target, giving it a name beside path first when
// it has none. 0, or the errno of the step that failed; then no name of it is left.
int putInPlace(NewFile *file, const char *target, const char *path) {
    if (file->name.empty()) {
        int fd = file->fd;
        file->name = freshName(path, [fd](const char *name) { return saveCalls.linkUnnamed(fd, name); });
        if (file->name.empty()) {
            int error = errno;
            discard(file);
            return error;
        }
    }
    int error = close(file->fd) == 0 ? 0 : errno;
    file->fd = -1;
    if (error == 0 && saveCalls.rename(file->name.c_str(), target) != 0) error = errno;
    if (error != 0) {
        discard(file);
        return error;
    }
    file->name.clear();
    return 0;
}

// The names of the extended attributes that list(buffer, size) gives, as listxattr does; none
// where the file system keeps none. false, with errno set, when they cannot be read.
template <typename List>
bool attributeNames(List list, std::vector<std::string> *names) {
    names->clear();
    for (int tries = 0; tries < 10; tries++) {
        ssize_t size = list(nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        std::string buffer(static_cast<size_t>(size), '\0');
        ssize_t got = size == 0 ? 0 : list(&buffer[0], buffer.size());
        if (got < 0 && errno == ERANGE) continue;  // more were added meanwhile
        if (got < 0) return false;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            size_t end = std::min(buffer.find('\0', at), static_cast<size_t>(got));
            names->emplace_back(buffer, at, end - at);
            at = end + 1;
        }
        return true;
    }
    errno = ERANGE;
    return false;
}

// The label that a security module may give every new file of its own; a user can seldom set it.
const char securityLabel[] = "security.selinux";

// Gives the new file fd the owner, group, extended attributes (the ACL among them) and mode
// of path, whose state is st: everything the file at path is besides its content. 0, or the
// errno of the step that failed.
int takeOnWhatItIs(int fd, const char *path, const struct stat &st) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) return errno;
    std::vector<std::string> theirs, ours;
    if (!attributeNames([path](char *b, size_t n) { return listxattr(path, b, n); }, &theirs) ||
        !attributeNames([fd](char *b, size_t n) { return flistxattr(fd, b, n); }, &ours)) {
        return errno;
    }
    // What the folder gave the new file (a default ACL) and the list does not have.
    for (const std::string &name : ours) {
        if (name == securityLabel || std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
            continue;
        }
        if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return errno;
    }
    std::string value;
    for (const std::string &name : theirs) {
        ssize_t size = getxattr(path, name.c_str(), nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            size = getxattr(path, name.c_str(), &value[0], value.size());
        }
        if (size < 0) {
            if (errno == ENODATA) continue;  // taken away meanwhile
            return errno;
        }
        if (fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0 &&
            name != securityLabel) {
            return errno;
        }
    }
    // Last, since a change of owner can clear the set-user and set-group bits.
    return fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

// True when a new file can be given the owner and group of st: by root, or by its owner when
// the group is one of the owner's.
bool ownerCanBeKept(const struct stat &st) {
    uid_t me = geteuid();
    if (me == 0) return true;
    if (st.st_uid != me) return false;
    if (st.st_gid == getegid()) return true;
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    return count > 0 && std::find(groups.begin(), groups.begin() + count, st.st_gid) !=
                            groups.begin() + count;
}

// Copies the rest of in to out; false when a read or a write fails. What is copied is handed
// to the disk piece by piece, so that the sync that follows has little left to wait for.
bool copyFile(int in, int out) {
    off_t copied = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        if (n < 0) break;  // not between these two files: by reading and writing
        sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
        copied += n;
        if (!goOn()) return false;
    }
    static char buffer[1 << 16];
    for (;;) {
        if (!goOn()) return false;
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
    }
}

// Opens path to copy it: a descriptor, or -1 with errno set, also when it is not a regular file
// (a FIFO would wait).
int openToCopy(const char *path, struct stat *st) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Copies path into out when it is still the file that was read, also after the copy (another
// program may write it meanwhile).
bool copyUnchanged(const char *path, int out) {
    struct stat st;
    int in = openToCopy(path, &st);
    if (in < 0) return false;
    bool ok = sameFileState(st, loadedList) && copyFile(in, out) && fstat(in, &st) == 0 &&
              sameFileState(st, loadedList) && fstat(out, &st) == 0 &&
              st.st_size == loadedList.st_size;
    close(in);
    return ok;
}

// The errno of the last sync of the folder in this save, 0 when it was made: one that is made
// makes every name given in the folder before it last.
int folderSyncError;
// Whether the list is a new file renamed over the old one.
bool listReplaced;

// Syncs the folder of path, so that the names given in it last. 0, or the errno of the failure
// (a folder that cannot be read cannot be synced either), which the save reports: the renames
// stand all the same, but a crash may still undo them.
int syncFolder(const char *path) {
    int error = 0;
    int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || saveCalls.fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
    folderSyncError = error;
    return error;
}

// Makes path.old a synced copy of path, with the owner, mode and attributes of path as far as
// they can be given. 0, or the errno of the step that failed; *folderError receives that of
// the sync of the folder after the copy got its name (0 when there was none to make).
int backUpByCopy(const char *path, int *folderError) {
    *folderError = 0;
    struct stat st;
    int in = openToCopy(path, &st);
    if (in < 0) return errno;
    NewFile copy;
    int error = makeBeside(path, &copy);
    if (error == 0) {
        // A copy that cannot be all the list is, is a backup all the same; it keeps the mode.
        if (takeOnWhatItIs(copy.fd, path, st) != 0) fchmod(copy.fd, st.st_mode & 07777);
        if (!copyFile(in, copy.fd) || saveCalls.fsync(copy.fd) != 0) error = errno;
    }
    close(in);
    const std::string backup = std::string(path) + ".old";
    if (error == 0) {
        error = putInPlace(&copy, backup.c_str(), path);
    } else {
        discard(&copy);
    }
    if (error == 0) *folderError = syncFolder(path);
    return error;
}

// Fills the new list file fd with the bytes of the table and syncs it: a copy of path when it
// holds them already, else the table written out. 0, or the errno of the step that failed.
int fillNewList(int fd, const char *path, const Tune *table, int count, bool unchanged) {
    if (unchanged && copyUnchanged(path, fd)) {
        reportAllTunes(count);
    } else if ((unchanged && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) ||
               !writeTuneTable(fd, table, count, reportTune)) {
        return errno;
    }
    return saveCalls.fsync(fd) == 0 ? 0 : errno;
}

// The bytes that the table takes in the written form.
off_t tableBytes(const Tune *table, int count) {
    off_t total = 0;
    for (int i = 0; i < count; i++) {
        char number[16];
        auto res = std::to_chars(number, number + sizeof number, table[i].length);
        size_t len = tuneNameLength(table[i]);
        total += static_cast<off_t>(len + static_cast<size_t>(res.ptr - number) + 2);
    }
    return total;
}

// Writes the table into path itself, whose backup copy is made. Room for it is taken before the
// first byte is written, so that a full disk or a file size limit leaves the list as it was.
SaveResult saveInPlace(const char *path, const Tune *table, int count) {
    int fd = saveCalls.open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {SaveResult::CannotOpenList, errno, false};
    struct stat st;
    struct rlimit limit;
    off_t size = tableBytes(table, count);
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
               static_cast<rlim_t>(size) > limit.rlim_cur) {
        error = EFBIG;
    } else if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
               errno != EOPNOTSUPP && errno != ENOSYS) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        return {SaveResult::Unchanged, error, false};
    }
    // The old content past the new end goes with the truncation.
    if (!writeTuneTable(fd, table, count, reportTune) || ftruncate(fd, size) != 0 ||
        saveCalls.fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return {SaveResult::Incomplete, error, true};
    return {SaveResult::Saved, 0, true};
}

// Saves the table by writing into path itself (through it, when it is a symbolic link), for a
// list that no new file can be all of. path.old is made a synced copy first (unless backedUp
// says it is one already, its name synced too); without it, or while its name may yet be lost,
// nothing is written. A list that needs no change is not written at all.
SaveResult writeInto(const char *path, const Tune *table, int count, bool unchanged,
                     bool backedUp) {
    int folderError = 0;
    int error = backedUp ? 0 : backUpByCopy(path, &folderError);
    if (unchanged) {
        reportAllTunes(count);
        return {SaveResult::Saved, 0, error == 0};
    }
    if (error != 0) return {SaveResult::NoBackup, error, false};
    // A crash amid the write could leave a damaged list and no list.old at all.
    if (folderError != 0) return {SaveResult::BackupUnsure, folderError, false};
    detachNamesFromList();
    return saveInPlace(path, table, count);
}

}  // namespace

bool listChangedSinceLoad(const char *path) {
    if (!listLoaded || strcmp(path, musiclist) != 0) return false;
    // Pages cut off the mapped list took the names the table had from it with them.
    if (listNamesLost()) return true;
    struct stat now;
    return stat(path, &now) != 0 || !sameFileState(now, loadedList);
}

namespace {

// The new list that a save begun ahead of its ESC has written and synced, for the list file
// that was path when it began, and for that table.
struct PreparedSave {
    NewFile file;
    std::string path;
    const Tune *table = nullptr;
    int count = 0;
    struct stat list {};
} prepared;

// True when st is still the list file that the new list was made for: the same file, and not
// changed since (a change of owner, mode or attributes, or another name of it, changes its
// change time).
bool preparedFor(const char *path, const Tune *table, int count, const struct stat &st) {
    return prepared.file.fd >= 0 && prepared.path == path && prepared.table == table &&
           prepared.count == count && sameFileState(st, prepared.list);
}

// True when writing table would give the very bytes of path.
bool tableUnchanged(const char *path, const Tune *table, int count) {
    return table == tunes && count == nrsongs && listUnchangedSinceLoad(path);
}

// True when a new file can be all that the list st is, and so be renamed over it: a symbolic
// link is written through; a second name would keep the old list; an owner that cannot be given
// to a new file would be lost.
bool replaceableByNewFile(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && ownerCanBeKept(st);
}

SaveResult saveTable(const char *path, const Tune *table, int count) {
    if (listChangedSinceLoad(path)) return {SaveResult::ListChanged, 0, false};
    bool unchanged = tableUnchanged(path, table, count);
    struct stat st;
    if (lstat(path, &st) != 0) return {SaveResult::Unchanged, errno, false};
    if (!replaceableByNewFile(st)) return writeInto(path, table, count, unchanged, false);
    NewFile fresh;
    int error = 0;
    if (preparedFor(path, table, count, st)) {
        // Written and synced while the ESC was waited out.
        std::swap(fresh, prepared.file);
        reportAllTunes(count);
    } else {
        dropPreparedSave();
        error = makeBeside(path, &fresh);
        if (error != 0) {
            if (folderRefuses(error)) return writeInto(path, table, count, unchanged, false);
            return {SaveResult::Unchanged, error, false};
        }
        if (takeOnWhatItIs(fresh.fd, path, st) != 0) {
            discard(&fresh);
            return writeInto(path, table, count, unchanged, false);
        }
        error = fillNewList(fresh.fd, path, table, count, unchanged);
        if (error != 0) {
            discard(&fresh);
            return {SaveResult::Unchanged, error, false};
        }
    }
    const std::string backup = std::string(path) + ".old";
    bool backedUp;
    const std::string second =
        freshName(path, [path](const char *name) { return saveCalls.link(path, name); });
    if (!second.empty()) {
        // path.old becomes the old list itself, while path still holds it too.
        backedUp = saveCalls.rename(second.c_str(), backup.c_str()) == 0;
        if (!backedUp) error = errno;
        // A rename between two names of one file does nothing, and leaves the second name.
        if (!backedUp || sameEntry(second.c_str(), backup.c_str())) unlink(second.c_str());
    } else {
        // Without hard links path.old is a synced copy, made before path is replaced: a rename
        // over a name that exists leaves no instant without a list.
        int folderError;  // the later sync of the folder covers the copy's name as well
        error = backUpByCopy(path, &folderError);
        backedUp = error == 0;
    }
    // A path.old that the folder does not let this user replace (another user's, in a sticky
    // folder) is skipped, and said to be; any other failure stops the save.
    if (!backedUp && !listCannotMove(error)) {
        discard(&fresh);
        return {SaveResult::Unchanged, error, false};
    }
    error = putInPlace(&fresh, path, path);
    if (error == 0) {
        listReplaced = true;
        syncFolder(path);
        return {SaveResult::Saved, 0, backedUp};
    }
    // path.old is the old list all the same; the list is written into only after a copy whose
    // name is sure to last.
    bool backupLasts = backedUp && syncFolder(path) == 0;
    if (!listCannotMove(error)) return {SaveResult::Unchanged, error, false};
    // A path.old that is the old list itself would change with the write into path.
    return writeInto(path, table, count, unchanged,
                     backupLasts && !sameEntry(path, backup.c_str()));
}

}  // namespace

void prepareListSave(const char *path, const Tune *table, int count, bool (*keyWaiting)()) {
    dropPreparedSave();
    if (listChangedSinceLoad(path)) return;
    struct stat st;
    // Only a list that the save replaces by a new file: any other is written into, which must
    // wait for the ESC.
    if (lstat(path, &st) != 0 || !replaceableByNewFile(st)) return;
    bool unchanged = tableUnchanged(path, table, count);
    NewFile fresh;
    if (makeBeside(path, &fresh) != 0) return;
    // A file with a name from the start would be seen, and left behind by a program killed
    // before it was dropped.
    if (!fresh.name.empty() || takeOnWhatItIs(fresh.fd, path, st) != 0) {
        discard(&fresh);
        return;
    }
    // Nothing is told of the tunes yet: the save tells of them all when it uses the file.
    progressOf = nullptr;
    stopEarly = keyWaiting;
    int error = fillNewList(fresh.fd, path, table, count, unchanged);
    stopEarly = nullptr;
    if (error == 0 && keyWaiting()) error = EINTR;
    if (error != 0) {
        // The save does it again, and says what fails.
        discard(&fresh);
        return;
    }
    std::swap(prepared.file, fresh);
    prepared.path = path;
    prepared.table = table;
    prepared.count = count;
    prepared.list = st;
}

void prepareSave(bool (*keyWaiting)()) {
    if (oneShotPlaylist == 0 && access(musiclist, W_OK) == 0) {
        prepareListSave(musiclist, tunes, nrsongs, keyWaiting);
    }
}

void dropPreparedSave() {
    discard(&prepared.file);
    prepared.path.clear();
}

SaveResult saveMusicList(const char *path, const Tune *table, int count, void (*progress)(int)) {
    progressOf = progress;
    reportedTunes = 0;
    folderSyncError = 0;
    listReplaced = false;
    SaveResult result = saveTable(path, table, count);
    dropPreparedSave();  // when this save had no use for it
    result.replaced = result.outcome == SaveResult::Saved && listReplaced;
    result.folderError = folderSyncError;
    return result;
}

namespace {

// Called once a tune: a million of them, so without the stream's lock (one thread writes it).
void printDot(int i) {
    if (i % 10 == 0) putc_unlocked('.', stdout);
}

// The end of the line of a save that kept the list whole: what it could not do besides.
std::string savedClauses(const SaveResult &result) {
    std::string line = result.backup ? "" : "; no backup was kept";
    // A list written into, or left as it was, is on the disk whatever becomes of the names.
    if (result.folderError != 0 && (result.replaced || result.backup)) {
        const std::string list = musiclist, backup = list + ".old";
        line += "; the folder could not be synced (" + std::string(strerror(result.folderError)) +
                "), so ";
        if (!result.replaced) {
            line += backup + " may not outlast a crash";
        } else if (result.backup) {
            line += "a crash may yet bring back " + list + " and " + backup + " as they were";
        } else {
            line += "a crash may yet bring back " + list + " as it was";
        }
    }
    return line + "\n";
}

}  // namespace

void quitAndSave() {
    leaveCurses();
    signalPlayer(SIGTERM);
    if (access(musiclist, W_OK) != 0 || oneShotPlaylist > 0) endProgram(0);

    // Nothing may interrupt the save half way.
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGHUP);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, nullptr);

    // The table holds nothing that the list had not, so a list remade meanwhile (by
    // zinto-mklist in another terminal) is newer than anything this save could write, and one
    // cut short under the program has lost the names the table would write.
    const char *changed = "The list changed since Zinto started; it was left as it is.\n";
    if (listChangedSinceLoad(musiclist)) {
        fputs(changed, stdout);
        fflush(stdout);
        endProgram(0);
    }
    // A terminal's stream is written a line or a kilobyte at a time: the dots of a large list
    // go out in a few writes of 16 KiB instead, the same line drawn in fewer steps.
    static char progressBuffer[1 << 14];
    fflush(stdout);
    setvbuf(stdout, progressBuffer, _IOFBF, sizeof progressBuffer);
    fputs("Saving music list...", stdout);
    SaveResult result = saveMusicList(musiclist, tunes, nrsongs, printDot);
    if (result.outcome == SaveResult::Saved || result.outcome == SaveResult::ListChanged) {
        if (result.outcome == SaveResult::ListChanged) {
            fputc('\n', stdout);
            fputs(changed, stdout);
        } else {
            fputs(savedClauses(result).c_str(), stdout);
        }
        fflush(stdout);
        endProgram(0);
    }
    std::string state = "The list is unchanged.";
    if (result.outcome == SaveResult::Incomplete) {
        state = "The list may be damaged";
        state += result.backup ? "; " + std::string(musiclist) + ".old holds it as it was." : ".";
    } else if (result.outcome == SaveResult::NoBackup) {
        state = "No backup of it could be made, so it was left as it is.";
    } else if (result.outcome == SaveResult::BackupUnsure) {
        state = "The folder could not be synced, so " + std::string(musiclist) +
                ".old may not outlast a crash; the list was left as it is.";
    }
    fprintf(stdout, "\nSaving the music list failed: %s. %s\n", strerror(result.error),
            state.c_str());
    fflush(stdout);
    if (result.outcome == SaveResult::CannotOpenList) {
        assertionFailure("f = fopen(musiclist, \"w\")", 191);
    }
    endProgram(1);
}

const char *unlistableName(const std::string &name) {
    if (name.find('#') != std::string::npos) return "a name in the list cannot hold '#'";
    if (name.find('\n') != std::string::npos) return "a name in the list cannot hold a line feed";
    if (name.size() > LONGEST_NAME) return "longer than a path that a player can open";
    return nullptr;
}
