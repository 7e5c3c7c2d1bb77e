// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the file system that the program must survive: a diagnostics file that cannot be
// created, a list that is replaced or removed while the program runs, odd backups, and a save
// that cannot be written (a full disk, a file size limit). A save that fails leaves the list as
// it was, says so and ends with status 1; nothing of the list is ever lost.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "survival.h"

using namespace e2e;

namespace {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// Where descriptor fd of process pid leads ("" when it is not open).
std::string descriptorTarget(pid_t pid, int fd) {
    char buf[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

void makeFifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }
void makeFolder(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }

// A list of about 40 KiB: larger than the limits the faults below put on the save. In written
// form or not: the program saves the two through different paths.
std::string bigList(bool writtenForm) {
    std::string s;
    for (int i = 1; i <= 1000; ++i) {
        char line[64];
        snprintf(line, sizeof line,
                 writtenForm ? "music/tune%04d.ogg#%d\n" : "music/tune%04d.ogg  # %d s\n", i, i);
        s += line;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// The diagnostics file
// ---------------------------------------------------------------------------------------------

struct DiagnosticsFault {
    const char *name;
    void (*make)(const std::string &);  // puts the odd thing in the place of stderr.log
};

void PrintTo(const DiagnosticsFault &c, std::ostream *os) { *os << c.name; }

class SurvivalDiagnostics : public ::testing::TestWithParam<DiagnosticsFault> {};

TEST_P(SurvivalDiagnostics, ThatCannotBeWrittenGoToNowhere) {
    Fixture fx;
    GetParam().make(fx.path("stderr.log"));
    struct stat made;
    ASSERT_EQ(lstat(fx.path("stderr.log").c_str(), &made), 0);
    const std::string list = "a.ogg#10\nb.wav#20\n";
    auto t = startWithFakePlayer(fx, list, "spam");
    ASSERT_TRUE(waitForMainScreen(*t));

    // Descriptor 2 is /dev/null, not free: the list, opened after it (and held open while the
    // program runs), did not become a standard stream.
    EXPECT_EQ(descriptorTarget(t->pid(), 2), "/dev/null");
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_NE(descriptorTarget(t->pid(), fd), fx.path("list")) << "descriptor " << fd;
    }

    // Diagnostics and the player's output go nowhere, and not to the terminal.
    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 1));
    EXPECT_TRUE(t->waitForText(0, kIdleTitle));
    t->send("jp");  // no player for .wav: a diagnostic
    EXPECT_TRUE(t->waitForText(0, "b.wav"));
    t->send("qk");
    EXPECT_TRUE(t->waitForText(0, kIdleTitle));
    EXPECT_EQ(t->output().find("fake player output"), std::string::npos);
    EXPECT_EQ(t->output().find("There is no player"), std::string::npos);

    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(noDefunctChild(*t));
    expectSavedAtEscape(fx, *t, list);
    struct stat after;
    EXPECT_TRUE(lstat(fx.path("stderr.log").c_str(), &after) == 0 &&
                (after.st_mode & S_IFMT) == (made.st_mode & S_IFMT))
        << "stderr.log was replaced";
}

TEST(SurvivalDiagnostics, FifoWithAReaderGetsThem) {
    // One who watches the diagnostics through a FIFO still gets them.
    Fixture fx;
    makeFifo(fx.path("stderr.log"));
    int reader = open(fx.path("stderr.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string list = "a.ogg#10\n";
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    std::string got;
    EXPECT_TRUE(t->waitFor(
        [&] {
            char buf[256];
            ssize_t n = read(reader, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.find("The zinto.ini file was not found.") != std::string::npos;
        },
        "the diagnostics through the FIFO"))
        << got;
    EXPECT_EQ(got.rfind("Loading player list...\n", 0), 0u) << got;
    EXPECT_EQ(descriptorTarget(t->pid(), 2), fx.path("stderr.log"));
    expectSavedAtEscape(fx, *t, list);
    close(reader);
}

INSTANTIATE_TEST_SUITE_P(Files, SurvivalDiagnostics,
                         ::testing::Values(DiagnosticsFault{"Folder", makeFolder},
                                           DiagnosticsFault{"FifoWithoutReader", makeFifo}),
                         caseName<DiagnosticsFault>);

// ---------------------------------------------------------------------------------------------
// A list or zinto.ini that is no file: a FIFO (whose opening would wait for a writer), a
// folder, a device that never ends. The program must neither hang on it nor take it for a list:
// a list that cannot be read ends it and says why, a zinto.ini is taken for a missing one.
// ---------------------------------------------------------------------------------------------

struct NotAFile {
    const char *name;
    const char *file;                   // "list" or "zinto.ini"
    void (*make)(const std::string &);  // puts the odd thing at this path
    const char *why;                    // list: why it cannot be read
};

void linkEndlessDevice(const std::string &path) {
    ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
}

std::vector<NotAFile> notAFile() {
    return {
        {"ListIsAFifo", "list", makeFifo, "it is not a regular file"},
        {"ListIsAFolder", "list", makeFolder, "Is a directory"},
        {"ListIsAnEndlessDevice", "list", linkEndlessDevice, "it is not a regular file"},
        {"IniIsAFifo", "zinto.ini", makeFifo, nullptr},
        {"IniIsAFolder", "zinto.ini", makeFolder, nullptr},
        {"IniIsAnEndlessDevice", "zinto.ini", linkEndlessDevice, nullptr},
    };
}

void PrintTo(const NotAFile &c, std::ostream *os) { *os << c.name; }

class SurvivalNotAFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(SurvivalNotAFile, EndsSayingWhyOrIsTakenForAMissingFile) {
    const NotAFile &c = GetParam();
    Fixture fx;
    const std::string list = "a.ogg#10\nb.ogg#20\n";
    if (std::string(c.file) == "list") {
        fx.writeFakePlayerIni();
    } else {
        fx.write("list", list);
    }
    c.make(fx.path(c.file));
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    auto t = fx.start();

    if (std::string(c.file) == "list") {
        // The end at once, as for a missing list, with the reason instead of "can't find".
        EXPECT_TRUE(t->waitExit().exitedWith(1));
        EXPECT_EQ(fx.read("stderr.log"),
                  "Loading player list...\nPlayer list read from ./zinto.ini\n"
                  "Cannot read the music list 'list': " +
                      std::string(c.why) + ".\n");
        EXPECT_FALSE(fx.exists("list.old"));
        EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
        return;
    }
    // As for a missing zinto.ini, but saying why: an empty player table, and on.
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_EQ(fx.read("stderr.log"),
              "Loading player list...\nCannot read ./zinto.ini: not a file\n");
    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(redrawsWhole(*t));
    expectSavedAtEscape(fx, *t, list);
}

INSTANTIATE_TEST_SUITE_P(Files, SurvivalNotAFile, ::testing::ValuesIn(notAFile()),
                         caseName<NotAFile>);

// ---------------------------------------------------------------------------------------------
// The list and its backup change under the program: the save writes the table over nothing
// but the list it read, and leaves a list changed since then as it is
// ---------------------------------------------------------------------------------------------

struct ListChange {
    const char *name;
    bool writtenForm;                   // the list is in written form when read
    void (*before)(const Fixture &fx);  // before the program starts (may be null)
    void (*during)(const Fixture &fx);  // while it runs (may be null)
};

const char kReplacement[] = "replacement.ogg#1\nwritten.ogg#2\n";

void replaceByRename(const Fixture &fx) {
    fx.write("list.new", kReplacement);
    ASSERT_EQ(rename(fx.path("list.new").c_str(), fx.path("list").c_str()), 0);
}

void rewriteInPlace(const Fixture &fx) {
    // Same file, same size, other bytes.
    std::string same = fx.read("list");
    for (char &c : same)
        if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
    int fd = open(fx.path("list").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, same.data(), same.size(), 0), static_cast<ssize_t>(same.size()));
    close(fd);
}

void readOnlyBackup(const Fixture &fx) { fx.write("list.old", "older.ogg#1\n", 0444); }

void backupLinkedElsewhere(const Fixture &fx) {
    fx.write("victim", "not the program's\n");
    ASSERT_EQ(symlink(fx.path("victim").c_str(), fx.path("list.old").c_str()), 0);
}

void listLinkedElsewhere(const Fixture &fx) {
    std::string content = fx.read("list");
    fx.write("music.txt", content);
    ASSERT_EQ(unlink(fx.path("list").c_str()), 0);
    ASSERT_EQ(symlink("music.txt", fx.path("list").c_str()), 0);
}

std::vector<ListChange> listChanges() {
    return {
        {"ReplacedWhileRunning", false, nullptr, replaceByRename},
        {"ReplacedWhileRunningInWrittenForm", true, nullptr, replaceByRename},
        {"RewrittenInPlaceInWrittenForm", true, nullptr, rewriteInPlace},
        {"BackupReadOnly", false, readOnlyBackup, nullptr},
        {"BackupReadOnlyInWrittenForm", true, readOnlyBackup, nullptr},
        {"BackupLinkedElsewhere", false, backupLinkedElsewhere, nullptr},
        {"BackupLinkedElsewhereInWrittenForm", true, backupLinkedElsewhere, nullptr},
        {"ListLinkedElsewhere", false, listLinkedElsewhere, nullptr},
    };
}

void PrintTo(const ListChange &c, std::ostream *os) { *os << c.name; }

class SurvivalListChange : public ::testing::TestWithParam<ListChange> {};

const char kListChanged[] = "The list changed since Zinto started; it was left as it is.";

TEST_P(SurvivalListChange, SaveWritesTheTableOverTheListItReadOnly) {
    const ListChange &c = GetParam();
    Fixture fx;
    const std::string list = c.writtenForm ? "a.ogg#10\nb.ogg#20\n" : "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    if (c.before) c.before(fx);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    // list.old must hold what the list file holds at ESC.
    if (c.during) c.during(fx);
    const std::string old = fx.read("list");
    if (c.during) {
        ASSERT_NE(old, list);
    }

    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    if (c.during) {
        EXPECT_EQ(t->row(0), kListChanged) << t->dump();
        EXPECT_EQ(fx.tryRead("list"), old);
        EXPECT_FALSE(fx.exists("list.old"));
    } else {
        EXPECT_EQ(fx.tryRead("list"), writtenForm(list));
        EXPECT_EQ(fx.tryRead("list.old"), old);
    }
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
    if (fx.exists("victim")) {
        EXPECT_EQ(fx.read("victim"), "not the program's\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, SurvivalListChange, ::testing::ValuesIn(listChanges()),
                         caseName<ListChange>);

TEST(SurvivalListChange, ListReplacedByAFifoWhileRunningIsLeftAsItIs) {
    // Opening a FIFO waits for a writer: nothing at ESC may open the list that way.
    Fixture fx;
    const std::string list = "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    ASSERT_EQ(unlink(fx.path("list").c_str()), 0);
    ASSERT_EQ(mkfifo(fx.path("list").c_str(), 0644), 0);
    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(t->row(0), kListChanged) << t->dump();
    struct stat st;
    EXPECT_TRUE(lstat(fx.path("list").c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        << "the FIFO that replaced the list is gone";
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

TEST(SurvivalListChange, ListRemovedWhileRunningIsNotWritten) {
    // The save is for a list that is there: once it is gone, the write test of ESC fails and
    // the program ends without writing anything.
    Fixture fx;
    fx.write("list", "a.ogg#10\nb.ogg#20\n");
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    ASSERT_EQ(unlink(fx.path("list").c_str()), 0);
    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_FALSE(fx.exists("list"));
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
    EXPECT_EQ(t->output().find("Saving"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Saves that cannot be written
// ---------------------------------------------------------------------------------------------

// A small file system of its own, mounted for one test and gone with it.
struct SmallDisk {
    std::string dir;
    bool mounted = false;
    ~SmallDisk() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
};

struct FaultSetup {
    std::string sub;                // the folder under the fixture's that the program runs in
    std::vector<std::string> wrap;  // a shell command line that runs the program as "$0"
    SmallDisk disk;
    std::string skip;  // why the fault cannot be made here
};

struct SaveFault {
    const char *name;
    bool writtenForm;
    // Makes the fault around the files (list, list.old) that write puts in place.
    void (*setUp)(const Fixture &fx, FaultSetup *s, const std::function<void()> &write);
};

const char kPrevious[] = "previous.ogg#5\n";

void fullDisk(const Fixture &fx, FaultSetup *s, const std::function<void()> &write) {
    s->sub = "disk";
    s->disk.dir = fx.path("disk");
    ASSERT_EQ(mkdir(s->disk.dir.c_str(), 0755), 0);
    if (mount("tmpfs", s->disk.dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        s->skip = std::string("cannot mount a small tmpfs (needs root): ") + strerror(errno);
        return;
    }
    s->disk.mounted = true;
    write();
    // Fill what is left.
    int fd = open((s->disk.dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    close(fd);
}

void fileSizeLimit(const Fixture &, FaultSetup *s, const std::function<void()> &write) {
    write();
    // 16 blocks of 512 bytes: the shell's unit.
    s->wrap = {"-c", "ulimit -f 16 && exec \"$0\"", ZINTO_BINARY};
}

void backupIsADirectory(const Fixture &fx, FaultSetup *, const std::function<void()> &write) {
    write();
    ASSERT_EQ(unlink(fx.path("list.old").c_str()), 0);
    ASSERT_EQ(mkdir(fx.path("list.old").c_str(), 0755), 0);
}

std::vector<SaveFault> saveFaults() {
    return {
        {"FullDisk", false, fullDisk},
        {"FullDiskListInWrittenForm", true, fullDisk},
        {"FileSizeLimit", false, fileSizeLimit},
        {"FileSizeLimitListInWrittenForm", true, fileSizeLimit},
        {"BackupIsADirectory", false, backupIsADirectory},
        {"BackupIsADirectoryListInWrittenForm", true, backupIsADirectory},
    };
}

void PrintTo(const SaveFault &c, std::ostream *os) { *os << c.name; }

class SurvivalSaveFails : public ::testing::TestWithParam<SaveFault> {};

TEST_P(SurvivalSaveFails, LeavesTheListAsItWasAndSaysSo) {
    const SaveFault &c = GetParam();
    Fixture fx;
    FaultSetup s;
    const std::string list = bigList(c.writtenForm);
    auto at = [&](const std::string &name) { return (s.sub.empty() ? "" : s.sub + "/") + name; };
    c.setUp(fx, &s, [&] {
        fx.write(at("list"), list);
        fx.write(at("list.old"), kPrevious);
    });
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string oldBefore = fx.tryRead(at("list.old")).value_or("(a directory)");

    TerminalOptions opts = fx.options();
    opts.dir = fx.path(s.sub);
    if (!s.wrap.empty()) {
        opts.program = "/bin/sh";
        opts.args = s.wrap;
    }
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_TRUE(answersKeys(*t, 1000));

    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit().exitedWith(1));
    EXPECT_NE(t->output().find("Saving the music list failed"), std::string::npos) << t->dump();
    EXPECT_NE(t->output().find("The list is unchanged."), std::string::npos) << t->dump();
    EXPECT_TRUE(fx.tryRead(at("list")) == list) << "the list changed";
    EXPECT_EQ(fx.tryRead(at("list.old")).value_or("(a directory)"), oldBefore);
    EXPECT_EQ(temporaryLists(opts.dir), std::vector<std::string>{});
    t.reset();  // out of the small disk before it goes
}

INSTANTIATE_TEST_SUITE_P(Faults, SurvivalSaveFails, ::testing::ValuesIn(saveFaults()),
                         caseName<SaveFault>);

}  // namespace
