// SPDX-License-Identifier: GPL-2.0-or-later
// zinto-mklist's rules that compute something: the order of the list, the kind of a file by its
// name, the extension a report names, how a name is shown in messages, and the length of a
// Monkey's Audio file, whole or cut short, a format that no encoder here writes, and what an MPEG
// header frame says of its stream.
#include "mklist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <deque>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "../ogg.h"
#include "core.h"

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
        {"x19", "x100"},  // alike up to within a run of digits
        {"CD 19/a", "CD 100/a"},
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
        {"x.mp", Kind::None},      {".ogg", Kind::None},    {"x.ogg.txt", Kind::None},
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
// frames of 73,728 samples of which the last holds finalBlocks. Without frameSizes, 1000 bytes
// of frames and no seek table follow; with them, a seek table of as many frames and filler bytes
// of those sizes for their data.
std::string monkeysAudio(uint32_t frames, uint32_t finalBlocks,
                         const std::vector<uint32_t> &frameSizes = {}) {
    std::string b = "MAC ";
    auto put = [&b](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) b += static_cast<char>(value >> (8 * i) & 0xFF);
    };
    const uint32_t table = 4 * static_cast<uint32_t>(frameSizes.size());
    uint32_t data = 0;
    for (uint32_t size : frameSizes) data += size;
    if (frameSizes.empty()) data = 1000;
    put(3990, 2);
    put(0, 2);
    for (uint32_t size : {52u, 24u, table, 0u, data, 0u, 0u}) put(size, 4);  // the parts' sizes
    b += std::string(16, '\0');                                               // MD5
    put(2000, 2);                                                             // compression level
    put(0, 2);
    for (uint32_t v : {73728u, finalBlocks, frames}) put(v, 4);
    put(16, 2);  // bits per sample
    put(1, 2);   // channels
    put(44100, 4);
    for (uint32_t i = 0, at = 52 + 24 + table; i < frameSizes.size(); at += frameSizes[i++]) {
        put(at, 4);
    }
    return b + std::string(data, '\x55');
}

// Reads the file of bytes as a file named listed, returning the length and what was warned.
std::pair<int, std::string> lengthOfFile(const std::string &bytes, const std::string &extension,
                                         const std::string &listed = "") {
    char path[] = "/tmp/mklist-length-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    lseek(fd, 0, SEEK_SET);
    testing::internal::CaptureStderr();
    const int seconds = mklist::taggedLength(fd, extension, listed);
    const std::string warned = testing::internal::GetCapturedStderr();
    // The reader closed fd: the next descriptor opened is the same number again.
    const int next = open("/dev/null", O_RDONLY);
    EXPECT_EQ(next, fd);
    close(next);
    return {seconds, warned};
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
        // 19 hours in a file of 1 kB: no stream of the format is that small.
        {"more frames than the file holds", monkeysAudio(100000, 1000), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lengthOfFile(c.bytes, ".ape").first, c.seconds);
    }
}

