// SPDX-License-Identifier: GPL-2.0-or-later
#include "fixture.h"

#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// Empties the open folder fd, each folder below it by its descriptor, so that no path grows
// with the depth; false when something is left. fd is closed.
bool emptyFolder(int fd) {
    // On success the stream takes over fd, and closedir below closes it; on failure fd is still
    // ours to close.
    DIR *folder = fdopendir(fd);
    if (folder == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    // Names are collected before anything is removed, because POSIX leaves open what readdir
    // returns for a folder that changes while it is read.
    std::vector<std::string> names;
    while (const dirent *entry = readdir(folder)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    for (const std::string &name : names) {
        struct stat st;
        // A link to a folder is seen as a link and unlinked itself, so its target stays untouched.
        // An entry that cannot be examined is passed over here; if it still exists, removing the
        // enclosing folder fails and reports it.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A test may have made a folder unwritable or unreadable.
            fchmodat(fd, name.c_str(), 0700, 0);
            int below = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The order matters: a folder can be removed after it has been emptied, not before.
            // The recursive call also closes below, whatever it returns.
            if (below < 0 || !emptyFolder(below) || unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
                empty = false;
            }
        } else if (unlinkat(fd, name.c_str(), 0) != 0) {
            empty = false;
        }
    }
    closedir(folder);
    return empty;
}

}  // namespace

bool removeTree(const std::string &dir) {
    chmod(dir.c_str(), 0700);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that is already gone counts as removed.
    if (fd < 0) return errno == ENOENT;
    bool empty = emptyFolder(fd);
    // rmdir is tried even after a failure below, and both results must be good.
    return rmdir(dir.c_str()) == 0 && empty;
}

std::vector<PlayerRecord> parsePlayerLog(const std::string &bytes) {
    std::vector<PlayerRecord> records;
    // pos is the start of the next unread field. A record is kind, timestamp, pid and count, then
    // count arguments, each ended by a NUL: "start", "1700000000.5", "42", "2", "-q", "a.ogg"
    // gives one record with two arguments.
    size_t pos = 0;
    // The next NUL-terminated field, or nothing when the log ends before its NUL.
    auto field = [&](std::string &out) {
        // Two NULs in a row make an empty field, so an empty argument is kept as one.
        size_t nul = bytes.find('\0', pos);
        if (nul == std::string::npos) return false;
        out.assign(bytes, pos, nul - pos);
        pos = nul + 1;
        return true;
    };
    while (pos < bytes.size()) {
        PlayerRecord rec;
        std::string pid, count;
        if (!field(rec.kind) || !field(rec.timestamp) || !field(pid) || !field(count)) break;
        char *end = nullptr;
        rec.time = strtod(rec.timestamp.c_str(), &end);
        long n = strtol(count.c_str(), nullptr, 10);
        if ((rec.kind != "start" && rec.kind != "end" && rec.kind != "child") || *end != '\0' ||
            n < 0) {
            ADD_FAILURE() << "malformed fake player record: kind '" << rec.kind << "', timestamp '"
                          << rec.timestamp << "', count '" << count << "'";
            // After a malformed record the field boundaries are unknown, so parsing stops and
            // returns the records before it.
            break;
        }
        rec.pid = static_cast<pid_t>(atoi(pid.c_str()));
        bool whole = true;
        for (long i = 0; i < n && whole; ++i) {
            rec.args.emplace_back();
            whole = field(rec.args.back());
        }
        // The record has not been stored yet, so leaving here drops its partly read arguments with
        // it.
        if (!whole) break;
        records.push_back(std::move(rec));
    }
    return records;
}

std::vector<std::string> numberedTunes(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) {
        char buf[64];
        // For i = 1 this gives "tune01.ogg#61"; from 100 on the number takes three digits, as in
        // "tune100.ogg#160".
        snprintf(buf, sizeof buf, "tune%02d.ogg#%d", i, 60 + i);
        lines.emplace_back(buf);
    }
    return lines;
}

// "tune01.ogg#61" gives "tune01.ogg"; without a '#', find returns npos and the whole line comes
// back.
std::string tuneName(const std::string &line) { return line.substr(0, line.find('#')); }

Fixture::Fixture() {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zinto-e2e-XXXXXX";
    if (!mkdtemp(tmpl)) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        // dir_ stays empty, which tells the destructor that there is nothing to remove.
        return;
    }
    dir_ = tmpl;
}

Fixture::~Fixture() {
    if (dir_.empty()) return;
    const char *keep = getenv("E2E_KEEP_DIRS");
    // Unset, empty and "0" all mean remove; any other value keeps the folder.
    if (keep && *keep && strcmp(keep, "0") != 0) {
        fprintf(stderr, "kept %s\n", dir_.c_str());
        return;
    }
    // A Terminal declared after the fixture in a test is destroyed before it, so the folder goes
    // last.
    EXPECT_TRUE(removeTree(dir_)) << "left behind: " << dir_;
}

