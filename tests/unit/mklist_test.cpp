// zinto-mklist's rules that compute something: the order of the list, the kind of a file by its
// name, the extension a report names, how a name is shown in messages, and the length of a
// Monkey's Audio file by its header, a format that no encoder here writes.
#include "mklist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using mklist::Kind;

TEST(MklistOrder, NaturalOrderWithByteOrderAsTheTieBreak) {
    // Each pair: the first sorts before the second.
    const std::pair<const char *, const char *> before[] = {
        {"a-ha", "Album"},            // case folded: '-' before 'l'
        {"Album/2 x", "Album/10 x"},  // digit runs by value
        {"Album/9", "Album/10"},
        {"Album", "Zucchero"},
        {"abba", "Zucchero"},
        {"track 01", "track 1"},  // the same value: byte order
        {"track 001", "track 01"},
        {"B", "b"},  // the same but for case: byte order
        {"Ab", "ab"},
        {"ab", "aB1"},  // a name before the longer names it begins
        {"x", "x0"},
        {"x9", "x10"},
        {"x09", "x10"},
        {"x1y", "x01z"},                                     // the value is alike, the rest decides
        {"n18446744073709551615", "n18446744073709551616"},  // past 64 bits
        {"n99999999999999999999999", "n100000000000000000000000"},
        {"a b", "a-b"},  // other bytes by their value
        {"a/b", "a0"},
        {"a9", "aa"},       // a digit before a letter
        {"Z", "\xc3\xa9"},  // bytes of other characters after ASCII
        {"", "a"},
    };
    for (const auto &[a, b] : before) {
        EXPECT_TRUE(mklist::naturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(mklist::naturalLess(b, a)) << b << " < " << a;
    }
    for (const char *a : {"", "a", "track 01", "Album/10"}) {
        EXPECT_FALSE(mklist::naturalLess(a, a)) << a;
    }

    // Sorting gives one order whatever the order it starts from.
    std::vector<std::string> names = {"b10", "B2", "b2", "b02", "a", "A", "b1", "B10", "b01"};
    const std::vector<std::string> sorted = {"A",   "a",  "b01", "b1", "B2",
                                             "b02", "b2", "B10", "b10"};
    std::sort(names.begin(), names.end());
    do {
        std::vector<std::string> copy = names;
        std::sort(copy.begin(), copy.end(), [](const std::string &x, const std::string &y) {
            return mklist::naturalLess(x.c_str(), y.c_str());
        });
        ASSERT_EQ(copy, sorted);
    } while (std::next_permutation(names.begin(), names.begin() + 5));
}

TEST(MklistKind, ByTheExtensionOfTheName) {
    const std::pair<const char *, Kind> cases[] = {
        {"a.ogg", Kind::Vorbis},   {"A.OGA", Kind::Vorbis}, {"x.y.Mp3", Kind::Mpeg},
        {"b.mp2", Kind::Mpeg},     {"c.mp1", Kind::Mpeg},   {"d.flac", Kind::Other},
        {"e.WAV", Kind::Other},    {"f.669", Kind::Other},  {"g.xm", Kind::Other},
        {".mp3", Kind::None},      {"mp3", Kind::None},     {"x.", Kind::None},
        {"x.mp3.txt", Kind::None}, {"x.mp33", Kind::None},  {"x.flacflac", Kind::None},
        {"x.mp", Kind::None},
    };
    for (const auto &[name, kind] : cases) EXPECT_EQ(mklist::musicKind(name), kind) << name;
}

TEST(MklistReport, ExtensionOfTheLastComponentInLowerCase) {
    const std::pair<const char *, const char *> cases[] = {
        {"a.FLAC", ".flac"}, {"dir.mp3/x.Wav", ".wav"}, {"a/b.c.Ogg", ".ogg"},
        {"dir.mp3/x", ""},   {"a/.flac", ""},           {"x", ""},
    };
    for (const auto &[name, ext] : cases) EXPECT_EQ(mklist::lowerExtension(name), ext) << name;
}

class MklistShownName : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(MklistShownName, NothingOfANameReachesTheTerminalRaw) {
    const struct {
        const char *path;
        int cols;
        const char *shown;
    } cases[] = {
        {"", 80, "."},
        {"Music/", 80, "Music"},
        {"/", 80, "/"},
        {"a\nb", 80, "a\\nb"},
        {"\033[31mred", 80, "^[[31mred"},
        {"\033]0;t\007x", 80, "^[]0;t^Gx"},
        {"cr\rx\x7f", 80, "cr^Mx^?"},
        {"\xff\xc3\xa9", 80, "?\xc3\xa9"},
        {"abcdef", 3, "abc"},
        {"ab\033", 3, "ab"},  // ^[ is two columns: left out whole
    };
    for (const auto &c : cases) EXPECT_EQ(mklist::shownName(c.path, c.cols), c.shown) << c.path;
}

// The descriptor and header of a Monkey's Audio file of version 3.99, mono at 44.1 kHz, with
// frames of 73,728 samples of which the last holds finalBlocks, and no audio after them.
std::string monkeysAudio(uint32_t frames, uint32_t finalBlocks) {
    std::string b = "MAC ";
    auto put = [&b](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) b += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    put(3990, 2);
    put(0, 2);
    for (uint32_t size : {52u, 24u, 0u, 0u, 1000u, 0u, 0u}) put(size, 4);  // the parts' sizes
    b += std::string(16, '\0');                                            // MD5
    put(2000, 2);                                                          // compression level
    put(0, 2);
    for (uint32_t v : {73728u, finalBlocks, frames}) put(v, 4);
    put(16, 2);  // bits per sample
    put(1, 2);   // channels
    put(44100, 4);
    return b + std::string(1000, '\0');
}

TEST(MklistLength, MonkeysAudioByItsHeaderInWholeSeconds) {
    const struct {
        const char *what;
        std::string bytes;
        int seconds;
    } cases[] = {
        // 158,760 samples: 3.6 s, which a length rounded to the second would make 4.
        {"three frames", monkeysAudio(3, 158760 - 2 * 73728), 3},
        {"no frames", monkeysAudio(0, 0), 0},
        {"the descriptor alone", monkeysAudio(3, 11304).substr(0, 52), 0},
    };
    char path[] = "/tmp/mklist-ape-XXXXXX";
    const int scratch = mkstemp(path);
    ASSERT_GE(scratch, 0);
    close(scratch);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FILE *f = fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        ASSERT_EQ(fclose(f), 0);
        const int fd = open(path, O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(mklist::taggedLength(fd, ".ape"), c.seconds);
        // The reader closed fd: the next descriptor opened is the same number again.
        const int next = open(path, O_RDONLY);
        EXPECT_EQ(next, fd);
        close(next);
    }
    unlink(path);
}

}  // namespace

namespace {

// A Musepack stream whose first packet is of size 0, which TagLib takes as a size below zero
// and so asks for the rest of the file in one read, in a sparse file of more than 4 GiB: the
// read must neither overrun its buffer nor take the whole rest into memory.
TEST(MklistLength, AReadToTheEndOfAFileOfMoreThan4GiBStaysInItsBuffer) {
    char path[] = "/tmp/mklist-big-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    const char header[] = "MPCKSH\0\0";
    ASSERT_EQ(write(fd, header, 8), 8);
    if (ftruncate(fd, (4LL << 30) + 8192) != 0) {
        close(fd);
        GTEST_SKIP() << "no file of more than 4 GiB can be made here";
    }
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(mklist::taggedLength(fd, ".mpc"), 0);
}

}  // namespace
