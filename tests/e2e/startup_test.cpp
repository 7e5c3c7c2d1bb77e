// SPDX-License-Identifier: GPL-2.0-or-later
// The main screen as start-up draws it, one-shot mode, and a missing music list.
#include <algorithm>
#include <cstring>

#include "fixture.h"
#include "mainscreen.h"

using namespace e2e;

namespace {

struct ScreenSize {
    int rows, cols;
};

class MainScreenLayout : public ::testing::TestWithParam<ScreenSize> {};

std::string repeat(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

}  // namespace

TEST_P(MainScreenLayout, ShowsTitleListAndHelpLines) {
    const ScreenSize size = GetParam();
    const int tunes = 30, cols = size.cols, msize = size.rows - 6;
    Fixture fx;
    fx.writeList(numberedTunes(tunes));
    TerminalOptions opts = fx.options();
    opts.rows = size.rows;
    opts.cols = size.cols;
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));

    // Title line: the idle title in bold pair 1, the clock field at COLS - 6 in pair 1.
    EXPECT_EQ(t->text(0, 0, 20), kIdleTitle);
    EXPECT_TRUE(cellsAre(*t, 0, 0, 20, 1, true));
    EXPECT_EQ(t->text(0, 20, cols - 26), std::string(cols - 26, ' '));
    EXPECT_EQ(t->text(0, cols - 6, 6), " 0:00 ");
    for (int c = cols - 6; c < cols - 1; ++c)
        EXPECT_TRUE(t->cell(0, c).isPair(1)) << c << ": " << t->cell(0, c).describe();
    EXPECT_EQ(t->row(1), std::string(cols, '-'));

    // The list: as many tunes as fit, then blank rows.
    const int shown = std::min(tunes, msize);
    for (int i = 1; i <= shown; ++i) EXPECT_EQ(t->row(kListTop + i - 1), numberedRow(i));
    for (int r = kListTop + shown; r < kListTop + msize; ++r) EXPECT_EQ(t->row(r), "") << r;

    // Only the cursor tune's name is highlighted; its mark and length, the rest of its row and
    // the other rows are drawn normally.
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{kListTop});
    EXPECT_TRUE(cellsAre(*t, kListTop, 7, 10, 3, false));
    EXPECT_TRUE(cellsAre(*t, kListTop, 0, 7, 0, false));
    EXPECT_TRUE(cellsAre(*t, kListTop, 17, cols - 17, 0, false));
    EXPECT_TRUE(cellsAre(*t, kListTop + 1, 0, cols, 0, false));

    // The help window.
    EXPECT_EQ(t->row(size.rows - 4), std::string(cols, '-'));
    for (int i = 0; i < 3; ++i) {
        int r = size.rows - 3 + i;
        EXPECT_EQ(t->row(r), kHelpLines[i]);
        EXPECT_TRUE(cellsAre(*t, r, 0, static_cast<int>(strlen(kHelpLines[i])), 1, true));
    }
    EXPECT_TRUE(t->running());
}

INSTANTIATE_TEST_SUITE_P(Sizes, MainScreenLayout,
                         ::testing::Values(ScreenSize{24, 80}, ScreenSize{40, 120}),
                         [](const ::testing::TestParamInfo<ScreenSize> &info) {
                             return std::to_string(info.param.cols) + "x" +
                                    std::to_string(info.param.rows);
                         });

TEST(MainScreen, ShowsLengthsAndNamesAsTheyAre) {
    const std::string letters = repeat("abcdefghij", 10);  // 100 columns
    const std::string wide = repeat("東", 40);             // 80 columns
    struct Case {
        std::string line;  // the list line
        std::string row;   // the row text on an 80-column screen
    } cases[] = {
        {"first.ogg#1", "  0:01 first.ogg"},
        {"long.ogg#3725", " 62:05 long.ogg"},
        {"short.ogg#59", "  0:59 short.ogg"},
        {"hour.ogg#3599", " 59:59 hour.ogg"},
        {"none.ogg#0", "       none.ogg"},
        {"nolength.ogg", "       nolength.ogg"},
        {"hundred.ogg#6000", " 100:00hundred.ogg"},
        {"thousand.ogg#60000", " 1000:00housand.ogg"},
        {"Björk - Jóga#245", "  4:05 Björk - Jóga"},
        {"東京事変#1", "  0:01 東京事変"},
        {"tab\there#2", "  0:02 tab^Ihere"},
        {"esc\033[31mred#3", "  0:03 esc^[[31mred"},
        {"after.ogg#4", "  0:04 after.ogg"},
        {letters + "#5", "  0:05 " + letters.substr(0, 69)},
        {wide + "#6", "  0:06 " + repeat("東", 34)},  // 68 columns: a 35th would pass 69
        // Decomposed form: each letter followed by its combining accent.
        {"Bjo\xcc\x88rk - Jo\xcc\x81ga#7", "  0:07 Bjo\xcc\x88rk - Jo\xcc\x81ga"},
    };
    Fixture fx;
    std::vector<std::string> lines;
    for (const Case &c : cases) lines.push_back(c.line);
    fx.writeList(lines);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    for (size_t i = 0; i < std::size(cases); ++i) {
        int r = kListTop + static_cast<int>(i);
        EXPECT_EQ(t->row(r), cases[i].row) << "list line " << i;
        if (i > 0) {
            EXPECT_TRUE(cellsAre(*t, r, 0, 80, 0, false)) << "list line " << i;
        }
    }
    // Column positions of what is not plain ASCII.
    EXPECT_EQ(t->cell(kListTop + 6, 6).text, "0");  // the sixth character of "100:00"
    EXPECT_EQ(t->text(kListTop + 9, 7, 8), "東京事変");
    EXPECT_EQ(t->cell(kListTop + 9, 15).text, " ");
    EXPECT_EQ(t->cell(kListTop + 10, 7 + 3).text, "^");
    EXPECT_EQ(t->cell(kListTop + 10, 7 + 4).text, "I");
    EXPECT_EQ(t->cell(kListTop + 13, 75).text, "i");  // the 69th letter
    EXPECT_EQ(t->text(kListTop + 13, 76, 4), "    ");
    EXPECT_EQ(t->cell(kListTop + 14, 73).width, 2);  // the 34th wide character
    EXPECT_EQ(t->text(kListTop + 14, 75, 5), "     ");
}

