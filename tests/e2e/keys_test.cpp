// SPDX-License-Identifier: GPL-2.0-or-later
// The keys of the main screen: cursor movement and scrolling, tags, the full redraw, and keys
// that must do nothing.
#include <sstream>

#include "fixture.h"
#include "mainscreen.h"

using namespace e2e;

namespace {

const std::string kUp = keyBytes(Key::Up), kDown = keyBytes(Key::Down), kHome = keyBytes(Key::Home),
                  kEnd = keyBytes(Key::End), kPageUp = keyBytes(Key::PageUp),
                  kPageDown = keyBytes(Key::PageDown);

std::string tune(int i) { return tuneName(numberedTunes(i).back()); }

// A list of n numbered tunes and a player table, so that a key that started a player by
// mistake would leave a trace in the fake player's log.
std::unique_ptr<Terminal> startOnTunes(const Fixture &fx, int n) {
    fx.writeList(numberedTunes(n));
    fx.writeFakePlayerIni();
    return fx.start({}, "forever");
}

std::string screenRows(const Terminal &t) {
    std::string s;
    for (int r = 0; r < t.rows(); ++r) s += t.row(r) + "\n";
    return s;
}

// Whether the list window shows the tunes from `first` on, all tagged or all untagged, in full
// form, except the screen rows exposedFrom to exposedTo, which show the form of exposed rows.
bool listShows(const Terminal &t, int first, bool tagged, int exposedFrom = 0, int exposedTo = -1) {
    for (int r = kListTop; r < kListTop + listRows(t); ++r) {
        int i = first + r - kListTop;
        bool exposed = r >= exposedFrom && r <= exposedTo;
        if (t.row(r) != (exposed ? exposedRow(tagged, tune(i)) : numberedRow(i, tagged)))
            return false;
    }
    return true;
}

}  // namespace

