// SPDX-License-Identifier: GPL-2.0-or-later
// The list file: its load into the tune table, and its save at ESC, with the save's file
// calls watched and made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

namespace {

class ListFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zinto-list-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(getcwd(oldCwd, sizeof oldCwd), oldCwd);
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(oldCwd), 0);
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static void write(const std::string &path, const std::string &bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Loads `list`, as it is on disk, into an empty tune table as start-up does.
    static void loadWritten() {
        setTuneTableForTesting(nullptr, 0);
        loadMusicList();
    }
    // Writes `list` with bytes and loads it.
    static void load(const std::string &bytes) {
        write("list", bytes);
        loadWritten();
    }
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
    EXPECT_EQ(tuneName(tunes[1]), longName);
    EXPECT_EQ(tunes[1].length, 7);
    EXPECT_EQ(saved(), "first#1\n" + longName + "#7\nlast#2\n");
}

TEST_F(ListFolder, SaveKeepsTheOldListAsBackup) {
    write("list", "a#1\nb\n");
    load(read("list"));
    SaveResult r = saveMusicList("list", tunes, nrsongs, nullptr);
    EXPECT_EQ(r.outcome, SaveResult::Saved);
    EXPECT_EQ(read("list"), "a#1\nb#0\n");
    EXPECT_EQ(read("list.old"), "a#1\nb\n");
}

TEST_F(ListFolder, SaveCallsProgressForEveryTune) {
    load("a\nb\nc\n");
    static int calls;
    calls = 0;
    saveMusicList("list", tunes, nrsongs, [](int i) { EXPECT_EQ(i, calls++); });
    EXPECT_EQ(calls, 3);
}

TEST_F(ListFolder, SaveOfAListThatIsNotThereWritesNothing) {
    load("a#1\n");
    SaveResult r = saveMusicList("no-such-folder/list", tunes, nrsongs, nullptr);
    EXPECT_EQ(r.outcome, SaveResult::Unchanged);
    EXPECT_EQ(r.error, ENOENT);
    EXPECT_NE(access("no-such-folder", F_OK), 0);
}

TEST_F(ListFolder, SaveCutShortByAFileSizeLimitLeavesTheListAsItWas) {
    std::string big;
    for (int i = 0; i < 5000; i++) big += "a fairly long tune name number " + std::to_string(i) + "# 1\n";
    load(big);
    pid_t child = fork();
    if (child == 0) {
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_IGN);
        SaveResult r = saveMusicList("list", tunes, nrsongs, nullptr);
        _exit(r.outcome == SaveResult::Unchanged && r.error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read("list"), big);
    EXPECT_NE(access("list.old", F_OK), 0);
    EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^out$')\""), 0) << "a temporary file was left";
}

TEST_F(ListFolder, WriteFailureIsReported) {
    load("a#1\n");
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(writeTuneTable(fd, tunes, nrsongs, nullptr));
    close(fd);
}

TEST_F(ListFolder, MissingListEndsWithStatusOne) {
    EXPECT_EXIT(loadMusicList(), ::testing::ExitedWithCode(1),
                "I'm sorry, I can't find the music list \\(called 'list'\\).\n"
                "Make one in this folder with zinto-mklist: zinto-mklist -o list \\.\n");
}

TEST_F(ListFolder, AListThatCannotBeOpenedEndsTheProgramWithTheReason) {
    write("list", "a#1\n");
    auto withNoDescriptorLeft = [] {
        struct rlimit few = {32, 32};
        setrlimit(RLIMIT_NOFILE, &few);
        static std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        // Given back at the exit, before the test framework's own clean-up, which the
        // sanitizers check with descriptors of their own.
        atexit([] {
            for (int fd : taken) close(fd);
        });
        loadMusicList();
    };
    EXPECT_EXIT(withNoDescriptorLeft(), ::testing::ExitedWithCode(1),
                "^Cannot read the music list 'list': Too many open files\\.\n$");
}

TEST_F(ListFolder, ASaveIntoTheListItselfKeepsEveryNameAsItWasRead) {
    // CRLF ends make the written form shorter than the file, so that every name but the first
    // moves towards the start of the file as the save writes into it.
    std::string file, written;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; i++) {
        names.push_back("tune number " + std::to_string(i) + " of a list of many pages.ogg");
        file += names.back() + "#" + std::to_string(i) + "\r\n";
        written += names.back() + "#" + std::to_string(i) + "\n";
    }
    load(file);
    // The new file cannot take the list's place (a list mounted on its own): the table goes
    // into the list itself.
    const FileCalls system = fileCalls;
    fileCalls.rename = [](const char *from, const char *to) {
        if (strcmp(to, "list") == 0) {
            errno = EBUSY;
            return -1;
        }
        return rename(from, to);
    };
    fileCalls.exchange = [](const char *, const char *) {
        errno = EBUSY;
        return -1;
    };
    SaveResult r = saveMusicList("list", tunes, nrsongs, nullptr);
    EXPECT_FALSE(r.replaced) << "the list was replaced, not written into";
    fileCalls = system;
    EXPECT_EQ(r.outcome, SaveResult::Saved) << strerror(r.error);
    EXPECT_TRUE(read("list") == written) << "the list holds something else";
    ASSERT_EQ(nrsongs, 3000);
    int wrong = 0;
    for (int i = 0; i < nrsongs; i++) wrong += tuneName(tunes[i]) != names[static_cast<size_t>(i)];
    EXPECT_EQ(wrong, 0) << "names changed by the save, the first: " << tuneName(tunes[1]);
}

