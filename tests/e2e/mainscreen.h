// SPDX-License-Identifier: GPL-2.0-or-later
// What the end-to-end tests know about the program's main screen: where things are and how to
// wait for them. Rows are screen rows; the list window starts at row 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "terminal.h"

namespace e2e {

constexpr int kListTop = 2;  // screen row of the first list row
constexpr const char *kIdleTitle = "<nothing is playing>";
extern const char *const kHelpLines[3];

// Whether the elapsed time on the title line (at COLS - 6) has moved on from " 0:00": a tick
// of the clock came since the tune started. The first tick can show " 0:02" as well as
// " 0:01": the time is counted in whole clock seconds, and the tick comes a second after the
// start and a moment of drawing, which may cross into the next clock second.
inline bool clockTicked(const Terminal &t) {
    const std::string elapsed = t.text(0, t.cols() - 6, 5);
    return elapsed[2] == ':' && elapsed != " 0:00";
}

// Rows of the list window (LINES - 6) for a terminal of `rows` rows.
inline int listRows(const Terminal &t) { return t.rows() - 6; }

// The row text (trailing blanks trimmed) of a tune drawn in full: tag mark, length field
// ("%2d:%02d", five blanks for 0) and the name from column 7, as it shows. A length field of
// seven characters or more covers the start of an ASCII name, as on the screen.
std::string fullRow(bool tagged, const std::string &lengthField, const std::string &shownName);
// The same for a tune of numberedTunes(): tune i (from 1) with length 60 + i.
std::string numberedRow(int i, bool tagged = false);
// The row text of a row that scrolling exposed: mark and name, the length field blank.
std::string exposedRow(bool tagged, const std::string &shownName);

// Screen rows of the list whose first name cell (column 7) shows the cursor highlight.
std::vector<int> highlightedRows(const Terminal &t);

// Waits for the whole idle main screen: title line, help lines and a highlighted list row.
::testing::AssertionResult waitForMainScreen(Terminal &t, milliseconds timeout = kDefaultTimeout);
// Waits until `row` is the only highlighted list row and its text contains `name`.
::testing::AssertionResult waitForCursor(Terminal &t, int row, const std::string &name,
                                         milliseconds timeout = kDefaultTimeout);

// Presses ESC and waits for the program to end.
ExitStatus quitWithEscape(Terminal &t);
// Presses ESC as a key of its own, where nothing on the screen shows that it was taken: the
// next key may follow once 300 ms have passed, long after the escape delay within which an
// ESC and the bytes after it are one key (as a terminal sends Alt and a letter). `meanwhile`
// must hold the whole time.
::testing::AssertionResult pressEscapeAlone(Terminal &t, const std::function<bool()> &meanwhile,
                                            const std::string &what);

// Checks that cells [col, col + width) of row r have the given attributes; the failure names
// the first cell that differs.
::testing::AssertionResult cellsAre(const Terminal &t, int r, int col, int width, int pair,
                                    bool bold);

}  // namespace e2e