TEST(CursorKeys, MoveTheHighlightAndStopAtTheEnds) {
    struct Case {
        const char *what;
        std::vector<std::string> keys;
        int row;         // screen row of the cursor afterwards
        int tune;        // the tune on it (from 1)
        int tunes = 30;  // in the list; the window shows 18
    } cases[] = {
        {"j", {"j"}, 3, 2},
        {"Down", {kDown}, 3, 2},
        {"j k", {"j", "k"}, 2, 1},
        {"Down Down Up", {kDown, kDown, kUp}, 3, 2},
        {"PageDown: tune msize in the last row", {kPageDown}, 19, 19},
        {"PageDown PageUp", {kPageDown, kPageUp}, 2, 1},
        {"PageDown twice: the last tune", {kPageDown, kPageDown}, 19, 30},
        {"End", {kEnd}, 19, 30},
        {"End Home", {kEnd, kHome}, 2, 1},
        {"End k: one up from the last", {kEnd, "k"}, 18, 29},
        {"up keys at the top stay", {"k", kUp, kPageUp, kHome, "j"}, 3, 2},
        {"down keys at the bottom stay", {kEnd, "j", kDown, kPageDown, kEnd, "k"}, 18, 29},
        // The boundaries of one window: lists one window long, one tune shorter and one
        // longer, and moves of one window less one, exactly one and one more.
        {"PageDown, a list one window long", {kPageDown}, 19, 18, 18},
        {"End, a list one window long", {kEnd}, 19, 18, 18},
        {"End PageUp, a list one window long", {kEnd, kPageUp}, 2, 1, 18},
        {"Down to the last, a list one window long", {std::string(17, 'j')}, 19, 18, 18},
        {"Down once past the last, a list one window long", {std::string(18, 'j')}, 19, 18, 18},
        {"PageDown, a list one shorter", {kPageDown}, 18, 17, 17},
        {"End, a list one shorter", {kEnd}, 18, 17, 17},
        {"End PageUp, a list one shorter", {kEnd, kPageUp}, 2, 1, 17},
        {"PageDown, a list one longer: one row scrolled", {kPageDown}, 19, 19, 19},
        {"End, a list one longer", {kEnd}, 19, 19, 19},
        {"End PageUp, a list one longer", {kEnd, kPageUp}, 2, 1, 19},
        {"End Home, a list one longer", {kEnd, kHome}, 2, 1, 19},
        {"Down past the window, a list one longer", {std::string(18, 'j')}, 19, 19, 19},
        {"PageDown with one window left below", {"j", kPageDown}, 19, 20, 20},
        {"PageDown with one more than a window left below", {kPageDown}, 19, 19, 20},
        {"PageDown twice, the second short of a window", {kPageDown, kPageDown}, 19, 20, 20},
        {"PageUp with one more than a window above", {kEnd, kPageUp}, 2, 2, 20},
        {"PageUp with exactly a window above", {kEnd, "k", kPageUp}, 2, 1, 20},
        {"PageUp twice, the second short of a window", {kEnd, kPageUp, kPageUp}, 2, 1, 20},
        {"Up to the first from the last, a list one longer", {kEnd, std::string(18, 'k')}, 2, 1,
         19},
        {"End over more than a window: a jump", {kEnd}, 19, 60, 60},
        {"End Home: a jump each way", {kEnd, kHome}, 2, 1, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto t = startOnTunes(fx, c.tunes);
        ASSERT_TRUE(waitForMainScreen(*t));
        // A visible end to the keys, also where they lead back to where the cursor started:
        // the tag mark on the cursor row.
        for (const auto &k : c.keys) t->send(k);
        t->send("t");
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return s.cell(c.row, 0).text == "+"; }, "the tag mark"));
        EXPECT_TRUE(waitForCursor(*t, c.row, tune(c.tune)));
        EXPECT_EQ(t->row(c.row), numberedRow(c.tune, true));
        // The window shows the tunes that lead to the cursor's row, none past the last.
        for (int r = kListTop; r < kListTop + listRows(*t); ++r) {
            const int i = c.tune + r - c.row;
            if (i > c.tunes) EXPECT_EQ(t->row(r), "") << "row " << r;
            else EXPECT_NE(t->row(r).find(tune(i)), std::string::npos) << "row " << r << t->dump();
        }
        EXPECT_TRUE(cellsAre(*t, c.row, 7, 10, 3, false));
        EXPECT_TRUE(cellsAre(*t, c.row, 1, 6, 0, false));
        EXPECT_TRUE(t->cell(c.row, 0).reverse) << t->cell(c.row, 0).describe();
        EXPECT_TRUE(fx.playerStarts().empty());
    }
}

TEST(CursorKeys, PageDownScrollsTheListByOneRow) {
    Fixture fx;
    auto t = startOnTunes(fx, 30);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::PageDown);
    ASSERT_TRUE(waitForCursor(*t, 19, tune(19)));
    // Tunes 2 to 19 in full; tune 1, drawn plain before the scroll, went off the top.
    EXPECT_TRUE(listShows(*t, 2, false)) << t->dump();
    EXPECT_EQ(t->row(1), std::string(80, '-'));
    EXPECT_EQ(t->row(20), std::string(80, '-'));
}

TEST(CursorKeys, RowsExposedByScrollingShowNoLength) {
    Fixture fx;
    auto t = startOnTunes(fx, 30);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::End);
    ASSERT_TRUE(waitForCursor(*t, 19, tune(30)));
    // Tunes 13 to 18 were drawn at start-up; 19 to 29 came in by scrolling; 30 is the cursor.
    EXPECT_TRUE(listShows(*t, 13, false, 8, 18)) << t->dump();

    t->press(Key::Home);
    ASSERT_TRUE(waitForCursor(*t, 2, tune(1)));
    // Back at the top: tunes 2 to 12 came in by scrolling, 13 to 18 kept their full rows.
    EXPECT_TRUE(listShows(*t, 1, false, 3, 13)) << t->dump();
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{2});
}