TEST_F(ListFolder, QuitSavesTheTableAndKeepsTheOldListBothWhenItChangesAndWhenItDoesNot) {
    struct Case {
        const char *what;
        std::string file;
        std::string written;
    } cases[] = {
        {"already in the written form", "a#1\nb#22\n", "a#1\nb#22\n"},
        {"normalised", "a#01\r\nb\n", "a#1\nb#0\n"},
        {"a length with a leading zero", "a#01\nb#2\n", "a#1\nb#2\n"},
        {"last line without line end", "a#1\nb#2", "a#1\nb#2\n"},
    };
    for (const Case &c : cases) {
        unlink("list.old");
        load(c.file);
        EXPECT_EXIT(quitAndSave(), ::testing::ExitedWithCode(0), "") << c.what;
        EXPECT_EQ(read("list"), c.written) << c.what;
        EXPECT_EQ(read("list.old"), c.file) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// The save's file calls, watched and made to fail
// ---------------------------------------------------------------------------------------------

namespace {

// A name in the folder after a call: the file's inode and links (0 for anything but a file).
struct Entry {
    ino_t inode;
    nlink_t links;
};

// One file call of the save: "unnamed" (a file without a name made in a folder), "linkin" (an
// unnamed file given a name), "temporary", "link", "rename", "exchange", "unlink", "fsync" or
// "open" (the list opened to be written into), and the names it went from and to (fsync: the
// file synced, "." for the folder). A new file's own name shows as itself, a file without a
// name as "unnamed:" and its inode number. after: the names in the folder (and in store/)
// once the call was made.
struct Call {
    std::string call, from, to;
    bool failed;
    std::map<std::string, Entry> after;
};

// A call that fails: every call of that kind whose names match ("" matches any name,
// "temporary" any temporary or unnamed file beside the list). A fault of "temporary" calls
// fails the making of unnamed files too: the folder refuses any new file.
struct Fault {
    std::string call, from, to;
    int error;
};

bool isUnnamed(const std::string &name) { return name.rfind("unnamed:", 0) == 0; }

bool isTemporary(const std::string &name) {
    // The list's name, the new file's mark and six letters or digits (std::regex draws warnings
    // from g++ 12 in the sanitized build); or the same beside a symbolic link's target.
    const std::string stem = name.size() > 6 ? name.substr(0, name.size() - 6) : "";
    if (stem != std::string("list") + NEW_FILE_MARK &&
        stem != std::string("store/music.list") + NEW_FILE_MARK) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<long>(stem.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool nameMatches(const std::string &pattern, const std::string &name) {
    return pattern.empty() || pattern == name ||
           (pattern == "temporary" && (isTemporary(name) || isUnnamed(name)));
}

// Shared with a forked child, which runs quitAndSave.
struct CallRecord {
    size_t used;
    char text[1 << 16];
};
CallRecord *record;
std::vector<Fault> faults;

// Whether the call may go ahead: -1 with errno set when a fault says it fails.
int mayCall(const std::string &call, const std::string &from, const std::string &to) {
    for (const Fault &f : faults) {
        if (f.call == call && nameMatches(f.from, from) && nameMatches(f.to, to)) {
            errno = f.error;
            return -1;
        }
    }
    return 0;
}

// The names in folder (below the working one) as "name inode links" words.
std::string folderState(const std::string &folder) {
    std::string words;
    DIR *d = opendir(folder.empty() ? "." : folder.c_str());
    if (d == nullptr) return words;
    while (const dirent *e = readdir(d)) {
        const std::string name = folder.empty() ? e->d_name : folder + "/" + e->d_name;
        struct stat st;
        if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || strcmp(e->d_name, "..") == 0)) continue;
        if (lstat(name.c_str(), &st) != 0) continue;
        const bool file = S_ISREG(st.st_mode);
        words += " " + name + " " + std::to_string(file ? st.st_ino : 0) + " " +
                 std::to_string(file ? st.st_nlink : 0);
    }
    closedir(d);
    return words;
}

// Logs a call made, what it gave ("ok" or "failed") and the names it left.
int logged(int result, const std::string &call, const std::string &from, const std::string &to) {
    int error = errno;
    std::string line = call + " " + (from.empty() ? "-" : from) + " " + (to.empty() ? "-" : to) +
                       (result < 0 ? " failed" : " ok") + folderState("") + folderState("store") +
                       "\n";
    if (record->used + line.size() < sizeof record->text) {
        memcpy(record->text + record->used, line.data(), line.size());
        record->used += line.size();
    }
    errno = error;
    return result;
}

// The name of what fd is open on, relative to the working folder.
std::string nameOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0 && S_ISREG(st.st_mode)) {
        return "unnamed:" + std::to_string(st.st_ino);
    }
    char target[4096] = {};
    char here[4096] = {};
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    std::string name = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    std::string cwd = getcwd(here, sizeof here) != nullptr ? here : "";
    if (name == cwd) return ".";
    if (name.rfind(cwd + "/", 0) == 0) return name.substr(cwd.size() + 1);
    return name;
}

// The system's own calls, which the watched ones make when no fault stops them.
FileCalls systemCalls;

const FileCalls watchedCalls = {
    [](const char *folder, int flags) {
        bool fails = mayCall("temporary", "", "") != 0 || mayCall("unnamed", "", "") != 0;
        int fd = fails ? -1 : systemCalls.makeUnnamed(folder, flags);
        return logged(fd, "unnamed", folder, "");
    },
    [](int fd, const char *to) {
        std::string from = nameOf(fd);
        return logged(mayCall("linkin", from, to) != 0 ? -1 : systemCalls.linkUnnamed(fd, to),
                      "linkin", from, to);
    },
    [](char *pattern, int flags) {
        return logged(mayCall("temporary", "", "") != 0 ? -1 : mkostemp(pattern, flags),
                      "temporary", "", "");
    },
    [](const char *from, const char *to) {
        return logged(mayCall("link", from, to) != 0 ? -1 : link(from, to), "link", from, to);
    },
    [](const char *from, const char *to) {
        return logged(mayCall("rename", from, to) != 0 ? -1 : rename(from, to), "rename", from,
                      to);
    },
    [](int fd) {
        std::string name = nameOf(fd);
        return logged(mayCall("fsync", name, "") != 0 ? -1 : fsync(fd), "fsync", name, "");
    },
    [](const char *path, int flags) {
        return logged(mayCall("open", path, "") != 0 ? -1 : open(path, flags), "open", path, "");
    },
    [](const char *a, const char *b) {
        return logged(mayCall("exchange", a, b) != 0 ? -1 : systemCalls.exchange(a, b), "exchange",
                      a, b);
    },
    [](const char *path) {
        return logged(mayCall("unlink", path, "") != 0 ? -1 : unlink(path), "unlink", path, "");
    },
};

std::vector<Call> recordedCalls() {
    std::vector<Call> calls;
    std::istringstream in(std::string(record->text, record->used));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Call c;
        std::string result;
        words >> c.call >> c.from >> c.to >> result;
        if (c.from == "-") c.from.clear();
        if (c.to == "-") c.to.clear();
        c.failed = result == "failed";
        std::string name;
        Entry entry;
        while (words >> name >> entry.inode >> entry.links) c.after[name] = entry;
        calls.push_back(c);
    }
    return calls;
}

std::string describe(const std::vector<Call> &calls) {
    std::string s;
    for (const Call &c : calls) {
        s += "  " + c.call + " " + c.from + " " + c.to + (c.failed ? " (failed)" : "") + "\n";
    }
    return s;
}

// How a save that ran in a child ended, and what it printed.
struct Quit {
    int status;  // the wait status
    std::string out, err;
};

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

