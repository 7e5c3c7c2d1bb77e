// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end tests of zinto-mklist: the real program scans a tree that each test builds in a
// fresh temporary folder, with Ogg and MP3 files encoded at test time from synthesised WAV
// files, and its standard output, standard error and exit status are checked.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../ogg.h"
#include "../wav.h"
#include "fixture.h"

namespace {

constexpr const char *kMklist = ZINTO_MKLIST;
constexpr auto kTimeout = std::chrono::seconds(60);

struct Result {
    int status = -1;  // exit status; -1 when the program did not exit by itself
    std::string out, err;
};

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Creates every folder of path (a folder path) that is missing.
void makeFolders(const std::string &path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Waits for pid with a deadline; kills it when the deadline passes. Returns its exit status,
// or -1 when it was killed or died of a signal.
int waitForExit(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int wstatus = 0;
    for (;;) {
        pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "zinto-mklist did not end within the timeout";
            return -1;
        }
        poll(nullptr, 0, 10);
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// The child's side of a run: the working folder (and PWD, as a shell sets it) and argv.
[[noreturn]] void execMklist(const std::string &cwd, const std::vector<std::string> &args) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("PWD", cwd.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(kMklist)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kMklist, argv.data());
    _exit(127);
}

// Runs zinto-mklist in cwd with standard output into outPath (a file the caller reads, or
// /dev/full; closed when empty) and standard error into a file.
Result runMklistTo(const std::string &cwd, const std::vector<std::string> &args,
                   const std::string &outPath, void (*inChild)() = nullptr) {
    char errPath[] = "/tmp/mklist-err-XXXXXX";
    int errFd = mkstemp(errPath);
    Result result;
    if (errFd < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0) _exit(126);
        dup2(in, 0);
        dup2(errFd, 2);
        if (outPath.empty()) {
            close(1);
        } else {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0) _exit(126);
            dup2(out, 1);
        }
        if (inChild != nullptr) inChild();
        execMklist(cwd, args);
    }
    close(errFd);
    result.status = waitForExit(pid);
    result.err = readFile(errPath);
    unlink(errPath);
    return result;
}

Result runMklist(const std::string &cwd, const std::vector<std::string> &args = {},
                 void (*inChild)() = nullptr) {
    char outPath[] = "/tmp/mklist-out-XXXXXX";
    int fd = mkstemp(outPath);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        return {};
    }
    close(fd);
    Result result = runMklistTo(cwd, args, outPath, inChild);
    result.out = readFile(outPath);
    unlink(outPath);
    return result;
}