void Fixture::write(const std::string &name, const std::string &content, mode_t mode) const {
    std::string p = path(name);
    // The mode given here passes through the umask and is ignored for an existing file, so the
    // chmod at the end sets the one asked for.
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << "cannot create " << p << ": " << strerror(errno);
    size_t done = 0;
    while (done < content.size()) {
        // The :: is needed, as a plain write would name this member function. One call may take
        // part of the data, hence the loop.
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // Checked after close, because a failed ASSERT returns from this function and would leave fd
    // open. The calling test runs on, marked as failed.
    ASSERT_EQ(done, content.size()) << "short write to " << p;
    ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
}

std::optional<std::string> Fixture::tryRead(const std::string &name) const {
    std::ifstream f(path(name), std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream s;
    // For an empty file this sets the failbit of s, yet str() still gives "", so an empty file
    // stays distinct from a missing one.
    s << f.rdbuf();
    return s.str();
}

std::string Fixture::read(const std::string &name) const {
    auto s = tryRead(name);
    if (!s) {
        ADD_FAILURE() << "cannot read " << path(name);
        return "";
    }
    return *s;
}

bool Fixture::exists(const std::string &name) const {
    // access follows links, so a link whose target is missing counts as absent.
    return access(path(name).c_str(), F_OK) == 0;
}

void Fixture::writeList(const std::vector<std::string> &lines) const {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    write("list", s);
}

void Fixture::writeIni(const std::string &content) const { write("zinto.ini", content); }

void Fixture::writeFakePlayerIni(const std::string &extensions,
                                 const std::string &arguments) const {
    std::string line = extensions + "," + kFakePlayer;
    // Without arguments the line ends after the player, with no trailing comma.
    if (!arguments.empty()) line += "," + arguments;
    writeIni(line + "\n");
}

::testing::AssertionResult Fixture::waitForFile(
    const std::string &name, const std::function<bool(const std::string &)> &pred,
    const std::string &what, Terminal *term, milliseconds timeout) const {
    // Reads the whole file afresh on each poll. A missing file means not yet, and pred may be
    // shown a half-written one.
    auto ready = [&] {
        auto s = tryRead(name);
        return s && pred(*s);
    };
    std::string description = what + " in " + name;
    if (term) return term->waitFor(ready, description, timeout);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it is tried at least once even with a
    // timeout of 0.
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            auto s = tryRead(name);
            return ::testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << description
                   << "; the file " << (s ? "holds:\n" + *s : std::string("does not exist"));
        }
        // With no descriptors to watch, poll is a plain sleep of 10 ms.
        poll(nullptr, 0, 10);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Fixture::waitForFileContent(const std::string &name,
                                                       const std::string &expected, Terminal *term,
                                                       milliseconds timeout) const {
    auto r = waitForFile(
        name, [&](const std::string &s) { return s == expected; }, "the expected contents", term,
        timeout);
    // The file is read again for the message, so it may show later contents than those last
    // compared.
    if (!r) r << "\nexpected:\n" << expected << "\nfound:\n" << tryRead(name).value_or("(none)");
    return r;
}

std::vector<PlayerRecord> Fixture::playerLog() const {
    // A log that does not exist yet gives no records and no test failure, so this can be called
    // before any player has started.
    return parsePlayerLog(tryRead("fakeplayer.log").value_or(""));
}

std::vector<PlayerRecord> Fixture::playerStarts() const {
    std::vector<PlayerRecord> starts;
    for (auto &r : playerLog())
        if (r.kind == "start") starts.push_back(r);
    return starts;
}

TerminalOptions Fixture::options(std::vector<std::string> args,
                                 const std::string &playerMode) const {
    TerminalOptions o;
    o.dir = dir_;
    o.args = std::move(args);
    o.env.emplace_back("FAKEPLAYER_LOG", playerLogPath());
    // With an empty mode the variable is not added at all, rather than set to "".
    if (!playerMode.empty()) o.env.emplace_back("FAKEPLAYER_MODE", playerMode);
    return o;
}

std::unique_ptr<Terminal> Fixture::start(std::vector<std::string> args,
                                         const std::string &playerMode) const {
    return startWith(options(std::move(args), playerMode));
}

std::unique_ptr<Terminal> Fixture::startWith(TerminalOptions opts) const {
    return std::make_unique<Terminal>(std::move(opts));
}

// Loads the slow calls of tests/slowcalls.c into the program, with the variables that turn
// them on.
void withSlowCalls(TerminalOptions *options,
                   const std::vector<std::pair<std::string, std::string>> &variables) {
    // The dynamic linker loads this library ahead of the program's others, so its functions are
    // found before those of the C library.
    options->env.push_back({"LD_PRELOAD", SLOWCALLS});
    // A sanitized program wants its runtime first among its libraries.
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already in the environment are kept and the new one follows after a colon:
    // "detect_leaks=0" becomes "detect_leaks=0:verify_asan_link_order=0".
    options->env.push_back(
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
    for (const auto &variable : variables) options->env.push_back(variable);
}

}  // namespace e2e
