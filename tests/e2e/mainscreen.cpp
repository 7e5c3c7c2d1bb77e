// SPDX-License-Identifier: GPL-2.0-or-later
#include "mainscreen.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace e2e {

// Builds the row text that tests expect on the main screen, and checks or waits for what a
// Terminal shows. The row builders end in fullRow, so padding and trimming are decided there. Both
// screen waits find the cursor through highlightedRows, which reads colours and not text.
const char *const kHelpLines[3] = {
    "arrow keys to navigate, t - toggle selection, ~ - select/deselect all",
    "p - play highlighted tune, g - play selected, r - random play, q - quit playing",
    "v - view playlist, i - song information, ESC - exit   (v. 2003-08-13)",
};

namespace {

// For an all-blank string the search gives npos, and npos + 1 wraps to 0, so everything is erased
// and the result is empty.
std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

}  // namespace

std::string fullRow(bool tagged, const std::string &lengthField, const std::string &shownName) {
    std::string s = tagged ? "+" : " ";
    s += lengthField;
    // Padding to seven keeps the s.size() - 7 below from wrapping under zero. Mark and "1000:00"
    // make eight characters, so the name loses its first one.
    if (s.size() < 7) s += std::string(7 - s.size(), ' ');
    // The length is written after the name: a field of seven characters or more covers the
    // first characters of the name (ASCII names only here).
    return trimmed(s + shownName.substr(std::min(shownName.size(), s.size() - 7)));
}

// Tune 5 gives " 1:05" and "tune05.ogg"; tune 60 carries into the minutes as " 2:00".
std::string numberedRow(int i, bool tagged) {
    char length[16], name[32];
    snprintf(length, sizeof length, "%2d:%02d", (60 + i) / 60, (60 + i) % 60);
    snprintf(name, sizeof name, "tune%02d.ogg", i);
    return fullRow(tagged, length, name);
}

std::string exposedRow(bool tagged, const std::string &shownName) {
    return fullRow(tagged, "", shownName);
}

// Rows come out in ascending order, and the result is empty when no row is highlighted.
std::vector<int> highlightedRows(const Terminal &t) {
    std::vector<int> rows;
    for (int r = kListTop; r < kListTop + listRows(t); ++r)
        if (t.cell(r, 7).isPair(3)) rows.push_back(r);
    return rows;
}

::testing::AssertionResult waitForMainScreen(Terminal &t, milliseconds timeout) {
    return t.waitForScreen(
        [](const Terminal &s) {
            // rfind from position 0 matches only a prefix, so text may follow the idle title,
            // while the bottom row must equal the last help line whole.
            return s.row(0).rfind(kIdleTitle, 0) == 0 && s.row(s.rows() - 1) == kHelpLines[2] &&
                   !highlightedRows(s).empty();
        },
        "the idle main screen", timeout);
}

::testing::AssertionResult waitForCursor(Terminal &t, int row, const std::string &name,
                                         milliseconds timeout) {
    return t.waitForScreen(
        [&](const Terminal &s) {
            // Comparing with a one-element vector also rejects a screen where a second row is
            // still highlighted.
            return highlightedRows(s) == std::vector<int>{row} &&
                   s.row(row).find(name) != std::string::npos;
        },
        "the highlight on row " + std::to_string(row) + " showing " + name, timeout);
}

ExitStatus quitWithEscape(Terminal &t) {
    t.press(Key::Escape);
    return t.waitExit();
}

::testing::AssertionResult pressEscapeAlone(Terminal &t, const std::function<bool()> &meanwhile,
                                            const std::string &what) {
    t.press(Key::Escape);
    const auto end = std::chrono::steady_clock::now() + milliseconds(300);
    bool broken = false;
    // The wait ends at the first failure of meanwhile or once 300 ms have passed, so broken tells
    // which one it was.
    t.waitFor(
        [&] {
            if (!meanwhile()) broken = true;
            return broken || std::chrono::steady_clock::now() >= end;
        },
        what, milliseconds(1300));
    if (broken)
        return ::testing::AssertionFailure() << "after ESC, no longer true: " << what << "\n"
                                             << t.dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult cellsAre(const Terminal &t, int r, int col, int width, int pair,
                                    bool bold) {
    for (int c = col; c < col + width; ++c) {
        Cell cell = t.cell(r, c);
        // Reverse video fails the check whatever pair and bold ask for.
        if (!cell.isPair(pair) || cell.bold != bold || cell.reverse)
            return ::testing::AssertionFailure()
                   << "cell (" << r << ", " << c << ") is " << cell.describe() << ", expected pair "
                   << pair << (bold ? " bold" : " not bold") << "\n"
                   << t.dump();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