// The lines of text, each without its line feed, sorted (for messages whose order follows
// the order of readdir, or the readers', which warn in any order).
std::vector<std::string> sortedLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The names in folder dir, sorted, without "." and "..".
std::vector<std::string> entriesOf(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string makeTempFolder() {
    char pattern[] = "/tmp/mklist-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return "";
    // The physical path: it is the one the program sees as its working folder.
    char *real = realpath(pattern, nullptr);
    std::string dir = real ? real : pattern;
    free(real);
    return dir;
}

// Runs the shell command with every IN and OUT replaced by the quoted paths in and out; true
// when it succeeds.
bool runCommand(const std::string &command, const std::string &in, const std::string &out) {
    std::string line;
    for (size_t at = 0; at < command.size();) {
        if (command.compare(at, 2, "IN") == 0) {
            line += "'" + in + "'";
            at += 2;
        } else if (command.compare(at, 3, "OUT") == 0) {
            line += "'" + out + "'";
            at += 3;
        } else {
            line += command[at++];
        }
    }
    return std::system(line.c_str()) == 0;
}

bool haveCommand(const std::string &name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The warning for a file listed 0 for a cut that leaves its length unsure.
std::string unsureCutWarning(const std::string &name) {
    return "zinto-mklist: " + name + ": cut short inside its audio, where its length cannot be "
           "told to the second; listed with length 0";
}

// Whole seconds (floored) of the audio in a WAV file, by its data chunk; -1 when it has none.
// A data chunk that claims more than the file holds (a decoder writing to a pipe) runs to the
// end of the file.
int wavSeconds(const std::string &w) {
    auto number = [&w](size_t at, int bytes) {
        uint32_t v = 0;
        for (int i = bytes - 1; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(w[at + i]);
        return v;
    };
    uint32_t channels = 0, rate = 0, bits = 0;
    for (size_t at = 12; at + 8 <= w.size(); at += 8 + number(at + 4, 4) + (number(at + 4, 4) & 1)) {
        if (w.compare(at, 4, "fmt ") == 0) {
            channels = number(at + 10, 2);
            rate = number(at + 12, 4);
            bits = number(at + 22, 2);
        } else if (w.compare(at, 4, "data") == 0 && channels * rate * bits != 0) {
            const uint64_t bytes = std::min<uint64_t>(number(at + 4, 4), w.size() - at - 8);
            return static_cast<int>(bytes / (channels * rate * (bits / 8)));
        }
    }
    return -1;
}

// The decoded length of a music file in whole seconds (floored), as a player decodes it: the
// command decoder, with IN for the file and OUT for a WAV file, writes the audio, whose data
// chunk is counted. -1 when the decoder fails.
int decodedSeconds(const std::string &file, const std::string &decoder) {
    const std::string wav = file + ".decoded.wav";
    if (!runCommand(decoder, file, wav)) return -1;
    const int seconds = wavSeconds(readFile(wav));
    unlink(wav.c_str());
    return seconds;
}

// The same for the Ogg Vorbis and MPEG audio files that oggdec and mpg123 decode.
int decodedSeconds(const std::string &file) {
    const bool ogg = file.size() > 4 && file.compare(file.size() - 4, 4, ".ogg") == 0;
    return decodedSeconds(file, ogg ? "oggdec -Q -o OUT IN" : "mpg123 -q -w OUT IN");
}

// Every test gets a fresh folder root; the encoded tunes are made once for all of them.
class Mklist : public ::testing::Test {
  protected:
    static std::string audio;    // folder of the encoded tunes
    static std::string ogg3;     // Ogg Vorbis, 3.6 s
    static std::string mp3;      // MP3 at a constant bit rate, 5.6 s
    static std::string vbr;      // MP3 of variable bit rate with its frame index, 5.6 s
    static std::string vbrBare;  // the same without any index or length header
    // 4.99 s, the first 1.5 s silent: the encoder's delay and padding take a length counted in
    // whole frames past 5 s, and a file of variable bit rate begins with frames of the lowest
    // bit rate, from which a guess of its length would be several times too long.
    static std::string edgeWav, edgeCbr, edgeCbrBare, edgeVbr, edgeVbrBare, edgeOgg;

    static void SetUpTestSuite() {
        audio = makeTempFolder();
        ogg3 = audio + "/three.ogg";
        mp3 = audio + "/five.mp3";
        vbr = audio + "/five-vbr.mp3";
        vbrBare = audio + "/five-vbr-bare.mp3";
        edgeWav = audio + "/edge.wav";
        edgeCbr = audio + "/edge-cbr-info.mp3";
        edgeCbrBare = audio + "/edge-cbr-bare.mp3";
        edgeVbr = audio + "/edge-vbr-xing.mp3";
        edgeVbrBare = audio + "/edge-vbr-bare.mp3";
        edgeOgg = audio + "/edge.ogg";
        // 3.6 and 5.6 s: a length rounded instead of truncated would show as 4 and 6.
        writeFile(audio + "/three.wav", sineWav(3.6));
        writeFile(audio + "/five.wav", sineWav(5.6));
        // Silence, then noise, which takes the highest bit rates.
        std::string edge = sineWav(4.99);
        uint32_t noise = 1;
        for (size_t at = 44; at + 1 < edge.size(); at += 2) {
            noise = noise * 1103515245 + 12345;
            int16_t v =
                at < 44 + 2 * 66150 ? 0 : static_cast<int16_t>((noise >> 16) % 16000 - 8000);
            edge[at] = static_cast<char>(v & 0xFF);
            edge[at + 1] = static_cast<char>((v >> 8) & 0xFF);
        }
        writeFile(edgeWav, edge);
        const std::string commands[] = {
            "oggenc -Q -o '" + ogg3 + "' '" + audio + "/three.wav'",
            "lame --quiet -b 128 '" + audio + "/five.wav' '" + mp3 + "'",
            "lame --quiet -V 2 '" + audio + "/five.wav' '" + vbr + "'",
            "lame --quiet -V 2 -t '" + audio + "/five.wav' '" + vbrBare + "'",
            "lame --quiet -b 128 '" + edgeWav + "' '" + edgeCbr + "'",
            "lame --quiet -b 128 -t '" + edgeWav + "' '" + edgeCbrBare + "'",
            "lame --quiet -V 2 '" + edgeWav + "' '" + edgeVbr + "'",
            "lame --quiet -V 2 -t '" + edgeWav + "' '" + edgeVbrBare + "'",
            "oggenc -Q -o '" + edgeOgg + "' '" + edgeWav + "'",
        };
        for (const std::string &c : commands) {
            if (std::system(c.c_str()) != 0) fprintf(stderr, "failed: %s\n", c.c_str());
        }
    }
    static void TearDownTestSuite() { EXPECT_TRUE(e2e::removeTree(audio)) << audio; }

    void SetUp() override {
        root = makeTempFolder();
        ASSERT_FALSE(root.empty());
        for (const std::string *f : {&ogg3, &mp3, &vbr, &vbrBare, &edgeCbr, &edgeCbrBare, &edgeVbr,
                                     &edgeVbrBare, &edgeOgg}) {
            struct stat st;
            ASSERT_EQ(stat(f->c_str(), &st), 0) << "the encoder did not make " << *f;
        }
    }
    void TearDown() override { EXPECT_TRUE(e2e::removeTree(root)) << "left behind: " << root; }

    // Runs zinto-mklist in root and expects it to end well with the list lines in their order;
    // returns its result, for what it said on standard error.
    Result expectListed(std::vector<std::string> lines) {
        std::sort(lines.begin(), lines.end());
        std::string expected;
        for (const std::string &line : lines) expected += line + "\n";
        Result r = runMklist(root);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        return r;
    }
    // The same, with nothing on standard error.
    void expectListedSilently(std::vector<std::string> lines) {
        EXPECT_EQ(expectListed(std::move(lines)).err, "");
    }

    // The bytes of the tune of 7.3 s encoded by encoder (IN: the WAV file, OUT: path) to path;
    // "" when the encoder fails.
    std::string encodeSeven(const char *encoder, const std::string &path) {
        const std::string tune = audio + "/seven.wav";
        if (access(tune.c_str(), F_OK) != 0) writeFile(tune, sineWav(7.3));
        return runCommand(encoder, tune, path) ? readFile(path) : std::string();
    }

    // Writes the file rel below root, with its folders, holding bytes.
    void put(const std::string &rel, const std::string &bytes = "") {
        std::string path = root + "/" + rel;
        makeFolders(path.substr(0, path.rfind('/')));
        writeFile(path, bytes);
    }
    void putCopy(const std::string &rel, const std::string &source) { put(rel, readFile(source)); }
    void putLink(const std::string &rel, const std::string &target) {
        std::string path = root + "/" + rel;
        makeFolders(path.substr(0, path.rfind('/')));
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << rel;
    }

    std::string root;
};

std::string Mklist::audio, Mklist::ogg3, Mklist::mp3, Mklist::vbr, Mklist::vbrBare;
std::string Mklist::edgeWav, Mklist::edgeCbr, Mklist::edgeCbrBare, Mklist::edgeVbr,
    Mklist::edgeVbrBare, Mklist::edgeOgg;

TEST_F(Mklist, ReadsOggAndMpegLengthsInWholeSeconds) {
    putCopy("tune.ogg", ogg3);
    putCopy("LOUD.OGG", ogg3);
    putCopy("tune.oga", ogg3);
    putCopy("cbr.mp3", mp3);
    putCopy("vbr.mp3", vbr);
    putCopy("vbr-bare.mp3", vbrBare);  // measured only by reading every frame
    putCopy("layer.Mp2", mp3);
    put("sine.wav", readFile(audio + "/three.wav"));
    put("empty.ogg");
    put("empty.mp3");
    put("damaged.ogg", "OggS but nothing that follows makes a stream");
    put("damaged.mp3", std::string(3000, '\xff'));
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "cbr.mp3#5\n"
              "damaged.mp3#0\n"
              "damaged.ogg#0\n"
              "empty.mp3#0\n"
              "empty.ogg#0\n"
              "layer.Mp2#5\n"
              "LOUD.OGG#3\n"
              "sine.wav#3\n"
              "tune.oga#3\n"
              "tune.ogg#3\n"
              "vbr-bare.mp3#5\n"
              "vbr.mp3#5\n");
    // Damaged files are listed silently, and the decoders print nothing of their own; with
    // standard error not a terminal there is no progress line either.
    EXPECT_EQ(r.err, "");
}

TEST_F(Mklist, LengthsAreThoseOfTheDecodedAudio) {
    enum Change { Whole, Joined, CountOfFramesDamaged };
    struct Case {
        const char *name;
        const std::string *source;
        size_t keep;    // bytes of the source kept; 0 for all of it
        Change change;  // Joined: the source twice, as cat joins two files
        int seconds;    // the length listed, that of the audio the player decodes; -1: the
                        // decoded one, however long the encoder made it
    };
    const Case cases[] = {
        {"cbr-info.mp3", &edgeCbr, 0, Whole, 4},      // the Info header less delay, padding
        {"cbr-bare.mp3", &edgeCbrBare, 0, Whole, 5},  // every frame counted
        {"vbr-xing.mp3", &edgeVbr, 0, Whole, 4},      // the Xing header less delay, padding
        {"vbr-bare.mp3", &edgeVbrBare, 0, Whole, 5},  // begins with the lowest bit rate
        {"vorbis.ogg", &edgeOgg, 0, Whole, 4},
        // A file shorter or longer than the stream its header describes is measured by the
        // frames that are there: a cut download, two files joined, a header whose count of
        // frames is damaged.
        {"cut-cbr-info.mp3", &mp3, 40000, Whole, 2},
        {"cut-cbr-info-4k.mp3", &edgeCbr, 4096, Whole, 0},
        {"cut-vbr-xing.mp3", &edgeVbr, 4096, Whole, 0},
        {"cut-cbr-bare.mp3", &edgeCbrBare, 4096, Whole, -1},
        {"cut-vbr-bare.mp3", &edgeVbrBare, 4096, Whole, -1},
        {"joined-cbr-info.mp3", &mp3, 0, Joined, 11},
        {"joined-vbr-xing.mp3", &vbr, 0, Joined, 11},
        {"damaged-count.mp3", &edgeVbr, 2800, CountOfFramesDamaged, 0},
        {"damaged-count-whole.mp3", &vbr, 0, CountOfFramesDamaged, 5},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        std::string bytes = readFile(*c.source);
        if (c.keep > 0) bytes.resize(c.keep);
        if (c.change == Joined) bytes += bytes;
        if (c.change == CountOfFramesDamaged) {
            // The frames of the Xing header: a count of a file that would play 15 days.
            size_t xing = bytes.find("Xing");
            ASSERT_NE(xing, std::string::npos) << c.name;
            bytes.replace(xing + 8, 4, std::string("\x03\x00\x00\x00", 4));
        }
        put(c.name, bytes);
        int decoded = decodedSeconds(root + "/" + c.name);
        EXPECT_GE(decoded, 0) << c.name;
        int seconds = c.seconds < 0 ? decoded : c.seconds;
        EXPECT_EQ(decoded, seconds) << c.name;
        lines.push_back(std::string(c.name) + "#" + std::to_string(seconds));
    }
    expectListedSilently(lines);
}

// Where each frame of a stream of MPEG 1 layer III at 44.1 kHz begins, as its headers chain them.
std::vector<size_t> frameStarts(const std::string &b) {
    static const int KBITS[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    std::vector<size_t> starts;
    for (size_t at = 0; at + 4 <= b.size();) {
        const int index = static_cast<unsigned char>(b[at + 2]) >> 4;
        if (static_cast<unsigned char>(b[at]) != 0xFF || index == 0 || index == 15) break;
        starts.push_back(at);
        at += 144000 * KBITS[index] / 44100 + (b[at + 2] >> 1 & 1);
    }
    return starts;
}

// An MP3 at one bit rate without any header is measured from a few of its frames when they show
// it to be such a stream from its first frame to its tags, and walked frame by frame when they
// do not: the length listed is that of the decoded audio either way. The files that must be
// walked would get a wrong length from their size: two rates joined (19 s), an end cut inside
// the last frame but one (5 s), and frames of another rate in the middle that take the bytes of
// the frames they replace (5 s): 40 frames of 320 kbit/s in place of 100 of 128 kbit/s, found
// only by a look at the middle.
TEST_F(Mklist, Mp3sAtOneBitRateWithoutHeaderHaveTheLengthOfTheirDecodedAudio) {
    enum Change { Whole, JoinedWith320, CutEnd, OtherRateInTheMiddle };
    struct Case {
        const char *name;
        const char *options;  // of lame, which writes a stream without a header (-t)
        char tune;            // e: the edge tune, l: one of 10.6 s, else the tune of 5.6 s
        Change change;
        int seconds;
    };
    const Case cases[] = {
        {"mpeg1-44k.mp3", "-b 128", 0, Whole, 5},  // frames of 417 and 418 bytes
        {"mpeg1-48k.mp3", "-b 128 --resample 48", 0, Whole, 5},  // all of 384 bytes
        {"mpeg1-32k-mono-crc.mp3", "-b 112 --resample 32 -m m -p", 0, Whole, 5},
        {"mpeg2-22k.mp3", "-b 160 --resample 22.05", 0, Whole, 5},
        {"mpeg25-11k.mp3", "-b 64 --resample 11.025", 'l', Whole, 10},
        {"tags.mp3", "-b 128 --add-id3v2 --tt Title --ta Artist", 0, Whole, 5},  // v2 and v1
        {"edge.mp3", "-b 128", 'e', Whole, 5},  // 5.04 s of frames
        {"joined-two-rates.mp3", "-b 128", 0, JoinedWith320, 11},
        {"cut-end.mp3", "-b 128", 'e', CutEnd, 4},
        {"other-rate-in-the-middle.mp3", "-b 128", 0, OtherRateInTheMiddle, 4},
    };
    const std::string five = audio + "/five.wav", rate320 = audio + "/five-320-bare.mp3";
    const std::string longer = audio + "/longer.wav";
    writeFile(longer, sineWav(10.6));
    ASSERT_TRUE(runCommand("lame --quiet -b 320 -t IN OUT", five, rate320));
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        ASSERT_TRUE(runCommand(std::string("lame --quiet -t ") + c.options + " IN OUT",
                               c.tune == 'e' ? edgeWav : c.tune == 'l' ? longer : five, path));
        std::string bytes = readFile(path);
        // Larger than a file that is read whole anyway.
        ASSERT_GT(bytes.size(), 64u << 10);
        if (c.change == JoinedWith320) bytes += readFile(rate320);
        if (c.change == CutEnd) bytes.resize(bytes.size() - 500);
        if (c.change == OtherRateInTheMiddle) {
            const std::string other = readFile(rate320);
            const std::vector<size_t> ours = frameStarts(bytes), theirs = frameStarts(other);
            ASSERT_GT(ours.size(), 200u);
            ASSERT_GT(theirs.size(), 100u);
            const size_t from = ours[60], to = ours[160];
            size_t first = 10;  // 40 frames of the other rate as long as the 100 replaced
            while (first < 50 && theirs[first + 40] - theirs[first] != to - from) first++;
            ASSERT_LT(first, 50u);
            bytes.replace(from, to - from, other.substr(theirs[first], to - from));
        }
        put(c.name, bytes);
        EXPECT_EQ(decodedSeconds(path), c.seconds);
        lines.push_back(std::string(c.name) + "#" + std::to_string(c.seconds));
    }
    expectListedSilently(lines);
}

const char *const kFfmpegDecoder = "ffmpeg -v error -y -i IN OUT";

// A damaged MPEG file has the length of the audio that a decoder plays from it, which reads
// past any run of bytes that are no frames to the frames after it: runs of zeros (the first
// two sizes and places are those of files that were listed 3 and 1), of noise and of a hole of
// 32,000 zeros, and a start cut inside a frame, whose rest may hold bytes that look like the
// header of a frame of another kind, which a reader that believes them measures at its rate.
TEST_F(Mklist, DamagedMpegFilesHaveTheLengthOfTheAudioADecoderPlays) {
    enum Change { Insert, CutStart };
    struct Case {
        const char *name;
        const char *encoder;  // IN: the tune of 7.3 s, OUT: the file
        Change change;
        size_t at;     // where bytes are put in, or the bytes cut from the start
        size_t bytes;  // of zeros put in (of noise when noise)
        bool noise;
    };
    const char *const cbr = "lame --quiet -b 128 -t IN OUT";
    const char *const vbr = "lame --quiet -V 2 -t IN OUT";
    const char *const mp2 = "ffmpeg -v error -i IN -c:a mp2 -b:a 192k OUT";
    const Case cases[] = {
        {"zeros-in-cbr.mp3", cbr, Insert, 63212, 4082, false},
        {"zeros-in-mp2.mp2", mp2, Insert, 87000, 2453, false},
        {"cut-start.mp2", mp2, CutStart, 200, 0, false},
        {"cut-start.mp3", cbr, CutStart, 300, 0, false},
        {"hole-in-vbr.mp3", vbr, Insert, 20000, 32000, false},
        {"noise-in-cbr.mp3", cbr, Insert, 50000, 6000, true},
        {"noise-in-mp2.mp2", mp2, Insert, 100000, 3000, true},
        // The stereo tone's first frame, cut at 100 bytes, holds the header of a frame of
        // MPEG 2 layer II at a free bit rate 36 bytes on: this file was listed 14.
        {"false-header-first.mp3",
         "ffmpeg -v error -f lavfi -i sine=frequency=440:duration=7.3 -ac 2 -f wav - | "
         "lame --quiet -V 2 -t - OUT",
         CutStart, 100, 0, false},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        std::string bytes = encodeSeven(c.encoder, path);
        ASSERT_FALSE(bytes.empty());
        ASSERT_GT(bytes.size(), c.at + 1000);
        std::string run(c.bytes, '\0');
        uint32_t x = 7;
        for (char &b : run) b = c.noise ? static_cast<char>((x = x * 1103515245 + 12345) >> 16) : 0;
        if (c.change == Insert) bytes.insert(c.at, run);
        if (c.change == CutStart) bytes.erase(0, c.at);
        put(c.name, bytes);
        EXPECT_EQ(decodedSeconds(path, kFfmpegDecoder), 7);
        lines.push_back(std::string(c.name) + "#7");
    }
    expectListedSilently(lines);
}

// The formats that zinto-mklist measures through TagLib, each made by an encoder from a WAV
// file and decoded by a decoder to one.
struct EncodedFormat {
    const char *name;     // gives the format by its extension
    const char *tool;     // the encoder's program
    const char *encoder;  // IN: the WAV file, OUT: the music file
    const char *decoder;  // IN: the music file, OUT: a WAV file
    bool edge;            // measured on the edge tune too
};
const EncodedFormat kFormats[] = {
    {"flac.flac", "flac", "flac -s -o OUT IN", "flac -s -d -f -o OUT IN", true},
    // A picture of 200 kB before the audio, which is read in one piece.
    {"flac-picture.flac", "metaflac",
     "flac -s -o OUT IN && head -c 200000 /dev/urandom >OUT.jpg && "
     "metaflac --import-picture-from=\"3|image/jpeg||1x1x24|\"OUT\".jpg\" OUT && rm OUT.jpg",
     "flac -s -d -f -o OUT IN", true},
    {"ogg-flac.oga", "flac", "flac -s --ogg -o OUT IN", "flac -s -d -f --ogg -o OUT IN", true},
    {"opus.opus", "opusenc", "opusenc --quiet IN OUT", "opusdec --quiet IN OUT", true},
    {"opus-named-vorbis.ogg", "opusenc", "opusenc --quiet IN OUT", "opusdec --quiet IN OUT", true},
    {"speex.spx", "speexenc", "speexenc --quiet IN OUT", "speexdec IN OUT 2>/dev/null", true},
    {"aac.m4a", "ffmpeg", "ffmpeg -v error -i IN -c:a aac OUT", kFfmpegDecoder, true},
    {"alac.m4a", "ffmpeg", "ffmpeg -v error -i IN -c:a alac OUT", kFfmpegDecoder, true},
    {"pcm.wav", "cp", "cp IN OUT", kFfmpegDecoder, true},
    {"pcm.aiff", "ffmpeg", "ffmpeg -v error -i IN OUT", kFfmpegDecoder, true},
    {"wavpack.wv", "wavpack", "wavpack -q IN -o OUT", "wvunpack -q -y IN -o OUT", true},
    {"musepack.mpc", "mpcenc", "mpcenc --silent IN OUT", "mpcdec IN OUT 2>/dev/null", true},
    {"trueaudio.tta", "ffmpeg", "ffmpeg -v error -i IN OUT", kFfmpegDecoder, true},
    // The encoder pads the last block of 2048 samples, and no header says by how much: a file
    // of 4.99 s plays 4.97 s and is said to last 5.02 s.
    {"wma.wma", "ffmpeg", "ffmpeg -v error -i IN -c:a wmav2 OUT", kFfmpegDecoder, false},
};

// Ends a test that left out the formats named in missing (encoders that are not here) as
// skipped, naming them.
void skipIfMissing(const std::vector<std::string> &missing) {
    if (missing.empty()) return;
    std::string names;
    for (const std::string &m : missing) names += " " + m;
    GTEST_SKIP() << "no encoder here for:" << names;
}

// True when tool is here; else names the format name, with its tool, in missing for
// skipIfMissing.
bool haveEncoder(const char *name, const char *tool, std::vector<std::string> &missing) {
    if (haveCommand(tool)) return true;
    missing.push_back(std::string(name) + " (" + tool + ")");
    return false;
}

// KiB of the file at path that are in the page cache; -1 when that cannot be told.
long cachedKiB(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    long kib = -1;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in((static_cast<size_t>(st.st_size) + page - 1) / page);
        if (map != MAP_FAILED) {
            if (mincore(map, static_cast<size_t>(st.st_size), in.data()) == 0) {
                kib = static_cast<long>(
                    std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }) *
                    page / 1024);
            }
            munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    return kib;
}

// Puts the file at path on the disk and drops it from the cache: false when some of it stays
// (a file system that keeps its files in memory).
bool dropFromCache(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dropped =
        fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return dropped && cachedKiB(path) == 0;
}

// A large file that is not in the cache is read where its length is told, not through: the
// first and the last block of a file that TagLib or the Vorbis reader measures, a few frames of
// an MP3 at one bit rate without a header. What the page cache holds of the file afterwards is
// what was read from the disk: a read of 64 KiB at the start of a FLAC file once brought in
// 256 KiB more by the system's read ahead, and a walk over the frames of an MP3 reads it all.
TEST_F(Mklist, ReadsLittleOfALargeFileThatIsNotInTheCache) {
    struct Case {
        const char *name;
        const char *tool;
        const char *encoder;
        long kib;  // at most, of a file of 240 KiB or more
    };
    const Case cases[] = {
        {"tune.flac", "flac", "flac -s -o OUT IN", 40},
        {"tune.opus", "opusenc", "opusenc --quiet IN OUT", 40},
        {"tune.ogg", "oggenc", "oggenc -Q -o OUT IN", 40},
        {"tune.mp3", "lame", "lame --quiet -b 128 -t IN OUT", 80},
        // Whole by its stream-end packet, before its tags at the end.
        {"tune.mpc", "mpcenc", "mpcenc --silent --insane --artist Someone IN OUT", 40},
    };
    // Noise over the tone, which no encoder packs into a small file. At 30.8 s, the first page
    // of Vorbis audio (at 0.4 s) leaves the whole seconds beyond doubt, and the ends tell them.
    std::string tune = sineWav(30.8);
    uint32_t noise = 1;
    for (size_t at = 44; at < tune.size(); at++) {
        noise = noise * 1103515245 + 12345;
        tune[at] = static_cast<char>(tune[at] ^ (at % 2 == 0 ? noise >> 16 : noise >> 28));
    }
    const std::string wav = audio + "/thirty.wav";
    writeFile(wav, tune);
    std::vector<std::string> missing;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!haveEncoder(c.name, c.tool, missing)) continue;
        const std::string path = root + "/" + c.name;
        ASSERT_TRUE(runCommand(c.encoder, wav, path));
        ASSERT_GE(readFile(path).size(), 240u << 10);
        if (!dropFromCache(path)) GTEST_SKIP() << "the file system keeps " << path << " cached";
        Result r = runMklist(root, {c.name});
        EXPECT_EQ(r.out, std::string(c.name) + "#30\n");
        const long kib = cachedKiB(path);
        EXPECT_GE(kib, 4);
        EXPECT_LE(kib, c.kib);
    }
    skipIfMissing(missing);
}