TEST(CursorKeys, SingleTuneKeepsTheCursorForEveryKey) {
    Fixture fx;
    auto t = startOnTunes(fx, 1);
    ASSERT_TRUE(waitForMainScreen(*t));
    bool tagged = false;
    const std::pair<const char *, std::string> keys[] = {
        {"j", "j"},      {"k", "k"},          {"Up", kUp},
        {"Down", kDown}, {"PageUp", kPageUp}, {"PageDown", kPageDown},
        {"Home", kHome}, {"End", kEnd}};
    for (const auto &k : keys) {
        SCOPED_TRACE(k.first);
        // The cursor key, then t: the tag lands on the one tune only if the cursor stayed.
        t->send(k.second + "t");
        tagged = !tagged;
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return s.cell(2, 0).text == (tagged ? "+" : " "); },
            "the tag toggled"));
        EXPECT_EQ(highlightedRows(*t), std::vector<int>{2});
        EXPECT_EQ(t->text(2, 1, 16), " 1:01 tune01.ogg");
        for (int r = 3; r < 20; ++r) EXPECT_EQ(t->row(r), "") << r;
    }
    EXPECT_TRUE(t->running());
}

TEST(Keys, UpperCaseAndUnknownKeysDoNothing) {
    Fixture fx;
    auto t = startOnTunes(fx, 30);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("j");
    ASSERT_TRUE(waitForCursor(*t, 3, tune(2)));
    const std::string before = screenRows(*t);
    const std::string logBefore = fx.read("stderr.log");

    // Every upper-case letter, some unknown characters and keys, then one visible move.
    std::string junk;
    for (char c = 'A'; c <= 'Z'; ++c) junk += c;
    junk += "xyz0159!\"#$%&*()_+=[]{};:,./<>?\\|\x01\x02\x7f\r\n\t";
    for (Key k : {Key::F1, Key::F5, Key::Insert, Key::Delete}) junk += keyBytes(k);
    t->send(junk + "j");
    ASSERT_TRUE(waitForCursor(*t, 4, tune(3)));

    // Apart from the moved highlight, the screen is as it was.
    Terminal &s = *t;
    EXPECT_EQ(s.row(3), numberedRow(2));
    EXPECT_EQ(s.row(4), numberedRow(3));
    std::istringstream lines(before);
    std::string line;
    for (int r = 0; std::getline(lines, line); ++r) {
        if (r == 3 || r == 4) continue;
        EXPECT_EQ(s.row(r), line) << "row " << r;
    }
    EXPECT_TRUE(listShows(s, 1, false)) << s.dump();
    EXPECT_EQ(s.text(0, 0, 20), kIdleTitle);
    EXPECT_TRUE(s.running());
    EXPECT_TRUE(fx.playerStarts().empty()) << "a key started a player";
    EXPECT_EQ(fx.read("stderr.log"), logBefore);
}

TEST(Tags, TToggleMarksTheCursorTuneInStandout) {
    Fixture fx;
    auto t = startOnTunes(fx, 30);
    ASSERT_TRUE(waitForMainScreen(*t));

    t->send("t");
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return s.cell(2, 0).text == "+"; },
                                 "the tag mark"));
    EXPECT_TRUE(t->cell(2, 0).reverse) << t->cell(2, 0).describe();
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{2});  // the cursor does not move

    t->send("t");
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return s.cell(2, 0).text == " "; },
                                 "the tag mark gone"));
    t->send("t");
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return s.cell(2, 0).text == "+"; },
                                 "the tag mark again"));

    // Moving on draws the row plain: the mark stays, now in normal attributes.
    t->send("jt");
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.cell(3, 0).text == "+" && highlightedRows(s) == std::vector<int>{3};
        },
        "the second tune tagged"));
    EXPECT_EQ(t->row(2), numberedRow(1, true));
    EXPECT_TRUE(t->cell(2, 0).isPlain()) << t->cell(2, 0).describe();
    EXPECT_TRUE(t->cell(3, 0).reverse);
    for (int r = 4; r < 20; ++r) EXPECT_EQ(t->row(r), numberedRow(r - 1)) << r;

    // Tags are kept through scrolling.
    t->press({Key::End, Key::Home});
    ASSERT_TRUE(waitForCursor(*t, 2, tune(1)));
    EXPECT_EQ(t->row(2), numberedRow(1, true));
    EXPECT_EQ(t->row(3), exposedRow(true, tune(2)));
    EXPECT_EQ(t->row(4), exposedRow(false, tune(3)));
}

