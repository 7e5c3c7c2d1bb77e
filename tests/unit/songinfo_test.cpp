// SPDX-License-Identifier: GPL-2.0-or-later
// Song lookup (which reader a name goes to) and the pop-up geometry; also the fixture helpers
// that the tag reader tests share.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "zinto.h"

namespace songinfo_testing {

std::string makeScratchDir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/zinto-songinfo-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
        return "";
    }
    return pattern;
}

void removeScratchDir(const std::string &dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void writeBytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
    EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    EXPECT_EQ(fclose(f), 0);
}

std::string captureStderr(const std::function<void()> &run) {
    fflush(stderr);
    FILE *sink = tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        run();
        return "";
    }
    int saved = dup(2);
    dup2(fileno(sink), 2);
    run();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    std::string text;
    rewind(sink);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
    fclose(sink);
    return text;
}

// The 128 bytes of an ID3v1 tag with NUL-padded fields, a comment and a genre.
std::string id3Tag(const std::string &title, const std::string &artist, const std::string &album,
                   const std::string &year) {
    auto field = [](const std::string &text, size_t width) {
        std::string f = text.substr(0, width);
        f.resize(width, '\0');
        return f;
    };
    return "TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4) +
           field("a comment", 30) + std::string(1, '\x11');
}

// What the Ogg reader writes for a file that libvorbisfile does not take for Ogg Vorbis.
extern const char *const NOT_AN_OGG =
    "Input does not appear to be an Ogg bitstream.\n"
    "Our return code is -132 .\n"
    "OV_ENOTVORBIS - Bitstream is not Vorbis data.\n";

// Fails when run does not come back within five seconds (it runs in a child that an alarm
// ends), as a reader held by a FIFO without a writer would.
void expectReturnsPromptly(const std::function<void()> &run) {
    EXPECT_EXIT(
        {
            alarm(5);
            run();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The number of descriptors the process has open: a reader that leaves its file open shows.
int openDescriptors() {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

}  // namespace songinfo_testing

using namespace songinfo_testing;

namespace {

class SongLookup : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeScratchDir(); }
    void TearDown() override { removeScratchDir(dir); }
    std::string dir;
};

// The Ogg reader takes a name whose last component ends in .ogg or .oga, in any case, after a
// stem, as zinto-mklist does; a folder's name has no say.
TEST_F(SongLookup, ChoosesTheReaderByTheExtensionOfTheLastNameAndEmptiesTheRecordFirst) {
    struct Case {
        const char *name;     // relative to the scratch folder
        std::string content;  // written to the file
        const char *diagnostics;  // NO_ID3_TAG: the ID3v1 reader's line, which names the file
    };
    const std::string noTag(300, 'x');
    const char *const NO_ID3_TAG = "the ID3v1 reader's message with the file's name";
    const Case cases[] = {
        {"song.mp3", noTag, NO_ID3_TAG},
        {"song.wav", noTag, NO_ID3_TAG},
        {"songogg.mp3", noTag, NO_ID3_TAG},  // "ogg" without its dot
        {"song.og", noTag, NO_ID3_TAG},
        {"song.oggx", noTag, NO_ID3_TAG},
        {"song", noTag, NO_ID3_TAG},  // no extension
        {".ogg", noTag, NO_ID3_TAG},  // a hidden file with no stem
        {"song.ogg", noTag, NOT_AN_OGG},
        {"SONG.OGG", noTag, NOT_AN_OGG},
        {"a.Ogg", noTag, NOT_AN_OGG},
        {"Live.oga", noTag, NOT_AN_OGG},
        {"x.OGA", noTag, NOT_AN_OGG},
        {"old.ogg/song.mp3", noTag, NO_ID3_TAG},  // a folder's name does not count
        {"old.ogg/take.oga", noTag, NOT_AN_OGG},
        {"song.ogg.mp3", noTag, NO_ID3_TAG},
    };
    std::filesystem::create_directory(dir + "/old.ogg");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        writeBytes(path, c.content);
        for (char *f : {currentSong.title, currentSong.artist, currentSong.album,
                        currentSong.year}) {
            copyField(f, FIELD_SIZE, "left over");
        }
        currentSong.id3v1 = true;
        const std::string expected = c.diagnostics == NO_ID3_TAG
                                         ? std::string("Not an ID3 TAG: ") + path + "\n"
                                         : std::string(c.diagnostics);
        EXPECT_EQ(captureStderr([&] { get_song_struct(path.c_str()); }), expected);
        EXPECT_STREQ(currentSong.title, path.c_str());
        EXPECT_STREQ(currentSong.artist, "");
        EXPECT_STREQ(currentSong.album, "");
        EXPECT_STREQ(currentSong.year, "");
        EXPECT_FALSE(currentSong.id3v1) << "a name is no ID3v1 text";
    }
}

TEST_F(SongLookup, FillsTheRecordFromAnId3Tag) {
    const std::string path = dir + "/tagged.mp3";
    writeBytes(path, std::string(500, '\xff') + id3Tag("Song", "Band", "Record", "1999"));
    copyField(currentSong.album, FIELD_SIZE, "left over");
    EXPECT_EQ(captureStderr([&] { get_song_struct(path.c_str()); }), "");
    EXPECT_STREQ(currentSong.title, "Song");
    EXPECT_STREQ(currentSong.artist, "Band");
    EXPECT_STREQ(currentSong.album, "Record");
    EXPECT_STREQ(currentSong.year, "1999");
    EXPECT_TRUE(currentSong.id3v1);
}

TEST(SongInfoPopup, NothingToShowWritesTheDiagnosticOnly) {
    // Title, artist and album decide; a year alone is not enough for a pop-up.
    for (const char *year : {"", "1999"}) {
        SCOPED_TRACE(year);
        currentSong = SongInfo{};
        copyField(currentSong.year, FIELD_SIZE, year);
        EXPECT_EQ(captureStderr([] { view_songinfo(); }),
                  "No title available for this song... or anything else for that matter.\n");
    }
}

TEST(PopupGeometry, CentresTheBoxAndKeepsTenColumnsFree) {
    struct Case {
        int longest, cols;
        int inner, width, left;
    };
    const Case cases[] = {
        {25, 80, 33, 35, 24},   // title 10, artist 25, album 5
        {100, 80, 70, 72, 5},   // wider than the screen allows
        {62, 80, 70, 72, 5},    // exactly at the limit
        {1, 80, 9, 11, 36},
        {25, 81, 33, 35, 24},   // both halves in whole numbers
        {10, 20, 10, 12, 5},
        {4, 132, 12, 14, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "longest " << c.longest << ", cols " << c.cols);
        PopupGeometry g = popupGeometry(c.longest, c.cols, 24);
        EXPECT_EQ(g.inner, c.inner);
        EXPECT_EQ(g.width, c.width);
        EXPECT_EQ(g.left, c.left);
        EXPECT_EQ(g.height, 7);
        EXPECT_EQ(g.top, 10);
    }
}

// The pop-up stands at row 10 while its 7 rows fit inside the list window (screen rows 2 to
// lines - 5), else on the list window's last rows; a list window of fewer than 7 rows has no
// place for it.
TEST(PopupGeometry, StandsAtRowTenOrWhereItFitsInTheListWindow) {
    struct Case {
        int lines, top;
    };
    const Case cases[] = {
        {24, 10}, {21, 10},  // rows 10 to 16 inside the list window
        {20, 9},  {15, 4},   // moved up to end on the list window's last row
        {13, 2},             // a list window of exactly 7 rows
        {12, -1}, {6, -1},   // no place
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "lines " << c.lines);
        PopupGeometry g = popupGeometry(25, 80, c.lines);
        EXPECT_EQ(g.top, c.top);
        EXPECT_EQ(g.left, 24);
        EXPECT_EQ(g.height, 7);
    }
}