// The offsets of the audio packets of a Musepack stream of version 8 in bytes: after "MPCK",
// each packet is a key of two letters and its size in bytes of seven bits, the first highest.
std::vector<size_t> musepackAudioPackets(const std::string &bytes) {
    std::vector<size_t> found;
    for (size_t at = 4; at + 3 <= bytes.size() && bytes.compare(at, 2, "SE") != 0;) {
        size_t size = 0, i = at + 2;
        do size = size << 7 | (bytes[i] & 0x7F);
        while ((bytes[i++] & 0x80) != 0 && i < bytes.size());
        if (size == 0) break;
        if (bytes.compare(at, 2, "AP") == 0) found.push_back(at);
        at += size;
    }
    return found;
}

// A file cut short, or whose header's length was damaged or never written, has the length of
// the audio that the decoder gets from what is there: the last FLAC frame or Ogg page, the
// last whole WavPack block, the TrueAudio frames and WMA packets there, the WAV and AIFF data
// as far as the file goes, the Musepack audio packets there where a cut leaves less than a
// second unsure. A header length that no stream of its format could fit in the file, and a
// Musepack file cut inside a packet of 1.7 s, are listed 0, with a warning.
TEST_F(Mklist, CutAndDamagedFilesHaveTheLengthOfTheAudioThere) {
    enum Change {
        Whole,
        CutToHalf,
        FlacTotalFlipped,
        TrueAudioTotalTooLarge,
        CutAtFourthAudioPacket,   // the decoder gets three packets of 64 frames
        CutIntoLastAudioPacket,   // a packet of 24 frames, 0.6 s
    };
    struct Case {
        const char *name;
        const char *encoder;  // IN: the tune of 7.3 s, OUT: the file
        Change change;
        int seconds;  // -1: the decoded audio's
    };
    const Case cases[] = {
        {"cut.flac", "flac -s -o OUT IN", CutToHalf, -1},
        {"flipped-total.flac", "flac -s -o OUT IN", FlacTotalFlipped, 7},  // was 1,071,636 s
        // Written to a pipe, the encoder cannot go back to write the total in its header.
        {"no-total.flac", "ffmpeg -v error -i IN -f flac - | cat >OUT", Whole, 7},
        {"ffmpeg-flac.oga", "ffmpeg -v error -i IN -c:a flac OUT", Whole, 7},
        {"cut-flac.oga", "flac -s --ogg -o OUT IN", CutToHalf, -1},
        {"cut.wv", "wavpack -q IN -o OUT", CutToHalf, -1},
        {"cut.tta", "ffmpeg -v error -i IN OUT", CutToHalf, -1},
        {"cut.wma", "ffmpeg -v error -i IN -c:a wmav2 OUT", CutToHalf, -1},
        {"cut.wav", "cp IN OUT", CutToHalf, -1},
        {"cut.aiff", "ffmpeg -v error -i IN OUT", CutToHalf, -1},
        {"too-long.tta", "ffmpeg -v error -i IN OUT", TrueAudioTotalTooLarge, 0},
        // The decoder plays the frames of a packet cut short as far as they go.
        {"cut.mpc", "mpcenc --silent --insane IN OUT", CutToHalf, 0},
        {"cut-at-packet.mpc", "mpcenc --silent --insane IN OUT", CutAtFourthAudioPacket, -1},
        {"cut-in-last-packet.mpc", "mpcenc --silent --insane IN OUT", CutIntoLastAudioPacket, -1},
    };
    std::vector<std::string> lines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = root + "/" + c.name;
        std::string bytes = encodeSeven(c.encoder, path);
        ASSERT_FALSE(bytes.empty());
        ASSERT_GT(bytes.size(), 40000u);
        if (c.change == CutToHalf) bytes.resize(bytes.size() / 2);
        if (c.change == FlacTotalFlipped) {
            ASSERT_EQ(bytes.compare(0, 4, "fLaC"), 0);
            bytes[8 + 13] = static_cast<char>(bytes[8 + 13] ^ 0x08);  // a bit of the total
        }
        if (c.change == TrueAudioTotalTooLarge) {
            ASSERT_EQ(bytes.compare(0, 4, "TTA1"), 0);
            bytes[17] = 0x7f;  // some two thousand million samples in 130 kB
        }
        if (c.change == CutAtFourthAudioPacket || c.change == CutIntoLastAudioPacket) {
            const std::vector<size_t> packets = musepackAudioPackets(bytes);
            ASSERT_EQ(packets.size(), 5u);
            bytes.resize(c.change == CutAtFourthAudioPacket ? packets[3] : packets[4] + 16);
        }
        put(c.name, bytes);
        const bool musepack = std::string(c.name).find(".mpc") != std::string::npos;
        const int decoded =
            // The decoder fails on a file cut short, after it wrote all it could decode.
            decodedSeconds(path, musepack ? "mpcdec IN OUT 2>/dev/null; test -s OUT"
                                          : kFfmpegDecoder);
        if (c.change == CutToHalf) {
            EXPECT_GE(decoded, 2);
        } else if (c.seconds > 0) {
            EXPECT_EQ(decoded, c.seconds);
        }
        lines.push_back(std::string(c.name) + "#" +
                        std::to_string(c.seconds < 0 ? decoded : c.seconds));
    }
    Result r = expectListed(lines);
    EXPECT_EQ(sortedLines(r.err),
              (std::vector<std::string>{
                  unsureCutWarning("cut.mpc"),
                  "zinto-mklist: too-long.tta: its header gives a length of 48322 s, more than its "
                  "129903 bytes can hold; listed with length 0",
              }));
}

