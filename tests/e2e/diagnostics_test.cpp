// SPDX-License-Identifier: GPL-2.0-or-later
// stderr.log, where the program and its players write their messages: emptied at start-up and
// appended to, and said to be missing when it cannot be made.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../wav.h"
#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"

using namespace e2e;

namespace {

// The open flags of descriptor fd of process pid, as /proc shows them; -1 when unknown.
long openFlags(pid_t pid, int fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    }
    return -1;
}

}  // namespace

// Two programs in one folder (a second Zinto, a player) both write stderr.log: each appends,
// so that neither writes over the other's lines or leaves NUL bytes where they were cut.
TEST(Diagnostics, StderrLogIsAppendedTo) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", "a.ogg#1\n");
    fx.write("stderr.log", "from before\n");
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    const long flags = openFlags(t->pid(), 2);
    ASSERT_GE(flags, 0) << "no /proc here";
    EXPECT_NE(flags & O_APPEND, 0) << "stderr.log is not appended to";
    EXPECT_EQ(fx.read("stderr.log"), "Loading player list...\nPlayer list read from ./zinto.ini\n");
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// A stderr.log that cannot be made (here a folder stands in its place) is said to be, on the
// terminal once the program leaves the screen, and the program runs without it.
TEST(Diagnostics, AStderrLogThatCannotBeMadeIsSaidToBe) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", "a.ogg#1\n");
    ASSERT_EQ(mkdir(fx.path("stderr.log").c_str(), 0755), 0);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_NE(t->output().find(
                  "Cannot open stderr.log: Is a directory. The messages of this run were not kept."),
              std::string::npos)
        << t->output();
}

// A tune of Ogg Vorbis streams chained in a file named .oga: its comments are read, and its
// streams and whole seconds written to stderr.log, before the player starts.
TEST(Diagnostics, AChainedOgaTuneIsMeasuredInTheLog) {
    Fixture fx;
    fx.write("tone.wav", sineWav(2.5, 8000));
    for (const char *serial : {"1", "2"}) {
        ASSERT_EQ(runEncoder(fx, {"/usr/bin/oggenc", "-Q", "-s", serial, "-c", "TITLE=Live", "-o",
                                  std::string("part") + serial + ".ogg", "tone.wav"}),
                  0)
            << fx.read("encoder.log");
    }
    fx.write("Live.oga", fx.read("part1.ogg") + fx.read("part2.ogg"));
    fx.writeList({"Live.oga#5"});
    fx.writeFakePlayerIni(".oga");
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_EQ(waitForStarts(fx, *t, 1).size(), 1u);
    const std::string lines =
        "Input bitstream contained 2 logical bitstream section(s).\n"
        "Total bitstream playing time: 5 seconds\n\n";
    EXPECT_TRUE(fx.waitForFile(
        "stderr.log", [&](const std::string &s) { return s.find(lines) != s.npos; },
        "the measure of the chain", t.get()));
    EXPECT_EQ(fx.read("stderr.log").find("Not an ID3 TAG"), std::string::npos);
}