class SaveCallsWatched : public ListFolder {
protected:
    void SetUp() override {
        ListFolder::SetUp();
        void *shared = mmap(nullptr, sizeof(CallRecord), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        record = static_cast<CallRecord *>(shared);
        record->used = 0;
        faults.clear();
        saved = fileCalls;
        systemCalls = saved;
        fileCalls = watchedCalls;
    }
    void TearDown() override {
        fileCalls = saved;
        faults.clear();
        munmap(record, sizeof(CallRecord));
        ListFolder::TearDown();
    }
    // ESC in a child, with the calls watched; inChild runs first there.
    static Quit quit(void (*inChild)() = nullptr) {
        record->used = 0;
        int out[2], err[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(err), 0);
        fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            if (inChild != nullptr) inChild();
            quitAndSave();
        }
        close(out[1]);
        close(err[1]);
        Quit q{};
        std::thread errReader([&] { q.err = readAll(err[0]); });
        q.out = readAll(out[0]);
        errReader.join();
        EXPECT_EQ(waitpid(child, &q.status, 0), child);
        return q;
    }
    static ino_t inode(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    FileCalls saved;
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }


// The names in the folder (and in store/) now, as a call's after holds them.
std::map<std::string, Entry> namesNow() {
    std::map<std::string, Entry> names;
    std::istringstream words(folderState("") + folderState("store"));
    std::string name;
    Entry entry;
    while (words >> name >> entry.inode >> entry.links) names[name] = entry;
    return names;
}

// True when names holds the list and list.old as one file.
bool listIsBackup(const std::map<std::string, Entry> &names) {
    auto list = names.find("list"), backup = names.find("list.old");
    return list != names.end() && backup != names.end() && list->second.inode != 0 &&
           list->second.inode == backup->second.inode;
}

// The rules every save keeps, whatever path it takes: no rename moves the list away, a file is
// synced before a rename or an exchange puts it in place, the folder is synced after the last
// of them whose file is still there, and the list is written into only once list.old is a
// synced copy of it. After every
// call the folder holds no new name but the list, list.old and a new file's own name, and the
// list and list.old become one file only once a step of the exchange order failed. The save
// leaves no new file's name, and no more names of the list than it had. A sync of the folder
// that fails counts as made here: the save's line has to say so.
void expectSafeOrder(const std::vector<Call> &calls) {
    SCOPED_TRACE("calls:\n" + describe(calls));
    auto before = [&](size_t i, auto match) {
        for (size_t j = 0; j < i; j++) {
            if (!calls[j].failed && match(calls[j])) return true;
        }
        return false;
    };
    auto isList = [](const std::string &name) {
        return name == "list" || name == "store/music.list";
    };
    // True when the file at name before call i was complete and synced before it got that name:
    // followed back through the renames, links and exchanges that gave it the name.
    std::function<bool(size_t, const std::string &)> synced = [&](size_t i,
                                                                  const std::string &name) {
        for (size_t j = i; j-- > 0;) {
            const Call &c = calls[j];
            std::string source;
            if (c.failed || c.call == "fsync" || c.call == "open" || c.call == "unlink") continue;
            if (c.to == name) source = c.from;
            if (c.call == "exchange" && c.from == name) source = c.to;
            if (source.empty()) continue;
            if (isList(source)) return true;  // the old list itself
            if (c.call == "linkin") {
                return before(j, [&](const Call &k) { return k.call == "fsync" && k.from == source; });
            }
            return synced(j, source);
        }
        return before(i, [&](const Call &k) { return k.call == "fsync" && k.from == name; });
    };
    const std::map<std::string, Entry> now = namesNow();
    size_t lastRename = 0;
    bool renamed = false;
    for (size_t i = 0; i < calls.size(); i++) {
        const Call &c = calls[i];
        if (c.failed) continue;
        if (c.call == "open" && c.from == "list") {
            EXPECT_TRUE(before(i, [&](const Call &k) {
                return k.call == "rename" && k.to == "list.old" && isTemporary(k.from) &&
                       !before(i, [&](const Call &l) { return l.call == "link" && l.to == k.from; });
            })) << "the list was written into before a copy of it was kept";
        }
        if (c.call != "rename" && c.call != "exchange") continue;
        EXPECT_NE(c.from, "list") << "the list was moved away";
        // A new file's rename back to its own name puts nothing in place.
        if (!isList(c.to) && c.to != "list.old") continue;
        EXPECT_TRUE(synced(i, c.from)) << c.from << " was put in place unsynced";
        if (now.count(c.to) && c.after.count(c.to) && now.at(c.to).inode == c.after.at(c.to).inode) {
            renamed = true;
            lastRename = i;
        }
    }
    if (renamed) {
        bool folderSynced = false;
        for (size_t j = lastRename + 1; j < calls.size(); j++) {
            if (calls[j].call == "fsync" && calls[j].from == ".") folderSynced = true;
        }
        EXPECT_TRUE(folderSynced) << "the folder was not synced after the last rename";
    }
    if (calls.empty()) return;
    std::map<std::string, Entry> first = calls.front().after;
    bool exchangeOrderFailed = false;
    for (const Call &c : calls) {
        exchangeOrderFailed = exchangeOrderFailed ||
                              (c.failed && (c.call == "exchange" || c.to == "list.old"));
        for (const auto &[name, entry] : c.after) {
            EXPECT_TRUE(first.count(name) || isList(name) || name == "list.old" || isTemporary(name))
                << name << " after " << c.call << " " << c.from << " " << c.to;
        }
        EXPECT_TRUE(!listIsBackup(c.after) || listIsBackup(first) || exchangeOrderFailed)
            << "the list and list.old are one file after " << c.call << " " << c.from << " " << c.to;
    }
    for (const auto &[name, entry] : now) EXPECT_FALSE(isTemporary(name)) << name << " was left";
    for (const char *list : {"list", "store/music.list"}) {
        if (now.count(list) && first.count(list) && first[list].inode != 0) {
            EXPECT_LE(now.at(list).links, first[list].links) << list << " has more names";
        }
    }
    EXPECT_TRUE(!listIsBackup(now) || listIsBackup(first)) << "the list and list.old are one file";
}

// The calls as steps, with the files made by the save named by their order: u1, u2 the
// unnamed files, t1, t2 the new files' own names.
std::vector<std::string> steps(const std::vector<Call> &calls) {
    std::map<std::string, std::string> labels;
    int unnamed = 0, temporary = 0;
    for (const Call &c : calls) {
        for (const std::string &name : {c.from, c.to}) {
            if (labels.count(name)) continue;
            if (isUnnamed(name)) labels[name] = "u" + std::to_string(++unnamed);
            if (isTemporary(name)) labels[name] = "t" + std::to_string(++temporary);
        }
    }
    auto label = [&](const std::string &name) { return labels.count(name) ? labels[name] : name; };
    std::vector<std::string> result;
    for (const Call &c : calls) {
        std::string step = c.call;
        if (!c.from.empty()) step += " " + label(c.from);
        if (!c.to.empty()) step += " " + label(c.to);
        result.push_back(step + (c.failed ? " failed" : ""));
    }
    return result;
}

}  // namespace

TEST_F(SaveCallsWatched, EachKindOfListIsSavedInItsOwnOrderOfSteps) {
    using Steps = std::vector<std::string>;
    // The new list takes list.old's name, then the exchange makes it the list and the list
    // list.old at once.
    const Steps replaced = {"unnamed .", "fsync u1", "linkin u1 list.old", "exchange list.old list",
                            "fsync ."};
    // The copy kept as list.old, then the list itself written into.
    const Steps writtenInto = {"unnamed .", "fsync u1",       "linkin u1 t1", "rename t1 list.old",
                               "fsync .",   "open list", "fsync list"};
    const Fault noUnnamed{"unnamed", "", "", EOPNOTSUPP};
    const Fault noExchange{"exchange", "", "", EINVAL};
    struct Case {
        const char *what;
        std::string file;
        std::vector<Fault> faults;
        const char *prepare;  // a shell command run before the list is read; may be null
        Steps steps;
        std::string listFile;  // the file that holds the list
    } cases[] = {
        {"already in the written form", "a#1\nb#22\n", {}, nullptr, replaced, "list"},
        {"normalised", "a#01\r\nb\n", {}, nullptr, replaced, "list"},
        {"an older list.old", "a#01\r\nb\n", {}, "printf 'older#1\\n' > list.old",
         {"unnamed .", "fsync u1", "unlink list.old", "linkin u1 list.old",
          "exchange list.old list", "fsync ."},
         "list"},
        // The new list has its own name from the start, and is renamed to list.old.
        {"no unnamed files here", "a#01\r\nb\n", {noUnnamed}, nullptr,
         {"unnamed . failed", "temporary", "fsync t1", "rename t1 list.old",
          "exchange list.old list", "fsync ."},
         "list"},
        // The new list goes back to a name of its own, list.old becomes the list's second name
        // and the new list is renamed over the list.
        {"no exchange", "a#01\r\nb\n", {noExchange}, nullptr,
         {"unnamed .", "fsync u1", "linkin u1 list.old", "exchange list.old list failed",
          "rename list.old t1", "link list list.old", "rename t1 list", "fsync ."},
         "list"},
        // Without hard links either, list.old is a copy.
        {"no unnamed files, no exchange, no hard links", "a#01\r\nb\n",
         {noUnnamed, noExchange, {"link", "", "", EPERM}}, nullptr,
         {"unnamed . failed", "temporary", "fsync t1", "rename t1 list.old",
          "exchange list.old list failed", "rename list.old t2", "link list list.old failed",
          "unnamed . failed", "temporary", "fsync t3", "rename t3 list.old", "fsync .",
          "rename t2 list", "fsync ."},
         "list"},
        {"a second hard link", "a#01\r\nb\n", {}, "ln list elsewhere", writtenInto, "list"},
        // Its target replaced beside it, list.old beside the link.
        {"a symbolic link", "a#01\r\nb\n", {},
         "mkdir store && mv list store/music.list && ln -s store/music.list list",
         {"unnamed store", "fsync u1", "linkin u1 list.old", "exchange list.old store/music.list",
          "fsync .", "fsync store"},
         "store/music.list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf list list.old elsewhere store"), 0);
        write("list", c.file);
        if (c.prepare != nullptr) {
            ASSERT_EQ(system(c.prepare), 0);
        }
        loadWritten();
        faults = c.faults;
        Quit q = quit();
        faults.clear();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
        EXPECT_EQ(q.out, "Saving music list....\n");
        std::vector<Call> calls = recordedCalls();
        expectSafeOrder(calls);
        EXPECT_EQ(steps(calls), c.steps) << describe(calls);
        EXPECT_EQ(read(c.listFile), c.file == "a#1\nb#22\n" ? c.file : "a#1\nb#0\n");
        EXPECT_EQ(read("list.old"), c.file);
        EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^list.old$' -e '^elsewhere$' "
                         "-e '^store$')\""),
                  0)
            << "a temporary file was left";
    }
}