TEST(Tags, TildeTagsAllOrUntagsAllByTheFirstTune) {
    struct Case {
        const char *what;
        std::string keys;  // before the ~
        bool allTagged;    // afterwards
        int cursor = 1;    // the tune under the cursor at the ~
    } cases[] = {
        {"nothing tagged", "", true},
        {"only the first tagged", "t", false},
        {"the first untagged, the second tagged", "jtk", true},
        {"all tagged", "~", false},
        {"all tagged but the first", "~t", true},
        // The first tune decides, wherever the cursor is.
        {"the first tagged, the cursor on an untagged tune", "t", false, 2},
        {"the first untagged, the cursor on a tagged tune", "jtk", true, 2},
        {"the first untagged, the cursor further down on a tagged tune", "jjjjtkkkk", true, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto t = startOnTunes(fx, 30);
        ASSERT_TRUE(waitForMainScreen(*t));
        // A visible end to the keys before the ~: the cursor moves to the second tune, then to
        // the case's tune.
        t->send(c.keys + "j");
        ASSERT_TRUE(waitForCursor(*t, 3, tune(2)));
        t->send((c.cursor == 1 ? std::string("k") : std::string(c.cursor - 2, 'j')) + "~");
        const int cursorRow = kListTop + c.cursor - 1;
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) {
                return highlightedRows(s) == std::vector<int>{cursorRow} &&
                       listShows(s, 1, c.allTagged);
            },
            std::string("every row ") + (c.allTagged ? "tagged" : "untagged")));
        // The full redraw leaves no mark in standout.
        EXPECT_TRUE(t->cell(2, 0).isPlain()) << t->cell(2, 0).describe();
        EXPECT_TRUE(t->cell(3, 0).isPlain()) << t->cell(3, 0).describe();
        // The tunes below the window got the same tag.
        t->press(Key::End);
        ASSERT_TRUE(waitForCursor(*t, 19, tune(30)));
        EXPECT_TRUE(listShows(*t, 13, c.allTagged, 8, 18)) << t->dump();
    }
}

TEST(Keys, CtrlLRedrawsTheWholeScreen) {
    Fixture fx;
    auto t = startOnTunes(fx, 30);
    ASSERT_TRUE(waitForMainScreen(*t));
    // Rows without lengths (exposed by scrolling) and a mark in standout...
    t->press({Key::End, Key::Home});
    t->send("t");
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return highlightedRows(s) == std::vector<int>{2} && s.cell(2, 0).text == "+";
        },
        "the first tune tagged"));
    ASSERT_EQ(t->row(3), exposedRow(false, tune(2)));
    // ...and what another program might have written over the screen.
    t->scribble("\033[1;1Hgarbage\033[6;10Hgarbage\033[23;1H\033[31mgarbage\033[0m");
    ASSERT_NE(t->row(0).find("garbage"), std::string::npos);

    t->press(Key::CtrlL);
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return s.row(3) == numberedRow(2) && s.row(0) != ""; },
        "the lengths drawn again"));
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_EQ(t->row(0), std::string(kIdleTitle) + std::string(54, ' ') + " 0:00");
    EXPECT_EQ(t->row(1), std::string(80, '-'));
    EXPECT_EQ(t->row(2), numberedRow(1, true));
    EXPECT_TRUE(t->cell(2, 0).isPlain()) << t->cell(2, 0).describe();
    for (int r = 3; r < 20; ++r) EXPECT_EQ(t->row(r), numberedRow(r - 1)) << r;
    EXPECT_EQ(t->row(20), std::string(80, '-'));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(t->row(21 + i), kHelpLines[i]);
        EXPECT_TRUE(cellsAre(*t, 21 + i, 0, 7, 1, true));
    }
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{2});
}