// Every format measured through TagLib, against the audio that its decoder gives, from the
// tune of 3.6 s (a length rounded to the nearest second shows as 4) and from the edge tune of
// 4.99 s (the encoder's priming or padding counted as audio shows as 5).
TEST_F(Mklist, EveryFormatHasTheLengthOfItsDecodedAudio) {
    std::vector<std::string> lines, missing;
    for (const EncodedFormat &f : kFormats) {
        if (!haveEncoder(f.name, f.tool, missing)) continue;
        for (bool edge : {false, true}) {
            if (edge && !f.edge) continue;
            const std::string name = std::string(edge ? "edge-" : "") + f.name;
            SCOPED_TRACE(name);
            const std::string wav = edge ? edgeWav : audio + "/three.wav";
            ASSERT_TRUE(runCommand(f.encoder, wav, root + "/" + name));
            const int decoded = decodedSeconds(root + "/" + name, f.decoder);
            // Whole seconds of the tune itself: the decoder keeps to it.
            EXPECT_EQ(decoded, edge ? 4 : 3);
            lines.push_back(name + "#" + std::to_string(decoded));
        }
    }
    expectListedSilently(lines);
    skipIfMissing(missing);
}

// Damaged copies of a tune of every format: cut short and with bytes flipped. Each is listed,
// never longer than the whole tune, and with 0 when too little of it is left to say anything;
// silently, but for a Musepack file cut inside an audio packet, which a warning names. Ogg
// Vorbis and MPEG audio are among them.
TEST_F(Mklist, DamagedFilesOfEveryFormatAreListed) {
    std::vector<std::pair<std::string, std::string>> tunes = {{"vorbis.ogg", ogg3}, {"cbr.mp3", mp3}};
    std::vector<std::string> missing;
    for (const EncodedFormat &f : kFormats) {
        if (!haveEncoder(f.name, f.tool, missing)) continue;
        const std::string path = audio + "/whole-" + f.name;
        ASSERT_TRUE(runCommand(f.encoder, audio + "/three.wav", path)) << f.name;
        tunes.emplace_back(f.name, path);
    }
    struct Damage {
        const char *name;
        std::string (*apply)(std::string);
        bool nothingLeft;  // listed with 0
    };
    const Damage damages[] = {
        {"empty", [](std::string) { return std::string(); }, true},
        {"cut16", [](std::string b) { return b.substr(0, 16); }, true},
        {"cut200", [](std::string b) { return b.substr(0, 200); }, false},
        {"half", [](std::string b) { return b.substr(0, b.size() / 2); }, false},
        {"mark", [](std::string b) {
             for (size_t i = 0; i < 4 && i < b.size(); i++) b[i] = static_cast<char>(~b[i]);
             return b;
         }, false},
        {"every97th", [](std::string b) {
             for (size_t i = 0; i < b.size(); i += 97) b[i] = static_cast<char>(~b[i]);
             return b;
         }, false},
        {"scrambledhead", [](std::string b) {
             uint32_t noise = 7;
             for (size_t i = 4; i < 512 && i < b.size(); i++) {
                 noise = noise * 1103515245 + 12345;
                 b[i] = static_cast<char>(b[i] ^ (noise >> 16));
             }
             return b;
         }, false},
    };
    for (const auto &[name, path] : tunes) {
        const std::string whole = readFile(path);
        put("whole/" + name, whole);
        for (const Damage &d : damages) put(std::string(d.name) + "/" + name, d.apply(whole));
    }
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> warnings;
    if (haveCommand("mpcenc")) {
        warnings = {unsureCutWarning("cut200/musepack.mpc"), unsureCutWarning("half/musepack.mpc")};
    }
    EXPECT_EQ(sortedLines(r.err), warnings);
    std::map<std::string, int> listed;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t sharp = line.rfind('#');
        ASSERT_NE(sharp, std::string::npos) << line;
        listed[line.substr(0, sharp)] = std::stoi(line.substr(sharp + 1));
    }
    EXPECT_EQ(listed.size(), tunes.size() * (1 + std::size(damages)));
    for (const auto &tune : tunes) {
        const std::string &name = tune.first;
        ASSERT_EQ(listed.count("whole/" + name), 1u) << name;
        const int whole = listed["whole/" + name];
        EXPECT_GE(whole, 3) << name;
        for (const Damage &d : damages) {
            const std::string copy = std::string(d.name) + "/" + name;
            SCOPED_TRACE(copy);
            ASSERT_EQ(listed.count(copy), 1u);
            if (d.nothingLeft) {
                EXPECT_EQ(listed[copy], 0);
            } else {
                EXPECT_GE(listed[copy], 0);
                EXPECT_LE(listed[copy], whole);
            }
        }
    }
    skipIfMissing(missing);
}

