/*
 * Checks how playlist lines are split, loaded into the tune table, written back and saved on
 * quitting. The fixture makes a new temporary directory the working directory, because the loader
 * opens the fixed relative name "list". Loading fills the globals tunes and nrsongs, and the save
 * calls take the table from there, so a test must load before it saves. Code that ends the
 * process, or that needs a lowered resource limit, runs in a child process, and the parent then
 * inspects the files left on disk.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

#include "zinto.h"

namespace {

struct Parsed {
    std::string name;
    int32_t length;
};

// splitListLine reports only how long the name is, so the name is cut from the line here. Passing
// the size lets a line contain NUL bytes.
Parsed split(const std::string &line) {
    ListLine l = splitListLine(line.data(), line.size());
    return {line.substr(0, l.nameLength), l.length};
}

class ListFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so this must be a writable array, and dir can be set
        // only after the call.
        char pattern[] = "/tmp/zinto-list-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before deleting it, so that the next test does not start in a
        // working directory that no longer exists.
        ASSERT_EQ(chdir(oldCwd), 0);
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void write(const std::string &path, const std::string &bytes) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anyone reads it. Binary mode keeps CR and LF as given.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A missing file gives an empty string, just like an empty one; use access() where the
    // difference matters.
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Loads `list` into the tune table as start-up does.
    static void load(const std::string &bytes) {
        write("list", bytes);
        // Clears what an earlier row or test left in the globals, so that each load begins with an
        // empty table.
        tunes = nullptr;
        nrsongs = 0;
        loadMusicList();
    }
    // Writes to "out" instead of "list", so the result shows the table alone, without the file
    // replacement and backup of saveMusicList. O_TRUNC keeps a longer earlier row from leaving its
    // tail behind.
    static std::string saved() {
        int fd = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_TRUE(writeTuneTable(fd, tunes, nrsongs, nullptr));
        close(fd);
        return read("out");
    }
    std::string dir;
    char oldCwd[4096];
};

}  // namespace

TEST(ListLineForm, NameBeforeTheFirstHashAndTheNumberAfterIt) {
    // The number ends at the first character that cannot belong to it, so "x#1#2" gives 1 and
    // "x#12abc" gives 12. With no digits the length is 0, and values outside 32 bits are held at
    // INT_MAX or INT_MIN. Blanks are skipped before the number but kept in the name.
    struct Case {
        const char *line;
        const char *name;
        int32_t length;
    } cases[] = {
        {"song.ogg#245", "song.ogg", 245},
        {"no hash at all", "no hash at all", 0},
        {"#245", "", 245},
        {"", "", 0},
        {"  blanks kept  #  12", "  blanks kept  ", 12},
        {"x#1#2", "x", 1},
        {"x#abc", "x", 0},
        {"x#12abc", "x", 12},
        {"x#-7", "x", -7},
        {"x#+7", "x", 7},
        {"x#\t 8", "x", 8},
        {"x#", "x", 0},
        {"x#99999999999999999999", "x", INT_MAX},
        {"x#-99999999999999999999", "x", INT_MIN},
        {"x#2147483647", "x", INT_MAX},
        {"x#-2147483648", "x", INT_MIN},
    };
    for (const Case &c : cases) {
        Parsed p = split(c.line);
        EXPECT_EQ(p.name, c.name) << c.line;
        EXPECT_EQ(p.length, c.length) << c.line;
    }
}

// Every line becomes a tune, even an empty one, and an empty file still yields one tune with an
// empty name. A CR is dropped only right before the LF. The row with a NUL passes its length of 6,
// since the literal would otherwise end after "a"; the byte must survive the round trip.
TEST_F(ListFolder, LoadAndSaveNormaliseEveryLineForm) {
    struct Case {
        const char *what;
        std::string file;
        int count;
        std::string written;
    } cases[] = {
        {"plain", "song.ogg#245\n", 1, "song.ogg#245\n"},
        {"no hash", "plain name\n", 1, "plain name#0\n"},
        {"leading hash", "#245\n", 1, "#245\n"},
        {"empty line", "\n", 1, "#0\n"},
        {"empty file", "", 1, "#0\n"},
        {"CRLF", "a#1\r\nb\r\n", 2, "a#1\nb#0\n"},
        {"text after the number", "a#12 minutes\n", 1, "a#12\n"},
        {"two hashes", "x#1#2\n", 1, "x#1\n"},
        {"last line without line end", "a#1\nb#2", 2, "a#1\nb#2\n"},
        {"blank lines between", "a#1\n\n\nb#2\n", 4, "a#1\n#0\n#0\nb#2\n"},
        {"UTF-8 kept", "Bj\xc3\xb6rk - J\xc3\xb3ga.ogg#3\n", 1, "Bj\xc3\xb6rk - J\xc3\xb3ga.ogg#3\n"},
        {"invalid UTF-8 kept", "\xff\xfe#4\n", 1, "\xff\xfe#4\n"},
        {"NUL bytes in a name", std::string("a\0b#5\n", 6), 1, std::string("a\0b#5\n", 6)},
        {"lone CR kept in a name", "a\rb\n", 1, "a\rb#0\n"},
    };
    for (const Case &c : cases) {
        load(c.file);
        EXPECT_EQ(nrsongs, c.count) << c.what;
        EXPECT_EQ(saved(), c.written) << c.what;
        for (int i = 0; i < nrsongs; i++) {
            // An empty name must be an empty string and not a null pointer, also for lines such as
            // "#245".
            ASSERT_NE(tunes[i].name, nullptr) << c.what;
            EXPECT_EQ(tunes[i].flags, 0u) << c.what;
        }
    }
}

TEST_F(ListFolder, ALongLineIsOneTuneKeptWhole) {
    std::string longName(100000, 'n');
    longName += "\xc3\xb6";
    load("first#1\n" + longName + "#7\nlast#2\n");
    ASSERT_EQ(nrsongs, 3);
    // This comparison reads up to a NUL, so the stored name must be terminated as well as
    // complete.
    EXPECT_EQ(std::string(tunes[1].name), longName);
    EXPECT_EQ(tunes[1].length, 7);
    EXPECT_EQ(saved(), "first#1\n" + longName + "#7\nlast#2\n");
}

TEST_F(ListFolder, SaveKeepsTheOldListAsBackup) {
    write("list", "a#1\nb\n");
    load(read("list"));
    SaveResult r = saveMusicList("list", tunes, nrsongs, nullptr);
    EXPECT_EQ(r.outcome, SaveResult::Saved);
    EXPECT_EQ(read("list"), "a#1\nb#0\n");
    // The backup holds the old bytes, with "b" still lacking the "#0" that the new list has.
    EXPECT_EQ(read("list.old"), "a#1\nb\n");
}

TEST_F(ListFolder, SaveCallsProgressForEveryTune) {
    load("a\nb\nc\n");
    // Static, so that the lambda can use it without a capture. The separate assignment resets it
    // if the test is repeated in one process.
    static int calls;
    calls = 0;
    saveMusicList("list", tunes, nrsongs, [](int i) { EXPECT_EQ(i, calls++); });
    EXPECT_EQ(calls, 3);
}

TEST_F(ListFolder, SaveThatCannotCreateItsFileLeavesNothing) {
    load("a#1\n");
    SaveResult r = saveMusicList("no-such-folder/list", tunes, nrsongs, nullptr);
    EXPECT_EQ(r.outcome, SaveResult::CannotOpenList);
    EXPECT_EQ(r.error, ENOENT);
}

TEST_F(ListFolder, SaveCutShortByAFileSizeLimitLeavesTheListAsItWas) {
    std::string big;
    // Each line has at least 35 bytes, so the table needs over 170,000 bytes, far beyond the limit
    // of 4096 set in the child.
    for (int i = 0; i < 5000; i++) big += "a fairly long tune name number " + std::to_string(i) + "#1\n";
    load(big);
    // Replaces only the file; the big table stays in memory and is what the child tries to save.
    write("list", "old#1\n");
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        // The default action of this signal would kill the child. Once it is ignored, the write
        // past the limit fails with EFBIG instead.
        signal(SIGXFSZ, SIG_IGN);
        SaveResult r = saveMusicList("list", tunes, nrsongs, nullptr);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        _exit(r.outcome == SaveResult::Unchanged && r.error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read("list"), "old#1\n");
    EXPECT_NE(access("list.old", F_OK), 0);
    EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^out$')\""), 0) << "a temporary file was left";
}

TEST_F(ListFolder, WriteFailureIsReported) {
    load("a#1\n");
    // This device opens normally but refuses every write with ENOSPC, so the failure arises while
    // writing and not while opening.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(writeTuneTable(fd, tunes, nrsongs, nullptr));
    close(fd);
}

TEST_F(ListFolder, MissingListEndsWithStatusOne) {
    // The expected text is a regular expression matched against the child's stderr, which is why
    // the parentheses are escaped.
    EXPECT_EXIT(loadMusicList(), ::testing::ExitedWithCode(1),
                "I'm sorry, I can't find the playlist \\(called 'list'\\).\n"
                "Please check to make certain you have created one.");
}

TEST_F(ListFolder, QuitSavesTheTableAndKeepsTheOldListBothWhenItChangesAndWhenItDoesNot) {
    struct Case {
        const char *what;
        std::string file;
        std::string written;
    } cases[] = {
        {"already in the written form", "a#1\nb#22\n", "a#1\nb#22\n"},
        {"normalised", "a#01\r\nb\n", "a#1\nb#0\n"},
        {"last line without line end", "a#1\nb#2", "a#1\nb#2\n"},
    };
    for (const Case &c : cases) {
        // Otherwise the backup check could pass on the file left by the previous row.
        unlink("list.old");
        load(c.file);
        oneShotPlaylist = 0;
        // The quit happens in a child process, so the parent's table is untouched, but the files
        // it writes are visible here.
        EXPECT_EXIT(quitAndSave(), ::testing::ExitedWithCode(0), "") << c.what;
        EXPECT_EQ(read("list"), c.written) << c.what;
        EXPECT_EQ(read("list.old"), c.file) << c.what;
    }
}

// The table in memory wins over a list changed on disk since loading, and the changed content
// survives as the backup.
TEST_F(ListFolder, QuitAfterTheListWasReplacedWritesTheTable) {
    load("a#1\nb#2\n");
    write("list", "someone else's list#5\n");
    oneShotPlaylist = 0;
    EXPECT_EXIT(quitAndSave(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read("list"), "a#1\nb#2\n");
    EXPECT_EQ(read("list.old"), "someone else's list#5\n");
}
