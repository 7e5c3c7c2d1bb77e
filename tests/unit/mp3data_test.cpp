// SPDX-License-Identifier: GPL-2.0-or-later
// The ID3v1 reader and its field trimming, on files that each test writes itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

namespace songinfo_testing {  // songinfo_test.cpp
// The compiler cannot check these declarations against their definitions; a parameter type changed
// on one side only ends in a link error.
std::string makeScratchDir();
void removeScratchDir(const std::string &dir);
void writeBytes(const std::string &path, const std::string &bytes);
std::string captureStderr(const std::function<void()> &run);
std::string id3Tag(const std::string &title, const std::string &artist, const std::string &album,
                   const std::string &year);
void expectReturnsPromptly(const std::function<void()> &run);
int openDescriptors();
}  // namespace songinfo_testing

using namespace songinfo_testing;

namespace {

// The count constructor is needed because a string built from a literal would end at its first
// NUL. These bytes count towards size() and survive concatenation with +.
std::string nuls(size_t n) { return std::string(n, '\0'); }
std::string blanks(size_t n) { return std::string(n, ' '); }

TEST(RemoveSpaces, TrimsOnlyThePaddingOfAField) {
    struct Case {
        const char *what;
        std::string field;  // the field and whatever follows it in the tag
        // Number of bytes that belong to the field. Whatever lies beyond it in the string stands
        // for the next field and must not reach the result.
        int width;
        std::string expected;
    };
    // Blanks are dropped from the end of the width backwards, and a NUL halts that. "Song", two
    // blanks and 24 NULs keep both blanks, while 28 letters, two blanks and "Band" at width 30
    // lose the blanks and never reach "Band". A carriage return cuts the text wherever it stands.
    const Case cases[] = {
        {"blank padding", "Song" + blanks(26), 30, "Song"},
        {"NUL padding", "Song" + nuls(26), 30, "Song"},
        {"blanks before NUL padding stay", "Song" + blanks(2) + nuls(24), 30, "Song  "},
        {"a NUL stops the trim", "Song " + nuls(1) + blanks(24), 30, "Song "},
        {"inner blanks stay", "My  Song" + blanks(22), 30, "My  Song"},
        {"leading blanks stay", "  Song" + nuls(24), 30, "  Song"},
        {"all blanks", blanks(30), 30, ""},
        {"all NUL", nuls(30), 30, ""},
        {"carriage return ends the text", "Song\r" + blanks(25), 30, "Song"},
        {"carriage return before more text", "Song\rjunk" + nuls(21), 30, "Song"},
        {"full width, no NUL, next field follows", std::string(30, 'A') + "Band", 30,
         std::string(30, 'A')},
        {"full width ending in blanks", std::string(28, 'A') + "  Band", 30, std::string(28, 'A')},
        {"year followed by the comment", "1999" + std::string("a comment"), 4, "1999"},
        {"short year with blanks", "99  a comment", 4, "99"},
        {"bytes taken as they are", "Caf\xc3\xa9" + nuls(25), 30, "Caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The result is copied into a std::string at once, because the next call overwrites the
        // buffer it points to.
        EXPECT_EQ(std::string(removespaces(c.field.data(), c.width)), c.expected);
    }
}

// The second text is shorter on purpose: if its end were not marked, the As of the first call
// would show after "Hi". Callers that need two fields must copy the first before asking for the
// second.
TEST(RemoveSpaces, EachCallReplacesTheLastText) {
    const std::string longer(30, 'A');
    const std::string shorter = "Hi\r" + std::string(27, 'B');
    const char *first = removespaces(longer.data(), 30);
    const char *second = removespaces(shorter.data(), 30);
    EXPECT_EQ(first, second);  // one buffer
    EXPECT_STREQ(second, "Hi");
}

// Gives each test its own directory and one SongInfo. A test calls read() first, which refills
// info, and then checks info directly or through expectUnread().
class Id3Reader : public ::testing::Test {
  protected:
    void SetUp() override { dir = makeScratchDir(); }
    void TearDown() override { removeScratchDir(dir); }

    // Runs mp3Data on path with an artist left over from before; returns the diagnostics.
    // The reader must not leave the file open.
    std::string read(const std::string &path) {
        info = SongInfo{};
        // Without this old value, the empty artist that expectUnread() checks could come from the
        // fresh struct instead of from mp3Data clearing the field.
        copyField(info.artist, FIELD_SIZE, "left over");
        // The count is taken outside captureStderr, so any descriptor that helper opens must also
        // be closed again before the second count.
        const int before = openDescriptors();
        std::string diagnostics = captureStderr([&] { mp3Data(path.c_str(), &info); });
        EXPECT_EQ(openDescriptors(), before) << "the file was left open";
        return diagnostics;
    }
    // The fallback title is the path as passed in, directory included. This holds only for names
    // that fit the field; the long name test compares a shortened title itself.
    void expectUnread(const std::string &path) {
        EXPECT_STREQ(info.title, path.c_str());
        EXPECT_STREQ(info.artist, "");
        EXPECT_STREQ(info.album, "");
        EXPECT_STREQ(info.year, "");
    }

    std::string dir;
    SongInfo info{};
};

TEST_F(Id3Reader, ReadsTheTagInTheLast128Bytes) {
    struct Case {
        const char *what;
        std::string content;
        const char *title, *artist, *album, *year;
    };
    const std::string audio(2000, '\xff');
    // A hex escape swallows every hex digit after it. "C\xe9line" works because l is not one; a
    // text with a letter from a to f next would have to be split into two literals.
    const Case cases[] = {
        {"tag after the audio", audio + id3Tag("Song", "Band", "Record", "1999"), "Song", "Band",
         "Record", "1999"},
        {"file that is only a tag", id3Tag("Song", "Band", "Record", "1999"), "Song", "Band",
         "Record", "1999"},
        {"blank-padded fields", audio + id3Tag("Song" + blanks(26), "Band" + blanks(26),
                                               blanks(30), "99  "),
         "Song", "Band", "", "99"},
        {"an empty title replaces the file name", audio + id3Tag("", "Band", "", ""), "", "Band",
         "", ""},
        {"full-width fields", audio + id3Tag(std::string(30, 'T'), std::string(30, 'R'),
                                             std::string(30, 'L'), "2024"),
         "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT", "RRRRRRRRRRRRRRRRRRRRRRRRRRRRRR",
         "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "2024"},
        // Latin-1 bytes are kept as read; only the screen takes them for Latin-1.
        {"Latin-1 text", audio + id3Tag("C\xe9line", "Mot\xf6rhead", "Sigur R\xf3s", "1997"),
         "C\xe9line", "Mot\xf6rhead", "Sigur R\xf3s", "1997"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The running number gives each row a file of its own, so no row can pass on the content
        // of an earlier one.
        const std::string path = dir + "/tagged" + std::to_string(n++) + ".mp3";
        writeBytes(path, c.content);
        EXPECT_EQ(read(path), "");
        EXPECT_STREQ(info.title, c.title);
        EXPECT_STREQ(info.artist, c.artist);
        EXPECT_STREQ(info.album, c.album);
        EXPECT_STREQ(info.year, c.year);
    }
}

TEST_F(Id3Reader, FileWithoutATagKeepsItsNameAsTitle) {
    struct Case {
        const char *what;
        std::string content;
    };
    const std::string tag = id3Tag("Song", "Band", "Record", "1999");
    // With one byte appended the file has 129 bytes, so its last 128 start at offset 1 with "AG"
    // and the marker no longer matches. The two changed markers keep the full length of 128, so
    // only the comparison of all three letters can reject them.
    const Case cases[] = {
        {"no tag", std::string(2000, '\xff')},
        {"a WAV file", "RIFF" + nuls(40) + std::string(500, '\x01')},
        {"shorter than a tag", tag.substr(0, 127)},
        {"tag not at the very end", tag + "x"},
        {"lower-case marker", "tag" + tag.substr(3)},
        {"a marker that only begins alike", "TAB" + tag.substr(3)},
        {"empty file", ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/plain" + std::to_string(n++) + ".mp3";
        writeBytes(path, c.content);
        EXPECT_EQ(read(path), "Not an ID3 TAG: " + path + "\n");
        expectUnread(path);
    }
}

TEST_F(Id3Reader, NamesThatAreNoRegularFileAreLeftUnread) {
    const std::string folder = dir + "/folder.mp3";
    const std::string fifo = dir + "/fifo.mp3";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The guarded call therefore comes before the loop, which reads the same FIFO without a time
    // limit.
    expectReturnsPromptly([&] {
        SongInfo scratch{};
        mp3Data(fifo.c_str(), &scratch);
    });
    // Going on after a failure would risk hanging the whole test run in the loop below.
    if (HasFailure()) return;

    // The elements of a braced list must share one type, hence the explicit std::string around the
    // literal.
    for (const std::string &path : {folder, fifo, std::string("/dev/null"),
                                    dir + "/missing.mp3"}) {
        SCOPED_TRACE(path);
        // Silence sets these names apart from a regular file without a tag, which does produce a
        // diagnostic.
        EXPECT_EQ(read(path), "");
        expectUnread(path);
    }
}

TEST_F(Id3Reader, UnreadableFileIsLeftUnread) {
    if (geteuid() == 0) GTEST_SKIP() << "root can read a file without read permission";
    const std::string path = dir + "/locked.mp3";
    // The file carries a valid tag, so an unread result can only come from the missing permission.
    // Deleting it later needs write permission on the directory, not on the file.
    writeBytes(path, std::string(200, '\xff') + id3Tag("Song", "Band", "Record", "1999"));
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(read(path), "");
    expectUnread(path);
}

TEST_F(Id3Reader, LongNameIsCutWholeCharactersAndStillRead) {
    // Two path components of two-byte characters, so that byte 259 of the whole name falls
    // inside a character; the cut must end before that character.
    std::string folder = dir + "/";
    // Each component takes about 200 bytes, because many file systems allow no more than 255 in
    // one name; only the whole path is long.
    for (int i = 0; i < 100; i++) folder += "\xc3\xa9";  // é
    std::string file;
    for (int i = 0; i < 100; i++) file += "\xc3\xbc";  // ü
    std::string path = folder + "/" + file + ".mp3";
    // A UTF-8 continuation byte has 10 as its top two bits. If dir has 20 bytes, the file name
    // starts at 222 and byte 259 is its 38th, a second half. If dir has 21, byte 259 is a first
    // half, and the added "a" shifts the name by one to put it right. The assertion below catches
    // a dir so long that byte 259 falls before the file name.
    if ((static_cast<unsigned char>(path[259]) & 0xC0) != 0x80) path = folder + "/a" + file + ".mp3";
    ASSERT_EQ(static_cast<unsigned char>(path[259]) & 0xC0, 0x80);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    writeBytes(path, std::string(300, 'x'));

    // The full name is read (the diagnostic shows the file was opened, and names it whole);
    // the title is cut.
    EXPECT_EQ(read(path), "Not an ID3 TAG: " + path + "\n");
    // The split character occupies bytes 258 and 259, so 258 whole bytes remain. A plain cut after
    // 259 bytes would leave its first half at the end of the title.
    EXPECT_EQ(std::string(info.title), path.substr(0, 258));
}

}  // namespace
