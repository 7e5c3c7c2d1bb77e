// SPDX-License-Identifier: GPL-2.0-or-later
// What the playlist tests share: the tunes the fake player was started with, waits on those
// starts and on the players' processes, and the keys that tag tunes by their number.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fixture.h"
#include "mainscreen.h"

namespace e2e {

// The name of tune i (from 1) of numberedTunes(): "tune07.ogg".
inline std::string numberedName(int i) {
    char name[32];
    snprintf(name, sizeof name, "tune%02d.ogg", i);
    return name;
}

// The tune a start record played: the last argument (the zinto.ini lines of these tests give
// no argument string).
inline std::string playedTune(const PlayerRecord &start) {
    return start.args.empty() ? std::string() : start.args.back();
}

inline std::vector<std::string> playedTunes(const std::vector<PlayerRecord> &starts) {
    std::vector<std::string> names;
    for (const PlayerRecord &s : starts) names.push_back(playedTune(s));
    return names;
}

inline std::string listed(const std::vector<std::string> &names) {
    std::string s;
    for (const std::string &n : names) s += (s.empty() ? "" : " ") + n;
    return s.empty() ? "(none)" : s;
}

// Waits until the fake player's log holds at least `count` starts and returns them; on a
// timeout the failure lists the tunes started so far.
inline ::testing::AssertionResult waitForPlayerStarts(const Fixture &fx, Terminal &t, size_t count,
                                                      std::vector<PlayerRecord> *starts,
                                                      milliseconds timeout = kDefaultTimeout) {
    auto r = t.waitFor([&] { return fx.playerStarts().size() >= count; },
                       std::to_string(count) + " player starts", timeout);
    *starts = fx.playerStarts();
    if (!r) r << "tunes started: " << listed(playedTunes(*starts));
    return r;
}

// Waits for start number `index` (from 0) and checks that it played `tune`.
inline ::testing::AssertionResult waitForStartOf(const Fixture &fx, Terminal &t, size_t index,
                                                 const std::string &tune,
                                                 PlayerRecord *start = nullptr,
                                                 milliseconds timeout = kDefaultTimeout) {
    std::vector<PlayerRecord> starts;
    if (auto r = waitForPlayerStarts(fx, t, index + 1, &starts, timeout); !r)
        return r << " (waiting for " << tune << ")";
    if (start) *start = starts[index];
    if (playedTune(starts[index]) != tune)
        return ::testing::AssertionFailure()
               << "start " << index << " played " << playedTune(starts[index]) << ", expected "
               << tune << "; tunes started: " << listed(playedTunes(starts));
    return ::testing::AssertionSuccess();
}

// Whether pid is one of the program's players (playerProcesses), running or defunct.
inline bool isChildOf(const Terminal &t, pid_t pid) {
    for (const auto &p : playerProcesses(t.pid()))
        if (p.first == pid) return true;
    return false;
}

// Waits until the player with this pid has ended and the program has collected it: it is
// gone, and no ended watcher waits to be collected.
inline ::testing::AssertionResult waitForCollected(Terminal &t, pid_t pid,
                                                   milliseconds timeout = kDefaultTimeout) {
    return t.waitFor([&] { return !isChildOf(t, pid) && t.zombieChildren().empty(); },
                     "player " + std::to_string(pid) + " ended and collected", timeout);
}

// Keys that move the cursor from tune `from` to tune `to` (numbers from 1) with j and k.
inline std::string cursorKeys(int from, int to) {
    return std::string(static_cast<size_t>(to > from ? to - from : from - to),
                       to > from ? 'j' : 'k');
}

// Keys that tag the tunes in the order given, starting with the cursor on tune 1; the cursor
// stays on the last one.
inline std::string tagKeys(const std::vector<int> &tunesInOrder) {
    std::string keys;
    int at = 1;
    for (int i : tunesInOrder) {
        keys += cursorKeys(at, i) + "t";
        at = i;
    }
    return keys;
}

// Whether the title line shows `name` from column 0.
inline bool titleShows(const Terminal &t, const std::string &name) {
    return t.row(0).rfind(name + " ", 0) == 0;
}

inline ::testing::AssertionResult waitForTitle(Terminal &t, const std::string &name,
                                               milliseconds timeout = kDefaultTimeout) {
    return t.waitForScreen([&](const Terminal &s) { return titleShows(s, name); },
                           "the title " + name, timeout);
}

inline ::testing::AssertionResult waitForIdleTitle(Terminal &t,
                                                   milliseconds timeout = kDefaultTimeout) {
    return t.waitForScreen([](const Terminal &s) { return s.row(0).rfind(kIdleTitle, 0) == 0; },
                           "the idle title", timeout);
}

// The list of n numbered tunes, a zinto.ini that plays .ogg with the fake player in `mode`, and
// the program started on them in a terminal of `rows` rows; waits for the main screen.
inline std::unique_ptr<Terminal> startOnNumberedTunes(const Fixture &fx, int n,
                                                      const std::string &mode, int rows = 24) {
    fx.writeList(numberedTunes(n));
    fx.writeFakePlayerIni();
    TerminalOptions o = fx.options({}, mode);
    o.rows = rows;
    auto t = fx.startWith(o);
    EXPECT_TRUE(waitForMainScreen(*t));
    return t;
}

// The same, then every tune tagged ("~") and played ("g"); waits for the first entry's start
// and gives its record.
inline ::testing::AssertionResult startPlayingAll(const Fixture &fx, int n, const std::string &mode,
                                                  std::unique_ptr<Terminal> *t,
                                                  PlayerRecord *first = nullptr, int rows = 24) {
    *t = startOnNumberedTunes(fx, n, mode, rows);
    (*t)->send("~g");
    return waitForStartOf(fx, **t, 0, numberedName(1), first);
}

// Tunes 1 to n.
inline std::vector<int> allTunes(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

// The main screen drawn in full with the list from tune 1 (numbered tunes, those in `tagged`
// marked) and a title line that begins with `title`.
inline ::testing::AssertionResult mainScreenShows(const Terminal &t, int tunes,
                                                  const std::vector<int> &tagged,
                                                  const std::string &title) {
    auto failure = [&t](const std::string &what) {
        return ::testing::AssertionFailure() << what << "\n" << t.dump();
    };
    if (t.row(0).rfind(title, 0) != 0) return failure("the title is not " + title);
    const std::string rule(static_cast<size_t>(t.cols()), '-');
    if (t.row(1) != rule || t.row(t.rows() - 4) != rule) return failure("a rule is missing");
    for (int i = 0; i < 3; ++i)
        if (t.row(t.rows() - 3 + i) != kHelpLines[i]) return failure("a help line is missing");
    for (int r = 0; r < listRows(t); ++r) {
        int i = r + 1;
        bool mark = std::find(tagged.begin(), tagged.end(), i) != tagged.end();
        if (t.row(kListTop + r) != (i <= tunes ? numberedRow(i, mark) : ""))
            return failure("list row " + std::to_string(r));
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult waitForMainScreenShowing(Terminal &t, int tunes,
                                                           const std::vector<int> &tagged,
                                                           const std::string &title) {
    auto r = t.waitForScreen(
        [&](const Terminal &s) { return bool(mainScreenShows(s, tunes, tagged, title)); },
        "the main screen in full with the title " + title);
    if (!r) r << mainScreenShows(t, tunes, tagged, title).message();
    return r;
}

// ---- the playlist view

constexpr const char *kViewHelp = "ESC - return to main screen";

// A length or a clock field: "%2d:%02d" of minutes and seconds.
inline std::string clockText(int seconds) {
    char text[32];
    snprintf(text, sizeof text, "%2d:%02d", seconds / 60, seconds % 60);
    return text;
}

// The row text of the view for tune i of numberedTunes(): its length at column 0 and its name
// at column 6.
inline std::string viewRow(int i) { return clockText(60 + i) + " " + numberedName(i); }

// Whether the view's help window is on the screen: its rule and its one line, then blank rows.
inline bool viewOpen(const Terminal &t) {
    return t.row(t.rows() - 4) == std::string(static_cast<size_t>(t.cols()), '-') &&
           t.row(t.rows() - 3) == kViewHelp && t.row(t.rows() - 2).empty() &&
           t.row(t.rows() - 1).empty();
}

inline ::testing::AssertionResult waitForView(Terminal &t) {
    return t.waitForScreen(viewOpen, "the playlist view");
}

// Presses ESC in the view and waits for the main screen's help lines.
inline ::testing::AssertionResult closeView(Terminal &t) {
    t.press(Key::Escape);
    return t.waitForScreen([](const Terminal &s) { return s.row(s.rows() - 1) == kHelpLines[2]; },
                           "the main screen after the view");
}

}  // namespace e2e
