// SPDX-License-Identifier: GPL-2.0-or-later
// The playlist view ("v"): the entries around the one playing, its keys, and the title line
// and the sequence going on above it while it is open.
#include "playback_helpers.h"
#include "playlist_helpers.h"

using namespace e2e;

namespace {

// The view's rows as they must show playlist entries first to first + msize - 1 of a playlist
// of tunes 1 to length, entry `playing` (from 0; -1 for none) in bold.
::testing::AssertionResult viewShows(const Terminal &t, int length, int first, int playing) {
    const int msize = t.rows() - 6;
    for (int r = 0; r < msize; ++r) {
        const int entry = first + r, row = kListTop + r;
        if (entry >= length) {
            if (!t.row(row).empty())
                return ::testing::AssertionFailure() << "row " << row << " is not blank\n"
                                                     << t.dump();
            continue;
        }
        if (t.row(row) != viewRow(entry + 1))
            return ::testing::AssertionFailure()
                   << "row " << row << " does not show entry " << entry << "\n"
                   << t.dump();
        const bool bold = entry == playing;
        if (auto c = cellsAre(t, row, 0, 5, 0, bold); !c) return c << "(the length)";
        if (auto c = cellsAre(t, row, 6, 10, 2, bold); !c) return c << "(the name)";
    }
    if (!viewOpen(t)) return ::testing::AssertionFailure() << "no help window\n" << t.dump();
    if (auto c = cellsAre(t, t.rows() - 3, 0, 27, 0, false); !c) return c << "(the help text)";
    return ::testing::AssertionSuccess();
}

// Steps through the playlist with KEY_RIGHT, waiting for each start, until `steps` entries
// were skipped; when that passes the last entry, waits for the end of the playlist.
::testing::AssertionResult stepThrough(const Fixture &fx, Terminal &t, int length, int steps) {
    for (int k = 1; k <= steps; ++k) {
        t.press(Key::Right);
        if (k == length) return waitForIdleTitle(t);
        if (auto r = waitForStartOf(fx, t, static_cast<size_t>(k), numberedName(k + 1)); !r)
            return r;
    }
    return ::testing::AssertionSuccess();
}

struct Placement {
    const char *what;
    int rows;     // of the terminal: msize is rows - 6
    int length;   // entries of the playlist
    int steps;    // KEY_RIGHT presses after "g": the next entry is steps + 1
    int first;    // the entry on the view's first row
    int boldRow;  // the row of the playing entry
};

void PrintTo(const Placement &p, std::ostream *os) { *os << p.what; }

class ViewPlacement : public ::testing::TestWithParam<Placement> {};

}  // namespace

TEST_P(ViewPlacement, ShowsTheEntriesAroundTheOnePlaying) {
    const Placement &p = GetParam();
    Fixture fx;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, p.length, "forever", &t, nullptr, p.rows));
    ASSERT_TRUE(stepThrough(fx, *t, p.length, p.steps));
    const std::string title = t->row(0);

    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    EXPECT_TRUE(viewShows(*t, p.length, p.first, p.first + p.boldRow));
    // The title window stays: the tune playing (or the idle title) and its rule.
    EXPECT_EQ(t->text(0, 0, 20), title.substr(0, 20));
    EXPECT_EQ(t->row(1), std::string(80, '-'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewPlacement,
    ::testing::Values(
        // selectptr 30 of 100, msize 19: the next entry on row 9, the playing one above it
        Placement{"Middle", 25, 100, 29, 21, 8},
        // selectptr 5: the window cannot start before entry 0
        Placement{"NearTheStart", 25, 100, 4, 0, 4},
        // selectptr 20 of 25: the window ends with the last entry
        Placement{"NearTheEnd", 25, 25, 19, 6, 13},
        // the playlist has ended: selectptr 25 of 25, the last entry bold on the last row
        Placement{"Finished", 25, 25, 25, 6, 18},
        // 5 entries: shown from entry 0, the rows below them blank
        Placement{"ShortPlaylist", 25, 5, 0, 0, 0},
        // msize 20, selectptr 10: half is 10, the window starts at entry 0
        Placement{"EvenWindow", 26, 100, 9, 0, 9}),
    [](const ::testing::TestParamInfo<Placement> &info) { return std::string(info.param.what); });

TEST(View, WithoutAPlaylistShowsOnlyItsHelp) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 30, "forever");
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    EXPECT_TRUE(viewShows(*t, 0, 0, -1));
    EXPECT_EQ(t->row(0).rfind(kIdleTitle, 0), 0u) << t->dump();

    // ESC brings the main screen back in full, and its keys work again.
    ASSERT_TRUE(closeView(*t));
    EXPECT_TRUE(waitForMainScreenShowing(*t, 30, {}, kIdleTitle));
    t->send("j");
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, numberedName(2)));
    EXPECT_TRUE(fx.playerStarts().empty());
}