TEST_F(SaveCallsWatched, AListThatChangedSinceStartUpIsLeftAsItIs) {
    struct Case {
        const char *what;
        const char *change;  // a shell command run after the list was read
    } cases[] = {
        {"remade and renamed over the list", "printf 'x#1\\ny#2\\nz#3\\n' > new && mv new list"},
        {"rewritten in place", "printf 'x#1\\ny#2\\nz#3\\n' > list"},
        {"grown", "printf 'c#3\\n' >> list"},
        {"edited in place, same size, times put back",
         "touch -r list stamp && printf 'a#9\\nb#33\\n' | dd of=list conv=notrunc 2>/dev/null && "
         "touch -r stamp list && rm stamp"},
        {"replaced by a symbolic link", "cp list other && ln -sf other list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -f list list.old other"), 0);
        load("a#1\nb#22\n");
        write("list.old", "the backup before#1\n");
        ASSERT_EQ(system(c.change), 0);
        const std::string now = read("list");
        Quit q = quit();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.status;
        EXPECT_EQ(q.out, "The list changed since Zinto started; it was left as it is.\n");
        EXPECT_EQ(read("list"), now);
        EXPECT_EQ(read("list.old"), "the backup before#1\n");
        EXPECT_EQ(recordedCalls().size(), 0u) << describe(recordedCalls());
    }
}