TEST(MainScreen, FewTunesLeaveTheRowsBelowBlank) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(t->row(kListTop + i - 1), numberedRow(i));
    for (int r = kListTop + 3; r < kListTop + listRows(*t); ++r) EXPECT_EQ(t->row(r), "") << r;
    EXPECT_EQ(t->row(20), std::string(80, '-'));
}

TEST(MainScreen, EmptyListFileGivesOneNamelessTune) {
    Fixture fx;
    fx.write("list", "");
    auto t = fx.start();
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.row(0).rfind(kIdleTitle, 0) == 0 && s.row(23) == kHelpLines[2];
        },
        "the main screen"));
    for (int r = kListTop; r < kListTop + listRows(*t); ++r) EXPECT_EQ(t->row(r), "") << r;
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), "#0\n");
}

TEST(StartUp, MissingListEndsWithTheTwoMessages) {
    // The list is no playlist, and the message says how to make one.
    const std::string first = "I'm sorry, I can't find the music list (called 'list').";
    const std::string second = "Make one in this folder with zinto-mklist: zinto-mklist -o list .";
    Fixture fx;
    auto t = fx.start();
    EXPECT_TRUE(t->waitExit().exitedWith(1));
    EXPECT_FALSE(t->altScreen()) << "the terminal was left in the alternate screen";
    EXPECT_NE(fx.read("stderr.log").find(first + "\n" + second + "\n"), std::string::npos)
        << fx.read("stderr.log");
    // On the terminal's normal screen, one message per line.
    int r = 0;
    while (r < t->rows() && t->row(r) != first) ++r;
    ASSERT_LT(r + 1, t->rows()) << t->dump();
    EXPECT_EQ(t->row(r + 1), second) << t->dump();
    EXPECT_FALSE(fx.exists("list.old"));
}

TEST(OneShot, ShowsTheArgumentsTaggedAndWritesNoList) {
    Fixture fx;
    const std::string list = "other.ogg#5\n";
    fx.write("list", list);  // one-shot mode neither reads nor writes it
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({"a.mp3", "b.mp3"}, "forever");
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.row(23) == kHelpLines[2] && s.row(kListTop + 1) == fullRow(true, "", "b.mp3");
        },
        "the two tunes"));
    EXPECT_EQ(t->row(kListTop), fullRow(true, "", "a.mp3"));
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{kListTop});
    EXPECT_EQ(t->row(kListTop + 2), "");

    ASSERT_TRUE(fx.waitForFile(
        "stderr.log", [](const std::string &s) { return s.find("a.mp3**b.mp3**") != s.npos; },
        "the names of the tunes", t.get()));
    std::string log = fx.read("stderr.log");
    size_t loading = log.find("Loading player list...\n");
    size_t ini = log.find("Player list read from ./zinto.ini\n");
    size_t names = log.find("a.mp3**b.mp3**");
    EXPECT_EQ(loading, 0u) << log;
    EXPECT_NE(ini, std::string::npos) << log;
    EXPECT_LT(ini, names) << log;

    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(t->output().find("Saving music list"), std::string::npos);
}

// Each start empties stderr.log: after a run that wrote many lines, the next run's log holds
// its own lines only, the same as in a folder where no earlier run left a log.
TEST(StartUp, EmptiesTheLogOfAnEarlierRun) {
    auto prepare = [](const Fixture &fx) {
        fx.writeList(numberedTunes(3));
        fx.writeFakePlayerIni();
    };
    Fixture fresh;
    prepare(fresh);
    auto alone = fresh.start();
    ASSERT_TRUE(waitForMainScreen(*alone));
    ASSERT_TRUE(quitWithEscape(*alone).exitedWith(0));
    const std::string expected = fresh.read("stderr.log");

    Fixture fx;
    prepare(fx);
    // The earlier run: one-shot mode names each of its tunes in the log, and no player plays
    // the first, which is said there too and ends that run.
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back("earlier-run-" + std::to_string(i) + ".none");
    auto earlier = fx.start(names);
    ASSERT_TRUE(earlier->waitExit().exitedWith(1));
    const std::string before = fx.read("stderr.log");
    ASSERT_GT(before.size(), expected.size()) << before;

    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    ASSERT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("stderr.log"), expected);
}