// A chain of thousands of streams, as a recording of a radio station makes: the Vorbis file
// library walks a seekable chain one level of recursion deeper for each stream, which overflowed
// the stack of a reader. The programs it runs here get a stack of 1 MiB, which 4,000 streams
// overflowed. Such a chain is listed with length 0 and a warning, and so is one whose streams
// are hidden from the count of streams in pages with a wrong checksum, which the library drops;
// a short chain gets the length of all its streams.
TEST_F(Mklist, ChainsOfOggStreamsAreMeasuredOrListedWithZero) {
    writeFile(audio + "/blip.wav", sineWav(0.05));
    ASSERT_TRUE(runCommand("oggenc -Q -o OUT IN", audio + "/blip.wav", audio + "/blip.ogg"));
    const std::string blip = readFile(audio + "/blip.ogg");
    const std::string radio = chainedOgg(blip, 4000);
    const std::string album = chainedOgg(readFile(ogg3), 3);  // 10.8 s
    ASSERT_FALSE(radio.empty());
    ASSERT_FALSE(album.empty());
    put("radio.ogg", radio);
    // The first stream, and the rest of a chain of 4,001 where a quick count does not see it.
    const std::string first = chainedOgg(blip, 1);
    put("disguised.ogg", first + hiddenInPages(chainedOgg(blip, 4001).substr(first.size())));
    put("album.ogg", album);
    rlimit stack{}, small{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &stack), 0);
    small = stack;
    small.rlim_cur = 1 << 20;
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < small.rlim_cur) small = stack;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
    Result r = runMklist(root);
    setrlimit(RLIMIT_STACK, &stack);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "album.ogg#10\ndisguised.ogg#0\nradio.ogg#0\n");
    EXPECT_EQ(sortedLines(r.err),
              (std::vector<std::string>{
                  "zinto-mklist: disguised.ogg: its chained streams take too long to measure; "
                  "listed with length 0",
                  "zinto-mklist: radio.ogg: more than 1000 chained streams, too many to measure; "
                  "listed with length 0"}));
}

// The limit itself: a chain of exactly 1,000 streams is measured, one of 1,001 is not. Each
// stream is 0.0525 s, so that the sum of 1,000 is 52.5 s, well inside its whole second.
TEST_F(Mklist, AChainOfExactlyTheLimitIsMeasuredAndOneStreamMoreIsNot) {
    writeFile(audio + "/blip-limit.wav", sineWav(0.0525));
    ASSERT_TRUE(runCommand("oggenc -Q -o OUT IN", audio + "/blip-limit.wav", audio + "/blip-limit.ogg"));
    const std::string blip = readFile(audio + "/blip-limit.ogg");
    ASSERT_FALSE(blip.empty());
    put("at-the-limit.ogg", chainedOgg(blip, 1000));
    put("past-the-limit.ogg", chainedOgg(blip, 1001));
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "at-the-limit.ogg#52\npast-the-limit.ogg#0\n");
    EXPECT_EQ(r.err, "zinto-mklist: past-the-limit.ogg: more than 1000 chained streams, too many "
                     "to measure; listed with length 0\n");
}

TEST_F(Mklist, ReadsASmallFileInAFewReads) {
    // Small files that the library searches byte by byte for a frame: a run of sync bytes,
    // noise, the first frames of a tune, a whole short tune.
    std::string noise(2800, '\0');
    uint32_t x = 1;
    for (char &c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    const std::string kinds[] = {std::string(3000, '\xff'), noise, readFile(mp3).substr(0, 2800),
                                 readFile(vbr)};
    constexpr int kFiles = 200;
    for (int i = 0; i < kFiles; i++) put("music/" + std::to_string(i) + ".mp3", kinds[i % 4]);
    const std::string counted = root + "/reads";
    setenv("COUNTREADS_FILE", counted.c_str(), 1);
    Result r = runMklist(root, {"music"}, [] {
        setenv("LD_PRELOAD", SLOWCALLS, 1);
        const char *asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    });
    unsetenv("COUNTREADS_FILE");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), kFiles);
    EXPECT_NE(r.out.find("music/3.mp3#5\n"), std::string::npos);  // the whole tune measured
    std::string reads = readFile(counted);
    ASSERT_FALSE(reads.empty()) << "the count was not written";
    // One read a file, and a few for the program's own start.
    EXPECT_LE(std::stol(reads), 2 * kFiles) << reads;
}

TEST_F(Mklist, KeepsNamesAsTheyAreAndIgnoresOtherFiles) {
    for (const char *name : {"a b.flac", "a-c.flac", "a/x.flac", "a0.flac", "B.flac",
                             "\xc3\xa9/\xc3\xbc \xc3\xb6.flac", "\xff\xfe.flac", " lead.flac",
                             "trail .flac", "deep/er/still/n.xm", "dir.mp3/in.wav"}) {
        put(name);
    }
    for (const char *name : {"notes.txt", "cover.jpg", "a/readme", "song.mp3.txt", "flac", "x.",
                             "deep/er/notes#1.txt"}) {
        put(name, "not music");
    }
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              " lead.flac#0\n"
              "a b.flac#0\n"
              "a-c.flac#0\n"
              "a/x.flac#0\n"
              "a0.flac#0\n"
              "B.flac#0\n"
              "deep/er/still/n.xm#0\n"
              "dir.mp3/in.wav#0\n"
              "trail .flac#0\n"
              "\xc3\xa9/\xc3\xbc \xc3\xb6.flac#0\n"
              "\xff\xfe.flac#0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Mklist, SortsInANaturalOrder) {
    // Letters without regard to case, digit runs by their value, byte order where names are
    // alike that way (so the output never depends on the order of the folder).
    const std::vector<std::string> sorted = {
        "a-ha/Take on me.flac",
        "Album/1 One.flac",
        "Album/2 Two.flac",
        "Album/10 Ten.flac",
        "B.flac",
        "b.flac",
        "n9.flac",
        "n18446744073709551615.flac",
        "n18446744073709551616.flac",
        "track 001.flac",
        "track 01.flac",
        "track 1.flac",
        "x9y.flac",
        "x10y.flac",
        "Zucchero/Senza una donna.flac",
    };
    for (size_t i = sorted.size(); i-- > 0;) put(sorted[i]);
    std::string expected;
    for (const std::string &name : sorted) expected += name + "#0\n";
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

TEST_F(Mklist, SortsALargeListInTheSameOrder) {
    // Enough names that the list is sorted in parts and merged; made in an order of their own,
    // folders and names alike in their first bytes.
    std::vector<std::string> sorted;
    for (int disc = 1; disc <= 12; disc++) {
        for (int track = 1; track <= 500; track++) {
            sorted.push_back("CD " + std::to_string(disc) + "/" + (track % 2 ? "Track " : "track ") +
                             std::to_string(track) + ".flac");
        }
    }
    for (size_t i = 0; i < sorted.size(); i++) put(sorted[(i * 7919) % sorted.size()]);
    std::string expected;
    for (const std::string &name : sorted) expected += name + "#0\n";
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
}

TEST_F(Mklist, LeavesOutHiddenEntriesBelowTheFoldersNamed) {
    put("Music/ok.flac");
    put("Music/.hidden.flac");
    put("Music/.cache/cached.mp3");
    put(".Trash/thrown.flac");
    put(".Trash/.inner/deeper.flac");
    put(".mp3");  // a name that is all extension is no music either
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, "Music/ok.flac#0\n"},
        {{"Music"}, "Music/ok.flac#0\n"},
        {{".Trash"}, ".Trash/thrown.flac#0\n"},  // named, so read
        {{"./.Trash/"}, ".Trash/thrown.flac#0\n"},
        {{"Music/.cache"}, "Music/.cache/cached.mp3#0\n"},
        {{"Music/.hidden.flac"}, "Music/.hidden.flac#0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        Result r = runMklist(root, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Mklist, NamesAreRelativeBelowTheWorkingFolderAndAbsoluteElsewhere) {
    put("home/Music/m.flac");
    put("home/top.flac");
    put("elsewhere/e.flac");
    putLink("alias", "home");
    struct Case {
        const char *cwd;  // below root
        std::vector<std::string> args;
        std::string expected;  // '@' stands for root
    };
    const std::string both = "Music/m.flac#0\ntop.flac#0\n";
    const std::string music = "Music/m.flac#0\n";
    const Case cases[] = {
        {"home", {}, both},
        {"home", {"."}, both},
        {"home", {"./Music"}, music},
        {"home", {"Music/"}, music},
        {"home", {".//Music/./"}, music},
        {"home", {"Music/../Music"}, music},
        {"home", {"@/home/Music"}, music},
        {"home", {"@/home"}, both},
        {"home", {"Music/m.flac"}, music},
        {"home", {".", "Music"}, both},  // named twice, listed once
        {"home", {"../elsewhere"}, "@/elsewhere/e.flac#0\n"},
        {"home", {"@/elsewhere"}, "@/elsewhere/e.flac#0\n"},
        {"home", {"Music", "@/elsewhere"}, "@/elsewhere/e.flac#0\nMusic/m.flac#0\n"},
        {"home/Music", {".."}, "@/home/Music/m.flac#0\n@/home/top.flac#0\n"},
        {"alias", {"@/alias/Music"}, music},  // the working folder reached through a link
    };
    auto expand = [this](std::string s) {
        for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, root);
        return s;
    };
    for (const Case &c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string &a : c.args) {
            args.push_back(expand(a));
            shown += " " + a;
        }
        SCOPED_TRACE(std::string("in ") + c.cwd + ":" + shown);
        Result r = runMklist(root + "/" + c.cwd, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expand(c.expected));
        EXPECT_EQ(r.err, "");
    }
}

