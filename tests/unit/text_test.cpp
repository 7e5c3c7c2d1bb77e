// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>

#include "zinto.h"

TEST(TimeFormat, MinutesAndSeconds) {
    struct Case {
        int seconds;
        const char *text;
    } cases[] = {
        {0, " 0:00"},  {59, " 0:59"},     {3725, "62:05"}, {6000, "100:00"},
        {-5, " 0:-5"}, {-65, "-1:-5"},    {60, " 1:00"},
    };
    for (const Case &c : cases) EXPECT_EQ(formatTime(c.seconds), c.text) << c.seconds;
}

class ScreenText : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(ScreenText, CutsAtColumnsNeverInsideACharacter) {
    struct Case {
        const char *name;
        int cols;
        const char *shown;
    } cases[] = {
        {"abcdef", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"abc", -1, ""},
        {"Bj\xc3\xb6rk", 3, "Bj\xc3\xb6"},
        // Each of these characters takes two columns: five columns hold two of them.
        {"\xe6\x9d\xb1\xe4\xba\xac\xe4\xba\x8b\xe5\xa4\x89", 5, "\xe6\x9d\xb1\xe4\xba\xac"},
        {"\xe6\x9d\xb1\xe4\xba\xac\xe4\xba\x8b\xe5\xa4\x89", 8,
         "\xe6\x9d\xb1\xe4\xba\xac\xe4\xba\x8b\xe5\xa4\x89"},
        // Decomposed form: a combining accent takes no column and stays with its letter.
        {"Bjo\xcc\x88rk", 10, "Bjo\xcc\x88rk"},
        {"Bjo\xcc\x88rk", 3, "Bjo\xcc\x88"},
        {"Cafe\xcc\x81", 4, "Cafe\xcc\x81"},
    };
    for (const Case &c : cases) EXPECT_EQ(screenText(c.name, c.cols), c.shown) << c.name;
}