// The help line is written whole from column 0: on a screen narrower than it, curses runs the
// rest onto the next row of the help window.
TEST(View, HelpWrapsOnANarrowScreen) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    TerminalOptions opts = fx.options();
    opts.cols = 20;
    auto t = fx.startWith(opts);
    ASSERT_TRUE(t->waitForText(23, "v - view playlist, i"));
    t->send("v");
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.row(20) == std::string(20, '-') && s.row(21) == "ESC - return to main" &&
                   s.row(22) == " screen" && s.row(23).empty();
        },
        "the view's help over rows 21 and 22"));
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitForText(23, "v - view playlist, i"));
}

TEST(View, LengthsAndLongNames) {
    Fixture fx;
    const std::string longName = std::string(100, 'x') + ".ogg";
    fx.writeList({longName + "#0", "b.ogg#3725"});
    fx.writeFakePlayerIni();
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    ASSERT_TRUE(t->waitFor([&] { return !fx.playerStarts().empty(); }, "the first start"));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    // No length: columns 0 to 5 stay blank; the name is cut to COLS - 11 columns.
    EXPECT_EQ(t->text(kListTop, 0, 6), "      ");
    EXPECT_EQ(t->row(kListTop), "      " + std::string(69, 'x'));
    EXPECT_TRUE(cellsAre(*t, kListTop, 6, 69, 2, true));
    EXPECT_EQ(t->row(kListTop + 1), "62:05 b.ogg");
    EXPECT_TRUE(cellsAre(*t, kListTop + 1, 0, 5, 0, false));
    EXPECT_TRUE(cellsAre(*t, kListTop + 1, 6, 5, 2, false));
}

TEST(View, NoEntryIsBoldBeforeThePlaylistStarts) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 5, "forever");
    // A tune plays alone; "g" builds the playlist and waits for it.
    t->send(cursorKeys(1, 4) + "p~g");
    PlayerRecord single;
    ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(4), &single));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    EXPECT_TRUE(viewShows(*t, 5, 0, -1));
    EXPECT_TRUE(titleShows(*t, numberedName(4)));

    // "q" stops the tune; its end starts the playlist's first entry.
    t->send("q");
    ASSERT_TRUE(waitForStartOf(fx, *t, 1, numberedName(1)));
    EXPECT_TRUE(waitForCollected(*t, single.pid));
    EXPECT_TRUE(waitForTitle(*t, numberedName(1)));
}

TEST(ViewKeys, QStopsThePlayerAndThePlaylistGoesOn) {
    Fixture fx;
    PlayerRecord playing;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, 4, "forever", &t, &playing));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    ASSERT_TRUE(viewShows(*t, 4, 0, 0));

    // "q" and "Q" each stop the tune; the next entry starts above the view, which is drawn
    // only when it opens.
    const char *keys[] = {"q", "Q", "q"};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(keys[k]);
        t->send(keys[k]);
        PlayerRecord next;
        ASSERT_TRUE(waitForStartOf(fx, *t, k + 1, numberedName(static_cast<int>(k) + 2), &next));
        EXPECT_TRUE(waitForCollected(*t, playing.pid));
        EXPECT_TRUE(waitForTitle(*t, playedTune(next)));
        EXPECT_TRUE(viewShows(*t, 4, 0, 0));
        playing = next;
    }

    // Stopping the last entry ends the playlist: the screen is drawn anew, and the view with
    // it, the last entry in bold, since its keys stay in force until ESC ("j" is not one).
    t->send("q");
    EXPECT_TRUE(waitForCollected(*t, playing.pid));
    ASSERT_TRUE(waitForIdleTitle(*t));
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return viewShows(s, 4, 0, 3); }, "the view, redrawn"));
    t->send("j");
    ASSERT_TRUE(pressEscapeAlone(*t, [&] { return t->running(); }, "the program running"));
    ASSERT_TRUE(waitForCursor(*t, kListTop, numberedName(1)));
    ASSERT_TRUE(waitForMainScreenShowing(*t, 4, allTunes(4), kIdleTitle));
    t->send("j");
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, numberedName(2)));
    EXPECT_EQ(fx.playerStarts().size(), 4u);
    EXPECT_TRUE(t->liveChildren().empty());
}

