// SPDX-License-Identifier: GPL-2.0-or-later
// Faults of the terminal that the program must survive: a window too small for the main
// screen, the terminal closing under a playing tune, and keys typed faster than they are read.
#include <random>

#include "survival.h"

using namespace e2e;

namespace {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// Cursor positionings in `output` (absolute moves: CUP, HVP, VPA, CHA) that lie outside a
// screen of rows x cols.
std::vector<std::string> movesOutside(const std::string &output, int rows, int cols) {
    std::vector<std::string> outside;
    for (size_t at = output.find("\x1b["); at != std::string::npos;
         at = output.find("\x1b[", at + 1)) {
        // ESC [ number ; number final, either number may be left out (it is 1 then).
        int numbers[2] = {0, 0}, count = 0;
        size_t p = at + 2;
        while (p < output.size() && count < 2) {
            char c = output[p];
            if (c >= '0' && c <= '9') {
                numbers[count] = numbers[count] * 10 + (c - '0');
            } else if (c == ';') {
                count++;
            } else {
                break;
            }
            p++;
        }
        if (p >= output.size()) break;
        char kind = output[p];
        int first = numbers[0] > 0 ? numbers[0] : 1, second = numbers[1] > 0 ? numbers[1] : 1;
        bool bad = false;
        if (kind == 'H' || kind == 'f') bad = first > rows || second > cols;
        if (kind == 'd') bad = first > rows;
        if (kind == 'G') bad = first > cols;
        if (bad) outside.push_back(::testing::PrintToString(output.substr(at, p + 1 - at)));
    }
    return outside;
}

// ---------------------------------------------------------------------------------------------
// Too small
// ---------------------------------------------------------------------------------------------

struct SmallTerminal {
    const char *name;
    int rows, cols;
    bool shrunk;  // started at 80x24 and made small, rather than started small
};

void PrintTo(const SmallTerminal &c, std::ostream *os) { *os << c.name; }

class SurvivalSmallTerminal : public ::testing::TestWithParam<SmallTerminal> {};

TEST_P(SurvivalSmallTerminal, ShowsOnlyTheNoticeWorksUnseenAndComesBack) {
    const SmallTerminal &c = GetParam();
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = "a.ogg#10\nsong.mp3#20\nc.ogg#30\n";
    fx.write("list", list);
    TerminalOptions opts = fx.options({}, "forever");
    if (!c.shrunk) {
        opts.rows = c.rows;
        opts.cols = c.cols;
    }
    auto t = fx.startWith(opts);
    size_t from = 0;  // where the output for the small screen begins
    if (c.shrunk) {
        ASSERT_TRUE(waitForMainScreen(*t));
        from = t->output().size();
        t->resize(c.rows, c.cols);
    }

    const std::vector<std::string> notice = {"Terminal too small for Zinto",
                                             "(needs 12x7; ESC quits)"};
    auto onlyTheNotice = [&](const Terminal &s) {
        for (int r = 0; r < s.rows(); ++r) {
            std::string expected = r < 2 ? notice[r].substr(0, s.cols()) : "";
            if (s.row(r) != expected) return false;
        }
        return true;
    };
    ASSERT_TRUE(t->waitForScreen(onlyTheNotice, "only the notice"));

    // Unseen work: a tag, a play, the pop-up and the playlist view opened and closed, another
    // play that shows every key before it was taken.
    t->send("jtp");
    ASSERT_TRUE(waitForStarts(fx, *t, 1));
    t->send("i");
    ASSERT_TRUE(pressEscapeAlone(*t, [&] { return onlyTheNotice(*t); }, "only the notice"));
    t->send("v");
    ASSERT_TRUE(pressEscapeAlone(*t, [&] { return onlyTheNotice(*t); }, "only the notice"));
    t->send("kp");
    ASSERT_TRUE(waitForStarts(fx, *t, 2));
    EXPECT_EQ(fx.playerStarts()[1].args, std::vector<std::string>{"a.ogg"});
    t->send("j");
    t->press(Key::CtrlL);
    // Nor do the redraw and a tick of the clock show anything.
    EXPECT_FALSE(t->waitForScreen([&](const Terminal &s) { return !onlyTheNotice(s); },
                                  "anything but the notice", milliseconds(1500)));
    EXPECT_EQ(movesOutside(t->output().substr(from), c.rows, c.cols), std::vector<std::string>{});

    // Back at full size: the main screen as the keys left it.
    t->resize(24, 80);
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return mainScreenWhole(s, "a.ogg"); },
                                 "the main screen again"))
        << mainScreenWhole(*t, "a.ogg").message();
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, "song.mp3"));
    EXPECT_EQ(t->cell(kListTop + 1, 0).text, "+");
    EXPECT_EQ(t->cell(kListTop, 0).text, " ");
    EXPECT_TRUE(redrawsWhole(*t, "a.ogg"));
    EXPECT_TRUE(noDefunctChild(*t));
    const pid_t player = fx.playerStarts()[1].pid;
    expectSavedAtEscape(fx, *t, list);
    EXPECT_TRUE(processEnds(*t, player));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SurvivalSmallTerminal,
                         ::testing::Values(SmallTerminal{"FiveRows", 5, 80, false},
                                           SmallTerminal{"TenColumns", 24, 10, false},
                                           SmallTerminal{"FiveRowsTenColumns", 5, 10, false},
                                           SmallTerminal{"ShrunkToFiveRows", 5, 80, true},
                                           SmallTerminal{"ShrunkToTenColumns", 24, 10, true},
                                           SmallTerminal{"SixRows", 6, 80, false},
                                           SmallTerminal{"ElevenColumns", 24, 11, false},
                                           SmallTerminal{"ShrunkToSixRows", 6, 80, true},
                                           SmallTerminal{"ShrunkToElevenColumns", 24, 11, true}),
                         caseName<SmallTerminal>);

