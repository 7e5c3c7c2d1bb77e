// SPDX-License-Identifier: GPL-2.0-or-later
// stderr.log, where the program and its players write their messages: emptied at start-up and
// appended to, and said to be missing when it cannot be made.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fixture.h"
#include "mainscreen.h"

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
