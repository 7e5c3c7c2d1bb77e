// SPDX-License-Identifier: GPL-2.0-or-later
// The "i" pop-up with the tags of the tune started last: where it goes and what it shows, the
// key it swallows, the redraw when it closes, and the clock that goes on while it is open.
#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "../wav.h"

using namespace e2e;

namespace {

constexpr int kPopupTop = 10;  // screen rows 10 to 16
constexpr int kPopupRows = 7;
const char *const kNoTitle =
    "No title available for this song... or anything else for that matter.\n";

std::vector<std::string> screenRows(const Terminal &t) {
    std::vector<std::string> rows;
    for (int r = 0; r < t.rows(); ++r) rows.push_back(t.row(r));
    return rows;
}

// Whether the pop-up's frame stands at this column with this width, from screen row top.
bool frameAt(const Terminal &t, int left, int width, int top = kPopupTop) {
    const int right = left + width - 1, bottom = top + kPopupRows - 1;
    if (t.cell(top, left).text != "┌" || t.cell(top, right).text != "┐" ||
        t.cell(bottom, left).text != "└" || t.cell(bottom, right).text != "┘")
        return false;
    for (int c = left + 1; c < right; ++c)
        if (t.cell(top, c).text != "─" || t.cell(bottom, c).text != "─") return false;
    for (int r = top + 1; r < bottom; ++r)
        if (t.cell(r, left).text != "│" || t.cell(r, right).text != "│") return false;
    return true;
}

// The tune first, then tunes enough to fill the list under the pop-up; the tune is played by
// the fake player as mode says.
std::unique_ptr<Terminal> startWithTune(const Fixture &fx, const std::string &name,
                                        const std::string &content, const std::string &mode) {
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) mkdir(fx.path(name.substr(0, slash)).c_str(), 0755);
    if (!content.empty()) fx.write(name, content);
    std::vector<std::string> lines = {name + "#0"};
    for (const std::string &line : numberedTunes(25)) lines.push_back(line);
    return startWithPlayer(fx, lines, mode);
}

}  // namespace

struct PopupCase {
    const char *label;
    std::string name, content;      // the tune file; none when content is empty
    int left, width;                // screen column and width of the pop-up
    std::vector<std::string> rows;  // the five rows inside the frame, trailing blanks trimmed
};

void PrintTo(const PopupCase &c, std::ostream *os) { *os << c.label; }

class SongInfoPopup : public ::testing::TestWithParam<PopupCase> {};

TEST_P(SongInfoPopup, ShowsTheTagsOfTheTuneStartedLast) {
    const PopupCase &c = GetParam();
    Fixture fx;
    auto t = startWithTune(fx, c.name, c.content, "forever");
    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 1).size() == 1);
    const std::vector<std::string> before = screenRows(*t);
    // What a row shows left and right of the pop-up.
    auto besideThePopup = [&](const Terminal &s, int r) {
        return s.text(r, 0, c.left) + "|" + s.text(r, c.left + c.width, 80 - c.left - c.width);
    };
    std::vector<std::string> beside;
    for (int r = kPopupTop; r < kPopupTop + kPopupRows; ++r)
        beside.push_back(besideThePopup(*t, r));

    t->send("i");
    // Clearing the pop-up makes curses repaint the whole screen, from the top down.
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) { return frameAt(s, c.left, c.width) && s.row(23) == before[23]; },
        "the pop-up's frame on the whole screen"));
    for (int i = 0; i < 5; ++i) {
        std::string inside = t->text(kPopupTop + 1 + i, c.left + 1, c.width - 2);
        inside.erase(inside.find_last_not_of(' ') + 1);
        EXPECT_EQ(inside, c.rows[i]) << "row " << i + 1 << " of the pop-up";
    }
    // Texts and frame in bold colour pair 2; the screen around the pop-up as it was.
    EXPECT_TRUE(cellsAre(*t, kPopupTop, c.left, c.width, 2, true));
    EXPECT_TRUE(cellsAre(*t, kPopupTop + 6, c.left, c.width, 2, true));
    EXPECT_TRUE(cellsAre(*t, kPopupTop + 1, c.left + 1, 6, 2, true));   // "Title:"
    EXPECT_TRUE(cellsAre(*t, kPopupTop + 5, c.left + 1, 11, 2, true));  // "ESC to exit"
    for (int r = kPopupTop; r < kPopupTop + kPopupRows; ++r)
        EXPECT_EQ(besideThePopup(*t, r), beside[r - kPopupTop]) << "row " << r;
    for (int r = 1; r < kPopupTop; ++r) EXPECT_EQ(t->row(r), before[r]) << "row " << r;

    // The first key only acknowledges the pop-up, even when it is ESC.
    t->press(Key::Escape);
    EXPECT_TRUE(holdsFor(
        *t, [&] { return frameAt(*t, c.left, c.width); }, "the pop-up after the first ESC",
        milliseconds(700)));

    // The second ESC closes it, and the whole main screen is drawn again.
    t->scribble("\033[1;1Hgarbage\033[12;30Hgarbage\033[24;1Hgarbage");
    t->press(Key::Escape);
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) {
            std::vector<std::string> now = screenRows(s);
            return std::equal(now.begin() + 1, now.end(), before.begin() + 1) &&
                   s.row(0).rfind(before[0].substr(0, 10), 0) == 0;
        },
        "the main screen as before the pop-up"));
    EXPECT_EQ(highlightedRows(*t), std::vector<int>{kListTop});
    EXPECT_EQ(t->row(0).find("garbage"), std::string::npos);
    EXPECT_EQ(fx.read("stderr.log").find(kNoTitle), std::string::npos);
}