// A save begun while the escape delay after ESC is waited out leaves nothing to be seen; the
// save after the ESC then only syncs it and gives the names, and uses it only for the very list
// and table it was begun for.
TEST_F(SaveCallsWatched, ASaveBegunAheadOfItsEscIsUsedOnlyForWhatItWasMadeFor) {
    using Steps = std::vector<std::string>;
    const Steps namesOnly = {"fsync u1", "linkin u1 list.old", "exchange list.old list", "fsync ."};
    const Steps whole = {"unnamed .", "fsync u1", "linkin u1 list.old", "exchange list.old list",
                         "fsync ."};
    static bool keyCame;
    struct Case {
        const char *what;
        const char *file;
        bool keyCame;      // a key came during the wait: the ESC began a longer key
        int fewerTunes;    // begun for a table of that many tunes fewer
        std::vector<Fault> faults;  // while it is begun
        const char *change;         // a shell command run after it was begun; may be null
        Steps steps;                // of the save after the ESC
    } cases[] = {
        {"begun and used, list in the written form", "a#1\nb#22\n", false, 0, {}, nullptr, namesOnly},
        {"begun and used, list normalised", "a#01\r\nb\n", false, 0, {}, nullptr, namesOnly},
        {"stopped by a key", "a#01\r\nb\n", true, 0, {}, nullptr, whole},
        {"for another table", "a#01\r\nb\n", false, 1, {}, nullptr, whole},
        // A file with a name would be seen during the wait.
        {"no unnamed files here", "a#01\r\nb\n", false, 0, {{"unnamed", "", "", EOPNOTSUPP}},
         nullptr, whole},
        {"the list rewritten meanwhile", "a#01\r\nb\n", false, 0, {},
         "printf 'x#1\\ny#2\\nz#3\\n' > list", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -f list list.old"), 0);
        load(c.file);
        keyCame = c.keyCame;
        faults = c.faults;
        record->used = 0;
        prepareListSave("list", tunes, nrsongs - c.fewerTunes, [] { return keyCame; });
        faults.clear();
        std::vector<Call> begun = recordedCalls();
        EXPECT_EQ(system("test \"$(ls)\" = list"), 0) << "a file was seen before the ESC";
        if (c.change != nullptr) {
            ASSERT_EQ(system(c.change), 0);
        }
        const std::string before = read("list");
        Quit q = quit();
        dropPreparedSave();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
        std::vector<Call> calls = recordedCalls();
        EXPECT_EQ(steps(calls), c.steps) << describe(calls);
        if (c.change != nullptr) {
            EXPECT_EQ(q.out, "The list changed since Zinto started; it was left as it is.\n");
            EXPECT_EQ(read("list"), before);
            continue;
        }
        begun.insert(begun.end(), calls.begin(), calls.end());
        expectSafeOrder(begun);
        EXPECT_EQ(q.out, "Saving music list....\n");
        EXPECT_EQ(read("list"), std::string(c.file) == "a#1\nb#22\n" ? c.file : "a#1\nb#0\n");
        EXPECT_EQ(read("list.old"), c.file);
        EXPECT_EQ(system("test \"$(ls | tr '\\n' ' ')\" = 'list list.old '"), 0)
            << "a temporary file was left";
    }
}

TEST_F(SaveCallsWatched, SaveThatCannotReplaceTheListKeepsItOrWritesIntoIt) {
    const std::string written = "a#1\nb#22\n";
    const std::string normalised = "a#01\r\nb\n";
    const Fault renameOverList{"rename", "temporary", "list", EIO};
    const Fault exchangeFails{"exchange", "", "list", EIO};
    const Fault noExchange{"exchange", "", "", EINVAL};
    const Fault noLinks{"link", "", "", EPERM};
    // list.old is another user's, in a sticky folder: nothing takes its name.
    const Fault backupRefused[] = {{"linkin", "", "list.old", EPERM},
                                   {"rename", "", "list.old", EPERM},
                                   {"link", "", "list.old", EPERM}};
    const Fault listBusy[] = {{"rename", "", "list", EBUSY}, {"exchange", "", "list", EBUSY}};
    const auto noFileBeside = [](int error) { return Fault{"temporary", "", "", error}; };
    const Fault folderSync{"fsync", ".", "", EIO};
    const std::string folderUnsynced = "; the folder could not be synced (Input/output error), so ";
    const std::string backupUnsure =
        ".\nSaving the music list failed: Input/output error. The folder could not be synced, so "
        "list.old may not outlast a crash; the list was left as it is.\n";
    const std::string unchanged = ". The list is unchanged.\n";
    const std::string leftAlone = ". No backup of it could be made, so it was left as it is.\n";
    enum Backup { Old, Copy, None };
    struct Case {
        const char *what;
        std::string file;
        std::vector<Fault> faults;
        bool secondLink;    // the list has a second hard link, made before it is read
        void (*inChild)();  // run in the child before the save
        int status;
        std::string says;   // the output after "Saving music list..."
        std::string after;  // the list after the save
        Backup backup;      // what list.old is after
        bool sameFile;      // the list is still the file that was read
        bool untouched;     // not even written: its change time stays
    } cases[] = {
        {"the exchange fails", normalised, {exchangeFails}, false, nullptr, 1,
         ".\nSaving the music list failed: Input/output error" + unchanged, normalised, None, true,
         true},
        // Without an exchange list.old is a second name of the list until the rename, and
        // not after a rename that fails.
        {"no exchange, and the rename over the list fails", normalised,
         {noExchange, renameOverList}, false, nullptr, 1,
         ".\nSaving the music list failed: Input/output error" + unchanged, normalised, None, true,
         false},
        {"no exchange, no hard links, and the rename over the list fails", normalised,
         {noExchange, noLinks, renameOverList}, false, nullptr, 1,
         ".\nSaving the music list failed: Input/output error" + unchanged, normalised, Copy,
         true, false},
        {"no exchange, no hard links, in the written form", written, {noExchange, noLinks}, false,
         nullptr, 0, ".\n", written, Copy, false, false},
        {"the new list cannot be synced", normalised, {{"fsync", "temporary", "", EIO}}, false,
         nullptr, 1, ".\nSaving the music list failed: Input/output error" + unchanged,
         normalised, None, true, true},
        // Only a folder that refuses new files leads to a write into the list, which needs a
        // copy of it first, and in such a folder that cannot be made either.
        {"no file beside the list", normalised, {noFileBeside(EACCES)}, false, nullptr, 1,
         "\nSaving the music list failed: Permission denied" + leftAlone, normalised, None, true,
         true},
        {"a read-only folder", normalised, {noFileBeside(EROFS)}, false, nullptr, 1,
         "\nSaving the music list failed: Read-only file system" + leftAlone, normalised, None,
         true, true},
        {"no file beside the list, in the written form", written, {noFileBeside(EACCES)}, false,
         nullptr, 0, ".; no backup was kept\n", written, None, true, true},
        // Any other failure to make the new file stops the save.
        {"no room for the new list", normalised, {noFileBeside(ENOSPC)}, false, nullptr, 1,
         "\nSaving the music list failed: No space left on device" + unchanged, normalised, None,
         true, true},
        {"over the quota", normalised, {noFileBeside(EDQUOT)}, false, nullptr, 1,
         "\nSaving the music list failed: Disk quota exceeded" + unchanged, normalised, None, true,
         true},
        {"an I/O error making the new list", normalised, {noFileBeside(EIO)}, false, nullptr, 1,
         "\nSaving the music list failed: Input/output error" + unchanged, normalised, None, true,
         true},
        {"too many open files", normalised, {noFileBeside(EMFILE)}, false, nullptr, 1,
         "\nSaving the music list failed: Too many open files" + unchanged, normalised, None,
         true, true},
        {"the list cannot be renamed over", normalised, {listBusy[0], listBusy[1]}, false,
         nullptr, 0, ".\n", "a#1\nb#0\n", Copy, true, false},
        {"the list cannot be renamed over, in the written form", written,
         {listBusy[0], listBusy[1]}, false, nullptr, 0, ".\n", written, Copy, true, false},
        {"a mounted list: no link to it, no rename of it or over it", normalised,
         {{"link", "", "", EXDEV}, {"rename", "list", "", EBUSY}, listBusy[0], listBusy[1]},
         false, nullptr, 0, ".\n", "a#1\nb#0\n", Copy, true, false},
        {"a mounted list, in the written form", written,
         {{"link", "", "", EXDEV}, {"rename", "list", "", EBUSY}, listBusy[0], listBusy[1]},
         false, nullptr, 0, ".\n", written, Copy, true, true},
        {"a second hard link, in the written form", written, {}, true, nullptr, 0, ".\n", written,
         Copy, true, true},
        {"in place, beyond the file size limit", "a\n", {}, true,
         [] {
             struct rlimit limit = {3, 3};
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         1, "\nSaving the music list failed: File too large" + unchanged, "a\n", Copy, true, true},
        {"in place, and the list cannot be synced", normalised, {{"fsync", "list", "", EIO}},
         true, nullptr, 1,
         ".\nSaving the music list failed: Input/output error. The list may be damaged; "
         "list.old holds it as it was.\n",
         "a#1\nb#0\n", Copy, true, false},
        {"in place, and the copy cannot be made", normalised, {{"fsync", "temporary", "", EIO}},
         true, nullptr, 1, "\nSaving the music list failed: Input/output error" + leftAlone,
         normalised, None, true, true},
        // A list.old that the folder does not let this user replace (someone else's, in a
        // sticky folder) is skipped, and the save says so; one that is in the way for another
        // reason stops the save.
        {"list.old cannot be replaced", normalised,
         {backupRefused[0], backupRefused[1], backupRefused[2]}, false, nullptr, 0,
         ".; no backup was kept\n", "a#1\nb#0\n", None, false, false},
        {"list.old cannot be replaced, in the written form", written,
         {backupRefused[0], backupRefused[1], backupRefused[2]}, false, nullptr, 0,
         ".; no backup was kept\n", written, None, false, false},
        {"list.old cannot be replaced, nor can the list", normalised,
         {backupRefused[0], backupRefused[1], backupRefused[2], {"rename", "", "list", EPERM}},
         false, nullptr, 1,
         ".\nSaving the music list failed: Operation not permitted" + leftAlone, normalised, None,
         true, false},
        {"list.old is a folder", normalised, {{"linkin", "", "list.old", EISDIR}}, false, nullptr,
         1, ".\nSaving the music list failed: Is a directory" + unchanged, normalised, None, true,
         true},
        // A folder that cannot be synced leaves every name given in it unsure: the list is
        // whole either way, but the line says what a crash could still undo, and the list is
        // written into only after a copy whose name is sure.
        {"the folder cannot be synced", normalised, {folderSync}, false, nullptr, 0,
         "." + folderUnsynced + "a crash may yet bring back list and list.old as they were\n",
         "a#1\nb#0\n", Old, false, false},
        {"no exchange, no hard links, and the folder cannot be synced", normalised,
         {noExchange, noLinks, folderSync}, false, nullptr, 0,
         "." + folderUnsynced + "a crash may yet bring back list and list.old as they were\n",
         "a#1\nb#0\n", Copy, false, false},
        {"list.old cannot be replaced, and the folder cannot be synced", normalised,
         {backupRefused[0], backupRefused[1], backupRefused[2], folderSync}, false, nullptr, 0,
         ".; no backup was kept" + folderUnsynced + "a crash may yet bring back list as it was\n",
         "a#1\nb#0\n", None, false, false},
        {"in place, in the written form, and the folder cannot be synced", written, {folderSync},
         true, nullptr, 0, "." + folderUnsynced + "list.old may not outlast a crash\n", written,
         Copy, true, true},
        {"in place, and the folder cannot be synced after the copy", normalised, {folderSync},
         true, nullptr, 1, backupUnsure.substr(1), normalised, Copy, true, true},
        {"no exchange, no hard links, the list cannot be renamed over, and the folder cannot be "
         "synced",
         normalised, {noExchange, noLinks, listBusy[0], folderSync}, false, nullptr, 1,
         backupUnsure, normalised, Copy, true, true},
        {"in place, backed up, and the list cannot be synced", normalised,
         {listBusy[0], listBusy[1], {"fsync", "list", "", EIO}}, false, nullptr, 1,
         ".\nSaving the music list failed: Input/output error. The list may be damaged; "
         "list.old holds it as it was.\n",
         "a#1\nb#0\n", Copy, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink("list.old");
        unlink("elsewhere");
        write("list", c.file);
        if (c.secondLink) {
            ASSERT_EQ(link("list", "elsewhere"), 0);
        }
        loadWritten();
        ino_t before = inode("list");
        struct stat loaded;
        ASSERT_EQ(stat("list", &loaded), 0);
        faults = c.faults;
        Quit q = quit(c.inChild);
        faults.clear();
        std::vector<Call> calls = recordedCalls();
        SCOPED_TRACE("calls:\n" + describe(calls));
        EXPECT_TRUE(exitedWith(q.status, c.status)) << q.status;
        EXPECT_EQ(q.out, "Saving music list..." + c.says);
        EXPECT_EQ(read("list"), c.after);
        if (c.secondLink) {
            EXPECT_EQ(inode("elsewhere"), before);
        }
        EXPECT_EQ(inode("list") == before, c.sameFile);
        if (c.backup == None) {
            EXPECT_NE(access("list.old", F_OK), 0);
        } else {
            EXPECT_EQ(read("list.old"), c.file);
            EXPECT_EQ(inode("list.old") == before, c.backup == Old);
        }
        if (c.untouched) {
            struct stat now;
            ASSERT_EQ(stat("list", &now), 0);
            EXPECT_TRUE(now.st_ctim.tv_sec == loaded.st_ctim.tv_sec &&
                        now.st_ctim.tv_nsec == loaded.st_ctim.tv_nsec)
                << "the list was written";
        }
        EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^list.old$' -e '^elsewhere$' "
                         "-e '^out$')\""),
                  0)
            << "a temporary file was left";
        expectSafeOrder(calls);
    }
}

// A failure at any step of the save leaves the list whole, with one name, and nothing beside
// it but list.old: what list.old holds then tells how far the save got.
TEST_F(SaveCallsWatched, AFailureAtAnyStepLeavesTheListWithOneNameAndOnlyListOld) {
    const std::string file = "a#01\r\nb\n", table = "a#1\nb#0\n", older = "older#1\n";
    const Fault noUnnamed{"unnamed", "", "", EOPNOTSUPP};
    const Fault noExchange{"exchange", "", "", EINVAL};
    auto fails = [](const char *call, const char *from, const char *to) {
        return Fault{call, from, to, EIO};
    };
    const std::string failed = "Saving the music list failed: Input/output error. The list is unchanged.\n";
    const std::string unsynced = ".; the folder could not be synced (Input/output error), so a crash "
                                 "may yet bring back list and list.old as they were\n";
    enum Backup { Older, Old, None };  // list.old: the one before, the list read, none
    struct Case {
        const char *what;
        std::vector<Fault> faults;
        std::string says;  // after "Saving music list..."
        bool saved;
        Backup backup;
    } cases[] = {
        {"making the new list", {fails("unnamed", "", "")}, "\n" + failed, false, Older},
        {"its sync", {fails("fsync", "temporary", "")}, ".\n" + failed, false, Older},
        {"the older backup's removal", {fails("unlink", "list.old", "")}, ".\n" + failed, false,
         Older},
        {"its link as list.old", {fails("linkin", "", "list.old")}, ".\n" + failed, false, None},
        {"the exchange", {fails("exchange", "", "")}, ".\n" + failed, false, None},
        {"the sync of the folder", {fails("fsync", ".", "")}, unsynced, true, Old},
        {"no unnamed files: its sync", {noUnnamed, fails("fsync", "temporary", "")},
         ".\n" + failed, false, Older},
        {"no unnamed files: its rename to list.old", {noUnnamed, fails("rename", "", "list.old")},
         ".\n" + failed, false, None},
        {"no unnamed files: the exchange", {noUnnamed, fails("exchange", "", "")}, ".\n" + failed,
         false, None},
        {"no exchange: its rename back to a name of its own",
         {noExchange, fails("rename", "list.old", "")}, ".\n" + failed, false, None},
        // list.old is then a copy.
        {"no exchange: the backup's link", {noExchange, fails("link", "list", "list.old")}, ".\n",
         true, Old},
        {"no exchange: the rename over the list", {noExchange, fails("rename", "", "list")},
         ".\n" + failed, false, None},
        {"no exchange: the sync of the folder", {noExchange, fails("fsync", ".", "")}, unsynced,
         true, Old},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -f list list.*"), 0);
        write("list", file);
        write("list.old", older);
        loadWritten();
        faults = c.faults;
        Quit q = quit();
        faults.clear();
        std::vector<Call> calls = recordedCalls();
        SCOPED_TRACE("calls:\n" + describe(calls));
        EXPECT_TRUE(exitedWith(q.status, c.saved ? 0 : 1)) << q.status;
        EXPECT_EQ(q.out, "Saving music list..." + c.says);
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Call &k) {
            return k.failed && k.call == c.faults.back().call;
        })) << "the failure was never met";
        EXPECT_EQ(read("list"), c.saved ? table : file);
        struct stat list;
        ASSERT_EQ(stat("list", &list), 0);
        EXPECT_EQ(list.st_nlink, 1u);
        if (c.backup == None) {
            EXPECT_NE(access("list.old", F_OK), 0);
        } else {
            EXPECT_EQ(read("list.old"), c.backup == Older ? older : file);
        }
        EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^list.old$')\""), 0)
            << "a file of the save was left";
        expectSafeOrder(calls);
    }
}