TEST(SurvivalSmallTerminal, EscapeSavesUnseen) {
    Fixture fx;
    const std::string list = "a.ogg # 10\nb.ogg\n";
    TerminalOptions opts = fx.options();
    opts.rows = 5;
    opts.cols = 10;
    fx.write("list", list);
    auto t = fx.startWith(opts);
    ASSERT_TRUE(t->waitForText(0, "Terminal t"));
    t->send("jt~");
    expectSavedAtEscape(fx, *t, list);
    EXPECT_NE(t->output().find("Saving music list..."), std::string::npos);
}

// On 13 columns, the length of INT_MIN seconds ("-35791394:-8", twelve characters from column
// 1) would reach the last column; in the bottom row of the list that scrolls the list away.
// It is cut before the last column, drawn in full, as the cursor row and in its plain form.
TEST(SurvivalSmallTerminal, LengthIsClippedToANarrowWindow) {
    Fixture fx;
    const std::string list = "a#1\nb#-2147483648\n";
    TerminalOptions opts = fx.options();
    opts.rows = 8;  // two list rows: b is on the bottom one
    opts.cols = 13;
    fx.write("list", list);
    auto t = fx.startWith(opts);
    const std::vector<std::string> rows = {"  0:01 a", " -35791394:-"};
    auto listShown = [&](const Terminal &s) {
        return s.row(kListTop) == rows[0] && s.row(kListTop + 1) == rows[1] &&
               s.row(kListTop + 2) == std::string(13, '-');
    };
    ASSERT_TRUE(t->waitForScreen(listShown, "the two rows, b's length cut"));
    t->send("j");
    // The length covers b's highlighted name: no row shows the highlight at column 7.
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return highlightedRows(s).empty(); },
                                 "the cursor off a"));
    EXPECT_TRUE(listShown(*t)) << t->dump();
    t->send("k");
    ASSERT_TRUE(waitForCursor(*t, kListTop, "a"));
    EXPECT_TRUE(listShown(*t)) << t->dump();
    EXPECT_EQ(t->text(kListTop + 1, 12, 1), " ");
    const size_t before = t->output().size();
    t->press(Key::CtrlL);
    EXPECT_TRUE(t->waitForScreen(
        [&](const Terminal &s) { return s.output().size() > before && listShown(s); },
        "the two rows again after Ctrl-L"));
    expectSavedAtEscape(fx, *t, list);
}