TEST(ViewKeys, QWithoutAPlaylistOnlyStopsTheTune) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 4, "forever");
    t->send(cursorKeys(1, 2) + "pv");
    PlayerRecord single;
    ASSERT_TRUE(waitForStartOf(fx, *t, 0, numberedName(2), &single));
    ASSERT_TRUE(waitForView(*t));
    // "q" right after a tick, so that the next tick is most of a second away.
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return titleShows(s, numberedName(2)) && clockTicked(s); },
        "the first tick"));
    t->send("q");
    ASSERT_TRUE(waitForCollected(*t, single.pid));
    // The view stays as it is through the moments of the next two ticks: the title keeps the
    // stopped tune and its last clock fields, and nothing is drawn over the view.
    const std::string title = t->row(0);
    EXPECT_TRUE(titleShows(*t, numberedName(2))) << t->dump();
    EXPECT_TRUE(holdsFor(
        *t, [&] { return t->row(0) == title && viewShows(*t, 0, 0, -1); },
        "the view and the stopped tune's title as they were", milliseconds(2500)));
    // ESC redraws the main screen with the idle title.
    ASSERT_TRUE(closeView(*t));
    EXPECT_TRUE(waitForMainScreenShowing(*t, 4, {}, kIdleTitle));
    EXPECT_EQ(fx.playerStarts().size(), 1u);
}

TEST(ViewKeys, GStartsThePlaylistAgainFromItsFirstEntry) {
    const struct Case {
        const char *what;
        int steps;         // KEY_RIGHT presses before the view opens
        const char *keys;  // in the view
    } cases[] = {
        // A tune plays: the first entry follows when it is stopped, not the next one.
        {"while entry 3 plays", 2, "gq"},
        // The playlist has ended: "g" starts the first entry at once.
        {"after the end", 4, "g"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        std::unique_ptr<Terminal> t;
        ASSERT_TRUE(startPlayingAll(fx, 4, "forever", &t));
        ASSERT_TRUE(stepThrough(fx, *t, 4, c.steps));
        t->send("v");
        ASSERT_TRUE(waitForView(*t));
        t->send(c.keys);
        const size_t restart = static_cast<size_t>(c.steps < 4 ? c.steps + 1 : 4);
        ASSERT_TRUE(waitForStartOf(fx, *t, restart, numberedName(1)));
        EXPECT_TRUE(waitForTitle(*t, numberedName(1)));
        EXPECT_TRUE(viewOpen(*t)) << t->dump();
        EXPECT_EQ(t->liveChildren().size(), 1u);
    }
}

TEST(View, TheTitleTicksAndEntriesStartWhileItIsOpen) {
    Fixture fx;
    auto t = startOnNumberedTunes(fx, 3, "sleep:2");
    t->send(tagKeys({1, 2}) + "gv");
    ASSERT_TRUE(waitForView(*t));
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(numberedName(i));
        // The start display shows " 0:00"; a tick later the clock fields move on, both by the
        // same whole seconds (one, or two where the tick crossed into the next clock second).
        ASSERT_TRUE(waitForTitle(*t, numberedName(i)));
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) {
                if (!titleShows(s, numberedName(i))) return false;
                for (int elapsed = 1; elapsed <= 2; ++elapsed)
                    if (s.text(0, 74, 5) == clockText(elapsed) &&
                        s.text(0, 68, 5) == clockText(60 + i - elapsed))
                        return true;
                return false;
            },
            "the clock of " + numberedName(i) + " at its first tick"));
        EXPECT_TRUE(viewShows(*t, 2, 0, 0));
    }
    // The end of the playlist draws the screen anew, with the view on top, its last entry now
    // in bold; ESC then shows the main screen with the two tunes tagged.
    ASSERT_TRUE(waitForIdleTitle(*t, milliseconds(5000)));
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return viewShows(s, 2, 0, 1); }, "the view, redrawn"));
    EXPECT_TRUE(holdsFor(
        *t, [&] { return viewShows(*t, 2, 0, 1); }, "the view", milliseconds(500)));
    ASSERT_TRUE(pressEscapeAlone(*t, [&] { return t->running(); }, "the program running"));
    EXPECT_TRUE(waitForMainScreenShowing(*t, 3, {1, 2}, kIdleTitle));
    EXPECT_EQ(playedTunes(fx.playerStarts()),
              (std::vector<std::string>{numberedName(1), numberedName(2)}));
}

TEST(ViewKeys, StopAndRestartInQuickSuccessionLeaveOnePlayer) {
    Fixture fx;
    std::unique_ptr<Terminal> t;
    ASSERT_TRUE(startPlayingAll(fx, 4, "forever", &t));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    // "q" then "g" at once: the stopped player's end may come before or after "g" has started
    // the first entry; either way only the end of the player recorded last moves the playlist
    // on, so one player is left.
    for (size_t k = 1; k <= 10; ++k) {
        SCOPED_TRACE("round " + std::to_string(k));
        t->send("qg");
        std::vector<PlayerRecord> starts;
        ASSERT_TRUE(waitForPlayerStarts(fx, *t, k + 1, &starts));
        const PlayerRecord last = starts.back();
        ASSERT_TRUE(t->waitFor([&] { return t->liveChildren() == std::vector<pid_t>{last.pid}; },
                               "only the player of " + playedTune(last) + " left"));
    }
}