// A list of a shared folder has its set-group-ID bit (or set-user-ID) besides its permission
// bits: the list and list.old keep the whole mode whichever way the save goes, though a change
// of owner clears those bits from a file.
TEST_F(SaveCallsWatched, AListWithASetIdBitKeepsItsWholeModeWhicheverWayItIsSaved) {
    const struct {
        const char *what;
        std::vector<Fault> faults;
        bool secondLink;
    } ways[] = {
        {"replaced", {}, false},
        {"replaced, list.old a copy", {{"link", "", "", EPERM}}, false},
        {"written into, the list mounted", {{"rename", "", "list", EBUSY}}, false},
        {"written into, a second hard link", {}, true},
    };
    for (mode_t mode : {02775, 04755, 06770, 02664}) {
        for (const auto &way : ways) {
            SCOPED_TRACE(std::string(way.what) + ", mode " + std::to_string(mode >> 9) +
                         std::to_string(mode >> 6 & 7) + std::to_string(mode >> 3 & 7) +
                         std::to_string(mode & 7));
            ASSERT_EQ(system("rm -f list list.old elsewhere"), 0);
            write("list", "a#01\r\nb\n");
            ASSERT_EQ(chmod("list", mode), 0);
            if (way.secondLink) {
                ASSERT_EQ(link("list", "elsewhere"), 0);
            }
            loadWritten();
            faults = way.faults;
            Quit q = quit();
            faults.clear();
            EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
            EXPECT_EQ(read("list"), "a#1\nb#0\n");
            EXPECT_EQ(read("list.old"), "a#01\r\nb\n");
            for (const char *name : {"list", "list.old"}) {
                struct stat st;
                ASSERT_EQ(stat(name, &st), 0) << name;
                EXPECT_EQ(st.st_mode & 07777, mode) << name << " has mode " << std::oct
                                                    << (st.st_mode & 07777);
            }
        }
    }
}

// The size of the table itself is the file size limit under which a list that is written into
// is saved; one byte less and the list is left as it was, with nothing written. The limit
// holds for the copy kept as list.old as well, which is smaller here.
TEST_F(SaveCallsWatched, AListWrittenIntoIsSavedUnderAFileSizeLimitOfExactlyItsSize) {
    std::string file, written;
    for (int i = 0; i < 2000; i++) {
        file += "tune " + std::to_string(i) + ".ogg\n";
        written += "tune " + std::to_string(i) + ".ogg#0\n";
    }
    static rlim_t limit;
    const struct {
        const char *what;
        std::vector<Fault> faults;
        const char *prepare;  // a shell command run before the list is read; may be null
        const char *listFile;
    } kinds[] = {
        {"a second hard link", {}, "ln list elsewhere", "list"},
        {"a symbolic link", {}, "mkdir store && mv list store/music.list && ln -s store/music.list list",
         "store/music.list"},
        {"a mounted list", {{"link", "", "", EXDEV}, {"rename", "", "list", EBUSY}}, nullptr,
         "list"},
    };
    for (const auto &kind : kinds) {
        for (rlim_t over : {0, 1}) {
            SCOPED_TRACE(std::string(kind.what) + (over ? ", one byte short" : ", at the limit"));
            ASSERT_EQ(system("rm -rf list list.old elsewhere store"), 0);
            write("list", file);
            if (kind.prepare != nullptr) {
                ASSERT_EQ(system(kind.prepare), 0);
            }
            loadWritten();
            limit = written.size() - over;
            faults = kind.faults;
            // SIGXFSZ ignored as the program has it: a write past the limit fails.
            Quit q = quit([] {
                struct rlimit l = {limit, limit};
                setrlimit(RLIMIT_FSIZE, &l);
                signal(SIGXFSZ, SIG_IGN);
            });
            faults.clear();
            if (over == 0) {
                EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
                EXPECT_TRUE(read(kind.listFile) == written) << "the list holds something else";
                EXPECT_TRUE(read("list.old") == file) << "list.old holds something else";
            } else {
                EXPECT_TRUE(exitedWith(q.status, 1)) << q.out;
                EXPECT_NE(q.out.find("Saving the music list failed: File too large."),
                          std::string::npos)
                    << q.out;
                EXPECT_TRUE(read(kind.listFile) == file) << "the list was written";
            }
            EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^list.old$' "
                             "-e '^elsewhere$' -e '^store$')\""),
                      0)
                << "a temporary file was left";
        }
    }
}