const std::string kKana8 =
    "\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe3\x81\x88\xe3\x81\x8a\xe3\x81\x8b\xe3\x81\x8d"
    "\xe3\x81\x8f";  // 8 characters of two columns each: 24 bytes, 16 columns
const std::string kAccented = "\xc3\x84rtist \xc3\x9cn\xc3\xaf" "code";  // 17 bytes, 14 columns

const std::string kLongName = [] {
    std::string s;
    for (int i = 0; s.size() < 96; ++i) s += static_cast<char>('a' + i % 26);
    return s + ".mp3";
}();

INSTANTIATE_TEST_SUITE_P(
    Tunes, SongInfoPopup,
    ::testing::Values(
        // Title 10 characters, artist 25, album 5: 33 columns inside, 35 with the frame.
        PopupCase{"Tagged",
                  "tagged.mp3",
                  taggedMp3("Ten chars!", "An artist of 25 letters..", "Album", "1999"),
                  24,
                  35,
                  {"Title: Ten chars!", "Artist: An artist of 25 letters..", "Album: Album",
                   "Year: 1999", "ESC to exit"}},
        // The album the longest field, 22 characters: 30 columns inside, from column 40 - 15.
        PopupCase{"AlbumLongest",
                  "album.mp3",
                  taggedMp3("Song", "Band", "The longest: the album", "2003"),
                  25,
                  32,
                  {"Title: Song", "Artist: Band", "Album: The longest: the album", "Year: 2003",
                   "ESC to exit"}},
        // The box is as wide as its longest text in screen columns: 16 for 8 characters of
        // two columns, 24 inside, from column 40 - 12.
        PopupCase{"DoubleWidth",
                  "wide.mp3",
                  taggedMp3(kKana8, "Band", "", "2001"),
                  28,
                  26,
                  {"Title: " + kKana8, "Artist: Band", "Album:", "Year: 2001", "ESC to exit"}},
        // Accented letters of two bytes take one column each: 14 columns, 22 inside.
        PopupCase{"Accented",
                  "accented.mp3",
                  taggedMp3("Song", kAccented, "Album", "2002"),
                  29,
                  24,
                  {"Title: Song", "Artist: " + kAccented, "Album: Album", "Year: 2002",
                   "ESC to exit"}},
        // An MP3 file in a folder whose name ends in .ogg has its ID3v1 tag read all the same.
        PopupCase{"InAFolderNamedOgg",
                  "old.ogg/tagged.mp3",
                  taggedMp3("Song", "Band", "Album", "1999"),
                  34,
                  15,
                  {"Title: Song", "Artist: Band", "Album: Album", "Year: 1999", "ESC to exit"}},
        // No tag: the name is the title, the other fields are empty.
        PopupCase{"Untagged",
                  "plain.mp3",
                  std::string(1000, '\x55'),
                  32,
                  19,
                  {"Title: plain.mp3", "Artist:", "Album:", "Year:", "ESC to exit"}},
        // A field wider than the screen allows: 70 columns inside. The title wraps to the next
        // row, where the artist's line and the frame are drawn over it.
        PopupCase{"LongName",
                  kLongName,
                  "",
                  5,
                  72,
                  {"Title: " + kLongName.substr(0, 63), "Artist: " + kLongName.substr(73),
                   "Album:", "Year:", "ESC to exit"}}),
    [](const ::testing::TestParamInfo<PopupCase> &info) { return info.param.label; });

