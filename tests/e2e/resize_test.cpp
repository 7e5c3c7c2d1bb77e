// SPDX-License-Identifier: GPL-2.0-or-later
// A change of the terminal's size lays the main screen out anew, and the playlist view and the
// pop-up with it.
#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"

using namespace e2e;

namespace {

std::string tune(int i) { return tuneName(numberedTunes(i).back()); }

// The layout of the main screen for the terminal's current size: the rules, the help lines and
// the clock field of the title line.
bool laidOutFor(const Terminal &t) {
    int rows = t.rows();
    size_t cols = static_cast<size_t>(t.cols());
    std::string rule(cols, '-');
    for (int i = 0; i < 3; i++) {
        if (t.row(rows - 3 + i) != std::string(kHelpLines[i]).substr(0, cols)) return false;
    }
    return t.row(1) == rule && t.row(rows - 4) == rule && t.text(0, t.cols() - 6, 5) == " 0:00";
}

}  // namespace

TEST(Resize, LaysTheMainScreenOutAnewAndKeepsTheCursorVisible) {
    Fixture fx;
    fx.writeList(numberedTunes(50));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::End);
    ASSERT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1, tune(50)));

    struct Case {
        int rows, cols;
    } sizes[] = {{12, 80}, {30, 100}, {24, 60}, {24, 80}};
    for (const Case &size : sizes) {
        t->resize(size.rows, size.cols);
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) {
                std::vector<int> lit = highlightedRows(s);
                return laidOutFor(s) && lit.size() == 1 &&
                       s.row(lit[0]).find(tune(50)) != std::string::npos;
            },
            "the main screen at the new size with the last tune highlighted"))
            << size.rows << "x" << size.cols;
        // The list window has its new height: the last tune sits on its last row.
        EXPECT_EQ(highlightedRows(*t), std::vector<int>{size.rows - 5});
    }
    // The keys work on the new layout: Home rolls back to the first tune on row 2.
    t->press(Key::Home);
    ASSERT_TRUE(waitForCursor(*t, kListTop, tune(1)));
    EXPECT_EQ(quitWithEscape(*t).code, 0);
}

TEST(Resize, TheClockGoesOnAtTheNewRightEdge) {
    Fixture fx;
    fx.writeList({"tune.mp3#100"});
    fx.writeFakePlayerIni();
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "tune.mp3"));
    t->resize(24, 100);
    // The elapsed time at COLS - 6 and the remaining time at COLS - 12, in the new places.
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.cols() == 100 && s.text(0, 94, 5) >= " 0:01" && s.text(0, 94, 5) <= " 0:09" &&
                   s.text(0, 88, 5) >= " 1:31" && s.text(0, 88, 5) <= " 1:39" &&
                   s.row(0).rfind("tune.mp3", 0) == 0;
        },
        "the title and both clock fields at the right edge of 100 columns", std::chrono::seconds(5)));
    std::string before = t->text(0, 94, 5);
    ASSERT_TRUE(t->waitForScreen([&](const Terminal &s) { return s.text(0, 94, 5) != before; },
                                 "the clock ticking on"));
    EXPECT_EQ(quitWithEscape(*t).code, 0);
}

TEST(Resize, ThePlaylistViewFollowsTheNewSize) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    fx.writeFakePlayerIni();
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    ASSERT_TRUE(t->waitForText(0, tune(1)));
    t->send("v");
    ASSERT_TRUE(t->waitForText(21, "ESC - return to main screen"));
    t->resize(30, 90);
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.row(26) == std::string(90, '-') &&
                   s.row(27) == "ESC - return to main screen" &&
                   s.row(2).find(tune(1)) != std::string::npos && s.cell(2, 6).bold;
        },
        "the view's rule and help on the new bottom rows, the playing entry bold"));
    t->press(Key::Escape);
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return s.row(29) == kHelpLines[2]; },
                                 "the main screen again at 30 rows"));
    EXPECT_EQ(quitWithEscape(*t).code, 0);
}

TEST(Resize, ThePopUpIsCentredAgain) {
    Fixture fx;
    // A tune with an ID3v1 tag: title of 10 characters, artist 25, album 5.
    std::string tag = "TAG";
    auto field = [](std::string s, size_t n) { s.resize(n, '\0'); return s; };
    tag += field("Ten Chars!", 30) + field("An Artist Of 25 Letters..", 30) + field("Album", 30) +
           field("1999", 4) + field("", 30) + std::string(1, '\0');
    fx.write("song.mp3", std::string(1000, 'x') + tag);
    fx.writeList({"song.mp3#60"});
    fx.writeFakePlayerIni();
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "Ten Chars! - An Artist Of 25 Letters.."));
    t->send("i");
    // 80 columns: inner width 33, the window from column 24 to 58.
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return s.text(11, 25, 17) == "Title: Ten Chars!"; },
        "the pop-up at column 24"));
    t->resize(24, 100);
    // 100 columns: the same width, from column 50 - 16 = 34.
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.text(11, 35, 17) == "Title: Ten Chars!" && s.text(15, 35, 11) == "ESC to exit" &&
                   s.row(23) == kHelpLines[2];
        },
        "the pop-up centred on 100 columns over the new main screen"));
    // The first key after the pop-up opened is still swallowed; the next ESC closes it.
    ASSERT_TRUE(pressEscapeAlone(
        *t, [&] { return t->text(11, 35, 17) == "Title: Ten Chars!"; }, "the pop-up open"));
    t->press(Key::Escape);
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return s.row(11).find("Title:") == std::string::npos; },
        "the pop-up closed"));
    EXPECT_EQ(quitWithEscape(*t).code, 0);
}