// A Monkey's Audio file that ends before its frames do has the frames that its seek table puts
// wholly inside it, where the frame cut short holds less than a second; with a frame of 1.7 s cut
// short, or no table to tell, it is listed 0 with a warning. Frames are read in whole words of
// four bytes from the first one's start.
TEST(MklistLength, MonkeysAudioCutShortHasItsWholeFramesOrZeroWithAWarning) {
    // Five frames: 4 x 73,728 samples and 20,000 (0.45 s), 7.1 s in all. The frames start at 96,
    // 1097, 2096, 3098 and 4098 and end at 4399; the words of the frames end at 1100, 2096,
    // 3100 and 4100 before it.
    const std::string tune = monkeysAudio(5, 20000, {1001, 999, 1002, 1000, 301});
    const std::string warning = "zinto-mklist: cut.ape: cut short inside its audio, where its "
                                "length cannot be told to the second; listed with length 0\n";
    std::string backwards = tune;
    backwards[76 + 9] = 0;  // the third frame's start, 2096, now 48: before the second's
    const struct {
        const char *what;
        std::string bytes;
        int seconds;
        bool warned;
    } cases[] = {
        {"whole", tune, 7, false},
        {"with bytes after its frames", tune + std::string(300, 'x'), 7, false},
        {"at the end of a frame's words", tune.substr(0, 3100), 5, false},
        {"at the next frame's start, inside a word", tune.substr(0, 1097), 0, true},
        {"inside the third frame", tune.substr(0, 2600), 0, true},
        {"inside the last frame", tune.substr(0, 4200), 6, false},
        {"before any frame", tune.substr(0, 90), 0, false},
        {"without a seek table", monkeysAudio(5, 20000).substr(0, 600), 0, true},
        {"with a seek table that goes back", backwards.substr(0, 3100), 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [seconds, warned] = lengthOfFile(c.bytes, ".ape", "cut.ape");
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(warned, c.warned ? warning : "");
    }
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

// A layer III frame of 417 bytes whose first four bytes are header, with text at offset at and
// the 32-bit big-endian numbers after it.
std::vector<unsigned char> frameWith(unsigned char second, unsigned char third,
                                     unsigned char fourth, size_t at, const char *text,
                                     std::vector<uint32_t> numbers) {
    std::vector<unsigned char> frame(417, 0);
    frame[0] = 0xFF;
    frame[1] = second;
    frame[2] = third;
    frame[3] = fourth;
    memcpy(&frame[at], text, 4);
    size_t p = at + 4;
    for (uint32_t n : numbers) {
        for (int shift = 24; shift >= 0; shift -= 8)
            frame[p++] = static_cast<unsigned char>(n >> shift);
    }
    return frame;
}

}  // namespace

TEST(MklistMpegHeader, FoundWhereEachKindOfFrameKeepsIt) {
    // 0xFB: MPEG 1 layer III without CRC; 0xFA with CRC; 0xF3: MPEG 2. 0x90: 128 kbit/s at
    // 44.1 kHz (0x94 at 48 kHz on MPEG 1). 0x44: joint stereo; 0xC4: mono.
    struct Case {
        const char *what;
        std::vector<unsigned char> frame;
        bool found;
        uint32_t frames, bytes;
    };
    const Case cases[] = {
        {"MPEG 1 stereo, Xing", frameWith(0xFB, 0x90, 0x44, 36, "Xing", {3, 210, 87570}), true, 210,
         87570},
        {"MPEG 1 mono, Info", frameWith(0xFB, 0x90, 0xC4, 21, "Info", {15, 9, 3753}), true, 9,
         3753},
        {"MPEG 1 with CRC", frameWith(0xFA, 0x90, 0x44, 38, "Xing", {3, 5, 2000}), true, 5, 2000},
        {"MPEG 2 stereo", frameWith(0xF3, 0x90, 0x44, 21, "Xing", {3, 7, 3000}), true, 7, 3000},
        {"MPEG 2 mono", frameWith(0xF3, 0x90, 0xC4, 13, "Info", {3, 7, 3000}), true, 7, 3000},
        // VBRI: version 1, delay 0 and quality 80 (16 bits each), then 4000 bytes and 12
        // frames (32 bits each), in 32-bit pieces.
        {"VBRI",
         frameWith(0xFB, 0x94, 0x44, 36, "VBRI", {0x00010000, 0x00500000, 0x0FA00000, 0x000C0000}),
         true, 12, 4000},
        {"Xing without the bytes", frameWith(0xFB, 0x90, 0x44, 36, "Xing", {1, 210}), false, 0, 0},
        {"Xing where a mono frame has none", frameWith(0xFB, 0x90, 0xC4, 36, "Xing", {3, 1, 2}),
         false, 0, 0},
        {"layer II", frameWith(0xFD, 0x90, 0x44, 36, "Xing", {3, 210, 87570}), false, 0, 0},
        {"free bit rate", frameWith(0xFB, 0x00, 0x44, 36, "Xing", {3, 210, 87570}), false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mklist::MpegHeader header;
        EXPECT_EQ(mklist::readMpegHeader(c.frame.data(), c.frame.size(), &header), c.found);
        if (!c.found) continue;
        EXPECT_EQ(header.frames, c.frames);
        EXPECT_EQ(header.bytes, c.bytes);
    }
    // Cut before the header ends: nothing is read past the bytes that are there.
    mklist::MpegHeader header;
    std::vector<unsigned char> frame = frameWith(0xFB, 0x90, 0x44, 36, "Xing", {3, 210, 87570});
    EXPECT_FALSE(mklist::readMpegHeader(frame.data(), 50, &header));
}

TEST(MklistMpegHeader, BelievedOnlyWhenItsCountsFitTheFile) {
    // MPEG 1 at 44.1 kHz: frames of 104 to 1045 bytes. A 5.6 s stream of 128 kbit/s: 215
    // frames of 417 or 418 bytes.
    mklist::MpegHeader header;
    std::vector<unsigned char> frame = frameWith(0xFB, 0x90, 0x44, 36, "Xing", {3, 215, 89800});
    ASSERT_TRUE(mklist::readMpegHeader(frame.data(), frame.size(), &header));
    struct Case {
        uint32_t frames, bytes;
        uint64_t audio;
        bool agrees;
    };
    const Case cases[] = {
        {215, 89800, 89800, true},
        {215, 89800, 89800 - 4 * 1045, true},  // a few frames fewer: a tagger's count
        {215, 89800, 89800 + 4 * 1045, true},
        {215, 89800, 89800 - 4 * 1045 - 1, false},  // cut short
        {215, 89800, 40000, false},
        {215, 89800, 2 * 89800, false},  // two joined
        {3000000, 89800, 89800, false},  // more frames than any bit rate packs into the bytes
        {20, 89800, 89800, false},       // fewer than any bit rate needs for them
        {0, 89800, 89800, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.bytes) + " bytes, " +
                     std::to_string(c.audio) + " in the file");
        header.frames = c.frames;
        header.bytes = c.bytes;
        EXPECT_EQ(mklist::headerAgrees(header, c.audio), c.agrees);
    }
}

namespace {

// An Ogg page of the stream serial: its flags (1 continued, 2 first), position, the packets
// (or pieces of them) it ends and, when open is true, a last piece that goes on to the next.
std::string oggPage(uint32_t serial, int flags, int64_t granule, std::vector<std::string> packets,
                    bool open = false) {
    std::string lacing, body;
    for (size_t i = 0; i < packets.size(); i++) {
        size_t n = packets[i].size();
        for (; n >= 255; n -= 255) lacing += '\xff';
        if (!(open && i + 1 == packets.size())) lacing += static_cast<char>(n);
        body += packets[i];
    }
    std::string page = "OggS";
    page += '\0';
    page += static_cast<char>(flags);
    for (int i = 0; i < 8; i++)
        page += static_cast<char>(static_cast<uint64_t>(granule) >> (8 * i));
    for (int i = 0; i < 4; i++) page += static_cast<char>(serial >> (8 * i));
    page += std::string(8, '\0');  // the page number and the checksum
    page += static_cast<char>(lacing.size());
    page += lacing + body;
    uint32_t crc = oggChecksum(page);
    for (int i = 0; i < 4; i++) page[22 + i] = static_cast<char>(crc >> (8 * i));
    return page;
}

// The identification header of a stereo stream at 44.1 kHz.
std::string vorbisIdentification() {
    std::string id = std::string("\x01vorbis", 7) + std::string(4, '\0') + '\x02';
    id += std::string("\x44\xac\x00\x00", 4) + std::string(12, '\0') + '\xb8' + '\x01';
    return id;
}

constexpr uint32_t kSerial = 1234;
constexpr int64_t kRate = 44100;

// A stream whose first page of audio ends at first and whose last at last.
std::string vorbisStream(int64_t first, int64_t last) {
    return oggPage(kSerial, 2, 0, {vorbisIdentification()}) +
           oggPage(kSerial, 0, 0,
                   {std::string("\x03vorbis", 7) + "comments",
                    std::string("\x05vorbis", 7) + std::string(600, 's')}) +
           oggPage(kSerial, 0, first, {std::string(300, 'a'), std::string(300, 'b')}) +
           oggPage(kSerial, 0, (first + last) / 2, {std::string(400, 'c')}) +
           oggPage(kSerial, 4, last, {std::string(200, 'd')});
}

int secondsFromEnds(const std::string &file) {
    auto bytes = reinterpret_cast<const unsigned char *>(file.data());
    return mklist::vorbisSecondsFromEnds(bytes, file.size(), bytes, file.size());
}

}  // namespace

// A chain of 15 streams is measured from a few pages of each stream, where halving the file
// finds where each ends: under 3 % of it is read (the library's open of the chain read 8.6 %).
TEST(MklistVorbisLength, AChainOfFifteenStreamsIsMeasuredFromAFewOfItsPages) {
    char dir[] = "/tmp/mklist-chain-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = fifteenStreamChain(dir);
    ASSERT_FALSE(path.empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const long long before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    EXPECT_EQ(mklist::vorbisLength(fd, "chain.ogg"), 720);
    const long long bytes = bytesReadSoFar() - before;
    EXPECT_LT(bytes, st.st_size * 3 / 100) << "of " << st.st_size << " bytes";
    for (const char *name : {"/chain.ogg", "/noise.ogg", "/noise.wav"}) {
        unlink((std::string(dir) + name).c_str());
    }
    rmdir(dir);
}

TEST(MklistVorbisEnds, TheFirstAndLastPagesTellTheLengthOrLeaveItToTheLibrary) {
    const int64_t first = kRate / 10;            // 0.1 s of audio on the first page
    const int64_t tenAndAHalf = kRate * 21 / 2;  // 10.5 s
    const std::string whole = vorbisStream(first, tenAndAHalf);
    const std::string headers = whole.substr(0, whole.find("OggS", 100));
    std::string damaged = whole;
    damaged[headers.size() - 10] ^= 1;  // in the setup header
    struct Case {
        const char *what;
        std::string file;
        int seconds;  // -1: left to the library
    };
    const Case cases[] = {
        {"a stream of 10.5 s", whole, 10},
        // The first sample may lie anywhere up to 0.1 s in: 9.95 to 10.05 s.
        {"a length that the first sample's offset may change",
         vorbisStream(first, kRate * 201 / 20), -1},
        {"a stream cut from a longer one", vorbisStream(kRate * 60, kRate * 70 + kRate / 2), -1},
        {"bytes after the last page", whole + "trailing bytes that are no page", 10},
        {"a last page that ends no packet",
         whole + oggPage(kSerial, 1, -1, {std::string(300, 'e')}, true), 10},
        {"a chain: a last page of another stream",
         whole + oggPage(kSerial + 1, 2, 0, {vorbisIdentification()}) +
             oggPage(kSerial + 1, 4, kRate * 61 / 2, {std::string(100, 'f')}),
         -1},
        {"a setup header whose checksum fails", damaged, -1},
        {"the headers cut short", headers, -1},
        {"no audio after the headers", headers + "x", -1},
        {"a second stream beside the first",
         oggPage(kSerial, 2, 0, {vorbisIdentification()}) +
             oggPage(kSerial + 1, 2, 0, {std::string("\x80theora", 7) + std::string(40, 't')}) +
             whole.substr(whole.find("OggS", 10)),
         -1},
        {"audio on the page of the setup header",
         oggPage(kSerial, 2, 0, {vorbisIdentification()}) +
             oggPage(kSerial, 0, first,
                     {std::string("\x03vorbis", 7), std::string("\x05vorbis", 7) + "s",
                      std::string(300, 'a')}) +
             oggPage(kSerial, 0, 2 * first, {std::string(300, 'b')}) +
             oggPage(kSerial, 4, tenAndAHalf, {std::string(200, 'd')}),
         -1},
        {"a comment header without its mark",
         oggPage(kSerial, 2, 0, {vorbisIdentification()}) +
             oggPage(kSerial, 0, 0,
                     {std::string("\x04vorbis", 7), std::string("\x05vorbis", 7) + "s"}) +
             oggPage(kSerial, 0, first, {std::string(300, 'a')}) +
             oggPage(kSerial, 4, tenAndAHalf, {std::string(200, 'd')}),
         -1},
        {"another codec", oggPage(kSerial, 2, 0, {std::string("OpusHead") + std::string(11, '\1')}),
         -1},
        {"nothing", "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(secondsFromEnds(c.file), c.seconds);
    }
    // A tail that begins inside a page finds the pages after it.
    auto bytes = reinterpret_cast<const unsigned char *>(whole.data());
    const size_t tail = whole.rfind("OggS") - 50;
    EXPECT_EQ(mklist::vorbisSecondsFromEnds(bytes, whole.size(), bytes + tail, whole.size() - tail),
              10);
}

namespace {

// The calls that -o makes to put its list in place, in order: "fsync file", "fsync folder",
// "link" (a name for an unnamed file) and "rename".
std::vector<std::string> outputCalls;
FileCalls systemCalls;
std::string outputFolder;  // the test's own folder, removed with all it holds at its end

// Each test of -o writes into a fresh outputFolder.
class MklistOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zinto-mklist-out-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        outputFolder = pattern;
    }
    void TearDown() override {
        if (!outputFolder.empty()) {
            EXPECT_EQ(system(("rm -rf '" + outputFolder + "'").c_str()), 0);
        }
        outputFolder.clear();
    }
};

TEST_F(MklistOutput, TheListIsSyncedBeforeItTakesTheFilesPlaceAndTheFolderAfter) {
    const std::string path = outputFolder + "/list";
    FILE *old = fopen(path.c_str(), "w");
    ASSERT_NE(old, nullptr);
    fputs("old.ogg#1\n", old);
    fclose(old);

    systemCalls = fileCalls;
    outputCalls.clear();
    fileCalls.fsync = [](int fd) {
        struct stat st;
        fstat(fd, &st);
        outputCalls.push_back(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
        return systemCalls.fsync(fd);
    };
    fileCalls.linkUnnamed = [](int fd, const char *to) {
        outputCalls.push_back("link");
        return systemCalls.linkUnnamed(fd, to);
    };
    fileCalls.rename = [](const char *from, const char *to) {
        outputCalls.push_back("rename");
        return systemCalls.rename(from, to);
    };
    ASSERT_TRUE(mklist::listToFile(path.c_str()));
    std::deque<mklist::Found> files;
    files.push_back(mklist::Found{"", "b.ogg", Kind::Vorbis, 7, true});
    files.push_back(mklist::Found{"", "a.mp3", Kind::Mpeg, 3, true});
    std::vector<const std::string *> listed;
    EXPECT_EQ(mklist::writeList(files, &listed), 0);
    EXPECT_EQ(mklist::putListInPlace(true), 0);
    fileCalls = systemCalls;

    EXPECT_EQ(outputCalls,
              (std::vector<std::string>{"fsync file", "link", "rename", "fsync folder"}));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "a.mp3#3\nb.ogg#7\n");
}

// The calls that -o makes on its way to FILE, each with what it was made on: "fsync" of a
// file (by its inode number) or of a folder (by its name below the test's folder), "link" of
// an unnamed file, "rename" of a file to a name below the test's folder.
std::vector<std::string> watchedOutput;
int failingCall;  // 0, or 1: the sync of a file fails, 2: the rename fails (EIO)

std::string belowFolder(const std::string &path) {
    return path.rfind(outputFolder + "/", 0) == 0 ? path.substr(outputFolder.size() + 1) : path;
}

std::string folderName(ino_t inode) {
    for (const char *name : {"", "store"}) {
        struct stat st;
        if (stat((outputFolder + "/" + name).c_str(), &st) == 0 && st.st_ino == inode) {
            return *name ? name : ".";
        }
    }
    return "elsewhere";
}

const FileCalls watchedOutputCalls = {
    [](const char *folder, int flags) { return systemCalls.makeUnnamed(folder, flags); },
    [](int fd, const char *to) {
        struct stat st;
        fstat(fd, &st);
        watchedOutput.push_back("link " + std::to_string(st.st_ino));
        return systemCalls.linkUnnamed(fd, to);
    },
    [](char *pattern, int flags) { return systemCalls.makeTemporary(pattern, flags); },
    [](const char *from, const char *to) { return systemCalls.link(from, to); },
    [](const char *from, const char *to) {
        struct stat st;
        lstat(from, &st);
        watchedOutput.push_back("rename " + std::to_string(st.st_ino) + " " + belowFolder(to));
        if (failingCall == 2) {
            errno = EIO;
            return -1;
        }
        return systemCalls.rename(from, to);
    },
    [](int fd) {
        struct stat st;
        fstat(fd, &st);
        if (S_ISDIR(st.st_mode)) {
            watchedOutput.push_back("fsync " + folderName(st.st_ino));
        } else {
            watchedOutput.push_back("fsync " + std::to_string(st.st_ino));
            if (failingCall == 1) {
                errno = EIO;
                return -1;
            }
        }
        return systemCalls.fsync(fd);
    },
    [](const char *path, int flags) { return systemCalls.open(path, flags); },
    [](const char *a, const char *b) { return systemCalls.exchange(a, b); },
    [](const char *path) { return systemCalls.unlink(path); },
};

// Every way -o puts its list in place: the list synced before it takes FILE's name, FILE's
// own folder synced after, the whole mode of FILE kept (a set-group-ID bit that a change of
// owner clears); a sync or a rename that fails leaves FILE as it was and nothing beside it.
TEST_F(MklistOutput, EveryWayToFileSyncsTheListBeforeItsRenameAndTheFolderAfter) {
    struct Case {
        const char *what;
        const char *prepare;  // a shell command run in the folder before -o; may be null
        bool unnamedFiles;    // the folder can take a file without a name
        int failing;
        int status;
        std::vector<std::string> calls;  // of a list put in place; "new" for its new file
        const char *listFile;            // the file that holds the list after
    } cases[] = {
        {"an unnamed file", nullptr, true, 0, 0,
         {"fsync new", "link new", "rename new list", "fsync ."}, "list"},
        {"a temporary name", nullptr, false, 0, 0, {"fsync new", "rename new list", "fsync ."},
         "list"},
        // A new list's own name that a -o or a save cut short left goes first.
        {"beside a name an earlier run left", "echo x > list.zinto-new.Ab3dE9", true, 0, 0,
         {"fsync new", "link new", "rename new list", "fsync ."}, "list"},
        {"through a symbolic link into another folder",
         "mkdir store && mv list store/music.list && ln -s store/music.list list", true, 0, 0,
         {"fsync new", "link new", "rename new store/music.list", "fsync store"},
         "store/music.list"},
        {"the sync of the list fails", nullptr, true, 1, 1, {}, "list"},
        {"the sync of the list fails, a temporary name", nullptr, false, 1, 1, {}, "list"},
        {"the rename fails", nullptr, true, 2, 1, {}, "list"},
        {"the rename fails, a temporary name", nullptr, false, 2, 1, {}, "list"},
    };
    systemCalls = fileCalls;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("cd '" + outputFolder + "' && rm -rf * && echo 'old.ogg#1' > list && "
                          "chmod 2775 list")
                             .c_str()),
                  0);
        if (c.prepare != nullptr) {
            ASSERT_EQ(system(("cd '" + outputFolder + "' && " + c.prepare).c_str()), 0);
        }
        const std::string path = outputFolder + "/list";
        watchedOutput.clear();
        failingCall = c.failing;
        fileCalls = watchedOutputCalls;
        if (!c.unnamedFiles) {
            fileCalls.makeUnnamed = [](const char *, int) {
                errno = EOPNOTSUPP;
                return -1;
            };
        }
        ASSERT_TRUE(mklist::listToFile(path.c_str()));
        std::deque<mklist::Found> files;
        files.push_back(mklist::Found{"", "b.ogg", Kind::Vorbis, 7, true});
        files.push_back(mklist::Found{"", "a.mp3", Kind::Mpeg, 3, true});
        std::vector<const std::string *> listed;
        const int written = mklist::writeList(files, &listed);
        const int placed = mklist::putListInPlace(written == 0);
        fileCalls = systemCalls;
        EXPECT_EQ(written != 0 || placed != 0, c.status != 0);

        const std::string listFile = outputFolder + "/" + c.listFile;
        struct stat st;
        ASSERT_EQ(stat(listFile.c_str(), &st), 0);
        std::vector<std::string> calls = watchedOutput;
        // The new file is the one that holds the list now.
        const std::string fresh = std::to_string(st.st_ino);
        for (std::string &call : calls) {
            const size_t at = call.find(' ' + fresh);
            if (!fresh.empty() && at != std::string::npos &&
                (at + 1 + fresh.size() == call.size() || call[at + 1 + fresh.size()] == ' ')) {
                call.replace(at + 1, fresh.size(), "new");
            }
        }
        if (c.status == 0) {
            EXPECT_EQ(calls, c.calls);
        } else if (c.failing == 1) {
            for (const std::string &call : calls) {
                EXPECT_NE(call.rfind("fsync", 0), std::string::npos) << "after the sync failed: " << call;
            }
        }
        std::ifstream in(listFile);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.status == 0 ? "a.mp3#3\nb.ogg#7\n" : "old.ogg#1\n");
        EXPECT_EQ(st.st_mode & 07777, 02775u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(system(("cd '" + outputFolder + "' && test \"$(ls -A | tr '\\n' ' ')\" = '" +
                          (std::string(c.listFile) != "list" ? "list store " : "list ") + "'")
                             .c_str()),
                  0)
            << "a file was left beside the list";
    }
}

// A FILE that is not there yet is made as the shell would make it: 0666 less the umask.
TEST_F(MklistOutput, ANewFileGetsTheModeOfTheUmask) {
    for (mode_t mask : {002, 022, 077}) {
        SCOPED_TRACE(mask);
        const std::string path = outputFolder + "/new-" + std::to_string(mask);
        const mode_t before = umask(mask);
        const bool made = mklist::listToFile(path.c_str());
        umask(before);
        ASSERT_TRUE(made);
        std::deque<mklist::Found> files;
        files.push_back(mklist::Found{"", "a.mp3", Kind::Mpeg, 3, true});
        std::vector<const std::string *> listed;
        EXPECT_EQ(mklist::writeList(files, &listed), 0);
        EXPECT_EQ(mklist::putListInPlace(true), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << std::oct << (st.st_mode & 07777);
    }
}

}  // namespace
