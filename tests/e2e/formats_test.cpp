// SPDX-License-Identifier: GPL-2.0-or-later
// The example zinto.ini as installed, on a machine without a sound device: with its players
// replaced by play-silent, every kind of music file that zinto-mklist measures is played to
// its end in real time, and zinto-mklist finds no file that it has no player for.
#include <fstream>

#include "../wav.h"
#include "fixture.h"
#include "playback_helpers.h"

using namespace e2e;

namespace {

const std::string kPlaySilent = std::string(ZINTO_TEST_DIR) + "/../scripts/play-silent";

// The example's player rows with each program replaced by play-silent and its options left
// out; the comments and the extensions stay as they are.
std::string examplePlayingSilently() {
    std::ifstream in(ZINTO_EXAMPLE_INI);
    EXPECT_TRUE(in.good()) << ZINTO_EXAMPLE_INI;
    std::string text, line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(' ');
        size_t comma = line.find(',');
        if (start != std::string::npos && line[start] != '#' && comma != std::string::npos) {
            line = line.substr(0, comma) + "," + kPlaySilent;
        }
        text += line + "\n";
    }
    return text;
}

struct Format {
    std::string tune;                  // in a folder, as a music folder has them
    std::vector<std::string> encoder;  // run in the fixture, with tone.wav there
};

// ffmpeg makes a file named `tune` from tone.wav, with these options before the name.
Format byFfmpeg(const std::string &tune, std::vector<std::string> options) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), {"-i", "tone.wav"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(tune);
    return {tune, argv};
}

}  // namespace

TEST(ExampleFormats, EveryMeasuredFormatPlaysInRealTimeThroughPlaySilent) {
    const int seconds = 4;
    const std::vector<Format> formats = {
        {"Artist/Album/01 Song.mp3",
         {"/usr/bin/lame", "--quiet", "tone.wav", "Artist/Album/01 Song.mp3"}},
        {"Artist/Album/02 Song.ogg",
         {"/usr/bin/oggenc", "-Q", "-o", "Artist/Album/02 Song.ogg", "tone.wav"}},
        byFfmpeg("Artist/Album/03 Song.flac", {}),
        byFfmpeg("Artist/Album/04 Ümlaut.m4a", {"-c:a", "aac"}),
        byFfmpeg("Artist/Album/05 Song.opus", {}),
        byFfmpeg("Artist/Album/06 Song.WAV", {}),
        byFfmpeg("Other/Album/Song.aac", {"-c:a", "aac", "-f", "mp4"}),
        byFfmpeg("Other/Album/Book.m4b", {"-c:a", "aac", "-f", "ipod"}),
        byFfmpeg("Other/Album/Song.alac", {"-c:a", "alac", "-f", "ipod"}),
        byFfmpeg("Other/Album/Opus inside.oga", {"-c:a", "libopus", "-f", "ogg"}),
        byFfmpeg("Other/Album/Song.aif", {"-f", "aiff"}),
        byFfmpeg("Other/Album/Song.aiff", {}),
        byFfmpeg("Other/Album/Song.aifc", {"-c:a", "pcm_alaw", "-f", "aiff"}),
        byFfmpeg("Other/Album/Song.wma", {}),
        byFfmpeg("Other/Album/Song.wv", {}),
        byFfmpeg("Other/Album/Song.spx", {"-c:a", "libspeex", "-f", "ogg"}),
        byFfmpeg("Other/Album/Song.tta", {}),
        byFfmpeg("Other/Album/Song.mp2", {}),
        {"Other/Album/Song.mpc",
         {"/usr/bin/mpcenc", "--silent", "tone.wav", "Other/Album/Song.mpc"}},
    };
    Fixture fx;
    fx.write("tone.wav", sineWav(seconds, 44100));
    for (const char *folder : {"Artist", "Artist/Album", "Other", "Other/Album"})
        mkdir(fx.path(folder).c_str(), 0755);
    for (const Format &f : formats) {
        ASSERT_EQ(runEncoder(fx, f.encoder), 0) << f.tune << "\n" << fx.read("encoder.log");
    }
    unlink(fx.path("tone.wav").c_str());
    fx.writeIni(examplePlayingSilently());

#ifdef ZINTO_MKLIST
    // zinto-mklist measures each one, and with the example in the folder warns of none.
    {
        std::vector<std::string> argv = {ZINTO_MKLIST, "-o", "list", "."};
        EXPECT_EQ(runEncoder(fx, argv), 0) << fx.read("encoder.log");
        std::string list = fx.read("list");
        for (const Format &f : formats) {
            size_t at = list.find(f.tune + "#");
            ASSERT_NE(at, std::string::npos) << f.tune << "\n" << list;
            // Whole seconds, floored: a codec's padding may take the last one.
            int length = atoi(list.c_str() + at + f.tune.size() + 1);
            EXPECT_TRUE(length == seconds || length == seconds - 1) << f.tune << "\n" << list;
        }
        EXPECT_EQ(fx.read("encoder.log").find("no player"), std::string::npos)
            << fx.read("encoder.log");
    }
#endif

    // Each in one-shot mode, all at once, each in a folder of its own with the same files:
    // the program ends with its tune, which lasts as long as the tune does.
    struct Run {
        std::unique_ptr<Fixture> fx;
        std::unique_ptr<Terminal> t;
        std::chrono::steady_clock::time_point started;
    };
    std::vector<Run> runs;
    for (const Format &f : formats) {
        Run run{std::make_unique<Fixture>(), nullptr, {}};
        run.fx->writeIni(examplePlayingSilently());
        // The name keeps its folders and its extension: the player is chosen by them.
        std::vector<std::string> argv = {"/bin/mkdir", "-p", f.tune.substr(0, f.tune.rfind('/'))};
        ASSERT_EQ(runEncoder(*run.fx, argv), 0);
        ASSERT_EQ(link(fx.path(f.tune).c_str(), run.fx->path(f.tune).c_str()), 0) << f.tune;
        run.started = std::chrono::steady_clock::now();
        run.t = run.fx->start({f.tune});
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(formats[i].tune);
        Run &run = runs[i];
        ExitStatus st = run.t->waitExit(milliseconds(30000));
        auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                             run.started);
        std::string log = run.fx->read("stderr.log");
        EXPECT_TRUE(st.exitedWith(0)) << log;
        // A player that ended at once would end the program one or two ticks later.
        EXPECT_GE(took.count(), (seconds - 0.5) * 1000) << log;
        EXPECT_NE(log.find("Player list read from ./zinto.ini\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(" ended "), std::string::npos) << log;
        EXPECT_EQ(log.find("There is no player"), std::string::npos) << log;
    }
}