// The pop-up's rows as curses leaves them: a text wider than the pop-up wraps to column 0 of
// the next row, where the next line is drawn over it, and the border covers columns 0 and
// inner + 1. Two-column characters that are covered in part leave a blank.
TEST(PopupRows, WrapsLikeCursesAndLeavesNoHalfCharacter) {
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const std::string kana = "\xe3\x82\xa2";  // one character of two columns
    auto times = [](const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += s;
        return out;
    };
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        int inner;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        {"short lines", {"Title: T", "Artist: A", "Album: L", "Year: Y", "ESC to exit"}, 12,
         {"Title: T    ", "Artist: A   ", "Album: L    ", "Year: Y     ", "ESC to exit "}},
        // "Title: abcdefghijklmnop" in 10 columns: 10 on row 1, the border's column, then
        // column 0 (the border) and on from column 1 on row 2, under the artist's line.
        {"a wrapped line under the next",
         {"Title: abcdefghijklmnop", "Artist: A", "", "", ""}, 10,
         {"Title: abc", "Artist: Ao", "          ", "          ", "          "}},
        // Row 1 holds "Title: " and kana up to the border, which covers half of the last one;
        // the rest wraps over rows 2 and 3, and the artist's line ends on the left half of a
        // kana, whose right half is then a blank. Column 0 of rows 2 and 3 is the border's.
        {"an artist ending on half a kana",
         {"Title: " + times(kana, 20), "Artist: xy", "", "", ""}, 14,
         {"Title: " + times(kana, 3) + " ", "Artist: xy " + kana + " ",
          " " + times(kana, 6) + " ", "              ", "              "}},
        // A kana that no longer fits before the window's edge goes to the next row, where
        // the border covers its left half.
        {"a kana at the edge", {"Title: a" + times(kana, 3), "", "", "", ""}, 12,
         {"Title: a" + times(kana, 2), "            ", "            ", "            ",
          "            "}},
        // Combining accents stay with their letter.
        {"combining", {"Title: e\xcc\x81", "", "", "", ""}, 9,
         {"Title: e\xcc\x81 ", "         ", "         ", "         ", "         "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> rows = popupRows(c.lines, c.inner);
        EXPECT_EQ(rows, c.rows);
        for (const std::string &row : rows) EXPECT_EQ(screenWidth(row.c_str()), c.inner) << row;
    }
    setlocale(LC_ALL, "C");
}

}  // namespace