TEST_F(SaveCallsWatched, AListThatMustBeWrittenIntoAndCannotBeOpenedEndsWithTheAssertionReport) {
    load("a#01\nb\n");
    faults = {{"rename", "", "list", EBUSY},
              {"exchange", "", "list", EBUSY},
              {"open", "list", "", ETXTBSY}};
    Quit q = quit();
    EXPECT_TRUE(WIFSIGNALED(q.status) && WTERMSIG(q.status) == SIGABRT) << q.status;
    EXPECT_EQ(q.out, "Saving music list....\n"
                     "Saving the music list failed: Text file busy. The list is unchanged.\n");
    EXPECT_EQ(q.err, "Assertion failed: f = fopen(musiclist, \"w\"), file zinto.c, line 191\n");
    EXPECT_EQ(read("list"), "a#01\nb\n");
    EXPECT_EQ(read("list.old"), "a#01\nb\n");
}

namespace {

// The memory of the process's own (the copy of the list among it), in KiB.
long anonymousKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
}

// A list whose first lines are empty and whose last name is long promises, from its start, a
// record for nearly every byte: the table must take memory for the lines there are, not for
// that promise (16 bytes a byte of the list).
TEST_F(ListFolder, AListOfFewLinesAfterManyEmptyOnesTakesLittleMemory) {
    const std::string bytes = std::string(1 << 18, '\n') + std::string(16 << 20, 'a') + "#1\n";
    const long before = anonymousKiB();
    if (before < 0) GTEST_SKIP() << "no /proc/self/status here";
    load(bytes);
    const long grown = anonymousKiB() - before;
    EXPECT_EQ(nrsongs, (1 << 18) + 1);
    EXPECT_LT(grown, 96 * 1024) << "KiB taken for a list of " << bytes.size() << " bytes";
}

}  // namespace

namespace {

// Another program remakes the list just before one call of the save: the first call named
// `call` whose first name matches `from` as a fault's does.
struct Remake {
    std::string call, from;
    const char *command;  // the shell command that remakes it
    bool done = false;
} remake;

void remakeBefore(const std::string &call, const std::string &from) {
    if (remake.done || call != remake.call || !nameMatches(remake.from, from)) return;
    remake.done = true;
    if (system(remake.command) != 0) _exit(99);
}

// The watched calls, with the list remade before the one that remake names.
const FileCalls remakingCalls = {
    [](const char *folder, int flags) { return watchedCalls.makeUnnamed(folder, flags); },
    [](int fd, const char *to) {
        remakeBefore("linkin", nameOf(fd));
        return watchedCalls.linkUnnamed(fd, to);
    },
    [](char *pattern, int flags) { return watchedCalls.makeTemporary(pattern, flags); },
    [](const char *from, const char *to) {
        remakeBefore("link", from);
        return watchedCalls.link(from, to);
    },
    [](const char *from, const char *to) {
        remakeBefore("rename", from);
        return watchedCalls.rename(from, to);
    },
    [](int fd) {
        remakeBefore("fsync", nameOf(fd));
        return watchedCalls.fsync(fd);
    },
    [](const char *path, int flags) {
        remakeBefore("open", path);
        return watchedCalls.open(path, flags);
    },
    [](const char *a, const char *b) {
        remakeBefore("exchange", a);
        return watchedCalls.exchange(a, b);
    },
    [](const char *path) {
        remakeBefore("unlink", path);
        return watchedCalls.unlink(path);
    },
};

}  // namespace

