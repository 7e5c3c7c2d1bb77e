// SPDX-License-Identifier: GPL-2.0-or-later
// The real players: an MP3 made by lame played by mpg123 in its test mode, and an Ogg made by
// oggenc played by ogg123 through libao's null driver, so that no sound device is needed. The
// tune plays and ends by itself, and the program goes back to idle, or in one-shot mode ends.
#include <cmath>
#include <cstdint>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "../wav.h"

using namespace e2e;

namespace {

struct RealPlayerCase {
    const char *label;
    std::string tune;
    std::vector<std::string> encoder;  // run in the folder, with tone.wav there
    std::string iniRow;
    std::string title;                 // the title line while it plays
    std::vector<std::string> reports;  // what the player writes to stderr.log as it plays
    bool oneShot;
};

const RealPlayerCase kMp3{
    "Mpg123",
    "song.mp3",
    {"/usr/bin/lame", "--quiet", "--tt", "Real Title", "--ta", "Real Artist", "tone.wav",
     "song.mp3"},
    ".mp3,/usr/bin/mpg123,-t",
    "Real Title - Real Artist",
    {"Playing MPEG stream 1 of 1: song.mp3", "Decoding of song.mp3 finished."},
    false};
const RealPlayerCase kOgg{
    "Ogg123",
    "song.ogg",
    {"/usr/bin/oggenc", "-Q", "-t", "Ogg Title", "-a", "Ogg Artist", "-o", "song.ogg", "tone.wav"},
    ".ogg,/usr/bin/ogg123",
    "Ogg Title - Ogg Artist",
    {"Audio Device:   Null output", "Playing: song.ogg", "Done."},
    false};

void PrintTo(const RealPlayerCase &c, std::ostream *os) { *os << c.label; }

RealPlayerCase oneShot(RealPlayerCase c, const char *label) {
    c.label = label;
    c.oneShot = true;
    return c;
}

class RealPlayer : public ::testing::TestWithParam<RealPlayerCase> {};

}  // namespace

TEST_P(RealPlayer, PlaysTheTuneToItsEnd) {
    const RealPlayerCase &c = GetParam();
    Fixture fx;
    fx.write("tone.wav", sineWav(1.5, 8000));
    ASSERT_EQ(runEncoder(fx, c.encoder), 0) << fx.read("encoder.log");
    fx.write(".libao", "default_driver=null\n");  // HOME is the folder
    fx.writeIni(c.iniRow + "\n");

    if (c.oneShot) {
        auto t = fx.start({c.tune});
        ExitStatus st = t->waitExit(milliseconds(10000));
        EXPECT_TRUE(st.exitedWith(0)) << fx.read("stderr.log");
        EXPECT_FALSE(t->altScreen());
    } else {
        fx.writeList({c.tune + "#1"});
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        t->send("p");
        ASSERT_TRUE(t->waitForText(0, c.title));
        EXPECT_TRUE(cellsAre(*t, 0, 0, static_cast<int>(c.title.size()), 2, true));
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) {
                return s.row(0).rfind(kIdleTitle, 0) == 0 && elapsedField(s) != " 0:00" &&
                       s.row(23) == kHelpLines[2];
            },
            "the idle title after the tune", milliseconds(10000)))
            << fx.read("stderr.log");
        EXPECT_TRUE(t->zombieChildren().empty());
        EXPECT_TRUE(t->liveChildren().empty());
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    }
    std::string log = fx.read("stderr.log");
    for (const std::string &report : c.reports)
        EXPECT_NE(log.find(report), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Players, RealPlayer,
                         ::testing::Values(kMp3, kOgg, oneShot(kMp3, "Mpg123OneShot"),
                                           oneShot(kOgg, "Ogg123OneShot")),
                         [](const ::testing::TestParamInfo<RealPlayerCase> &info) {
                             return info.param.label;
                         });

// scripts/play-silent, the player for a machine without a sound device: it decodes the tune
// with ffmpeg and takes as long as the tune lasts, so the clock runs on while it plays and the
// program goes back to idle when it is over.
TEST(PlaySilent, PlaysEachTuneInRealTime) {
    const std::string player = std::string(ZINTO_TEST_DIR) + "/../scripts/play-silent";
    struct Case {
        std::string tune;
        std::vector<std::string> encoder;  // run in the folder, with tone.wav there
        std::string title;                 // the title line while it plays
    };
    const Case cases[] = {
        {"song.mp3", {"/usr/bin/lame", "--quiet", "--tt", "Silent Mp3", "tone.wav", "song.mp3"},
         "Silent Mp3"},
        {"song.ogg", {"/usr/bin/oggenc", "-Q", "-t", "Silent Ogg", "-o", "song.ogg", "tone.wav"},
         "Silent Ogg"},
        // No tag reader for these two: the title line shows the name.
        {"song.flac", {"/usr/bin/flac", "-s", "-o", "song.flac", "tone.wav"}, "song.flac"},
        {"Song.OPUS", {"/usr/bin/opusenc", "--quiet", "tone.wav", "Song.OPUS"}, "Song.OPUS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tune);
        Fixture fx;
        fx.write("tone.wav", sineWav(4, 8000));
        ASSERT_EQ(runEncoder(fx, c.encoder), 0) << fx.read("encoder.log");
        fx.writeIni(".ogg .mp3 .flac .opus," + player + "\n");
        fx.writeList({c.tune + "#4"});
        auto t = fx.start();
        ASSERT_TRUE(waitForMainScreen(*t));
        waitForStartOfSecond(*t);
        t->send("p");
        // Two seconds in, a player that keeps time still plays the four-second tune; one that
        // ended at once is gone (the title may still show until the next tick notices).
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) {
                return s.row(0).rfind(c.title, 0) == 0 && elapsedField(s) == " 0:02";
            },
            "the title with two seconds played", milliseconds(8000)))
            << fx.read("stderr.log");
        EXPECT_EQ(t->liveChildren().size(), 1u) << "the player after two seconds\n"
                                                << fx.read("stderr.log");
        ASSERT_TRUE(t->waitForScreen(
            [](const Terminal &s) { return s.row(0).rfind(kIdleTitle, 0) == 0; },
            "the idle title after the tune", milliseconds(10000)))
            << fx.read("stderr.log");
        EXPECT_TRUE(t->waitFor([&] { return t->liveChildren().empty(); }, "no player left"));
        EXPECT_TRUE(t->zombieChildren().empty());
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    }
}