TEST_F(ScreenText, ControlsAndInvalidBytesShowVisibly) {
    struct Case {
        const char *name;
        int cols;
        const char *shown;
    } cases[] = {
        {"a\tb", 10, "a^Ib"},
        {"a\x1b[2Jb", 10, "a^[[2Jb"},
        {"a\rb", 10, "a^Mb"},
        {"x\x7f", 10, "x^?"},
        {"a\tb", 2, "a"},  // the two columns of ^I do not fit after a
        {"a\tb", 3, "a^I"},  // ^I fills the width exactly
        {"ab\t", 3, "ab"},   // one column left: ^I is left out whole, never cut to "^"
        {"\t", 1, ""},
        {"\xff\xfe ok", 10, "?? ok"},
        {"\xc3", 10, "?"},               // a character cut short at the end of the name
        {"\xc2\x85x", 10, "?x"},         // a C1 control character
        {"a\xe6\x9d", 10, "a??"},
        // Controls of the text's direction show as '?', one column each, so that none can
        // reorder the row: the overrides and embeddings U+202A to U+202E, the isolates U+2066
        // to U+2069, the marks U+200E, U+200F and U+061C.
        {"a\xe2\x80\xaegpj.exe", 20, "a?gpj.exe"},  // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", 10, "????"},
        {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", 10, "?x?y?z?"},
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9cz", 10, "???z"},
        {"ab\xe2\x80\xae", 2, "ab"},  // no column left for it
        // Neighbours that are no controls of direction stay as they are.
        {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xb0", 10, "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xb0"},
    };
    for (const Case &c : cases) EXPECT_EQ(screenText(c.name, c.cols), c.shown) << c.name;
}

TEST_F(ScreenText, WidthCountsColumnsAsShown) {
    struct Case {
        const char *text;
        int cols;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xc3\x84rtist \xc3\x9cn\xc3\xaf" "code", 14},  // 17 bytes
        {"\xe6\x9d\xb1\xe4\xba\xac", 4},
        {"a\tb", 4},      // ^I
        {"\xff\xfe", 2},  // ??
        {"e\xcc\x81", 1},  // a combining accent takes no column
    };
    for (const Case &c : cases) EXPECT_EQ(screenWidth(c.text), c.cols) << c.text;
}

TEST(Utf8Check, TellsValidUtf8) {
    struct Case {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ASCII", true},
        {"C\xc3\xa9line", true},
        {"\xe6\x9d\xb1", true},
        {"\xf0\x9f\x8e\xb5", true},          // U+1F3B5
        {"C\xe9line", false},                   // Latin-1
        {"Caf\xc3\xa9 \xe9t\xe9", false},     // UTF-8 and Latin-1 in one text
        {"\xc3", false},                        // cut short
        {"\xe6\x9d", false},
        {"\x80", false},                        // a continuation byte alone
        {"\xc0\xa9", false},                   // overlong
        {"\xe0\x80\xa9", false},
        {"\xed\xa0\x80", false},               // a UTF-16 surrogate
        {"\xf4\x90\x80\x80", false},          // past U+10FFFF
        {"\xff", false},
    };
    for (const Case &c : cases) EXPECT_EQ(isUtf8(c.text), c.valid) << c.text;
}

// ID3v1 text is Latin-1 unless it is valid UTF-8; other tag text is shown as it is.
TEST_F(ScreenText, TagTextTakesId3v1BytesForLatin1UnlessTheyAreUtf8) {
    struct Case {
        const char *field;
        bool id3v1;
        const char *shown;
    } cases[] = {
        {"C\xe9line Dion", true, "C\xc3\xa9line Dion"},
        {"Mot\xf6rhead", true, "Mot\xc3\xb6rhead"},
        {"C\xc3\xa9line Dion", true, "C\xc3\xa9line Dion"},
        {"Plain", true, "Plain"},
        {"", true, ""},
        {"Caf\xc3\xa9 \xe9t\xe9", true, "Caf\xc3\x83\xc2\xa9 \xc3\xa9t\xc3\xa9"},
        {"\x85x", true, "\xc2\x85x"},  // a C1 control, which the screen then shows as '?'
        {"C\xe9line Dion", false, "C\xe9line Dion"},  // Vorbis comments stay as they are
    };
    for (const Case &c : cases) EXPECT_EQ(tagText(c.field, c.id3v1), c.shown) << c.field;
    EXPECT_EQ(screenText(tagText("\x85x", true).c_str(), 10), "?x");
}

TEST(TagText, ALocaleWithoutTheCharacterShowsAQuestionMark) {
    ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(tagText("C\xe9line", true), "C?line");
}

TEST(FieldCopy, NeverOverflowsNorSplitsACharacter) {
    char field[8];
    struct Case {
        std::string src;
        const char *copied;
    } cases[] = {
        {"short", "short"},
        {"exactly", "exactly"},         // 7 bytes fill the field with its NUL
        {"too long text", "too lon"},
        {"abcde\xc3\xb6xyz", "abcde\xc3\xb6"},  // the two-byte character fits whole
        {"abcdef\xc3\xb6", "abcdef"},           // it would be split: it is left out
        {"abcd\xe6\x9d\xb1\xe4", "abcd\xe6\x9d\xb1"},
        {"abcde\xe6\x9d\xb1", "abcde"},
        {"\x80\x80\x80\x80\x80\x80\x80\x80\x80", "\x80\x80\x80\x80\x80\x80\x80"},
        // A four-byte character across the cut backs off by all three continuation bytes.
        {"abcd\xf0\x9f\x8e\xb5", "abcd"},
        {"abcdef\xf0\x9f\x8e\xb5", "abcdef"},
        {"abc\xf0\x9f\x8e\xb5z", "abc\xf0\x9f\x8e\xb5"},
    };
    for (const Case &c : cases) {
        memset(field, 'Z', sizeof field);
        copyField(field, sizeof field, c.src.c_str());
        EXPECT_STREQ(field, c.copied) << c.src;
    }
}

TEST(FieldCopy, StopsAtGivenLength) {
    char field[16];
    EXPECT_EQ(copyField(field, sizeof field, "abcdef", 3), 3u);
    EXPECT_STREQ(field, "abc");
}

TEST(ScrollSteps, RowsTheListMovesToShowTheCursor) {
    struct Case {
        int cursor, first, rows, steps;
    } cases[] = {
        {5, 0, 18, 0},  {17, 0, 18, 0},  {18, 0, 18, 1},      {30, 0, 18, 13},
        {0, 10, 18, -10}, {999999, 0, 18, 999982}, {3, 3, 18, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(scrollSteps(c.cursor, c.first, c.rows), c.steps)
            << c.cursor << " " << c.first << " " << c.rows;
    }
}

TEST(MessageName, ALongNameIsCutWithItsLengthNoted) {
    const std::string upTo(MESSAGE_NAME_BYTES, 'a');
    // A two-byte character that would straddle the cut is left out whole.
    const std::string straddling = std::string(MESSAGE_NAME_BYTES - 1, 'b') + "\xc3\xa9" + "c";
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"music/a.ogg", "music/a.ogg"},
        {upTo, upTo},
        {upTo + "z", upTo + "... (301 bytes)"},
        {straddling, std::string(MESSAGE_NAME_BYTES - 1, 'b') + "... (302 bytes)"},
        {std::string(50 << 20, 'x'), std::string(MESSAGE_NAME_BYTES, 'x') + "... (52428800 bytes)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nameForMessage(c.name), c.shown) << c.name.size();
    }
}