// At every step of the save up to the rename over the list, a list remade meanwhile is seen
// and left as it is: the save's table never goes over it, and no file of the save is left.
TEST_F(SaveCallsWatched, AListRemadeDuringTheSaveIsLeftAsItIs) {
    const char *replaced = "printf 'x#1\\ny#2\\nz#3\\n' > new && mv new list";
    const char *replacedTarget = "printf 'x#1\\ny#2\\nz#3\\n' > store/new && mv store/new store/music.list";
    const char *intoStore = "mkdir store && mv list store/music.list && ln -s store/music.list list";
    const Fault noUnnamed{"unnamed", "", "", EOPNOTSUPP};
    const Fault noLinks{"link", "", "", EPERM};
    const Fault noExchange{"exchange", "", "", EINVAL};
    const char *olderBackup = "printf 'older#1\\n' > list.old";
    struct Case {
        const char *what;
        const char *prepare;  // run before the list is read; may be null
        std::vector<Fault> faults;
        Remake remake;
        std::string listFile;
    } cases[] = {
        {"while the new list is synced", nullptr, {}, {"fsync", "temporary", replaced}, "list"},
        {"right before the older backup goes", olderBackup, {}, {"unlink", "list.old", replaced},
         "list"},
        {"right before the new list takes list.old's name", nullptr, {}, {"linkin", "", replaced},
         "list"},
        // Seen after the exchange, which is undone.
        {"right before the exchange", olderBackup, {}, {"exchange", "", replaced}, "list"},
        {"no unnamed files, while the new list is synced", nullptr, {noUnnamed},
         {"fsync", "temporary", replaced}, "list"},
        {"no unnamed files, right before the new list takes list.old's name", nullptr, {noUnnamed},
         {"rename", "temporary", replaced}, "list"},
        {"no exchange, right before the new list leaves list.old", nullptr, {noExchange},
         {"rename", "list.old", replaced}, "list"},
        {"no exchange, right before the backup's link", nullptr, {noExchange},
         {"link", "list", replaced}, "list"},
        {"no exchange, no hard links, right before the backup copy becomes list.old", nullptr,
         {noExchange, noLinks}, {"rename", "temporary", replaced}, "list"},
        {"a symbolic link, while its new target is synced", intoStore, {},
         {"fsync", "temporary", replacedTarget}, "store/music.list"},
        {"a symbolic link, right before the exchange", intoStore, {},
         {"exchange", "", replacedTarget}, "store/music.list"},
        {"a second hard link, while the backup copy is synced", "ln list elsewhere", {},
         {"fsync", "temporary", replaced}, "list"},
        {"a second hard link, right before the write into it", "ln list elsewhere", {},
         {"open", "list", replaced}, "list"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf list list.old new store elsewhere"), 0);
        write("list", "a#01\r\nb\n");
        if (c.prepare != nullptr) {
            ASSERT_EQ(system(c.prepare), 0);
        }
        loadWritten();
        faults = c.faults;
        remake = c.remake;
        fileCalls = remakingCalls;
        Quit q = quit();
        fileCalls = watchedCalls;
        faults.clear();
        std::vector<Call> calls = recordedCalls();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.status << q.out;
        // The dot of the two tunes is there when the new list was written before the change.
        const std::string changed = "\nThe list changed since Zinto started; it was left as it is.\n";
        EXPECT_TRUE(q.out == "Saving music list..." + changed ||
                    q.out == "Saving music list...." + changed)
            << q.out << describe(calls);
        EXPECT_EQ(read(c.listFile), "x#1\ny#2\nz#3\n") << describe(calls);
        // A backup made before the change is the list that was read, never the remade one.
        if (access("list.old", F_OK) == 0) {
            EXPECT_TRUE(read("list.old") == "a#01\r\nb\n" || read("list.old") == "older#1\n")
                << read("list.old") << describe(calls);
        }
        expectSafeOrder(calls);
        EXPECT_EQ(system("test -z \"$(ls | grep -v -e '^list$' -e '^list.old$' -e '^store$' "
                         "-e '^elsewhere$')\""),
                  0)
            << "a file of the save was left";
        if (c.listFile == "store/music.list") {
            EXPECT_EQ(system("test \"$(ls store)\" = music.list"), 0) << "a file of the save was left";
        }
    }
}

// A save begun ahead of its ESC that the end of the escape delay stopped part way is finished
// by the save after the ESC, in the same file, from where it stopped: the list comes out whole.
TEST_F(SaveCallsWatched, ASaveBegunAheadAndStoppedByTheDelayIsFinishedByTheSave) {
    static int asked;
    struct Case {
        const char *what;
        const char *lineEnd;  // "\n": in the written form, so copied; "\r\n": written out
        int tunes;
    } cases[] = {
        {"copied, stopped after its first piece", "\n", 200000},
        {"written out, stopped after its first piece", "\r\n", 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -f list list.old"), 0);
        std::string file, expected;
        char line[96];
        for (int i = 0; i < c.tunes; i++) {
            int n = snprintf(line, sizeof line, "music/track number %06d of a long list.ogg#%d", i, i % 600);
            file.append(line, static_cast<size_t>(n)).append(c.lineEnd);
            expected.append(line, static_cast<size_t>(n)).append("\n");
        }
        load(file);
        asked = 0;
        record->used = 0;
        // The delay ends at the second look at it: after one piece was written.
        prepareListSave("list", tunes, nrsongs, [] { return false; }, [] { return ++asked >= 2; });
        EXPECT_GE(asked, 2) << "the delay was never asked about";
        EXPECT_EQ(system("test \"$(ls)\" = list"), 0) << "a file was seen before the ESC";
        Quit q = quit();
        dropPreparedSave();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
        std::vector<std::string> done = steps(recordedCalls());
        ASSERT_FALSE(done.empty());
        EXPECT_EQ(done.front(), "fsync u1") << "the file begun ahead was not used";
        EXPECT_TRUE(read("list") == expected) << "the list is not the table written out whole";
        EXPECT_TRUE(read("list.old") == file);
    }
}

// What a save cut short left (a second name of the list from its link, or list.old still the
// list itself) does not make the next save write into the list: that one replaces it, and
// leaves the list and list.old with one name each. A file that only looks like such a name is
// left alone.
TEST_F(SaveCallsWatched, WhatAKilledSaveLeftIsMendedByTheNextSave) {
    struct Case {
        const char *what;
        const char *left;  // a shell command run before the list is read
    } cases[] = {
        {"a second name of the list from the backup's link", "ln list list.Ab3dE9"},
        {"two such names", "ln list list.Ab3dE9 && ln list list.zz0099"},
        {"list.old the list itself", "ln list list.old"},
        {"a second name and list.old the list", "ln list list.old && ln list list.Qq1234"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -f list list.* other"), 0);
        write("list", "a#01\r\nb\n");
        write("list.Zz9999", "another program's#1\n");
        ASSERT_EQ(system(c.left), 0);
        loadWritten();
        Quit q = quit();
        std::vector<Call> calls = recordedCalls();
        EXPECT_TRUE(exitedWith(q.status, 0)) << q.out;
        EXPECT_EQ(q.out, "Saving music list....\n");
        expectSafeOrder(calls);
        EXPECT_FALSE(std::any_of(calls.begin(), calls.end(),
                                 [](const Call &k) { return k.call == "open"; }))
            << "the list was written into\n" << describe(calls);
        EXPECT_EQ(read("list"), "a#1\nb#0\n");
        EXPECT_EQ(read("list.old"), "a#01\r\nb\n");
        struct stat list, backup;
        ASSERT_EQ(lstat("list", &list), 0);
        ASSERT_EQ(lstat("list.old", &backup), 0);
        EXPECT_EQ(list.st_nlink, 1u);
        EXPECT_EQ(backup.st_nlink, 1u);
        EXPECT_EQ(read("list.Zz9999"), "another program's#1\n");
        EXPECT_EQ(system("test \"$(ls | tr '\\n' ' ')\" = 'list list.Zz9999 list.old '"), 0)
            << "a name of the list was left";
    }
}

// ESC on a list that cannot even be looked at to learn whether it may be written says why,
// and ends with status 1; a list this user may not write is left without a word.
TEST_F(SaveCallsWatched, AListThatCannotBeLookedAtIsNotLeftWithoutAWord) {
    load("a#01\nb\n");
    // A symbolic link to itself: every look at it fails with ELOOP.
    ASSERT_EQ(system("rm list && ln -s list list"), 0);
    Quit q = quit();
    EXPECT_TRUE(exitedWith(q.status, 1)) << q.status;
    EXPECT_EQ(q.out, "Saving the music list failed: Too many levels of symbolic links. The list is "
                     "unchanged.\n");
    EXPECT_FALSE(access("list.old", F_OK) == 0);
    EXPECT_EQ(recordedCalls().size(), 0u);
}

// A list that must be written into is locked for the write; one that another program holds
// locked (it is writing it) is left as it is.
TEST_F(SaveCallsWatched, AListLockedByAnotherProgramIsNotWrittenInto) {
    write("list", "a#01\nb\n");
    ASSERT_EQ(link("list", "elsewhere"), 0);
    loadWritten();
    int held = open("list", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Quit q = quit();
    EXPECT_TRUE(exitedWith(q.status, 0)) << q.status;
    EXPECT_EQ(q.out, "Saving music list...\nThe list changed since Zinto started; it was left as it is.\n");
    EXPECT_EQ(read("list"), "a#01\nb\n");
    close(held);
    // Unlocked, it is written into.
    q = quit();
    EXPECT_EQ(q.out, "Saving music list....\n");
    EXPECT_EQ(read("list"), "a#1\nb#0\n");
    EXPECT_EQ(read("elsewhere"), "a#1\nb#0\n");
}

// In a folder that takes no new file, an existing list.old of this user's takes the copy of
// the list itself, which is then written into; a list.old that is no such file does not.
TEST_F(SaveCallsWatched, AFolderThatTakesNoNewFileKeepsTheCopyInAnExistingBackup) {
    const std::string leftAlone =
        "\nSaving the music list failed: Permission denied. No backup of it could be made, so "
        "it was left as it is.\n";
    struct Case {
        const char *what;
        const char *backup;  // a shell command that makes list.old
        std::string out;
        bool written;
    } cases[] = {
        {"a list.old of its own", "printf 'an older list#1\\n' > list.old", "Saving music list....\n",
         true},
        {"list.old a symbolic link", "printf 'x#1\\n' > other && ln -s other list.old",
         "Saving music list..." + leftAlone, false},
        {"list.old a folder", "mkdir list.old", "Saving music list..." + leftAlone, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system("rm -rf list list.old other elsewhere"), 0);
        write("list", "a#01\r\nb\n");
        ASSERT_EQ(system(c.backup), 0);
        // A second name, so that the list is written into.
        ASSERT_EQ(link("list", "elsewhere"), 0);
        loadWritten();
        faults = {{"temporary", "", "", EACCES}};
        Quit q = quit();
        faults.clear();
        EXPECT_EQ(q.out, c.out) << describe(recordedCalls());
        EXPECT_TRUE(exitedWith(q.status, c.written ? 0 : 1)) << q.status;
        EXPECT_EQ(read("list"), c.written ? "a#1\nb#0\n" : "a#01\r\nb\n");
        if (c.written) {
            EXPECT_EQ(read("list.old"), "a#01\r\nb\n");
        }
    }
}
