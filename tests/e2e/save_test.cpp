// ESC: leaving curses, the progress line and the rewritten music list with its backup.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "fixture.h"
#include "mainscreen.h"
#include "survival.h"

using namespace e2e;

namespace {

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// The main screen is up: the help lines are drawn (a list of nameless tunes shows no highlight).
::testing::AssertionResult waitForHelpLines(Terminal &t) {
    return t.waitForScreen([](const Terminal &s) { return s.row(s.rows() - 1) == kHelpLines[2]; },
                           "the help lines");
}

}  // namespace

TEST(Save, PrintsOneDotPerStartedBlockOfTenTunes) {
    struct Case {
        int tunes;
        const char *dots;
    } cases[] = {{1, "."}, {10, "."}, {11, ".."}, {25, "..."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tunes) + " tunes");
        Fixture fx;
        const std::string list = joined(numberedTunes(c.tunes));
        fx.write("list", list);
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
        // Curses has been left: the progress line is on the normal screen, ended by a line end.
        EXPECT_FALSE(t->altScreen());
        EXPECT_EQ(t->row(0), std::string("Saving music list...") + c.dots) << t->dump();
        EXPECT_EQ(t->row(1), "");
        EXPECT_EQ(t->cursorRow(), 1);
        EXPECT_EQ(t->cursorCol(), 0);
        EXPECT_EQ(fx.read("list"), list);
        EXPECT_EQ(fx.read("list.old"), list);
    }
}