// ID3v1 text is Latin-1 by the format's definition, but some taggers write UTF-8: text that is
// valid UTF-8 is shown as it is, anything else as the Latin-1 characters it encodes, on the
// title line and in the pop-up, whose width counts the columns shown.
struct Id3TextCase {
    const char *label;
    std::string bytes;  // title, artist and album of the tag
    std::string shown;
    int cols;  // columns of shown
};

void PrintTo(const Id3TextCase &c, std::ostream *os) { *os << c.label; }

class SongInfoId3Text : public ::testing::TestWithParam<Id3TextCase> {};

TEST_P(SongInfoId3Text, ShowsLatin1UnlessTheTextIsUtf8) {
    const Id3TextCase &c = GetParam();
    Fixture fx;
    auto t = startWithTune(fx, "song.mp3", taggedMp3(c.bytes, c.bytes, c.bytes, "1997"), "forever");
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, c.shown + " - " + c.shown));
    EXPECT_EQ(t->row(0).rfind(c.shown + " - " + c.shown, 0), 0u) << t->dump();

    t->send("i");
    const int inner = c.cols + 8, left = 40 - inner / 2;
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) { return frameAt(s, left, inner + 2); },
        "the pop-up " + std::to_string(inner + 2) + " columns wide at column " +
            std::to_string(left)));
    const char *labels[] = {"Title: ", "Artist: ", "Album: "};
    for (int i = 0; i < 3; ++i) {
        std::string inside = t->text(kPopupTop + 1 + i, left + 1, inner);
        inside.erase(inside.find_last_not_of(' ') + 1);
        EXPECT_EQ(inside, labels[i] + c.shown);
    }
    ASSERT_TRUE(pressEscapeAlone(
        *t, [&] { return frameAt(*t, left, inner + 2); }, "the pop-up after its first key"));
    t->press(Key::Escape);
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) { return !frameAt(s, left, inner + 2); }, "the pop-up closed"));
    // The record keeps the bytes as read: the same tune started again shows the same.
    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 2).size() == 2);
    EXPECT_TRUE(t->waitForText(0, c.shown + " - " + c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    Tags, SongInfoId3Text,
    ::testing::Values(
        Id3TextCase{"Latin1", "C\xe9line Dion", "C\xc3\xa9line Dion", 11},
        Id3TextCase{"Latin1Umlauts", "Mot\xf6rhead \xdc" "ber", "Mot\xc3\xb6rhead \xc3\x9c" "ber",
                    14},
        Id3TextCase{"Utf8", "C\xc3\xa9line Dion", "C\xc3\xa9line Dion", 11},
        Id3TextCase{"Utf8Wide", kKana8, kKana8, 16},
        Id3TextCase{"Ascii", "Celine Dion", "Celine Dion", 11},
        // Valid UTF-8 and a Latin-1 byte in one text: not UTF-8, so all of it is Latin-1.
        Id3TextCase{"Mixed", "Caf\xc3\xa9 \xe9t\xe9", "Caf\xc3\x83\xc2\xa9 \xc3\xa9t\xc3\xa9", 9}),
    [](const ::testing::TestParamInfo<Id3TextCase> &info) { return info.param.label; });

// A title that wraps over several rows inside the pop-up, with an artist whose line ends on
// the left half of one of the title's two-column characters: the border stands in one column
// on every row all the same.
TEST(SongInfoPopupWrapped, KeepsTheBorderInOneColumn) {
    Fixture fx;
    std::string kana;
    for (int i = 0; i < 100; ++i) {
        const unsigned cp = 0x30A2 + i % 40;  // katakana, two columns each
        kana += static_cast<char>(0xE0 | (cp >> 12));
        kana += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        kana += static_cast<char>(0x80 | (cp & 0x3F));
    }
    fx.write("tone.wav", sineWav(0.5, 8000));
    ASSERT_EQ(runEncoder(fx, {"/usr/bin/oggenc", "-Q", "-t", kana, "-a", kAccented, "-o",
                              "wide.ogg", "tone.wav"}),
              0)
        << fx.read("encoder.log");
    fx.writeList({"wide.ogg#0"});
    fx.writeFakePlayerIni(".ogg");
    TerminalOptions opts = fx.options({}, "forever");
    opts.rows = 30;
    opts.cols = 100;
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 1).size() == 1);
    t->send("i");
    // 200 columns of title: 90 inside (100 - 10), the frame from column 50 - 45 = 5 to 96.
    ASSERT_TRUE(t->waitForTextAnywhere("Artist: " + kAccented));
    EXPECT_TRUE(t->waitForScreen([](const Terminal &s) { return frameAt(s, 5, 92); },
                                 "the frame at columns 5 and 96 on every row"));
    EXPECT_EQ(t->text(kPopupTop + 2, 6, 22), "Artist: " + kAccented);
}

