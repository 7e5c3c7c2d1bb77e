// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg Vorbis comment reader, on files that oggenc makes from a WAV file written here.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../ogg.h"
#include "../wav.h"
#include "zinto.h"

extern char **environ;

namespace songinfo_testing {  // songinfo_test.cpp
std::string makeScratchDir();
void removeScratchDir(const std::string &dir);
void writeBytes(const std::string &path, const std::string &bytes);
std::string captureStderr(const std::function<void()> &run);
extern const char *const NOT_AN_OGG;
void expectReturnsPromptly(const std::function<void()> &run);
int openDescriptors();
}  // namespace songinfo_testing

using namespace songinfo_testing;

namespace {

const char *const ONE_SECTION_TWO_SECONDS =
    "Input bitstream contained 1 logical bitstream section(s).\n"
    "Total bitstream playing time: 2 seconds\n\n";

std::string readBytes(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// Runs run in a thread of its own with a stack of size bytes, and waits for it.
void runOnStack(size_t size, const std::function<void()> &run) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
    pthread_t thread;
    auto start = [](void *f) -> void * {
        (*static_cast<const std::function<void()> *>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, start, const_cast<std::function<void()> *>(&run)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

class OggReader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        suiteDir = makeScratchDir();
        wav = suiteDir + "/tone.wav";
        writeBytes(wav, sineWav(2.5, 8000));
    }
    static void TearDownTestSuite() { removeScratchDir(suiteDir); }
    void SetUp() override { dir = makeScratchDir(); }
    void TearDown() override {
        setVorbisLibraryForTesting(nullptr);
        removeScratchDir(dir);
    }

    // Encodes the suite's tone (or the WAV file source) into dir/name with the comments given
    // ("KEY=value" each, taken byte for byte) and the stream serial number; returns the path.
    std::string encode(const std::string &name, const std::vector<std::string> &comments,
                       int serial = 1, const std::string &source = wav) {
        const std::string path = dir + "/" + name;
        std::vector<std::string> args = {"oggenc", "-Q", "--utf8", "-s", std::to_string(serial),
                                         "-o", path};
        for (const std::string &c : comments) {
            args.push_back("-c");
            args.push_back(c);
        }
        args.push_back(source);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid;
        int status = -1;
        if (posix_spawnp(&pid, "oggenc", nullptr, nullptr, argv.data(), environ) == 0) {
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "oggenc failed for " << path;
        return path;
    }

    // Runs oggData on path with an artist left over from before; returns the diagnostics.
    std::string read(const std::string &path) {
        info = SongInfo{};
        copyField(info.artist, FIELD_SIZE, "left over");
        return captureStderr([&] { oggData(path.c_str(), &info); });
    }

    static std::string suiteDir;
    static std::string wav;
    std::string dir;
    SongInfo info{};
};

std::string OggReader::suiteDir;
std::string OggReader::wav;

TEST_F(OggReader, TakesTheFourCommentsInCapitalsOrSmallLetters) {
    struct Case {
        const char *what;
        std::vector<std::string> comments;
        const char *title;  // null: the file name stays
        const char *artist, *album, *year;
    };
    const Case cases[] = {
        {"capital keys", {"TITLE=Song", "ARTIST=Band", "ALBUM=Record", "YEAR=1999"}, "Song",
         "Band", "Record", "1999"},
        {"small keys", {"title=song", "artist=band", "album=record", "year=1998"}, "song", "band",
         "record", "1998"},
        {"DATE is no year", {"TITLE=Song", "ARTIST=Band", "DATE=1999", "date=1999"}, "Song",
         "Band", "", ""},
        {"mixed-case keys are not read", {"Title=Song", "Artist=Band", "Album=A", "Year=1"},
         nullptr, "", "", ""},
        {"keys that only begin alike", {"SUBTITLE=Other", "ALBUMARTIST=Various", "TITLES=x"},
         nullptr, "", "", ""},
        {"the later comment wins", {"TITLE=First", "ARTIST=One", "TITLE=Second", "artist=Two"},
         "Second", "Two", "", ""},
        {"an empty value keeps the field", {"TITLE=Song", "TITLE=", "ARTIST="}, "Song", "", "",
         ""},
        {"an empty title keeps the file name", {"TITLE=", "ALBUM=Record"}, nullptr, "",
         "Record", ""},
        {"the value is everything after the key", {"TITLE=a=b =c", "YEAR= 99"}, "a=b =c", "",
         "", " 99"},
        {"no comments", {}, nullptr, "", "", ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = encode("tune" + std::to_string(n++) + ".ogg", c.comments);
        EXPECT_EQ(read(path), ONE_SECTION_TWO_SECONDS);
        EXPECT_STREQ(info.title, c.title != nullptr ? c.title : path.c_str());
        EXPECT_STREQ(info.artist, c.artist);
        EXPECT_STREQ(info.album, c.album);
        EXPECT_STREQ(info.year, c.year);
    }
}

TEST_F(OggReader, LongValuesAreCutToTheFieldWithoutSplittingACharacter) {
    std::string accented;
    for (int i = 0; i < 150; i++) accented += "\xc3\xa9";  // 300 bytes of é
    const std::string plain(300, 'a');
    // A four-byte character on bytes 256 to 259: the cut at 259 bytes leaves it out whole.
    const std::string straddling = std::string(256, 'b') + "\xf0\x9f\x8e\xb5" + "tail";
    const std::string path = encode(
        "long.ogg", {"TITLE=" + accented, "ARTIST=" + plain, "ALBUM=" + straddling});
    EXPECT_EQ(read(path), ONE_SECTION_TWO_SECONDS);
    EXPECT_EQ(std::string(info.title), accented.substr(0, 258));
    EXPECT_EQ(std::string(info.artist), plain.substr(0, 259));
    EXPECT_EQ(std::string(info.album), straddling.substr(0, 256));
}

TEST_F(OggReader, ReportsSectionsAndWholeSecondsOfPlayingTime) {
    // Two streams with their own serial numbers, one after the other, make a chained file.
    const std::string first = encode("first.ogg", {"TITLE=First"}, 1);
    const std::string second = encode("second.ogg", {"TITLE=Second"}, 2);
    const std::string chained = dir + "/chained.ogg";
    writeBytes(chained, readBytes(first) + readBytes(second));
    EXPECT_EQ(read(chained),
              "Input bitstream contained 2 logical bitstream section(s).\n"
              "Total bitstream playing time: 5 seconds\n\n");
    EXPECT_STREQ(info.title, "First");  // the comments of the first section
}

// A chain of thousands of streams, as a recording of a radio station makes: the Vorbis file
// library walks a seekable chain one level of recursion deeper for each stream, and 4,000 of
// them overflowed a stack of 1 MiB, on which the reader runs here. The first stream's comments
// are read as from a pipe instead, and the file is closed: for a chain counted as too long, and
// for one whose streams are hidden from the count in pages with a wrong checksum, which the
// library drops and walks on.
TEST_F(OggReader, LongChainsAreReadAsFromAPipe) {
    const std::string blip = dir + "/blip.wav";
    writeBytes(blip, sineWav(0.05));
    const std::string link = readBytes(encode("link.ogg", {"TITLE=First", "ARTIST=Band"}, 1, blip));
    const std::string first = chainedOgg(link, 1);
    const std::pair<const char *, std::string> chains[] = {
        {"radio.ogg", chainedOgg(link, 4000)},
        {"disguised.ogg", first + hiddenInPages(chainedOgg(link, 4001).substr(first.size()))},
    };
    for (const auto &[name, bytes] : chains) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        writeBytes(path, bytes);
        const int before = openDescriptors();
        std::string diagnostics;
        runOnStack(1 << 20, [&] { diagnostics = read(path); });
        EXPECT_EQ(diagnostics,
                  "Standard input was not seekable.\nFirst logical bitstream information:\n\n");
        EXPECT_STREQ(info.title, "First");
        EXPECT_STREQ(info.artist, "Band");
        EXPECT_EQ(openDescriptors(), before) << "the file was left open";
    }
}

// The limit itself: a chain of exactly 1,000 streams is measured, one of 1,001 is read as from
// a pipe.
TEST_F(OggReader, AChainOfExactlyTheLimitIsWalkedAndOneStreamMoreIsNot) {
    const std::string blip = dir + "/blip.wav";
    writeBytes(blip, sineWav(0.05));
    const std::string link = readBytes(encode("link.ogg", {"TITLE=First"}, 1, blip));
    const struct {
        int links;
        const char *diagnostics;
    } cases[] = {
        {1000, "Input bitstream contained 1000 logical bitstream section(s).\n"},
        {1001, "Standard input was not seekable.\nFirst logical bitstream information:\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.links);
        const std::string path = dir + "/chain.ogg";
        writeBytes(path, chainedOgg(link, c.links));
        std::string diagnostics;
        runOnStack(1 << 20, [&] { diagnostics = read(path); });
        EXPECT_EQ(diagnostics.substr(0, strlen(c.diagnostics)), c.diagnostics);
        EXPECT_STREQ(info.title, "First");
    }
}

// The count of chained streams, which decides whether the library may walk them.
TEST_F(OggReader, CountsChainedStreamsUpToTheLimit) {
    const std::string one = readBytes(encode("one.ogg", {}, 1));
    const std::string first = chainedOgg(one, 1);
    const std::string three = chainedOgg(one, 3);
    const struct {
        const char *what;
        std::string bytes;
        int links;
    } cases[] = {
        {"one stream", one, 1},
        {"three streams", three, 3},
        {"five streams, counted to the limit of 3 and one more", chainedOgg(one, 5), 4},
        {"garbage between the streams", first + "junk OggS junk" + three.substr(first.size()), 3},
        {"the last stream cut short", three.substr(0, three.size() - 100), 3},
        {"not an Ogg file", "RIFF and more", 0},
        {"an empty file", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/count.ogg";
        writeBytes(path, c.bytes);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(oggLinks(f, 3), c.links);
        fclose(f);
    }
}

// An Ogg page of stream serial with the flags (2: a stream's first page) and a body of size
// bytes; the checksum is left 0, which the count does not look at.
std::string oggPage(uint32_t serial, char flags, size_t size) {
    std::string page = "OggS";
    page += '\0';
    page += flags;
    page += std::string(8, '\0');  // granule position
    for (int i = 0; i < 4; i++) page += static_cast<char>(serial >> (8 * i) & 0xFF);
    page += std::string(8, '\0');  // page number and checksum
    page += static_cast<char>(size / 255 + 1);
    page += std::string(size / 255, static_cast<char>(255));
    page += static_cast<char>(size % 255);
    return page + std::string(size, 'x');
}

// A chain of 15 streams is read in pieces: its streams are found by halving the file, and of
// each only the pages that tell its length are read, the headers handed to the library being
// the first stream's alone: under 3 % of it is read. The library's own open of the whole chain
// read 8.5 % of it (and all of it once, at every start of a tune, with the screen and keys
// waiting).
TEST_F(OggReader, AChainOfFifteenStreamsIsReadInPieces) {
    const std::string path = fifteenStreamChain(dir);
    ASSERT_FALSE(path.empty());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    read(encode("one.ogg", {}));  // the library is loaded before the count starts
    const long long before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    EXPECT_EQ(read(path),
              "Input bitstream contained 15 logical bitstream section(s).\n"
              "Total bitstream playing time: 720 seconds\n\n");
    const long long bytes = bytesReadSoFar() - before;
    EXPECT_LT(bytes, st.st_size * 3 / 100) << "of " << st.st_size << " bytes";
}

// A link of two streams multiplexed together (an index stream and the music), whose last page
// is the music's: it is one link, told from its first pages and its last, without reading the
// pages between.
TEST_F(OggReader, CountsAMultiplexedLinkAsOneWithoutReadingItWhole) {
    std::string bytes = oggPage(1, 2, 64) + oggPage(2, 2, 30) + oggPage(1, 4, 0);
    while (bytes.size() < (8u << 20)) bytes += oggPage(2, 0, 4000);
    bytes += oggPage(2, 4, 100);
    struct Counted {
        const std::string *bytes;
        size_t at = 0, read = 0;
    } counted{&bytes};
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t size) -> ssize_t {
        auto *s = static_cast<Counted *>(c);
        const size_t n = std::min(size, s->bytes->size() - std::min(s->at, s->bytes->size()));
        memcpy(buf, s->bytes->data() + s->at, n);
        s->at += n;
        s->read += n;
        return static_cast<ssize_t>(n);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
        auto *s = static_cast<Counted *>(c);
        const off64_t from = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<off64_t>(s->at)
                                                  : static_cast<off64_t>(s->bytes->size());
        if (from + *offset < 0) return -1;
        s->at = static_cast<size_t>(from + *offset);
        *offset = static_cast<off64_t>(s->at);
        return 0;
    };
    FILE *f = fopencookie(&counted, "rb", io);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(oggLinks(f, 3), 1);
    fclose(f);
    EXPECT_LT(counted.read, 1u << 20) << "of " << bytes.size() << " bytes";
}

// The bytes of the first count pages of stream.
std::string firstPages(const std::string &stream, int count) {
    size_t end = 0;
    for (int page = 0; page < count && end + 27 <= stream.size(); page++) {
        const size_t segments = static_cast<unsigned char>(stream[end + 26]);
        size_t length = 27 + segments;
        for (size_t i = 0; i < segments; i++) {
            length += static_cast<unsigned char>(stream[end + 27 + i]);
        }
        end += length;
    }
    return stream.substr(0, end);
}

// A chain measured from a few of its pages has what the library's open of the whole file
// finds: as many streams, and the same playing time to the last bit, also for a stream whose
// first sample comes after its start, where the sizes of its first blocks of audio count.
TEST_F(OggReader, MeasuresAChainAsTheLibraryDoes) {
    writeBytes(dir + "/short.wav", sineWav(1.3, 44100));
    writeBytes(dir + "/noise.wav", noiseWav(3));
    const std::string tone = readBytes(encode("tone.ogg", {}, 1));
    const std::string late =
        movedOn(readBytes(encode("short.ogg", {}, 2, dir + "/short.wav")), 30000);
    const std::string noise = readBytes(encode("noise.ogg", {}, 3, dir + "/noise.wav"));
    const std::string three = tone + late + noise;
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"one stream, mono at 8 kHz", tone},
        {"one stream, stereo at 44.1 kHz", noise},
        {"a stream whose first sample comes later", late},
        {"three streams of their own rates", three},
        {"copies of one stream", chainedOgg(late, 4)},
        {"the last stream cut short", three.substr(0, three.size() - 100)},
        {"cut in the middle of a stream", three.substr(0, three.size() - noise.size() / 2)},
        {"garbage between the streams", tone + "junk OggS junk" + late},
        {"the headers alone", firstPages(tone, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/chain.ogg";
        writeBytes(path, c.bytes);
        OggVorbis_File vf;
        ASSERT_EQ(ov_fopen(path.c_str(), &vf), 0);
        const long links = ov_streams(&vf);
        const double seconds = ov_time_total(&vf, -1);
        ov_clear(&vf);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        VorbisTime time;
        EXPECT_TRUE(vorbisChainTime(f, OGG_LINK_LIMIT, &time));
        fclose(f);
        EXPECT_EQ(time.links, links);
        EXPECT_EQ(time.seconds, seconds);
    }
}

// What its pages do not settle beyond doubt is left to the library's open of the whole file.
TEST_F(OggReader, LeavesToTheLibraryWhatThePagesDoNotSettle) {
    const std::string tone = readBytes(encode("tone.ogg", {}, 1));
    writeBytes(dir + "/short.wav", sineWav(1.3, 44100));
    const std::string other = readBytes(encode("short.ogg", {}, 2, dir + "/short.wav"));
    const std::string first = chainedOgg(tone, 1);
    const std::string headers = firstPages(tone, 2);
    std::string badLast = tone;
    badLast[badLast.size() - 10] ^= 1;
    std::string badSetup = tone;
    badSetup[headers.size() - 10] ^= 1;
    // A page of a stream beside the Vorbis one, with a right checksum.
    auto beside = [](char flags, size_t size) {
        return rewrittenPages(oggPage(9, flags, size), 1, [](std::string &, int) {});
    };
    const struct {
        const char *what;
        std::string bytes;
        int limit;
    } cases[] = {
        {"not an Ogg file", "RIFF and more", OGG_LINK_LIMIT},
        {"an empty file", "", OGG_LINK_LIMIT},
        {"the identification header alone", firstPages(tone, 1), OGG_LINK_LIMIT},
        {"a stream of another codec", oggPage(5, 2, 40) + oggPage(5, 4, 400), OGG_LINK_LIMIT},
        {"a wrong checksum in the setup header", badSetup, OGG_LINK_LIMIT},
        {"a wrong checksum on the last page", badLast, OGG_LINK_LIMIT},
        {"a last page of another stream beside it", beside(2, 30) + tone + beside(4, 10),
         OGG_LINK_LIMIT},
        {"another stream beginning after the Vorbis stream",
         firstPages(tone, 1) + beside(2, 30) + tone.substr(firstPages(tone, 1).size()),
         OGG_LINK_LIMIT},
        {"streams hidden in pages whose checksum is wrong",
         first + hiddenInPages(chainedOgg(tone, 3).substr(first.size())), OGG_LINK_LIMIT},
        {"more streams than the limit", chainedOgg(tone, 3), 2},
        // The library does not open these at all.
        {"a stream cut inside its first page of audio", tone + other.substr(0, other.size() / 2),
         OGG_LINK_LIMIT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/unsure.ogg";
        writeBytes(path, c.bytes);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        VorbisTime time{-7, -7};
        EXPECT_FALSE(vorbisChainTime(f, c.limit, &time));
        fclose(f);
        EXPECT_EQ(time.links, -7) << "the time was changed";
    }
}

TEST_F(OggReader, DamagedInputGivesTheLibrarysCodeAndKeepsTheFileName) {
    const std::string real = readBytes(encode("real.ogg", {"TITLE=Song"}));
    ASSERT_GT(real.size(), 200u);
    // The first page (the identification header) ends where its segment table says.
    const size_t segments = static_cast<unsigned char>(real[26]);
    size_t firstPage = 27 + segments;
    for (size_t i = 0; i < segments; i++) firstPage += static_cast<unsigned char>(real[27 + i]);

    struct Case {
        const char *what;
        std::string content;
    };
    const Case cases[] = {
        {"a text file", "Just some words, not a stream.\n"},
        {"an empty file", ""},
        {"the first 200 bytes of a stream", real.substr(0, 200)},
        {"the identification header alone", real.substr(0, firstPage)},
        {"a stream whose first bytes are damaged", "XggS" + real.substr(4)},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/damaged" + std::to_string(n++) + ".ogg";
        writeBytes(path, c.content);
        const int before = openDescriptors();
        EXPECT_EQ(read(path), NOT_AN_OGG);
        EXPECT_EQ(openDescriptors(), before) << "the file was left open";
        EXPECT_STREQ(info.title, path.c_str());
        EXPECT_STREQ(info.artist, "");
    }
}

TEST_F(OggReader, HeadersWithoutAudioOpenWithNoPlayingTime) {
    // The three header packets end with the second page; no audio page follows.
    const std::string real = readBytes(encode("real.ogg", {"TITLE=Song", "ARTIST=Band"}));
    size_t end = 0;
    for (int page = 0; page < 2; page++) {
        ASSERT_EQ(real.compare(end, 4, "OggS"), 0);
        const size_t segments = static_cast<unsigned char>(real[end + 26]);
        size_t length = 27 + segments;
        for (size_t i = 0; i < segments; i++) {
            length += static_cast<unsigned char>(real[end + 27 + i]);
        }
        end += length;
    }
    const std::string path = dir + "/headers.ogg";
    writeBytes(path, real.substr(0, end));
    const int before = openDescriptors();
    EXPECT_EQ(read(path),
              "Input bitstream contained 1 logical bitstream section(s).\n"
              "Total bitstream playing time: 0 seconds\n\n");
    EXPECT_EQ(openDescriptors(), before) << "the file was left open";
    EXPECT_STREQ(info.title, "Song");
    EXPECT_STREQ(info.artist, "Band");
}

TEST_F(OggReader, NamesThatAreNoRegularFileAreLeftUnread) {
    const std::string folder = dir + "/folder.ogg";
    const std::string fifo = dir + "/fifo.ogg";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    expectReturnsPromptly([&] {
        SongInfo scratch{};
        oggData(fifo.c_str(), &scratch);
    });
    if (HasFailure()) return;
    for (const std::string &path : {folder, fifo, dir + "/missing.ogg"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(read(path), "");
        EXPECT_STREQ(info.title, path.c_str());
        EXPECT_STREQ(info.artist, "");
    }
}

TEST_F(OggReader, LibraryThatCannotBeLoadedIsReportedAndTheFileClosed) {
    const std::string path = encode("tune.ogg", {"TITLE=Song"});
    setVorbisLibraryForTesting("libzinto-absent.so.9");
    const int before = openDescriptors();
    EXPECT_EQ(read(path),
              "\n Could not load vorbis.dll successfully, bad libzinto-absent.so.9: cannot open "
              "shared object file: No such file or directory, rc = -1\n");
    EXPECT_EQ(openDescriptors(), before) << "the file was left open";
    EXPECT_STREQ(info.title, path.c_str());

    // The next tune loads the real library again.
    setVorbisLibraryForTesting(nullptr);
    EXPECT_EQ(read(path), ONE_SECTION_TWO_SECONDS);
    EXPECT_STREQ(info.title, "Song");
}

TEST_F(OggReader, LibraryWithoutTheEntryPointsEndsTheProgram) {
    const std::string path = encode("tune.ogg", {"TITLE=Song"});
    // A real library that has none of the entry points: the first one looked up is reported.
    EXPECT_EXIT(
        {
            setVorbisLibraryForTesting("libm.so.6");
            SongInfo scratch{};
            oggData(path.c_str(), &scratch);
        },
        ::testing::ExitedWithCode(1),
        ::testing::Eq("\n Could not find address for ov_open_callbacks, rc = -1\n"));
}

}  // namespace