TEST(Save, WritesTheListBackInItsWrittenForm) {
    const std::string longName = std::string(1500, 'n') + " long";
    struct Case {
        const char *what;
        std::string file;       // the list before
        std::string written;    // the list after ESC
        std::string secondRow;  // the row text of the second tune, showing how the file was cut
    } cases[] = {
        {"written form kept", "song.ogg#245\nother.ogg#3\n", "song.ogg#245\nother.ogg#3\n",
         "  0:03 other.ogg"},
        {"no '#'", "first#1\nplain name\n", "first#1\nplain name#0\n", "       plain name"},
        {"empty line", "first#1\n\nlast#2\n", "first#1\n#0\nlast#2\n", ""},
        {"blanks around the name kept, text after the number dropped",
         "first#1\n  spaced name  #  12 trailing words\n", "first#1\n  spaced name  #12\n",
         "  0:12   spaced name"},
        {"name empty before '#'", "first#1\n#245\n", "first#1\n#245\n", "  4:05"},
        {"two '#'", "first#1\nx#1#2\n", "first#1\nx#1\n", "  0:01 x"},
        {"no number after '#'", "first#1\nbad#abc\n", "first#1\nbad#0\n", "       bad"},
        {"CRLF line ends", "first#1\r\nsecond.ogg#2\r\n", "first#1\nsecond.ogg#2\n",
         "  0:02 second.ogg"},
        {"last line without a line end", "first#1\nlast#2", "first#1\nlast#2\n", "  0:02 last"},
        {"an empty file is one nameless tune", "", "#0\n", ""},
        {"a lone line feed is one nameless tune", "\n", "#0\n", ""},
        {"a line of more than 1022 characters is one tune", longName + "#77\nnext#1\n",
         longName + "#77\nnext#1\n", "  0:01 next"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        fx.write("list", c.file);
        auto t = fx.start();
        ASSERT_TRUE(waitForHelpLines(*t));
        EXPECT_EQ(t->row(kListTop + 1), c.secondRow);
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
        EXPECT_EQ(fx.read("list"), c.written);
        EXPECT_EQ(fx.read("list.old"), c.file);  // byte for byte
    }
}

TEST(Save, LongLineIsShownAsOneTune) {
    Fixture fx;
    const std::string name = std::string(1100, 'x');
    fx.write("list", name + "#5\nnext#1\n");
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_EQ(t->row(kListTop), "  0:05 " + name.substr(0, 69));
    EXPECT_EQ(t->row(kListTop + 1), "  0:01 next");
    EXPECT_EQ(t->row(kListTop + 2), "");
}

TEST(Save, TagsAndCursorDoNotChangeTheList) {
    Fixture fx;
    const std::string list = joined(numberedTunes(12));
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~jt");
    t->press(Key::End);
    ASSERT_TRUE(waitForCursor(*t, 13, "tune12.ogg"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), list);
}

TEST(Save, ReadOnlyListIsLeftAlone) {
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: the write-permission test passes on a read-only file";
    Fixture fx;
    const std::string list = "a.ogg#1\nb.ogg\n";
    fx.write("list", list, 0444);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(t->output().find("Saving"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Both save paths, the copy of a list in the written form and the table written out, leave the
// same files: list.old the old entry itself, list a new file, or, where no file can take the
// list's place, the table written into the list
// ---------------------------------------------------------------------------------------------

namespace {

struct SaveSetup {
    TerminalOptions opts;
    std::string listFile = "list";  // the file that holds the list's bytes, seen from outside
    std::string skip;               // why the case cannot be made here
};

struct SaveSetting {
    const char *what;
    void (*prepare)(const Fixture &fx, SaveSetup *s);  // once list is written; may be null
    void (*whileRunning)(const Fixture &fx);           // may be null
    // What list.old is after ESC: the old list's entry, a copy of it, none, or the file that
    // was there before, left as it was.
    enum Backup { OldEntry, Copy, None, Kept } backup;
    bool replaced;  // list is a new file; else the same file, written into or left alone
};

// Another program edits the list in place, same size, and puts its times back.
void editKeepingTimes(const Fixture &fx) {
    struct stat st;
    ASSERT_EQ(stat(fx.path("list").c_str(), &st), 0);
    std::string edited = fx.read("list");
    for (char &c : edited)
        if (c >= '0' && c <= '9') c = c == '9' ? '0' : static_cast<char>(c + 1);
    int fd = open(fx.path("list").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

void linkToMusicTxt(const Fixture &fx, SaveSetup *) {
    fx.write("music.txt", fx.read("list"));
    ASSERT_EQ(unlink(fx.path("list").c_str()), 0);
    ASSERT_EQ(symlink("music.txt", fx.path("list").c_str()), 0);
}

void readOnlyFolder(const Fixture &fx, SaveSetup *s) {
    if (geteuid() == 0) {
        s->skip = "running as root, who writes every folder";
        return;
    }
    fx.write("stderr.log", "");  // the program empties it, and cannot make it
    ASSERT_EQ(chmod(fx.dir().c_str(), 0555), 0);
}

// list.old is another name of the list already, as after `ln list list.old`.
void backupLinkedToList(const Fixture &fx, SaveSetup *) {
    ASSERT_EQ(link(fx.path("list").c_str(), fx.path("list.old").c_str()), 0);
}

// The folder is sticky and open to all, as /tmp is, and the program runs as nobody; the file
// `theirs` belongs to daemon, the other lists to nobody. Only root can give files away.
void stickyFolderWithAnothersFile(const Fixture &fx, SaveSetup *s, const std::string &theirs) {
    if (geteuid() != 0) {
        s->skip = "giving a file to another user needs root";
        return;
    }
    struct User {
        uid_t uid;
        gid_t gid;
    } nobody, daemon;
    for (auto [name, user] : {std::pair{"nobody", &nobody}, std::pair{"daemon", &daemon}}) {
        const passwd *entry = getpwnam(name);  // the next call overwrites it
        if (entry == nullptr) {
            s->skip = std::string("no user ") + name + " here";
            return;
        }
        *user = {entry->pw_uid, entry->pw_gid};
    }
    for (const std::string name : {"list", "list.old"}) {
        if (!fx.exists(name)) continue;
        const User owner = name == theirs ? daemon : nobody;
        ASSERT_EQ(chown(fx.path(name).c_str(), owner.uid, owner.gid), 0) << name;
        ASSERT_EQ(chmod(fx.path(name).c_str(), 0666), 0) << name;  // nobody may write it
    }
    ASSERT_EQ(chmod(fx.dir().c_str(), 01777), 0);
    s->opts.inChild = [uid = nobody.uid, gid = nobody.gid] {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    };
}

void stickyFolderListTheirs(const Fixture &fx, SaveSetup *s) {
    stickyFolderWithAnothersFile(fx, s, "list");
}

void stickyFolderBackupTheirs(const Fixture &fx, SaveSetup *s) {
    fx.write("list.old", "someone else's.ogg#1\n");
    stickyFolderWithAnothersFile(fx, s, "list.old");
}

// The list is a file of another folder mounted over `list`, in a mount namespace of the
// program's own.
void mountedList(const Fixture &fx, SaveSetup *s) {
    if (geteuid() != 0) {
        s->skip = "mounting needs root";
        return;
    }
    ASSERT_EQ(mkdir(fx.path("outside").c_str(), 0755), 0);
    fx.write("outside/list", fx.read("list"));
    fx.write("list", "under the mount\n");
    const std::string unshare = "/usr/bin/unshare -m --propagation private /bin/sh -c ";
    const std::string mount = "mount --bind outside/list list";
    if (system(("cd '" + fx.dir() + "' && " + unshare + "'" + mount + "' 2>/dev/null").c_str()) !=
        0) {
        s->skip = "no mount namespace or bind mount can be made here";
        return;
    }
    s->listFile = "outside/list";
    s->opts.program = "/usr/bin/unshare";
    s->opts.args = {"-m", "--propagation", "private", "/bin/sh", "-c",
                    mount + " && exec \"$0\"", ZINTO_BINARY};
}

struct stat lstatOf(const Fixture &fx, const std::string &name) {
    struct stat st = {};
    EXPECT_EQ(lstat(fx.path(name).c_str(), &st), 0) << name;
    return st;
}

}  // namespace

TEST(Save, BothPathsLeaveTheOldEntryAsBackupOrWriteIntoAListThatCannotBeReplaced) {
    const SaveSetting settings[] = {
        {"a plain list", nullptr, nullptr, SaveSetting::OldEntry, true},
        {"an edit in place that put the times back", nullptr, editKeepingTimes,
         SaveSetting::OldEntry, true},
        {"a symbolic link", linkToMusicTxt, nullptr, SaveSetting::OldEntry, true},
        {"a folder that cannot be written", readOnlyFolder, nullptr, SaveSetting::None, false},
        {"a file mounted over the list", mountedList, nullptr, SaveSetting::Copy, false},
        {"list.old a hard link of the list", backupLinkedToList, nullptr, SaveSetting::OldEntry,
         true},
        // In a sticky folder another user's list can be written but neither moved nor replaced,
        // and another user's list.old cannot be replaced: the save goes on without that backup.
        {"a sticky folder, the list another user's", stickyFolderListTheirs, nullptr,
         SaveSetting::Copy, false},
        {"a sticky folder, list.old another user's", stickyFolderBackupTheirs, nullptr,
         SaveSetting::Kept, true},
    };
    const struct {
        const char *what;
        std::string file;
    } forms[] = {{"in the written form", "a.ogg#10\nb.ogg#20\n"},
                 {"not in the written form", "a.ogg # 10\nb.ogg\n"}};
    for (const SaveSetting &c : settings) {
        for (const auto &form : forms) {
            SCOPED_TRACE(std::string(c.what) + ", " + form.what);
            Fixture fx;
            SaveSetup s;
            s.opts = fx.options();
            fx.write("list", form.file);
            if (c.prepare) c.prepare(fx, &s);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            if (!s.skip.empty()) {
                std::cout << "skipped: " << c.what << ": " << s.skip << "\n";
                continue;
            }
            auto t = fx.startWith(s.opts);
            ASSERT_TRUE(waitForMainScreen(*t));
            if (c.whileRunning) c.whileRunning(fx);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            const std::string old = fx.read(s.listFile);  // what list.old must hold
            const struct stat before = lstatOf(fx, s.listFile);
            const std::string under = fx.read("list");  // a mount's own file stays as it is
            const std::optional<std::string> oldBackup = fx.tryRead("list.old");

            EXPECT_TRUE(quitWithEscape(*t).exitedWith(0)) << t->dump();
            EXPECT_EQ(t->row(0), "Saving music list....") << t->dump();  // one dot: two tunes
            EXPECT_EQ(fx.tryRead(s.listFile), writtenForm(form.file));
            const struct stat after = lstatOf(fx, s.listFile);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
            if (!c.replaced && form.file == writtenForm(form.file)) {
                EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                            after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
                    << "a list that needs no change was written";
            }
            if (s.listFile != "list") {
                EXPECT_EQ(fx.read("list"), under);
            }
            if (c.backup == SaveSetting::None) {
                EXPECT_FALSE(fx.exists("list.old"));
            } else if (c.backup == SaveSetting::Kept) {
                EXPECT_EQ(fx.tryRead("list.old"), oldBackup);
            } else {
                EXPECT_EQ(fx.tryRead("list.old"), old);
                const struct stat backup = lstatOf(fx, "list.old");
                EXPECT_EQ(backup.st_ino == before.st_ino, c.backup == SaveSetting::OldEntry);
                EXPECT_EQ(S_ISLNK(backup.st_mode), S_ISLNK(before.st_mode));
            }
            if (fx.exists("music.txt")) {
                EXPECT_EQ(fx.read("music.txt"), form.file);
            }
            EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
        }
    }
}