// Before any tune was started there is nothing to show: a line in stderr.log, no pop-up.
TEST(SongInfoPopupEmpty, BeforeAnyStartOnlyWritesTheMessage) {
    Fixture fx;
    auto t = startWithTune(fx, "tagged.mp3", taggedMp3("Title", "Artist"), "forever");
    const std::vector<std::string> before = screenRows(*t);
    t->send("i");
    ASSERT_TRUE(fx.waitForFile(
        "stderr.log", [](const std::string &s) { return s.find(kNoTitle) != s.npos; },
        "the message", t.get()));
    t->pump(milliseconds(200));
    EXPECT_EQ(screenRows(*t), before);
    // No pop-up waits for its keys: the cursor moves at once.
    t->press(Key::Down);
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, "tune01.ogg"));
    EXPECT_TRUE(fx.playerStarts().empty());
}

// The pop-up shows the tune started last, also after its player has ended, whatever tune the
// cursor is on.
TEST(SongInfoPopupEmpty, DescribesTheTuneStartedLastNotTheCursorTune) {
    Fixture fx;
    auto t = startWithTune(fx, "tagged.mp3", taggedMp3("Started", "Last"), "exit");
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "Started - Last"));
    ASSERT_TRUE(t->waitForText(0, kIdleTitle, milliseconds(5000)));
    t->press(Key::Down);
    ASSERT_TRUE(waitForCursor(*t, kListTop + 1, "tune01.ogg"));
    t->send("i");
    ASSERT_TRUE(t->waitForText(kPopupTop + 1, "Title: Started"));
    EXPECT_TRUE(t->waitForText(kPopupTop + 2, "Artist: Last"));
    EXPECT_EQ(fx.playerStarts().size(), 1u);
}

// While the pop-up waits for ESC, the timer goes on writing the clock on the title line.
TEST(SongInfoPopupClock, KeepsTicking) {
    Fixture fx;
    auto t = startWithTune(fx, "tagged.mp3", taggedMp3("Ticking", "On"), "forever");
    waitForStartOfSecond(*t);
    t->send("p");
    t->send("i");
    // "Ticking" is 7 long: 15 columns inside, the frame from column 40 - 15 / 2 = 33 on.
    ASSERT_TRUE(
        t->waitForScreen([](const Terminal &s) { return frameAt(s, 33, 17); }, "the pop-up"));
    bool popupStayed = true;
    auto states = watchTitleLine(
        *t,
        [&](const Terminal &s) {
            popupStayed = popupStayed && frameAt(s, 33, 17);
            return elapsedField(s) == " 0:03";
        },
        "three ticks", milliseconds(6000));
    EXPECT_TRUE(popupStayed);
    ASSERT_GE(states.size(), 3u) << describe(states);
    ASSERT_LE(states.size(), 4u) << describe(states);
    const char *elapsed[] = {" 0:00", " 0:01", " 0:02", " 0:03"};
    for (size_t i = 0; i < states.size(); ++i) {
        EXPECT_EQ(states[i].title, "Ticking - On");
        EXPECT_EQ(states[i].elapsed, elapsed[4 - states.size() + i]) << describe(states);
    }
    EXPECT_TRUE(cellsAre(*t, 0, 74, 5, 2, true));
}

// Where row 10 would put the pop-up's foot below the list window (fewer than 21 rows), the
// pop-up stands on the list window's last rows; ESC ESC closes it as on a larger screen. A list
// window of fewer than 7 rows has no place for it: nothing is drawn, keys are ignored, and one
// ESC returns to the main screen.
struct SmallScreen {
    const char *label;
    int rows;
    int top;  // the pop-up's first screen row; -1: no place
};