TEST(CursorKeys, RowsExposedByScrollingCutLongNamesLikeEveryOtherRow) {
    // Names of 100 columns: every row shows COLS - 11 = 69 of them, whether drawn in full, as
    // the cursor row or exposed by a roll (End over 30 tunes) or a jump (End over 60).
    struct Case {
        const char *what;
        int tunes;
        int exposedFrom, exposedTo;  // screen rows that scrolling exposed
    } cases[] = {
        {"a roll", 30, 8, 18},
        {"a jump", 60, 2, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        std::vector<std::string> lines;
        for (int i = 1; i <= c.tunes; ++i) {
            char prefix[16];
            snprintf(prefix, sizeof prefix, "long%02d-", i);
            lines.push_back(prefix + std::string(93, 'x') + "#" + std::to_string(60 + i));
        }
        fx.writeList(lines);
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        t->press(Key::End);
        const std::string last = tuneName(lines.back()).substr(0, 69);
        ASSERT_TRUE(waitForCursor(*t, 19, last));
        const int first = c.tunes - 17;
        for (int r = kListTop; r <= 19; ++r) {
            const int i = first + r - kListTop;
            const std::string shown = tuneName(lines[i - 1]).substr(0, 69);
            const bool exposed = r >= c.exposedFrom && r <= c.exposedTo;
            char length[16];
            snprintf(length, sizeof length, "%2d:%02d", (60 + i) / 60, (60 + i) % 60);
            EXPECT_EQ(t->row(r), exposed ? exposedRow(false, shown) : fullRow(false, length, shown))
                << "row " << r;
        }
    }
}

TEST(CursorKeys, AScrollOfOneWindowRollsLineByLineAndALongerOneJumps) {
    // Each line of a roll is its own refresh: curses sets the terminal's scroll region to the
    // list window (rows 3 to 20) and moves it by one line. A jump over more than the window
    // draws the rows where they end up, with no scroll at all.
    const std::string listRegion = "\x1b[3;20r";
    struct Case {
        const char *what;
        std::vector<Key> before;  // keys pressed first
        Key key;                  // the key whose scrolling is counted
        int row, tune;            // the cursor afterwards
        int scrolls;              // scroll region settings for the list window
    } cases[] = {
        {"PageDown by exactly a window", {Key::PageDown}, Key::PageDown, 19, 37, 18},
        {"PageUp by exactly a window", {Key::PageDown, Key::PageDown, Key::PageUp}, Key::PageUp, 2,
         1, 18},
        {"Home, one more than a window", {Key::PageDown, Key::PageDown}, Key::Home, 2, 1, 0},
        {"End, more than two windows", {}, Key::End, 19, 60, 0},
        {"End, between one and two windows", {Key::PageDown, Key::PageDown}, Key::End, 19, 60, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        auto t = startOnTunes(fx, 60);
        ASSERT_TRUE(waitForMainScreen(*t));
        for (Key k : c.before) t->press(k);
        t->send("t");  // a visible end to the keys before: the tag mark on the cursor row
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) {
                std::vector<int> lit = highlightedRows(s);
                return lit.size() == 1 && s.cell(lit[0], 0).text == "+";
            },
            "the cursor tune tagged"));
        const size_t from = t->output().size();
        t->press(c.key);
        ASSERT_TRUE(waitForCursor(*t, c.row, tune(c.tune)));
        const std::string output = t->output().substr(from);
        int scrolls = 0;
        for (size_t at = output.find(listRegion); at != std::string::npos;
             at = output.find(listRegion, at + 1))
            scrolls++;
        EXPECT_EQ(scrolls, c.scrolls) << ::testing::PrintToString(output);
    }
}