// Creates the empty file rel below dir, with its folders, one component at a time: a path of
// PATH_MAX bytes or more cannot be given to the system whole.
void putDeep(const std::string &dir, const std::string &rel) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    size_t at = 0;
    for (size_t slash; fd >= 0 && (slash = rel.find('/', at)) != std::string::npos;
         at = slash + 1) {
        std::string part = rel.substr(at, slash - at);
        mkdirat(fd, part.c_str(), 0755);
        int sub = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = sub;
    }
    ASSERT_GE(fd, 0) << rel.substr(0, at);
    int file = openat(fd, rel.substr(at).c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(file, 0) << strerror(errno);
    close(file);
    close(fd);
}

TEST_F(Mklist, ListsEveryNameAPlayerCanOpenAndSkipsTheRest) {
    // Twenty folders of 199 bytes: 4000 bytes of folder path with their slashes.
    std::string deep;
    for (int i = 0; i < 20; i++) deep += std::string(199, static_cast<char>('a' + i)) + "/";
    const std::string longest = deep + std::string(90, 'f') + ".flac";  // 4095 bytes
    const std::string tooLong = deep + std::string(91, 'g') + ".flac";  // 4096 bytes
    const std::string tooDeep = deep + std::string(92, 'h') + "/i.flac";
    std::string pastALine;  // 1214 bytes: a line longer than Zinto once read
    for (char c : {'p', 'q', 'r', 's', 't'}) pastALine += std::string(240, c) + "/";
    pastALine += "tune.flac";
    put("ok.flac");
    put("sharp#1.flac");
    put("line\nfeed.mp3");
    // A folder whose name the list cannot hold is named once, with the music files below it.
    put("C# minor/x.flac");
    put("C# minor/y.mp3");
    put("C# minor/deeper/z.ogg");
    put("C# minor/notes.txt");
    put("notes#1.txt");  // not music: no message
    for (const std::string *name : {&longest, &tooLong, &tooDeep}) putDeep(root, *name);
    put(pastALine);
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, longest + "#0\nok.flac#0\n" + pastALine + "#0\n");
    std::vector<std::string> expected = {
        "zinto-mklist: skipping C# minor: a name in the list cannot hold '#' (3 music files "
        "below it)",
        "zinto-mklist: skipping line\\nfeed.mp3: a name in the list cannot hold a line feed",
        "zinto-mklist: skipping sharp#1.flac: a name in the list cannot hold '#'",
        "zinto-mklist: skipping " + tooLong + ": longer than a path that a player can open",
        "zinto-mklist: skipping " + deep + std::string(92, 'h') +
            ": the names below it are longer than a path that a player can open",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedLines(r.err), expected);
}

