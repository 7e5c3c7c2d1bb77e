// SPDX-License-Identifier: GPL-2.0-or-later
// What the playback, song-information and real-player tests share: tagged tune files, the
// title line and its two clock fields, and waits on players and processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "mainscreen.h"
#include "terminal.h"

namespace e2e {

// An ID3v1 tag of 128 bytes: "TAG", title, artist and album of 30 bytes each, the year of 4, a
// comment of 30 and the genre byte; the fields are NUL padded (longer texts are cut).
std::string id3v1Tag(const std::string &title, const std::string &artist, const std::string &album,
                     const std::string &year);
// A small file that the ID3v1 reader takes as tagged: some bytes of "sound" and the tag.
std::string taggedMp3(const std::string &title, const std::string &artist,
                      const std::string &album = "", const std::string &year = "");

// Runs a program (argv[0] its path) in the fixture's folder, its output into encoder.log there;
// returns its exit code, or -1 when it could not be run or did not exit.
int runEncoder(const Fixture &fx, std::vector<std::string> argv);

// The two clock fields of the title line: remaining time at COLS - 12, elapsed at COLS - 6.
inline std::string remainingField(const Terminal &t) { return t.text(0, t.cols() - 12, 5); }
inline std::string elapsedField(const Terminal &t) { return t.text(0, t.cols() - 6, 5); }

// One state of the title line: its text left of the clocks (trailing blanks trimmed) and the
// two clock fields.
struct TitleLine {
    std::string title, remaining, elapsed;
    bool operator==(const TitleLine &o) const {
        return title == o.title && remaining == o.remaining && elapsed == o.elapsed;
    }
};
TitleLine titleLine(const Terminal &t);
void PrintTo(const TitleLine &l, std::ostream *os);
std::string describe(const std::vector<TitleLine> &states);

// Waits until `until` holds, recording every state of the title line that the screen showed
// meanwhile (each change once, the first one included). The result is empty on a timeout,
// which also fails the test.
std::vector<TitleLine> watchTitleLine(Terminal &t,
                                      const std::function<bool(const Terminal &)> &until,
                                      const std::string &what, milliseconds timeout);

// Waits until the wall clock is early in its second. The program counts the elapsed time in
// whole clock seconds from the start, and its timer ticks a second apart from the start: a
// tune started early in a second shows the elapsed time k at its k-th tick.
void waitForStartOfSecond(Terminal &t);

// Succeeds when pred holds during the whole of `duration` while the terminal is pumped; fails
// at the first moment it does not.
::testing::AssertionResult holdsFor(Terminal &t, const std::function<bool()> &pred,
                                    const std::string &what, milliseconds duration);

// True when the process has ended: no process has this id, or only its defunct entry is left
// (a player left behind by the program ends as a child of init, which need not collect it).
bool processEnded(pid_t pid);

// The start records of a fake player log in the fixture's folder.
std::vector<PlayerRecord> startsIn(const Fixture &fx, const std::string &log);
// Waits until that log holds at least n starts and returns them (fewer on a timeout, which
// fails the test).
std::vector<PlayerRecord> waitForStarts(const Fixture &fx, Terminal &t, size_t n,
                                        const std::string &log = "fakeplayer.log",
                                        milliseconds timeout = kDefaultTimeout);

// The program on a list of tunes (lines of the list file) whose .mp3 tunes the fake player
// plays as mode says, once its main screen is shown.
std::unique_ptr<Terminal> startWithPlayer(const Fixture &fx, const std::vector<std::string> &lines,
                                          const std::string &mode);

// A player script in the fixture's folder that runs the fake player with its own log
// (name.log in the folder), logging its own path as the first argument. mode is the shell text
// given to FAKEPLAYER_MODE: a mode, or an expansion of the script's arguments.
std::string wrapFakePlayer(const Fixture &fx, const std::string &name,
                           const std::string &mode = "exit");

// A field of /proc/<pid>/status ("SigPnd", "ShdPnd", ...), or "" when there is none.
std::string statusField(pid_t pid, const std::string &key);
// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z'), or 0 when there is no process.
char processState(pid_t pid);
// For TerminalOptions::inChild: runs the program the way a shell with job control does, in a
// process group of its own that has the terminal, below a parent in the session that waits for
// it and ends with its status.
void underJobControl();
// The fork of a shell with job control: the child (given 0) is put in a process group of its
// own that has the terminal; the parent is given the child's id, which is also the group's.
pid_t forkJob();
// The program's own id when it was started with underJobControl (the one process below the
// terminal's child), or -1.
pid_t programUnderJobControl(Terminal &t);

}  // namespace e2e
