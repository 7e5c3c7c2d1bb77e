// SPDX-License-Identifier: GPL-2.0-or-later
// ESC: leaving curses, the progress line and the rewritten music list with its backup.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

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
    const std::string hugeName = std::string((1 << 20) + 7, 'h');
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
        // Written from where it lies, between short lines that go out through a buffer.
        {"a name of 1 MiB amid short names", "first # 1\n" + hugeName + "#8\nnext\nlast#3",
         "first #1\n" + hugeName + "#8\nnext#0\nlast#3\n", "  0:08 " + hugeName.substr(0, 69)},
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
// Every kind of list is saved so that it stays what it was: a plain list is replaced by a new
// file with all its attributes and list.old is the old entry; any other list is written into
// after list.old was made a copy of it; a list changed since start-up is left alone
// ---------------------------------------------------------------------------------------------

namespace {

struct SaveSetup {
    TerminalOptions opts;
    std::string listFile = "list";  // the file that holds the list's bytes, seen from outside
    std::string skip;               // why the case cannot be made here
};

// What ESC shows and ends with.
struct SaveEnd {
    const char *firstRow;
    const char *message;  // more of the output after the first row; may be null
    int status;
};

const SaveEnd kSaved = {"Saving music list....", nullptr, 0};  // one dot: two tunes
const SaveEnd kNoBackup = {"Saving music list....; no backup was kept", nullptr, 0};
const SaveEnd kChanged = {"The list changed since Zinto started; it was left as it is.", nullptr,
                          0};

struct SaveSetting {
    const char *what;
    void (*prepare)(const Fixture &fx, SaveSetup *s);  // once list is written; may be null
    void (*whileRunning)(const Fixture &fx);           // may be null
    // What list.old is after ESC: the old list's entry, a copy of it, none, or the file that
    // was there before, left as it was.
    enum Backup { OldEntry, Copy, None, Kept } backup;
    // What the list is after ESC: a new file, the same file written into (or needing no
    // write), or the same file as it was at ESC.
    enum List { Replaced, WrittenInto, LeftAlone } list;
    SaveEnd end = kSaved;            // for a list in the written form
    SaveEnd endNormalised = kSaved;  // for a list that the save has to change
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

// The catalogue is remade in another terminal, as `zinto-mklist . > list` does.
void remadeWithThreeTunes(const Fixture &fx) {
    fx.write("list", "new1.ogg#1\nnew2.ogg#2\nnew3.ogg#3\n");
}

// list -> store/music.list, a catalogue kept in a folder of its own.
void linkIntoStore(const Fixture &fx, SaveSetup *s) {
    ASSERT_EQ(mkdir(fx.path("store").c_str(), 0755), 0);
    ASSERT_EQ(rename(fx.path("list").c_str(), fx.path("store/music.list").c_str()), 0);
    ASSERT_EQ(symlink("store/music.list", fx.path("list").c_str()), 0);
    s->listFile = "store/music.list";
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

struct User {
    uid_t uid;
    gid_t gid;
};

// The ids of the user name; false, with the reason in s->skip, when there is none here.
bool userNamed(const char *name, User *user, SaveSetup *s) {
    const passwd *entry = getpwnam(name);
    if (entry == nullptr) {
        s->skip = std::string("no user ") + name + " here";
        return false;
    }
    *user = {entry->pw_uid, entry->pw_gid};
    return true;
}

// The program runs as user, without supplementary groups.
void runAs(SaveSetup *s, User user) {
    s->opts.inChild = [user] {
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
    };
}

// The folder is sticky and open to all, as /tmp is, and the program runs as nobody; the file
// `theirs` belongs to daemon, the other lists to nobody. Only root can give files away.
void stickyFolderWithAnothersFile(const Fixture &fx, SaveSetup *s, const std::string &theirs) {
    if (geteuid() != 0) {
        s->skip = "giving a file to another user needs root";
        return;
    }
    User nobody, daemon;
    if (!userNamed("nobody", &nobody, s) || !userNamed("daemon", &daemon, s)) return;
    for (const std::string name : {"list", "list.old"}) {
        if (!fx.exists(name)) continue;
        const User owner = name == theirs ? daemon : nobody;
        ASSERT_EQ(chown(fx.path(name).c_str(), owner.uid, owner.gid), 0) << name;
        ASSERT_EQ(chmod(fx.path(name).c_str(), 0666), 0) << name;  // nobody may write it
    }
    ASSERT_EQ(chmod(fx.dir().c_str(), 01777), 0);
    runAs(s, nobody);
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

// Gives the list mode 0664, an ACL entry for user nobody and group audio (whose members may
// then read it), and an extended attribute of a user's own; false, with the reason in s->skip,
// where that cannot be done.
bool giveAclAndAttribute(const Fixture &fx, SaveSetup *s) {
    if (system("command -v setfacl >/dev/null && command -v setfattr >/dev/null") != 0) {
        s->skip = "no setfacl and setfattr here (Debian's acl and attr)";
        return false;
    }
    const std::string list = "'" + fx.path("list") + "'";
    EXPECT_EQ(chmod(fx.path("list").c_str(), 0664), 0);
    if (system(("setfacl -m u:nobody:rw,g:audio:r " + list + " 2>/dev/null").c_str()) != 0 ||
        system(("setfattr -n user.zinto.origin -v catalogue " + list + " 2>/dev/null").c_str()) !=
            0) {
        s->skip = "this file system keeps no ACLs or user attributes";
        return false;
    }
    return true;
}

// Gives the list to the user name and the group audio; false, with the reason in s->skip,
// where that cannot be done.
bool listGivenTo(const Fixture &fx, const char *name, User *user, SaveSetup *s) {
    if (geteuid() != 0) {
        s->skip = "giving a file to another user needs root";
        return false;
    }
    const group *audio = getgrnam("audio");
    if (!userNamed(name, user, s)) return false;
    if (audio == nullptr) {
        s->skip = "no group audio here";
        return false;
    }
    EXPECT_EQ(chown(fx.path("list").c_str(), user->uid, audio->gr_gid), 0);
    return true;
}

void ownListWithAclAndAttribute(const Fixture &fx, SaveSetup *s) { giveAclAndAttribute(fx, s); }

// The folder gives new files an ACL, which the list, made before, does not have.
void folderWithDefaultAcl(const Fixture &fx, SaveSetup *s) {
    if (system("command -v setfacl >/dev/null") != 0) {
        s->skip = "no setfacl here (Debian's acl)";
        return;
    }
    if (system(("setfacl -d -m u:nobody:rw '" + fx.dir() + "' 2>/dev/null").c_str()) != 0) {
        s->skip = "this file system keeps no ACLs";
    }
}

// A list of daemon's, group audio, with an ACL and an attribute, saved by root: a new file can
// be given all of it.
void anothersListWithAclAndAttribute(const Fixture &fx, SaveSetup *s) {
    User daemon;
    if (!listGivenTo(fx, "daemon", &daemon, s)) return;
    giveAclAndAttribute(fx, s);
}

// The same list with a second name in another folder, which must go on naming the list.
void anothersListWithASecondName(const Fixture &fx, SaveSetup *s) {
    anothersListWithAclAndAttribute(fx, s);
    if (!s->skip.empty()) return;
    ASSERT_EQ(mkdir(fx.path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(link(fx.path("list").c_str(), fx.path("elsewhere/list").c_str()), 0);
}

// nobody's list in group audio, which nobody is not in, saved by nobody: no new file can
// have that group.
void listInAGroupNotTheUsers(const Fixture &fx, SaveSetup *s) {
    User nobody;
    if (!listGivenTo(fx, "nobody", &nobody, s) || !giveAclAndAttribute(fx, s)) return;
    ASSERT_EQ(chmod(fx.dir().c_str(), 0777), 0);
    runAs(s, nobody);
}

struct stat lstatOf(const Fixture &fx, const std::string &name) {
    struct stat st = {};
    EXPECT_EQ(lstat(fx.path(name).c_str(), &st), 0) << name;
    return st;
}

// Everything a list file is besides its content and its inode.
struct FileAttributes {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    nlink_t links;
    std::map<std::string, std::string> extended;  // the ACL among them
};

FileAttributes attributesOf(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    FileAttributes a{st.st_mode, st.st_uid, st.st_gid, st.st_nlink, {}};
    char names[4096];
    ssize_t size = listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        char value[4096];
        ssize_t n = getxattr(path.c_str(), names + at, value, sizeof value);
        a.extended[names + at] = n >= 0 ? std::string(value, static_cast<size_t>(n)) : "?";
    }
    return a;
}

std::string describe(const FileAttributes &a) {
    std::ostringstream s;
    s << std::oct << a.mode << std::dec << " " << a.uid << ":" << a.gid << " links " << a.links;
    for (const auto &[name, value] : a.extended) s << " " << name << "(" << value.size() << ")";
    return s.str();
}

bool sameInode(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TEST(Save, EveryKindOfListStaysWhatItWas) {
    const SaveEnd leftInReadOnlyFolder = {
        "Saving music list...",
        "Saving the music list failed: Permission denied. No backup of it could be made, so it "
        "was left as it is.",
        1};
    const SaveSetting settings[] = {
        {"a plain list", nullptr, nullptr, SaveSetting::OldEntry, SaveSetting::Replaced},
        {"remade with three tunes while Zinto runs", nullptr, remadeWithThreeTunes,
         SaveSetting::Kept, SaveSetting::LeftAlone, kChanged, kChanged},
        {"an edit in place that put the times back", nullptr, editKeepingTimes, SaveSetting::Kept,
         SaveSetting::LeftAlone, kChanged, kChanged},
        {"a symbolic link into another folder, its target replaced", linkIntoStore, nullptr,
         SaveSetting::OldEntry, SaveSetting::Replaced},
        // A write into the list needs a copy first, which such a folder cannot take; a list
        // that needs no change needs no write.
        {"a folder that cannot be written", readOnlyFolder, nullptr, SaveSetting::None,
         SaveSetting::LeftAlone, kNoBackup, leftInReadOnlyFolder},
        {"a file mounted over the list", mountedList, nullptr, SaveSetting::Copy,
         SaveSetting::WrittenInto},
        {"list.old a hard link of the list", backupLinkedToList, nullptr, SaveSetting::OldEntry,
         SaveSetting::Replaced},
        {"its owner's list with an ACL and an attribute", ownListWithAclAndAttribute, nullptr,
         SaveSetting::OldEntry, SaveSetting::Replaced},
        {"a folder that gives new files an ACL, the list without one", folderWithDefaultAcl,
         nullptr, SaveSetting::OldEntry, SaveSetting::Replaced},
        {"another user's list with its group, an ACL and an attribute, saved by root",
         anothersListWithAclAndAttribute, nullptr, SaveSetting::OldEntry, SaveSetting::Replaced},
        {"the same with a second name in another folder", anothersListWithASecondName, nullptr,
         SaveSetting::Copy, SaveSetting::WrittenInto},
        {"a list in a group that is not the user's", listInAGroupNotTheUsers, nullptr,
         SaveSetting::Copy, SaveSetting::WrittenInto},
        // In a sticky folder another user's list can be written but not replaced, and another
        // user's list.old cannot be replaced: the save goes on without that backup, and says so.
        {"a sticky folder, the list another user's", stickyFolderListTheirs, nullptr,
         SaveSetting::Copy, SaveSetting::WrittenInto},
        {"a sticky folder, list.old another user's", stickyFolderBackupTheirs, nullptr,
         SaveSetting::Kept, SaveSetting::Replaced, kNoBackup, kNoBackup},
    };
    const struct {
        const char *what;
        std::string file;
    } forms[] = {{"in the written form", "a.ogg#10\nb.ogg#20\n"},
                 {"not in the written form", "a.ogg # 10\nb.ogg\n"},
                 // Written into, the list must lose the old bytes past the new end.
                 {"shorter when written", "a.ogg#10 minutes of it\nb.ogg#20 more\n"}};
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
                break;
            }
            auto t = fx.startWith(s.opts);
            ASSERT_TRUE(waitForMainScreen(*t));
            if (c.whileRunning) c.whileRunning(fx);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            const std::string old = fx.read(s.listFile);  // what list.old must hold
            const struct stat before = lstatOf(fx, s.listFile);
            const struct stat linkBefore = lstatOf(fx, "list");
            const FileAttributes attributes = attributesOf(fx.path(s.listFile));
            const bool backupWasLink = fx.exists("list.old") && sameInode(lstatOf(fx, "list.old"), before);
            const std::string under = fx.read("list");  // a mount's own file stays as it is
            const std::optional<std::string> oldBackup = fx.tryRead("list.old");
            const bool normalised = form.file != writtenForm(form.file);
            const SaveEnd &end = normalised ? c.endNormalised : c.end;

            EXPECT_TRUE(quitWithEscape(*t).exitedWith(end.status)) << t->dump();
            EXPECT_EQ(t->row(0), end.firstRow) << t->dump();
            if (end.message != nullptr) {
                EXPECT_NE(t->output().find(end.message), std::string::npos) << t->dump();
            }
            EXPECT_EQ(fx.tryRead(s.listFile),
                      c.list == SaveSetting::LeftAlone ? old : writtenForm(form.file));
            const struct stat after = lstatOf(fx, s.listFile);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(!sameInode(after, before), c.list == SaveSetting::Replaced);
            // (Losing the name list.old changes the change time of a list that had it.)
            if (c.list != SaveSetting::Replaced && !backupWasLink &&
                (!normalised || c.list == SaveSetting::LeftAlone)) {
                EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                            after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
                    << "a list that needs no change was written";
            }
            // The same owner, group, mode, ACL, attributes and other names, whichever way it
            // was saved (a list.old that was one of its names is now a copy).
            FileAttributes expected = attributes;
            const bool backupIsLink = fx.exists("list.old") && sameInode(lstatOf(fx, "list.old"), after);
            expected.links = attributes.links - backupWasLink + backupIsLink;
            EXPECT_EQ(describe(attributesOf(fx.path(s.listFile))), describe(expected));
            EXPECT_TRUE(attributesOf(fx.path(s.listFile)).extended == expected.extended);
            if (fx.exists("elsewhere/list")) {
                EXPECT_TRUE(sameInode(lstatOf(fx, "elsewhere/list"), after));
            }
            if (S_ISLNK(linkBefore.st_mode)) {
                EXPECT_TRUE(S_ISLNK(lstatOf(fx, "list").st_mode)) << "the link was replaced";
            } else if (s.listFile != "list") {
                EXPECT_EQ(fx.read("list"), under);
            }
            if (c.backup == SaveSetting::None) {
                EXPECT_FALSE(fx.exists("list.old"));
            } else if (c.backup == SaveSetting::Kept) {
                EXPECT_EQ(fx.tryRead("list.old"), oldBackup);
            } else {
                EXPECT_EQ(fx.tryRead("list.old"), old);
                const struct stat backup = lstatOf(fx, "list.old");
                EXPECT_EQ(sameInode(backup, before), c.backup == SaveSetting::OldEntry);
                EXPECT_TRUE(S_ISREG(backup.st_mode));
                EXPECT_EQ(backup.st_mode & 07777, attributes.mode & 07777);
            }
            EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
        }
    }
}

TEST(Save, AKilledSaveLeavesNoFileBehind) {
    // The sync of the new list is made slow: the program is killed while the new list is
    // complete but not yet in place.
    Fixture fx;
    const std::string list = "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    TerminalOptions opts = fx.options();
    withSlowCalls(&opts, {{"SLOWSYNC_MS", "5000"}, {"SLOWSYNC_MARK", fx.path("syncing")}});
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    ASSERT_FALSE(fx.exists("syncing"));
    t->press(Key::Escape);
    ASSERT_TRUE(fx.waitForFile("syncing", [](const std::string &) { return true; },
                               "the sync of the new list", t.get()));
    ASSERT_EQ(kill(t->pid(), SIGKILL), 0);
    ExitStatus status = t->waitExit();
    EXPECT_TRUE(status.signaled && status.signal == SIGKILL);
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}
