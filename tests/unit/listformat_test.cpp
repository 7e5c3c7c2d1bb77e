// SPDX-License-Identifier: GPL-2.0-or-later
// The list's line format: a line's name and length, a list parsed in parts, and the write of
// a table with a name of more than 4 GiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core.h"

namespace {

struct Parsed {
    std::string name;
    int32_t length;
};

Parsed split(const std::string &line) {
    ListLine l = splitListLine(line.data(), line.size());
    return {line.substr(0, l.nameLength), l.length};
}

TEST(ListLineForm, NameBeforeTheFirstHashAndTheNumberAfterIt) {
    // written: the line is already what the save writes for its name and length.
    struct Case {
        const char *line;
        const char *name;
        int32_t length;
        bool written;
    } cases[] = {
        {"song.ogg#245", "song.ogg", 245, true},
        {"no hash at all", "no hash at all", 0, false},
        {"#245", "", 245, true},
        {"", "", 0, false},
        {"  blanks kept  #  12", "  blanks kept  ", 12, false},
        {"x#1#2", "x", 1, false},
        {"x#abc", "x", 0, false},
        {"x#12abc", "x", 12, false},
        {"x#-7", "x", -7, true},
        {"x#+7", "x", 7, false},
        {"x#\t 8", "x", 8, false},
        {"x#", "x", 0, false},
        {"x#0", "x", 0, true},
        {"x#00", "x", 0, false},
        {"x#07", "x", 7, false},
        {"x#-0", "x", 0, false},
        {"x#-", "x", 0, false},
        {"x#99999999999999999999", "x", INT_MAX, false},
        {"x#-99999999999999999999", "x", INT_MIN, false},
        {"x#2147483647", "x", INT_MAX, true},
        {"x#2147483648", "x", INT_MAX, false},
        {"x#-2147483648", "x", INT_MIN, true},
    };
    for (const Case &c : cases) {
        Parsed p = split(c.line);
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(p.length, c.length) << c.line;
        ListLine l = splitListLine(c.line, strlen(c.line));
        EXPECT_EQ(l.writtenForm, c.written) << c.line;
        // A list of that line is in the written form exactly when the line is.
        std::string file = std::string("a#1\n") + c.line + "\n";
        Tune table[2];
        bool written = !c.written;
        EXPECT_EQ(parseMusicList(file.data(), file.size(), table, 2, &written), 2) << c.line;
        EXPECT_EQ(written, c.written) << c.line;
    }
}

// A part is a mebibyte at least, and there are no more parts than processors, nor than 8:
// each size is tried at a limit and a byte short of it.
TEST(ListParts, AreWholeMebibytesUpToTheProcessorsAndEight) {
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const int processors = CPU_COUNT(&set);
    const size_t mebibyte = size_t{1} << 20;
    const struct {
        size_t size;
        int parts;  // before the bound of the processors
    } cases[] = {
        {0, 1},
        {mebibyte - 1, 1},
        {mebibyte, 1},
        {2 * mebibyte - 1, 1},
        {2 * mebibyte, 2},
        {3 * mebibyte, 3},
        {8 * mebibyte - 1, 7},
        {8 * mebibyte, 8},
        {9 * mebibyte, 8},
        {size_t{1} << 40, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(listParts(c.size), std::min(c.parts, processors));
    }
}

// A list parsed in parts, each cut at a line end near where it was aimed, gives the table that
// one pass over it gives, for every number of parts: the cuts then fall on every kind of place
// in a line. Each case puts the aim of a cut in two parts where its name says.
TEST(ListParts, GiveTheTableOfOnePassWhereverTheCutsFall) {
    struct Case {
        const char *what;
        std::string file;
    } cases[] = {
        {"a line cut at the aim", "first tune.ogg#1\nsecond tune.ogg#22\nthird.ogg#3\n"},
        {"CR before the aim, LF after it", "abc\r\nd\r\n"},
        {"CRLF after a length", "a#1\r\nb#2\r\n"},
        {"'#' at the aim", "abcdefg#1\nh#2\n"},
        {"a last line without line end", "a#1\nb#2\nlast line"},
        {"a last length without line end", "a#1\nb#2\nc#3"},
        {"empty lines only", "\n\n\n\n"},
        {"every line written", "a#1\nbb#22\nccc#333\n"},
        {"the last part not written", "a#1\nb#2\nc#03\n"},
        {"a line longer than a part", "a#1\na line longer than the parts are#5\nb#2\n"},
        // More line feeds in a row than a byte counts in the count of a part's lines.
        {"long runs of empty lines", std::string(3 * 4096 + 7, '\n') + "a#1\n" + std::string(5000, '\n')},
    };
    for (const Case &c : cases) {
        const char *block = c.file.data();
        const size_t size = c.file.size();
        std::vector<Tune> whole(size + 1);
        bool wholeWritten = false;
        const int lines = parseMusicListInParts(block, size, whole.data(), static_cast<int>(size + 1),
                                                &wholeWritten, 1);
        // Also with a table one record short, which ends the parse in the last part.
        for (int capacity : {static_cast<int>(size + 1), lines - 1}) {
            const int expected = std::min(lines, capacity);
            for (int parts = 2; parts <= std::min(static_cast<int>(size) + 1, 50); parts++) {
                const std::string where = std::string(c.what) + ", " + std::to_string(parts) +
                                          " parts, room for " + std::to_string(capacity);
                std::vector<Tune> table(size + 1);
                bool written = !wholeWritten;
                ASSERT_EQ(parseMusicListInParts(block, size, table.data(), capacity, &written, parts),
                          expected) << where;
                EXPECT_EQ(written, wholeWritten && capacity >= lines) << where;
                for (int i = 0; i < expected; i++) {
                    EXPECT_EQ(tuneName(table[i]), tuneName(whole[i])) << where << ", tune " << i;
                    EXPECT_EQ(table[i].name, whole[i].name) << where << ", tune " << i;
                    EXPECT_EQ(table[i].nameLength, whole[i].nameLength) << where << ", tune " << i;
                    EXPECT_EQ(table[i].length, whole[i].length) << where << ", tune " << i;
                    EXPECT_EQ(table[i].flags, 0u) << where << ", tune " << i;
                }
            }
        }
    }
}

// Names too long for their field, one in each part of three, each crossing the aim of a cut:
// every part's lengths of long names reach the side table.
TEST(ListParts, KeepTheLengthOfALongNameInEachPart) {
    const size_t nameBytes = size_t{LONG_NAME} + 10;
    const std::string lineEnds[] = {"#1\n", "#2\n", "#3\n"};
    const size_t lineBytes = nameBytes + 3;
    const size_t size = 4 + 3 * lineBytes;
    void *mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map 6 GiB here: " << strerror(errno);
    madvise(mapped, size, MADV_HUGEPAGE);
    char *block = static_cast<char *>(mapped);
    // A short line first, so that no name starts where an earlier test's block may have lain.
    memcpy(block, "a#0\n", 4);
    for (int i = 0; i < 3; i++) {
        char *name = block + 4 + static_cast<size_t>(i) * lineBytes;
        name[0] = static_cast<char>('x' + i);
        memcpy(name + nameBytes, lineEnds[i].data(), 3);
    }
    Tune table[4] = {};
    bool written = false;
    EXPECT_EQ(parseMusicListInParts(block, size, table, 4, &written, 3), 4);
    EXPECT_TRUE(written);
    EXPECT_EQ(tuneName(table[0]), "a");
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(table[i].name, block + 4 + static_cast<size_t>(i - 1) * lineBytes) << i;
        EXPECT_EQ(table[i].nameLength, LONG_NAME) << i;
        EXPECT_EQ(tuneNameLength(table[i]), nameBytes) << i;
        EXPECT_EQ(table[i].length, i) << i;
    }
    munmap(mapped, size);
}

// Where no thread can be started, the first thread parses every part itself. The limit on
// processes holds only for a user without the right to pass it: as root the test skips.
TEST(ListParts, WithoutThreadsTheFirstThreadParsesEveryPart) {
    std::string file;
    for (int i = 0; i < 64; i++) file += "tune " + std::to_string(i) + "#" + std::to_string(i) + "\n";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        try {
            std::thread([] {}).join();
            _exit(77);  // threads can still be had here
        } catch (const std::system_error &) {
        }
        std::vector<Tune> table(64);
        bool written = false;
        if (parseMusicListInParts(file.data(), file.size(), table.data(), 64, &written, 4) != 64) {
            _exit(1);
        }
        for (int i = 0; i < 64; i++) {
            if (tuneName(table[i]) != "tune " + std::to_string(i) || table[i].length != i) _exit(2);
        }
        _exit(written ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "this user can start threads past the limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ListTable, ANameOfFourGibibytesIsReadAndWrittenWhole) {
    // The name is mostly NUL bytes (a name may hold them): untouched pages of a private
    // mapping, which take no memory to read.
    const size_t nameBytes = (size_t{1} << 32) + 5;
    const size_t size = nameBytes + 3;
    void *mapped = mmap(nullptr, size + 1, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB here: " << strerror(errno);
    madvise(mapped, size + 1, MADV_HUGEPAGE);
    char *block = static_cast<char *>(mapped);
    block[0] = 'n';
    memcpy(block + nameBytes, "#7\n", 3);
    Tune tune{};
    bool writtenForm = false;
    EXPECT_EQ(parseMusicList(block, size, &tune, 1, &writtenForm), 1);
    EXPECT_TRUE(writtenForm);
    EXPECT_EQ(tuneNameLength(tune), nameBytes);
    EXPECT_EQ(tuneName(tune), "n");
    EXPECT_EQ(tune.length, 7);

    // Written back into a pipe whose reader counts the bytes and keeps the last ones.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);  // fewer turns between writer and reader
    size_t total = 0;
    std::string tail;
    std::thread reader([&] {
        static char buffer[1 << 20];
        for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            total += static_cast<size_t>(n);
            tail.append(buffer + std::max<ssize_t>(0, n - 4), buffer + n);
            if (tail.size() > 4) tail.erase(0, tail.size() - 4);
        }
    });
    EXPECT_TRUE(writeTuneTable(pipeFds[1], &tune, 1, nullptr));
    close(pipeFds[1]);
    reader.join();
    close(pipeFds[0]);
    EXPECT_EQ(total, size);
    EXPECT_EQ(tail, std::string("\0#7\n", 4));
    munmap(mapped, size + 1);
}

}  // namespace