TEST_F(Mklist, ListsLinksToFilesButNeverFollowsLinksToFolders) {
    putCopy("a/song.ogg", ogg3);
    putLink("a/loop", "..");
    putLink("link.ogg", "a/song.ogg");
    putLink("linked", "a");
    putLink("dangling.mp3", "nowhere.mp3");
    putLink("named-otherwise", "a/song.ogg");  // not a music name: ignored
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "a/song.ogg#3\nlink.ogg#3\n");
    EXPECT_EQ(r.err, "zinto-mklist: cannot read dangling.mp3: No such file or directory\n");

    // A link named on the command line is the user's choice and is followed, but not the loop
    // inside it.
    r = runMklist(root, {"linked"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "linked/song.ogg#3\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Mklist, ReportsWhatTheCommandLineNamesThatCannotBeReadAndListsTheRest) {
    put("music/here.flac");
    put("notes.txt", "not music");
    put("closed/inside.flac");
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root + "/fifo.mp3").c_str(), 0644), 0);
    putLink("dangling", "nowhere");
    struct Case {
        const char *arg;
        std::string err;
        bool asRoot;  // root reads every folder
    };
    const Case cases[] = {
        {"missing", "zinto-mklist: cannot read missing: No such file or directory\n", true},
        {"dangling", "zinto-mklist: cannot read dangling: No such file or directory\n", true},
        {"notes.txt", "zinto-mklist: cannot read notes.txt: not a folder or a music file\n", true},
        {"fifo", "zinto-mklist: cannot read fifo: not a folder or a music file\n", true},
        {"fifo.mp3", "zinto-mklist: cannot read fifo.mp3: not a folder or a music file\n", true},
        {"closed", "zinto-mklist: cannot read closed: Permission denied\n", false},
        {"locked.flac", "zinto-mklist: cannot read locked.flac: Permission denied\n", false},
    };
    put("locked.flac");
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/locked.flac").c_str(), 0), 0);
    for (const Case &c : cases) {
        if (!c.asRoot && geteuid() == 0) continue;
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{c.arg, "music"}, std::vector<std::string>{"music", c.arg}}) {
            SCOPED_TRACE(args[0] + " " + args[1]);
            Result r = runMklist(root, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "music/here.flac#0\n");
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(Mklist, SaysSoWhenNoMusicIsFound) {
    put("empty/notes.txt", "not music");
    put("hidden/.x.flac");
    const std::string none = "zinto-mklist: no music found; the list is empty\n";
    Result r = runMklist(root, {"empty", "hidden"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, none);
    r = runMklist(root, {"missing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zinto-mklist: cannot read missing: No such file or directory\n" + none);
}

TEST_F(Mklist, ShowsNamesInWarningsAsTheProgressLineDoes) {
    // Names that would reach the terminal raw: an escape sequence that colours the rest red, one
    // that sets the window title, a carriage return, a byte that is no character.
    const std::string red = "\033[31mred";
    const std::string title = "\033]0;owned\007";
    put(red + "#1.flac");
    putLink(title + ".mp3", "nowhere");
    put("cr\rhere/sharp#.ogg");
    put("\xff#.flac");
    Result r = runMklist(root, {".", "\033[2Jgone"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find_first_of("\033\007\r\xff"), std::string::npos) << r.err;
    std::vector<std::string> expected = {
        "zinto-mklist: skipping ^[[31mred#1.flac: a name in the list cannot hold '#'",
        "zinto-mklist: cannot read ^[]0;owned^G.mp3: No such file or directory",
        "zinto-mklist: skipping cr^Mhere/sharp#.ogg: a name in the list cannot hold '#'",
        "zinto-mklist: skipping ?#.flac: a name in the list cannot hold '#'",
        "zinto-mklist: cannot read ^[[2Jgone: No such file or directory",
        "zinto-mklist: no music found; the list is empty",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedLines(r.err), expected);
}

TEST_F(Mklist, NamesTheExtensionsThatNoPlayerOfZintoIniPlays) {
    for (const char *name : {"a.flac", "b.FLAC", "c.flac", "d.wav", "e.mp3", "f.ogg", "g.Ogg",
                             "h.mp3.flac", "i.xm", "j.mod"}) {
        put(std::string("music/") + name);
    }
    struct Case {
        const char *ini;  // null: no zinto.ini
        std::vector<std::string> err;
    };
    const Case cases[] = {
        {nullptr, {}},
        // Rows match as Zinto matches them: the extension anywhere in the upper-cased name.
        {".ogg,/usr/bin/ogg123,-q\n.mp3,/usr/bin/mpg123,-q\n",
         {"zinto-mklist: 1 file with .mod: no player in ./zinto.ini",
          "zinto-mklist: 1 file with .wav: no player in ./zinto.ini",
          "zinto-mklist: 1 file with .xm: no player in ./zinto.ini",
          "zinto-mklist: 3 files with .flac: no player in ./zinto.ini"}},
        // Read by Zinto's own reader: a comment plays nothing, nor a line without a program.
        {"#.flac,/usr/bin/flac123\n.flac\n .mp3 .ogg .wav .xm .mod,/usr/bin/play\n",
         {"zinto-mklist: 3 files with .flac: no player in ./zinto.ini"}},
        {".flac .wav .mp3 .ogg .xm .mod,/usr/bin/play\n", {}},
        // The reader's own report holds text of the file: it is escaped, and said as the
        // program's. Ten rows are all there is room for.
        {".flac .wav .mp3 .ogg .xm .mod .a .b .c .d .x\033[2Jy,/usr/bin/play\n",
         {"zinto-mklist: zinto.ini line 1: too many players, .X^[[2JY skipped"}},
        {"",
         {"zinto-mklist: 1 file with .mod: no player in ./zinto.ini",
          "zinto-mklist: 1 file with .mp3: no player in ./zinto.ini",
          "zinto-mklist: 1 file with .wav: no player in ./zinto.ini",
          "zinto-mklist: 1 file with .xm: no player in ./zinto.ini",
          "zinto-mklist: 2 files with .ogg: no player in ./zinto.ini",
          "zinto-mklist: 4 files with .flac: no player in ./zinto.ini"}},
    };
    std::string list;
    Result first = runMklist(root, {"music"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ini ? c.ini : "no zinto.ini");
        unlink((root + "/zinto.ini").c_str());
        if (c.ini != nullptr) put("zinto.ini", c.ini);
        Result r = runMklist(root, {"music"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, first.out);
        EXPECT_EQ(sortedLines(r.err), c.err);
    }
    // A zinto.ini that is not a file is said to be unreadable.
    unlink((root + "/zinto.ini").c_str());
    mkdir((root + "/zinto.ini").c_str(), 0755);
    Result r = runMklist(root, {"music"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zinto-mklist: cannot read ./zinto.ini: not a file\n");
}

// A tree deeper than the descriptors a process may open (1,024, the usual limit) is listed
// whole, down to the file at its bottom and the files beside each folder on the way.
TEST_F(Mklist, ListsATreeDeeperThanTheDescriptorsItMayOpen) {
    std::string deep;
    for (int i = 0; i < 1100; i++) deep += "d/";
    put(deep + "bottom.flac");
    put(deep.substr(0, 2 * 300) + "at-300.flac");
    put(deep.substr(0, 2 * 1099) + "at-1099.flac");
    put("top.flac");
    Result r = runMklist(root, {}, [] {
        struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, deep.substr(0, 2 * 300) + "at-300.flac#0\n" + deep.substr(0, 2 * 1099) +
                         "at-1099.flac#0\n" + deep + "bottom.flac#0\ntop.flac#0\n");
    EXPECT_EQ(r.err, "");
}

// Without ./zinto.ini the warning is about the file Zinto would read in its place: the user's,
// named as it is; ./zinto.ini, when it comes, wins.
TEST_F(Mklist, NamesTheExtensionsThatNoPlayerOfTheUsersZintoIniPlays) {
    put("music/a.flac");
    put("music/b.mp3");
    put("home/.config/zinto/zinto.ini", ".mp3,/usr/bin/mpg123\n");
    static std::string home;
    home = root + "/home";
    auto inHome = [] {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    };
    Result r = runMklist(root, {"music"}, inHome);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "zinto-mklist: 1 file with .flac: no player in " + home +
                         "/.config/zinto/zinto.ini\n");
    put("zinto.ini", ".flac,/usr/bin/flac123\n");
    r = runMklist(root, {"music"}, inHome);
    EXPECT_EQ(r.err, "zinto-mklist: 1 file with .mp3: no player in ./zinto.ini\n");
}

TEST_F(Mklist, ReportsAFolderThatHoldsItselfOnceAndListsItsFilesOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    put("a/song.flac");
    put("a/b/other.flac");
    mkdir((root + "/a/b/loop").c_str(), 0755);
    const std::string source = root + "/a", target = root + "/a/b/loop";
    const std::string outPath = root + "/list.out", errPath = root + "/err.out";
    // In a mount namespace of its own, a/b/loop becomes a itself; the mount ends with the
    // namespace when the program does.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        execMklist(root, {});
    }
    int status = waitForExit(pid);
    if (status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(outPath), "a/b/other.flac#0\na/song.flac#0\n");
    EXPECT_EQ(readFile(errPath),
              "zinto-mklist: skipping a/b/loop: it is one of the folders that hold it (a loop)\n");
}

TEST_F(Mklist, ReportsUnreadableFilesAndFoldersAndListsTheRest) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    put("open.flac");
    putCopy("locked.mp3", mp3);
    put("locked.flac");
    put("closed/inside.flac");
    ASSERT_EQ(chmod((root + "/locked.mp3").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/locked.flac").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "/closed").c_str(), 0), 0);
    Result r = runMklist(root);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "open.flac#0\n");
    EXPECT_EQ(sortedLines(r.err), (std::vector<std::string>{
                                      "zinto-mklist: cannot read closed: Permission denied",
                                      "zinto-mklist: cannot read locked.flac: Permission denied",
                                      "zinto-mklist: cannot read locked.mp3: Permission denied",
                                  }));
}

// Where the list cannot go is said at once, before the scan: nothing of the scan (here, the
// argument that cannot be read) is said, and no file is made.
TEST_F(Mklist, AnOutputThatCannotBeWrittenIsReportedBeforeTheScan) {
    putCopy("music/a.ogg", ogg3);
    put("folder/keep", "x");
    const struct {
        const char *output;
        const char *err;
    } cases[] = {
        {"folder", "zinto-mklist: cannot write the list to folder: Is a directory\n"},
        {"none/list", "zinto-mklist: cannot write the list to none/list: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        Result r = runMklist(root, {"-o", c.output, "music", "gone"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"folder", "music"}));
        EXPECT_EQ(entriesOf(root + "/folder"), (std::vector<std::string>{"keep"}));
    }
}

TEST_F(Mklist, OutputFileIsReplacedOnlyWhenTheScanEndsWell) {
    putCopy("music/a.ogg", ogg3);
    putCopy("music/b.mp3", mp3);
    std::string list = "music/a.ogg#3\nmusic/b.mp3#5\n";
    // A list of some 2 KB, larger than the messages.
    for (int i = 1; i <= 40; i++) {
        std::string name =
            "music/c/a tune with a name of fifty bytes, " + std::to_string(i) + ".flac";
        put(name);
        list += name + "#0\n";
    }
    const std::string old = "old.ogg#1\n";
    mode_t mask = umask(022);
    umask(mask);
    struct Case {
        const char *what;
        const char *before;  // the list's mode before, or null: no list
        std::vector<std::string> args;
        void (*inChild)();
        int status;
        bool replaced;
        const char *err;
    };
    const Case cases[] = {
        {"a new list", nullptr, {"-o", "list", "music"}, nullptr, 0, true, ""},
        {"a list of mode 640", "640", {"--output=list", "music"}, nullptr, 0, true, ""},
        {"a list of mode 604", "604", {"music", "-o", "list"}, nullptr, 0, true, ""},
        {"a folder named that cannot be read",
         "640",
         {"-o", "list", "music", "gone"},
         nullptr,
         1,
         false,
         "zinto-mklist: cannot read gone: No such file or directory\n"
         "zinto-mklist: list left as it was\n"},
        // The write fails: a file may hold no more than 1000 bytes.
        {"a write that fails",
         "640",
         {"-o", "list", "music"},
         [] {
             signal(SIGXFSZ, SIG_IGN);
             rlimit limit{1000, 1000};
             setrlimit(RLIMIT_FSIZE, &limit);
         },
         1,
         false,
         "zinto-mklist: cannot write the list to list: File too large\n"
         "zinto-mklist: list left as it was\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((root + "/list").c_str());
        mode_t mode = 0666 & ~mask;
        if (c.before != nullptr) {
            put("list", old);
            mode = static_cast<mode_t>(strtol(c.before, nullptr, 8));
            chmod((root + "/list").c_str(), mode);
        }
        Result r = runMklist(root, c.args, c.inChild);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readFile(root + "/list"), c.replaced ? list : old);
        struct stat st;
        ASSERT_EQ(stat((root + "/list").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        // Nothing is left beside it.
        EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"list", "music"}));
    }

    // A link is followed: the file it points to is replaced, and the link stays.
    unlink((root + "/list").c_str());
    put("lists/mine", old);
    putLink("list", "lists/mine");
    Result r = runMklist(root, {"-o", "list", "music"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readFile(root + "/lists/mine"), list);
    struct stat st;
    ASSERT_EQ(lstat((root + "/list").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(entriesOf(root + "/lists"), std::vector<std::string>{"mine"});

    // A list that cannot be made: nothing is scanned.
    r = runMklist(root, {"-o", "no-such-folder/list", "music"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "zinto-mklist: cannot write the list to no-such-folder/list: No such file or "
              "directory\n");
}

// True when process pid has a file open that is being made beside folder/list: one without a
// name in folder ("folder/#inode (deleted)"), or a temporary one, "folder/list." and more.
bool makesNewListIn(pid_t pid, const std::string &folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, static_cast<size_t>(n));
        found = found || link.rfind(folder + "/#", 0) == 0 || link.rfind(folder + "/list.", 0) == 0;
    }
    closedir(dir);
    return found;
}

// Starts `zinto-mklist -o list music` in root with its folder "music" taking a minute to open,
// without unnamed files when named; returns once its new list is made.
pid_t startSlowOutput(const std::string &root, bool named) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        setenv("LD_PRELOAD", SLOWCALLS, 1);
        setenv("SLOWDIR_MS", "60000", 1);
        setenv("SLOWDIR_NAME", "music", 1);
        if (named) setenv("NOTMPFILE", "1", 1);
        const char *asan = getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        execMklist(root, {"-o", "list", "music"});
    }
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (pid > 0 && !makesNewListIn(pid, root) && std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, 10);
    }
    return pid;
}

// The names in root that new lists have: "list." and more, but for list.old.
std::vector<std::string> newListNames(const std::string &root) {
    std::vector<std::string> names;
    for (const std::string &name : entriesOf(root)) {
        if (name.rfind("list.", 0) == 0 && name != "list.old") names.push_back(name);
    }
    return names;
}

// A scan cut short leaves the list as it was. SIGINT, SIGTERM and SIGHUP take the new list
// away; SIGKILL and SIGQUIT give the program no time, which leaves nothing where the new list
// has no name yet, and else its own name, which the next -o takes away.
TEST_F(Mklist, OutputFileIsLeftAsItWasWhenTheScanIsInterrupted) {
    putCopy("music/a.ogg", ogg3);
    const std::string old = "old.ogg#1\n";
    for (bool named : {false, true}) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
            SCOPED_TRACE(std::string(strsignal(sig)) + (named ? ", no unnamed files" : ""));
            put("list", old);
            chmod((root + "/list").c_str(), 0640);
            pid_t pid = startSlowOutput(root, named);
            ASSERT_TRUE(makesNewListIn(pid, root)) << "no new file beside the list";
            kill(pid, sig);
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << wstatus;
            EXPECT_EQ(readFile(root + "/list"), old);
            const std::vector<std::string> left = newListNames(root);
            if (named && (sig == SIGKILL || sig == SIGQUIT)) {
                ASSERT_EQ(left.size(), 1u);
                EXPECT_EQ(left[0].rfind("list.zinto-new.", 0), 0u) << left[0];
                EXPECT_EQ(readFile(root + "/" + left[0]), "");
                EXPECT_EQ(runMklist(root, {"-o", "list", "music"}).status, 0);
                EXPECT_NE(readFile(root + "/list"), old);
            }
            EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"list", "music"}));
        }
    }
}

