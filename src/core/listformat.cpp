// SPDX-License-Identifier: GPL-2.0-or-later
// The list's line format: a list parsed into a tune table (in parts, on threads, for a large
// one), the names of the tunes, and a tune table written back in the form "%s#%d\n".
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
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
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The lengths of names too long for Tune::nameLength, by where they start.
using LongNames = std::vector<std::pair<const char *, size_t>>;
LongNames longNames;

const char noName[] = "";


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

// Starts a parsing thread with every signal blocked but those of a fault in its own work: the
// program's other signals are for the thread that handles them.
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

// Writes the used bytes of out and empties it, handing what was written to the disk every few
// megabytes: the sync that ends a save then has little left to wait for, and the disk works
// while the rest is formatted. (Not a sync: a descriptor that cannot take the hint, a pipe, is
// written all the same.)
bool writeOut(int fd, const char *out, size_t *used, off_t *written, off_t *handed,
              const std::function<bool()> &stop) {
    if (!goOn(stop) || !writeAll(fd, out, *used)) return false;
    *written += static_cast<off_t>(*used);
    *used = 0;
    if (*written - *handed >= (8 << 20)) {
        sync_file_range(fd, *handed, *written - *handed, SYNC_FILE_RANGE_WRITE);
        *handed = *written;
    }
    return true;
}

}  // namespace

// How many parts a list of size bytes is parsed in: none smaller than a mebibyte (a thread
// costs about what the parse of a tenth of that does), as many as there are processors for
// the program, and no more than 8: a list of a million tunes was read no faster in 15.
int listParts(size_t size) {
    constexpr size_t partBytes = size_t{1} << 20;
    constexpr int mostParts = 8;
    cpu_set_t set;
    int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<int>(std::clamp<size_t>(size / partBytes, 1,
                                               static_cast<size_t>(std::min(processors, mostParts))));
}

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
    return parseMusicListInParts(block, size, table, capacity, writtenForm, listParts(size));
}

size_t countListLines(const char *block, size_t size) {
    size_t lines = countLineFeeds(block, block + size);
    return size == 0 || block[size - 1] != '\n' ? lines + 1 : lines;
}

void forgetLongNames() { longNames.clear(); }

bool writeTuneTable(int fd, const Tune *table, int count, const std::function<void(int)> &progress,
                    const std::function<bool()> &stop, TableWritten *whole) {
    // Written out once a chunk is full; a line shorter than a chunk always fits behind it.
    constexpr size_t chunk = 1 << 20;
    std::vector<char> buffer(2 * chunk + 16);
    char *out = buffer.data();
    size_t used = 0;
    off_t start = lseek(fd, 0, SEEK_CUR);
    off_t written = start < 0 ? 0 : start, handed = written;
    TableWritten unused;
    if (whole == nullptr) whole = &unused;
    *whole = {0, written};
    for (int i = 0; i < count; i++) {
        const Tune &tune = table[i];
        size_t len = tuneNameLength(tune);
        if (len >= chunk) {
            // A name this long goes out from where it lies, not through a copy of it.
            if (!writeOut(fd, out, &used, &written, &handed, stop)) return false;
            *whole = {i, written};
            if (!writeAll(fd, tune.name, len)) return false;
            written += static_cast<off_t>(len);
        } else {
            memcpy(out + used, tune.name, len);
            used += len;
        }
        out[used++] = '#';
        used = static_cast<size_t>(std::to_chars(out + used, out + used + 12, tune.length).ptr - out);
        out[used++] = '\n';
        if (progress) progress(i);
        if (used >= chunk) {
            if (!writeOut(fd, out, &used, &written, &handed, stop)) return false;
            *whole = {i + 1, written};
        }
    }
    if (!writeAll(fd, out, used)) return false;
    *whole = {count, written + static_cast<off_t>(used)};
    return true;
}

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


const char *unlistableName(const std::string &name) {
    if (name.find('#') != std::string::npos) return "a name in the list cannot hold '#'";
    if (name.find('\n') != std::string::npos) return "a name in the list cannot hold a line feed";
    if (name.size() > LONGEST_NAME) return "longer than a path that a player can open";
    return nullptr;
}
