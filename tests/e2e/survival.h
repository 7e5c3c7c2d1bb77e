// SPDX-License-Identifier: GPL-2.0-or-later
// What the survival tests check after each bad input or fault: the program still answers keys,
// its main screen is whole after a redraw, no child of it is left defunct, and the list it
// saves at ESC is exactly the written form of what it read.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "mainscreen.h"

namespace e2e {

// Bytes from a fixed seed, every byte value possible (NULs, CRs and line feeds included).
std::string randomBytes(size_t count, unsigned seed);

// What the save writes for a list file that held `file`: for every line (a line feed ends a
// line, a CR right before it belongs to the line end, an empty file is one empty line) the
// bytes before the first '#', then '#', the number after it as the scan of "%d" reads it (0
// when there is none, clamped to int) and a line feed.
std::string writtenForm(const std::string &file);
// The number of tunes the program makes of `file`.
int tuneCount(const std::string &file);

// The main screen after a full redraw: the idle title line with its clock field, the rules
// on rows 1 and LINES - 4, the three help lines, and list rows that end before the last four
// columns (names are cut to COLS - 11 columns from column 7). The title is not checked when
// `title` is empty, only that row 0 is drawn.
::testing::AssertionResult mainScreenWhole(const Terminal &t,
                                           const std::string &title = kIdleTitle);
// Presses Ctrl-L and waits until the main screen is whole.
::testing::AssertionResult redrawsWhole(Terminal &t, const std::string &title = kIdleTitle);
// Tags and untags the cursor tune with "t" (and, with two tunes or more, the second one after
// "j", then goes back with "k"), waiting each time for the mark to show.
::testing::AssertionResult answersKeys(Terminal &t, int tunes);
// Waits until the program has no defunct child.
::testing::AssertionResult noDefunctChild(Terminal &t, milliseconds timeout = kDefaultTimeout);

// Success when actual is expected; else where the two byte strings first differ.
::testing::AssertionResult sameBytes(const std::string &what, const std::string &actual,
                                     const std::string &expected);
// Presses ESC and checks the save: status 0, `list` holds writtenForm(before) and list.old
// holds `before`, byte for byte, and no temporary file is left.
void expectSavedAtEscape(const Fixture &fx, Terminal &t, const std::string &before);
// The names in the folder that look like the save's temporary files ("list." and six
// characters, list.old aside).
std::vector<std::string> temporaryLists(const std::string &dir);

// Writes the list and a zinto.ini that plays .mp3 and .ogg with the fake player, and starts
// the program in the folder with the fake player in `mode` (empty: its default).
std::unique_ptr<Terminal> startWithFakePlayer(const Fixture &fx, const std::string &list,
                                              const std::string &mode = "");

// Whether a process with this id exists and is not defunct.
bool processAlive(pid_t pid);
// Waits until the process is gone (or defunct), pumping the terminal meanwhile.
::testing::AssertionResult processEnds(Terminal &t, pid_t pid,
                                       milliseconds timeout = kDefaultTimeout);
// The pids of the fake player's "start" records.
std::vector<pid_t> startedPlayers(const Fixture &fx);
// Waits until the fake player's log holds `count` starts, pumping the terminal.
::testing::AssertionResult waitForStarts(const Fixture &fx, Terminal &t, size_t count,
                                         milliseconds timeout = kDefaultTimeout);

// A player script in the folder that ignores hang-ups and then runs the fake player, so that
// only the program can stop it when its terminal goes. Returns its path.
std::string hangUpProofPlayer(const Fixture &fx);

}  // namespace e2e