void PrintTo(const SmallScreen &c, std::ostream *os) { *os << c.label; }

class SongInfoPopupSmall : public ::testing::TestWithParam<SmallScreen> {};

TEST_P(SongInfoPopupSmall, StandsWhereItFitsInTheListWindow) {
    const SmallScreen &c = GetParam();
    Fixture fx;
    fx.write("tagged.mp3", taggedMp3("Small", "Screen"));
    fx.writeList({"tagged.mp3#0", "b.ogg#0"});
    fx.writeFakePlayerIni(".mp3 .ogg");
    TerminalOptions opts = fx.options({}, "forever");
    opts.rows = c.rows;
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "Small - Screen"));
    const std::vector<std::string> before = screenRows(*t);
    // "Screen" is 6 long: 14 columns inside, the frame from column 40 - 7 = 33 on.
    auto popupShown = [&](const Terminal &s) {
        return frameAt(s, 33, 16, c.top) && s.text(c.top + 1, 34, 12) == "Title: Small" &&
               s.text(c.top + 5, 34, 11) == "ESC to exit" && s.row(c.rows - 1) == before.back();
    };
    t->send("i");
    if (c.top >= 0) {
        ASSERT_TRUE(t->waitForScreen(popupShown, "the pop-up from row " + std::to_string(c.top)));
        // The rows of the list window above it keep the list.
        for (int r = 0; r < c.top; ++r) EXPECT_EQ(t->row(r), before[r]) << "row " << r;
        t->press(Key::Escape);  // swallowed
        EXPECT_TRUE(holdsFor(
            *t, [&] { return popupShown(*t); }, "the pop-up after the first ESC",
            milliseconds(700)));
        t->press(Key::Escape);
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return screenRows(s) == before; }, "the main screen again"));
    } else {
        t->press(Key::Down);  // ignored
        EXPECT_TRUE(holdsFor(
            *t, [&] { return screenRows(*t) == before; }, "the screen as it was",
            milliseconds(700)));
        ASSERT_TRUE(pressEscapeAlone(*t, [&] { return t->running(); }, "the program running"));
    }
    // Back on the main screen, whose keys work again.
    t->press(Key::Down);
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, "b.ogg"));
    EXPECT_TRUE(t->running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SongInfoPopupSmall,
    ::testing::Values(SmallScreen{"TwentyRows", 20, 9},  // list window rows 2 to 15
                      SmallScreen{"ListWindowOfSeven", 13, 2},
                      SmallScreen{"ListWindowOfSix", 12, -1}),
    [](const ::testing::TestParamInfo<SmallScreen> &info) { return std::string(info.param.label); });

// A full redraw while the pop-up is open (here the end of the playlist) draws the pop-up again
// on top, since its keys are still in force: ESC ESC closes it, and the program goes on.
TEST(SongInfoPopupRedraw, StaysOnTopWhenThePlaylistEnds) {
    Fixture fx;
    fx.write("tagged.mp3", taggedMp3("Ending", "Soon"));
    fx.writeList({"tagged.mp3#0", "b.mp3#0"});
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.startWith(fx.options({}, "sleep:2"));
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("tg");
    ASSERT_TRUE(t->waitForText(0, "Ending - Soon"));
    t->send("i");
    // "Ending" is 6 long: 14 columns inside, the frame from column 33 on.
    auto popupShown = [](const Terminal &s) {
        return frameAt(s, 33, 16) && s.text(kPopupTop + 1, 34, 13) == "Title: Ending";
    };
    ASSERT_TRUE(t->waitForScreen(popupShown, "the pop-up"));
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) {
            return s.row(0).rfind(kIdleTitle, 0) == 0 && s.row(23) == kHelpLines[2];
        },
        "the end of the playlist", milliseconds(5000)));
    EXPECT_TRUE(holdsFor(*t, [&] { return popupShown(*t); }, "the pop-up", milliseconds(500)));
    t->press(Key::Escape);
    EXPECT_TRUE(holdsFor(
        *t, [&] { return popupShown(*t); }, "the pop-up after the first ESC", milliseconds(700)));
    t->press(Key::Escape);
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return s.row(kPopupTop + 1).find("Title:") == std::string::npos; },
        "the pop-up closed"));
    t->press(Key::Down);
    EXPECT_TRUE(waitForCursor(*t, kListTop + 1, "b.mp3"));
    EXPECT_TRUE(t->running());
}