TEST(SurvivalSmallTerminal, ResizesInARowEndOnAWholeScreen) {
    Fixture fx;
    std::string list;
    for (const std::string &line : numberedTunes(40)) list += line + "\n";
    auto t = startWithFakePlayer(fx, list, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("jjjtp");
    ASSERT_TRUE(waitForStarts(fx, *t, 1));

    // Sizes large and small, down to a single cell, one after the other while a tune plays.
    const std::pair<int, int> sizes[] = {{5, 10},    {40, 120}, {1, 1},  {7, 12},  {6, 11},
                                         {2, 200},   {60, 30},  {3, 3},  {24, 80}, {10, 12},
                                         {100, 250}, {7, 80},   {1, 80}, {24, 1}};
    for (int round = 0; round < 5; ++round) {
        for (const auto &[rows, cols] : sizes) {
            t->resize(rows, cols);
            t->pump(milliseconds(1));
        }
    }
    t->resize(24, 80);
    const std::string title = tuneName(numberedTunes(4).back());
    ASSERT_TRUE(t->waitForScreen([&](const Terminal &s) { return mainScreenWhole(s, title); },
                                 "the main screen again"))
        << mainScreenWhole(*t, title).message();
    // The cursor tune, tagged, on whichever row the small sizes scrolled it to.
    std::vector<int> cursorRows = highlightedRows(*t);
    ASSERT_EQ(cursorRows.size(), 1u) << t->dump();
    EXPECT_EQ(t->row(cursorRows[0]).substr(1), numberedRow(4).substr(1)) << t->dump();
    EXPECT_EQ(t->cell(cursorRows[0], 0).text, "+");
    t->press(Key::Home);
    EXPECT_TRUE(waitForCursor(*t, kListTop, "tune01.ogg"));
    EXPECT_TRUE(answersKeys(*t, 40));
    EXPECT_TRUE(redrawsWhole(*t, title));
    EXPECT_TRUE(noDefunctChild(*t));
    expectSavedAtEscape(fx, *t, list);
}

// ---------------------------------------------------------------------------------------------
// The terminal closes while a tune plays
// ---------------------------------------------------------------------------------------------

struct HangUp {
    const char *name;
    const char *keys;     // what the user did before the terminal went
    const char *showing;  // what the screen shows once the keys are taken
};

void PrintTo(const HangUp &c, std::ostream *os) { *os << c.name; }

class SurvivalHangUp : public ::testing::TestWithParam<HangUp> {};

TEST_P(SurvivalHangUp, EndsTheProgramAndItsPlayer) {
    const HangUp &c = GetParam();
    Fixture fx;
    // The player ignores the hang-up: only the program can stop it.
    fx.writeIni(".mp3 .ogg," + hangUpProofPlayer(fx) + "\n");
    fx.write("list", "song.mp3#100\nb.ogg#20\n");
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send(c.keys);
    ASSERT_TRUE(waitForStarts(fx, *t, 1));
    ASSERT_TRUE(t->waitForTextAnywhere(c.showing));
    const pid_t player = fx.playerStarts()[0].pid;
    ASSERT_TRUE(processAlive(player));

    t->hangUp();
    ExitStatus st = t->waitExit();
    EXPECT_FALSE(st.timedOut);
    EXPECT_TRUE(processEnds(*t, player));
}

INSTANTIATE_TEST_SUITE_P(States, SurvivalHangUp,
                         ::testing::Values(HangUp{"WhilePlaying", "p", "song.mp3"},
                                           HangUp{"InThePlaylistView", "~gv",
                                                  "ESC - return to main screen"},
                                           HangUp{"InThePopUp", "pi", "ESC to exit"}),
                         caseName<HangUp>);

// ---------------------------------------------------------------------------------------------
// Keys faster than they are read
// ---------------------------------------------------------------------------------------------

TEST(SurvivalKeys, ThousandsInOneWriteAreAllTaken) {
    const int tunes = 30;
    Fixture fx;
    fx.writeList(numberedTunes(tunes));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    const int rows = listRows(*t);

    // The keys, and where they leave the cursor, the tags and the first row of the list.
    std::mt19937 gen(5);
    std::discrete_distribution<int> pick({45, 35, 20});
    std::string keys;
    int cursor = 0, first = 0;
    std::vector<bool> tagged(tunes, false);
    for (int i = 0; i < 6000; ++i) {
        char k = "jkt"[pick(gen)];
        keys += k;
        if (k == 'j') cursor = std::min(cursor + 1, tunes - 1);
        if (k == 'k') cursor = std::max(cursor - 1, 0);
        if (k == 't') tagged[cursor] = !tagged[cursor];
        if (cursor - first >= rows) first = cursor - rows + 1;
        if (cursor < first) first = cursor;
    }
    // A redraw shows every row in full.
    auto shows = [&](int top, int at) {
        return [=, &tagged](const Terminal &s) {
            for (int r = 0; r < rows; ++r)
                if (s.row(kListTop + r) != numberedRow(top + r + 1, tagged[top + r])) return false;
            return highlightedRows(s) == std::vector<int>{kListTop + at - top} &&
                   mainScreenWhole(s);
        };
    };
    t->send(keys + keyBytes(Key::CtrlL));
    ASSERT_TRUE(t->waitForScreen(shows(first, cursor), "the list as the keys left it",
                                 milliseconds(20000)));

    // The tags of the rows out of sight.
    t->press(Key::Home);
    t->press(Key::CtrlL);
    EXPECT_TRUE(t->waitForScreen(shows(0, 0), "the first tunes"));
    t->press(Key::End);
    t->press(Key::CtrlL);
    EXPECT_TRUE(t->waitForScreen(shows(tunes - rows, tunes - 1), "the last tunes"));
    EXPECT_TRUE(t->running());
    expectSavedAtEscape(fx, *t, fx.read("list"));
}

TEST(SurvivalKeys, PlaysAndStopsInOneWriteLeaveOnlyTheLastPlayer) {
    Fixture fx;
    const std::string list = "a.ogg#10\nb.ogg#20\nc.ogg#30\n";
    auto t = startWithFakePlayer(fx, list, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));

    // Starts and stops of players that never end on their own, as fast as the keys come. A
    // player stopped at once may not get as far as its log; the one started last does.
    std::mt19937 gen(6);
    const char *const steps[] = {"p", "jp", "kp", "q"};
    std::string keys;
    int cursor = 0;
    for (int i = 0; i < 300; ++i) {
        std::string step = steps[gen() % 4];
        keys += step;
        if (step == "jp") cursor = std::min(cursor + 1, 2);
        if (step == "kp") cursor = std::max(cursor - 1, 0);
    }
    // The last one plays on; the tag shows when every key before it has been taken.
    t->send(keys + "pt");
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) { return s.cell(kListTop + cursor, 0).text == "+"; },
        "the tag after the last key", milliseconds(30000)));
    const std::string tune = std::string(1, static_cast<char>('a' + cursor)) + ".ogg";
    pid_t last = 0;
    ASSERT_TRUE(t->waitFor(
        [&] {
            std::vector<pid_t> live = t->liveChildren();
            if (live.size() != 1) return false;
            for (const PlayerRecord &r : fx.playerStarts())
                if (r.pid == live[0]) last = r.pid;
            return last != 0;
        },
        "only the last player running, and in the log", milliseconds(10000)))
        << t->liveChildren().size() << " children alive";
    for (const PlayerRecord &r : fx.playerStarts()) {
        if (r.pid == last) {
            EXPECT_EQ(r.args, std::vector<std::string>{tune});
        } else {
            EXPECT_TRUE(processEnds(*t, r.pid));
        }
    }
    EXPECT_TRUE(noDefunctChild(*t));
    EXPECT_TRUE(redrawsWhole(*t, tune));
    expectSavedAtEscape(fx, *t, list);
    EXPECT_TRUE(processEnds(*t, last));
}

}  // namespace
