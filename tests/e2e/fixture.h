// SPDX-License-Identifier: GPL-2.0-or-later
// Per-test working folder for the end-to-end tests: a fresh folder under /tmp that the program
// runs in, the files it reads (list, zinto.ini) and writes, and the fake player's log.
//
//   Fixture fx;                                   // mkdtemp; removed when fx goes away
//   fx.writeList(numberedTunes(30));
//   fx.writeFakePlayerIni();                      // .mp3 and .ogg played by tests/fakeplayer.sh
//   auto term = fx.start();                       // zinto in fx.dir(), no arguments
//   ASSERT_TRUE(fx.waitForFile("list", [](const std::string &s) { ... }, "saved list"));
//   auto starts = fx.playerStarts();              // what the fake player was started with
//
// Set E2E_KEEP_DIRS=1 in the environment to keep the folders for a look afterwards.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "terminal.h"

namespace e2e {

// The fake player of the tests.
constexpr const char *kFakePlayer = FAKEPLAYER;

// One record of the fake player's log.
struct PlayerRecord {
    std::string kind;               // "start", "end" or "child"
    std::string timestamp;          // seconds since the epoch, with nanoseconds: "1700000000.123"
    double time = 0;                // the same as a number
    pid_t pid = 0;                  // the player's pid (for "child": the background child's)
    std::vector<std::string> args;  // "start": the arguments after argument 0, byte for byte
};

// Parses the bytes of a fake player log. A record cut short at the end (a player still
// writing) is left out; a malformed record fails the test.
std::vector<PlayerRecord> parsePlayerLog(const std::string &bytes);

// List lines "tune01.ogg#<length>" ... for n tunes, lengths 61, 62, ...: distinct names and
// lengths, so every row of the screen tells which tune it shows.
std::vector<std::string> numberedTunes(int n);
// The name part (before '#') of a list line.
std::string tuneName(const std::string &line);

// Removes the folder dir and everything below it, however deep (paths far past PATH_MAX) and
// whatever modes a test gave its folders; false when something is left.
bool removeTree(const std::string &dir);

class Fixture {
  public:
    Fixture();
    ~Fixture();
    Fixture(const Fixture &) = delete;
    Fixture &operator=(const Fixture &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // ---- files
    void write(const std::string &name, const std::string &content, mode_t mode = 0644) const;
    // The whole file; fails the test (and gives "") when it cannot be read.
    std::string read(const std::string &name) const;
    std::optional<std::string> tryRead(const std::string &name) const;
    bool exists(const std::string &name) const;
    // Writes `list`: every line followed by "\n".
    void writeList(const std::vector<std::string> &lines) const;
    void writeIni(const std::string &content) const;
    // A zinto.ini with one line: extensions, the fake player, and the argument string when it is
    // not empty.
    void writeFakePlayerIni(const std::string &extensions = ".mp3 .ogg",
                            const std::string &arguments = "") const;

    // Polls until the file exists and pred accepts its contents. While a terminal is given, its
    // output keeps being read, so the program can never block on a full terminal.
    ::testing::AssertionResult waitForFile(const std::string &name,
                                           const std::function<bool(const std::string &)> &pred,
                                           const std::string &what, Terminal *term = nullptr,
                                           milliseconds timeout = kDefaultTimeout) const;
    // Polls until the file holds exactly `expected`.
    ::testing::AssertionResult waitForFileContent(const std::string &name,
                                                  const std::string &expected,
                                                  Terminal *term = nullptr,
                                                  milliseconds timeout = kDefaultTimeout) const;

    // ---- the fake player
    std::string playerLogPath() const { return path("fakeplayer.log"); }
    std::vector<PlayerRecord> playerLog() const;     // all records
    std::vector<PlayerRecord> playerStarts() const;  // the "start" records

    // ---- the program
    // Options to run the program in this folder with these arguments; the fake player logs
    // into playerLogPath() and behaves as playerMode says (empty: its default).
    TerminalOptions options(std::vector<std::string> args = {},
                            const std::string &playerMode = "") const;
    std::unique_ptr<Terminal> start(std::vector<std::string> args = {},
                                    const std::string &playerMode = "") const;
    std::unique_ptr<Terminal> startWith(TerminalOptions opts) const;

  private:
    std::string dir_;
};

// Loads the faults of tests/slowcalls.c into the program, with the variables that turn them
// on.
void withSlowCalls(TerminalOptions *options,
                   const std::vector<std::pair<std::string, std::string>> &variables);

}  // namespace e2e