// A pop-up shown anew after a resize swallows its first key like any pop-up, so ESC ESC
// closes it and does not end the program: when it had no room for a while, and when it had
// none when "i" was pressed.
TEST(Resize, ThePopUpShownAgainSwallowsItsFirstKey) {
    for (bool openedSmall : {false, true}) {
        SCOPED_TRACE(openedSmall ? "opened on 12 rows, then grown" : "shrunk to 12 rows and back");
        Fixture fx;
        fx.write("song.mp3", taggedMp3("Ten Chars!", "An Artist Of 25 Letters..", "Album"));
        fx.writeList({"song.mp3#60", "b.mp3#0"});
        fx.writeFakePlayerIni();
        TerminalOptions opts = fx.options({}, "forever");
        if (openedSmall) opts.rows = 12;
        auto t = fx.startWith(opts);
        ASSERT_TRUE(waitForMainScreen(*t));
        t->send("p");
        ASSERT_TRUE(t->waitForText(0, "Ten Chars! - An Artist Of 25 Letters.."));
        const std::string before = t->dump();
        t->send("i");
        auto popupShown = [](const Terminal &s) {
            return s.rows() == 24 && s.text(11, 25, 17) == "Title: Ten Chars!" &&
                   s.row(23) == kHelpLines[2];
        };
        if (openedSmall) {
            // No room on 12 rows, with a list window of 6: nothing is drawn.
            ASSERT_TRUE(holdsFor(
                *t, [&] { return t->dump() == before; }, "no pop-up on 12 rows",
                milliseconds(500)));
        } else {
            ASSERT_TRUE(t->waitForScreen(popupShown, "the pop-up"));
            t->resize(12, 80);
            ASSERT_TRUE(t->waitForScreen(
                [](const Terminal &s) { return s.row(11) == kHelpLines[2]; },
                "the main screen on 12 rows"));
        }
        t->resize(24, 80);
        ASSERT_TRUE(t->waitForScreen(popupShown, "the pop-up on 24 rows"));
        t->press(Key::Escape);
        EXPECT_TRUE(holdsFor(
            *t, [&] { return popupShown(*t); }, "the pop-up after the first ESC",
            milliseconds(700)));
        t->press(Key::Escape);
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) {
                return s.row(11).find("Title:") == std::string::npos && s.row(23) == kHelpLines[2];
            },
            "the pop-up closed"));
        EXPECT_TRUE(t->running());
        EXPECT_EQ(fx.playerStarts().size(), 1u);
        EXPECT_EQ(quitWithEscape(*t).code, 0);
    }
}

TEST(Resize, ATooSmallTerminalShowsANoticeAndComesBack) {
    Fixture fx;
    fx.writeList(numberedTunes(5));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->resize(5, 40);
    ASSERT_TRUE(t->waitForText(0, "Terminal too small for Zinto"));
    t->send("jj");  // keys go on working unseen
    t->resize(24, 80);
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return laidOutFor(s); },
                                 "the main screen back"));
    ASSERT_TRUE(waitForCursor(*t, kListTop + 2, tune(3)));
    EXPECT_EQ(quitWithEscape(*t).code, 0);
}

TEST(Resize, ShrinkingKeepsTheCursorTuneVisibleInTheMiddleOfTheList) {
    // The cursor on the last row of the window, on tune 19 of 50: a window one row shorter
    // must scroll by one, whatever the tunes below it.
    struct Case {
        int rows;
    } sizes[] = {{23}, {12}};
    for (const Case &size : sizes) {
        SCOPED_TRACE(std::to_string(size.rows) + " rows");
        Fixture fx;
        fx.writeList(numberedTunes(50));
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        t->press(Key::PageDown);
        ASSERT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1, tune(19)));
        t->resize(size.rows, 80);
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) { return laidOutFor(s) && s.row(s.rows() - 5) != ""; },
            "the main screen at the new size"));
        EXPECT_TRUE(waitForCursor(*t, size.rows - 5, tune(19)));
        // The rows above it show the tunes before it, in order.
        const int first = 19 - listRows(*t) + 1;
        for (int r = kListTop; r < size.rows - 5; ++r)
            EXPECT_EQ(t->row(r), numberedRow(first + r - kListTop)) << "row " << r;
        EXPECT_EQ(quitWithEscape(*t).code, 0);
    }
}
