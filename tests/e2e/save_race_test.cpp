// SPDX-License-Identifier: GPL-2.0-or-later
// ESC while another program changes the list: the save, held up by a slow disk, meets the
// catalogue remade by zinto-mklist in another terminal, and must leave that one in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "survival.h"

using namespace e2e;

namespace {

constexpr const char *kChanged = "The list changed since Zinto started; it was left as it is.";

// Runs `zinto-mklist -o list music` in dir, as another terminal would; its exit status.
int remakeList(const std::string &dir) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execl(ZINTO_MKLIST, ZINTO_MKLIST, "-o", "list", "music", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the same number of bytes over the start of the list and puts its modification time
// back: only its change time tells of it.
void editInPlaceHidden(const Fixture &fx, const std::string &listFile) {
    struct stat st;
    ASSERT_EQ(stat(fx.path(listFile).c_str(), &st), 0);
    int fd = open(fx.path(listFile).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string edited = "c.ogg # 10";
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

void remadeByMklist(const Fixture &fx, const std::string &listFile) {
    ASSERT_EQ(remakeList(fx.dir()), 0);
    ASSERT_EQ(fx.read(listFile), "music/new.mp3#0\n");
}

struct RemadeCase {
    const char *name;
    bool symbolicLink;  // list -> store/list, saved by writing through the link
    bool noUnnamed;     // a file system without unnamed files: the new list has a name
    void (*change)(const Fixture &fx, const std::string &listFile) = remadeByMklist;
};

void PrintTo(const RemadeCase &c, std::ostream *os) { *os << c.name; }

class ListRemadeDuringTheSave : public ::testing::TestWithParam<RemadeCase> {};

// The first sync of the save (the backup copy's, or the new list's) is held 1.5 s; the list
// is remade meanwhile. The save must see it at the step that would put its table in place.
TEST_P(ListRemadeDuringTheSave, LeavesTheRemadeListInPlace) {
    const RemadeCase &c = GetParam();
    Fixture fx;
    fx.writeFakePlayerIni();
    ASSERT_EQ(mkdir(fx.path("music").c_str(), 0755), 0);
    fx.write("music/new.mp3", "not really a tune");
    const std::string startup = "a.ogg # 10\nb.ogg\n";  // not in the written form: it is written
    std::string listFile = "list";
    if (c.symbolicLink) {
        ASSERT_EQ(mkdir(fx.path("store").c_str(), 0755), 0);
        fx.write("store/list", startup);
        ASSERT_EQ(symlink("store/list", fx.path("list").c_str()), 0);
        listFile = "store/list";
    } else {
        fx.write("list", startup);
    }
    TerminalOptions opts = fx.options();
    std::vector<std::pair<std::string, std::string>> slow = {
        {"SLOWSYNC_MS", "1500"}, {"SLOWSYNC_MARK", fx.path("syncing")}};
    if (c.noUnnamed) slow.push_back({"NOTMPFILE", "1"});
    withSlowCalls(&opts, slow);
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::Escape);
    ASSERT_TRUE(fx.waitForFile("syncing", [](const std::string &) { return true; },
                               "the save's first sync", t.get()));
    c.change(fx, listFile);
    const std::string remade = fx.read(listFile);

    EXPECT_TRUE(t->waitExit().exitedWith(0));
    EXPECT_NE(t->output().find(kChanged), std::string::npos) << t->output();
    EXPECT_EQ(fx.read(listFile), remade);
    if (c.symbolicLink) {
        struct stat st;
        ASSERT_EQ(lstat(fx.path("list").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    }
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
    EXPECT_EQ(temporaryLists(fx.path("store")), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListRemadeDuringTheSave,
    ::testing::Values(RemadeCase{"SymbolicLink", true, false},
                      RemadeCase{"NoUnnamedFiles", false, true},
                      RemadeCase{"SymbolicLinkWithoutUnnamedFiles", true, true},
                      RemadeCase{"SymbolicLinkEditedInPlaceTimesPutBack", true, false,
                                 editInPlaceHidden}),
    [](const auto &info) { return std::string(info.param.name); });

// ESC, then ESC again 300 ms later, long after the escape delay, on a disk whose every sync
// takes 1.5 s: the first ESC is a key of its own and quits with the save. The save begun
// during the delay must not hold the key read (a sync there would, and the second ESC would
// then read as the rest of a key).
TEST(SaveAheadOfEsc, ASecondEscAfterTheDelayIsAKeyOfItsOwn) {
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    TerminalOptions opts = fx.options();
    withSlowCalls(&opts, {{"SLOWSYNC_MS", "1500"}, {"SLOWSYNC_MARK", fx.path("syncing")}});
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::Escape);
    EXPECT_TRUE(holdsFor(*t, [] { return true; }, "the time between the two keys", milliseconds(300)));
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit(milliseconds(10000)).exitedWith(0)) << t->dump();
    EXPECT_EQ(fx.tryRead("list"), "a.ogg #10\nb.ogg#0\n");
    EXPECT_EQ(fx.tryRead("list.old"), list);
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

// The same on a disk slow to write a large list (every write of a piece of it takes 400 ms,
// the escape delay is 300 ms): the save begun during the delay stops when the delay ends, the
// second ESC, 700 ms after the first, is not taken for the rest of a key, and the save after
// the first ESC finishes the list from where the delay left it.
TEST(SaveAheadOfEsc, EndsWithTheEscapeDelay) {
    Fixture fx;
    fx.writeFakePlayerIni();
    std::string list;
    char line[80];
    for (int i = 0; i < 60000; i++) {
        snprintf(line, sizeof line, "music/track number %05d of the long list.ogg#%d\r\n", i, i % 600);
        list += line;
    }
    fx.write("list", list);
    TerminalOptions opts = fx.options();
    opts.env.emplace_back("ESCDELAY", "300");
    withSlowCalls(&opts, {{"SLOWWRITE_MS", "400"}});
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::Escape);
    EXPECT_TRUE(holdsFor(*t, [] { return true; }, "the time between the two keys", milliseconds(700)));
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit(milliseconds(20000)).exitedWith(0)) << t->dump();
    EXPECT_TRUE(fx.tryRead("list") == writtenForm(list)) << "the list is not the table whole";
    EXPECT_EQ(fx.tryRead("list.old"), list);
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

// A save killed at one of its steps, on a file system with or without unnamed files and an
// exchange of names.
struct KillCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> slow;  // the file system, the step held
    bool ownNameLeft;   // the new file's own name is left, locked by the program killed
    nlink_t listLinks;  // the names of the list file after the kill
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class KilledSave : public ::testing::TestWithParam<KillCase> {};

// The step is held 5 s, and the program killed in it: the list is whole, and nothing is left
// beside it but list.old, or a new file's own name. The next save takes that name away and
// leaves the list and list.old with one name each.
TEST_P(KilledSave, LeavesOnlyTheListAndItsBackupOrANameTheNextSaveTakesAway) {
    const KillCase &c = GetParam();
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    fx.write("list.old", "an older list#1\n");
    TerminalOptions opts = fx.options();
    std::vector<std::pair<std::string, std::string>> slow = c.slow;
    for (const char *mark :
         {"SLOWSYNC_MARK", "SLOWLINK_MARK", "SLOWEXCHANGE_MARK", "SLOWRENAME_MARK"}) {
        slow.push_back({mark, fx.path("held")});
    }
    withSlowCalls(&opts, slow);
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::Escape);
    ASSERT_TRUE(fx.waitForFile("held", [](const std::string &) { return true; }, "the step held",
                               t.get()));
    ASSERT_EQ(kill(t->pid(), SIGKILL), 0);
    EXPECT_TRUE(t->waitExit().signaled);
    const std::string table = "a.ogg #10\nb.ogg#0\n";
    const std::string left = fx.read("list");
    EXPECT_TRUE(left == list || left == table) << left;
    struct stat before;
    ASSERT_EQ(stat(fx.path("list").c_str(), &before), 0);
    EXPECT_EQ(before.st_nlink, c.listLinks);
    const std::vector<std::string> names = temporaryLists(fx.dir());
    if (c.ownNameLeft) {
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("list.zinto-new.", 0), 0u) << names[0];
    } else {
        EXPECT_EQ(names, std::vector<std::string>{});
    }

    auto again = fx.start();
    ASSERT_TRUE(waitForMainScreen(*again));
    EXPECT_TRUE(quitWithEscape(*again).exitedWith(0));
    EXPECT_EQ(fx.read("list"), table);
    EXPECT_EQ(fx.read("list.old"), left);
    for (const char *name : {"list", "list.old"}) {
        struct stat after;
        ASSERT_EQ(stat(fx.path(name).c_str(), &after), 0);
        EXPECT_EQ(after.st_nlink, 1u) << name;
    }
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Steps, KilledSave,
    ::testing::Values(
        KillCase{"WhileTheNewListIsSynced", {{"SLOWSYNC_MS", "5000"}}, false, 1},
        KillCase{"BeforeTheNewListTakesTheBackupsName", {{"SLOWLINK_MS", "5000"}}, false, 1},
        KillCase{"BeforeTheExchange", {{"SLOWEXCHANGE_MS", "5000"}}, false, 1},
        KillCase{"NoUnnamedFilesWhileTheNewListIsSynced",
                 {{"NOTMPFILE", "1"}, {"SLOWSYNC_MS", "5000"}}, true, 1},
        KillCase{"NoUnnamedFilesBeforeTheExchange",
                 {{"NOTMPFILE", "1"}, {"SLOWEXCHANGE_MS", "5000"}}, false, 1},
        KillCase{"NoExchangeBeforeTheNewListLeavesTheBackupsName",
                 {{"NOEXCHANGE", "1"}, {"SLOWRENAME_MS", "5000"}}, false, 1},
        KillCase{"NoExchangeBeforeTheBackupsLink",
                 {{"NOTMPFILE", "1"}, {"NOEXCHANGE", "1"}, {"SLOWLINK_MS", "5000"}}, true, 1},
        KillCase{"NoExchangeBeforeTheRenameOverTheList",
                 {{"NOEXCHANGE", "1"}, {"SLOWRENAME_MS", "5000"}, {"SLOWRENAME_TO", "list"}},
                 true, 2}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