// The new list of a -o that is still running is locked by it: another -o beside it leaves it.
TEST_F(Mklist, AnotherOutputsNewListIsLeftWhileItRuns) {
    putCopy("music/a.ogg", ogg3);
    put("list", "old.ogg#1\n");
    pid_t pid = startSlowOutput(root, true);
    ASSERT_TRUE(makesNewListIn(pid, root)) << "no new file beside the list";
    const std::vector<std::string> running = newListNames(root);
    EXPECT_EQ(runMklist(root, {"-o", "list", "music"}).status, 0);
    EXPECT_EQ(newListNames(root), running);
    EXPECT_EQ(readFile(root + "/list"), "music/a.ogg#3\n");
    kill(pid, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_EQ(entriesOf(root), (std::vector<std::string>{"list", "music"}));
}

TEST_F(Mklist, FailedWriteGivesStatusOne) {
    struct Case {
        std::vector<std::string> args;
        const char *output;  // "" for a closed standard output
        int status;
        std::string err;
    };
    const std::string full = "zinto-mklist: cannot write the list: No space left on device\n";
    put("music/one.ogg");
    const Case cases[] = {
        {{"music"}, "/dev/full", 1, full},
        {{"."}, "/dev/full", 1, full},
        {{"--help"}, "/dev/full", 1, "zinto-mklist: cannot write: No space left on device\n"},
        // An empty list writes nothing, so nothing fails.
        {{"nothing"}, "/dev/full", 0, "zinto-mklist: no music found; the list is empty\n"},
        {{"music"}, "", 1, "zinto-mklist: cannot write the list: standard output is closed\n"},
    };
    mkdir((root + "/nothing").c_str(), 0755);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " > " + c.output);
        Result r = runMklistTo(root, c.args, c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Mklist, AnswersHelpVersionAndBadOptions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *outStart;  // the output begins with this
        const char *errHas;    // standard error holds this
    };
    const Case cases[] = {
        {{"-h"}, 0, "Usage: zinto-mklist [OPTION]... [FOLDER]...\n", ""},
        {{"--help"}, 0, "Usage: zinto-mklist [OPTION]... [FOLDER]...\n", ""},
        // The version is Zinto's own, as "zinto -v" gives it.
        {{"-v"}, 0, "zinto-mklist 2003-08-13 ", ""},
        {{"-V"}, 0, "zinto-mklist 2003-08-13 ", ""},
        {{"--version"}, 0, "zinto-mklist 2003-08-13 ", ""},
        {{"-x"}, 2, "", "Try 'zinto-mklist --help'"},
        {{"--bogus", "."}, 2, "", "Try 'zinto-mklist --help'"},
    };
    put("some.flac");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = runMklist(root, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.compare(0, strlen(c.outStart), c.outStart), 0) << r.out;
        if (c.outStart[0] == '\0') {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        if (c.errHas[0] == '\0') {
            EXPECT_EQ(r.err, "");
        }
    }
    Result help = runMklist(root, {"--help"});
    for (const char *part : {".ogg", ".mp3", ".flac", "Symbolic links", "Exit status",
                             "natural order", "Hidden files", "zinto.ini", "Xing"}) {
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    }
    Result version = runMklist(root, {"-V"});
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
    EXPECT_EQ(version.out.back(), '\n');
}

// Runs zinto-mklist in cwd with standard error a terminal of 40 columns and the list going to
// outPath, folders read slowDirMs slower each (0: at their own speed); returns what the
// terminal was sent, and the exit status in *status.
std::string mklistOnTerminal(const std::string &cwd, const std::vector<std::string> &args,
                             const std::string &outPath, int slowDirMs, int *status) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 40;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return "";
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0) _exit(126);
        dup2(out, 1);
        if (slowDirMs > 0) {
            setenv("LD_PRELOAD", SLOWCALLS, 1);
            setenv("SLOWDIR_MS", std::to_string(slowDirMs).c_str(), 1);
            // A sanitized program wants its runtime first among its libraries.
            const char *asan = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS",
                   (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(),
                   1);
        }
        execMklist(cwd, args);
    }
    std::string screen;
    auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the program has closed the terminal
            screen.append(buf, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    close(master);
    *status = waitForExit(pid);
    return screen;
}

// On a terminal, the closing figures after the progress line say what every file found that
// is not listed was: no music, a name the list cannot hold (one below a folder so named), or
// a file that could not be read.
TEST_F(Mklist, TheClosingFiguresAddUpToTheFilesFound) {
    put("a.flac");
    put("b#.flac");
    put("C# x/y.flac");
    put("notes.txt");
    putLink("dangling.mp3", "nowhere.mp3");
    int status = -1;
    const std::string screen = mklistOnTerminal(root, {}, audio + "/list.out", 0, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(audio + "/list.out"), "a.flac#0\n");
    const std::string figures =
        "\r\nzinto-mklist: of the files found, 1 not music, 2 with names the list cannot hold, "
        "1 unreadable\r\n";
    ASSERT_GE(screen.size(), figures.size()) << screen;
    EXPECT_EQ(screen.substr(screen.size() - figures.size()), figures) << screen;
    EXPECT_NE(screen.find("files found: 5, read: 1\033[K"), std::string::npos) << screen;
}

TEST_F(Mklist, ShowsProgressOnlyWhenStandardErrorIsATerminal) {
    const std::string folder = "a-folder-name-far-too-long-for-forty-columns";
    put(folder + "/x.flac");
    put(folder + "/notes.txt");
    // Enough files and folders that drawing more often than 10 times a second would be seen:
    // each of the 21 folders takes 60 ms to read, two reads of 30 ms (a fault loaded into the
    // program), so the scan lasts some tenths of a second, and the line may be drawn once in
    // each.
    for (int i = 0; i < 400; i++)
        put(folder + "/sub" + std::to_string(i % 20) + "/" + std::to_string(i) + ".flac");
    const std::string outPath = root + "/list.out";  // outside the folder scanned

    // On a terminal of 40 columns: standard error is the terminal, the list goes to a file.
    auto started = std::chrono::steady_clock::now();
    int status = -1;
    std::string screen = mklistOnTerminal(root, {folder}, outPath, 30, &status);
    EXPECT_EQ(status, 0);
    auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count() /
                  100;
    std::string list = readFile(outPath);
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 401);
    EXPECT_NE(list.find(folder + "/x.flac#0\n"), std::string::npos);
    unlink(outPath.c_str());

    // Each state is drawn over the last: a carriage return, the text, erase to the line end;
    // the last one is ended by a line end (the terminal adds its carriage return).
    ASSERT_GE(screen.size(), 2u);
    EXPECT_EQ(screen.substr(screen.size() - 2), "\r\n");
    std::vector<std::string> states;
    // After the last line, the closing figures say what the other files found were.
    const std::string figures = "\r\nzinto-mklist: of the files found, 1 not music\r\n";
    ASSERT_GE(screen.size(), figures.size());
    EXPECT_EQ(screen.substr(screen.size() - figures.size()), figures);
    screen.resize(screen.size() - figures.size() + 2);
    size_t at = 0;
    while ((at = screen.find('\r', at)) != std::string::npos) {
        size_t end = screen.find('\r', at + 1);
        std::string state = screen.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at++;
        if (state == "\n") continue;
        ASSERT_GE(state.size(), 3u) << state;
        EXPECT_EQ(state.substr(state.size() - 3), "\033[K") << state;
        state.resize(state.size() - 3);
        EXPECT_LE(state.size(), 39u) << "wider than the terminal: " << state;
        states.push_back(state);
    }
    ASSERT_GE(states.size(), 2u) << screen;
    // The first state shows the folder being read, cut to the terminal's width.
    EXPECT_EQ(states.front().rfind("files found: 0, read: 0  a-folder-name", 0), 0u)
        << states.front();
    EXPECT_EQ(states.front().size(), 39u) << states.front();
    // The last shows the counts of the whole scan: all files, and the music files among them.
    EXPECT_EQ(states.back(), "files found: 402, read: 401");
    // The first and the last state, and one for each tenth of a second that the run took.
    EXPECT_LE(static_cast<long>(states.size()), 3 + tenths);

    // With standard error not a terminal: the same scan, no progress.
    Result r = runMklist(root, {folder});
    EXPECT_EQ(r.out, list);
    EXPECT_EQ(r.err, "");
}

}  // namespace
