// SPDX-License-Identifier: GPL-2.0-or-later
// The list file as the program holds it while it runs: a list that cannot be read whole ends
// the program before it starts, and one that another program cuts short or rewrites while it
// runs leaves the names that were read as they were, also while the program stands stopped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "survival.h"
#include "terminal.h"

using namespace e2e;

namespace {

// A list of `count` tunes over many pages of memory, each name different.
std::string manyTunes(int count) {
    std::string list;
    char line[64];
    for (int i = 0; i < count; i++) {
        snprintf(line, sizeof line, "music/track number %05d of the long list.ogg#%d\n", i,
                 i % 600 + 1);
        list += line;
    }
    return list;
}

struct ReadFault {
    const char *name;
    const char *fault;  // LISTFAULT of tests/slowcalls.c
    int tunes;          // a list of megabytes is parsed in parts, by several threads
};

void PrintTo(const ReadFault &c, std::ostream *os) { *os << c.name; }

class UnreadableList : public ::testing::TestWithParam<ReadFault> {};

TEST_P(UnreadableList, EndsBeforeTheScreenSayingWhyAndLeavesTheListAlone) {
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = manyTunes(GetParam().tunes);
    fx.write("list", list);
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"LISTFAULT", GetParam().fault}});
    auto t = fx.startWith(options);
    EXPECT_TRUE(t->waitExit().exitedWith(1));
    EXPECT_FALSE(t->altScreen()) << "the terminal was left in the alternate screen";
    const std::string message = "Cannot read the music list 'list': Input/output error.";
    EXPECT_EQ(fx.read("stderr.log"),
              "Loading player list...\nPlayer list read from ./zinto.ini\n" + message + "\n");
    bool shown = false;
    for (int r = 0; r < t->rows(); r++) shown = shown || t->row(r) == message;
    EXPECT_TRUE(shown) << t->dump();
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableList,
                         ::testing::Values(ReadFault{"ReadFailsHalfWay", "read", 3000},
                                           ReadFault{"MappedPageFailsHalfWay", "map", 3000},
                                           ReadFault{"ReadOfALongListFailsHalfWay", "read", 80000},
                                           ReadFault{"MappedPageOfALongListFailsHalfWay", "map",
                                                     80000}),
                         [](const auto &info) { return std::string(info.param.name); });

// Another program writes into the list while Zinto runs: it cuts it to nothing and writes a
// new catalogue into it, as `zinto-mklist . > list` does. The names on the screen and those the
// player gets are still the ones that were read, and ESC leaves the new catalogue as it is.
TEST(ListRewrittenWhileRunning, KeepsTheNamesThatWereRead) {
    Fixture fx;
    fx.writeFakePlayerIni();
    const int count = 3000;
    const std::string list = manyTunes(count);
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    ASSERT_EQ(truncate(fx.path("list").c_str(), 0), 0);
    const std::string other = "other.ogg#1\n";
    int fd = open(fx.path("list").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);

    EXPECT_TRUE(answersKeys(*t, 2));
    // The last tune lies in a page far beyond what the file holds now.
    t->press(Key::End);
    EXPECT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1,
                              "track number 02999 of the long list.ogg"));
    EXPECT_TRUE(redrawsWhole(*t));
    // Played, it is the name that was read that the player gets.
    t->send("p");
    EXPECT_TRUE(waitForStarts(fx, *t, 1, kDefaultTimeout));
    std::vector<PlayerRecord> starts = fx.playerStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args.back(), "music/track number 02999 of the long list.ogg");

    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.tryRead("list"), other);
    EXPECT_FALSE(fx.exists("list.old"));
}

// Where the program can neither be told of a writer nor keep a copy of the names, the pages
// that another program cuts off the list are lost: reading them must not end the program, and
// the save must not write the names it no longer has over the list.
TEST(ListCutShortWhileRunning, WithNoLeaseAndNoCopyLosesNamesButNotTheProgram) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", manyTunes(3000));
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"LISTFAULT", "nocopy"}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));

    const std::string other = "other.ogg#1\n";
    int fd = open(fx.path("list").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
    close(fd);

    // The last rows lie in pages that are gone from the file: drawing them reads there. Their
    // lengths are kept in the table; the last tune's is 10:00.
    t->press(Key::End);
    EXPECT_TRUE(t->waitForText(kListTop + listRows(*t) - 1, "10:00"));
    EXPECT_TRUE(redrawsWhole(*t));
    t->press(Key::Home);
    EXPECT_TRUE(answersKeys(*t, 2));

    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_NE(t->output().find("The list changed since Zinto started; it was left as it is."),
              std::string::npos);
    EXPECT_EQ(fx.tryRead("list"), other);
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

// Opens path for writing, cuts it and writes text into it, in a process of its own so that an
// open held up by a lease can be given up. The milliseconds the open and write took, or -1
// when they were not done within `limit`.
long long writeWithin(const std::string &path, const std::string &text,
                      std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) ==
                                 static_cast<ssize_t>(text.size());
        _exit(ok ? 0 : 1);
    }
    if (writer < 0) return -1;
    for (;;) {
        int status = 0;
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (waitpid(writer, &status, WNOHANG) == writer) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
        }
        if (took > limit) {
            kill(writer, SIGKILL);
            waitpid(writer, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

// Ctrl-Z, then another program writes a new catalogue into the list while Zinto stands
// stopped, as `zinto-mklist . > list` in a second terminal does. The open must not wait for
// the stopped program (a held lease would keep it waiting for the kernel's break time); once
// the program goes on, it still has the names that were read, and ESC leaves the new
// catalogue alone.
TEST(ListRewrittenWhileStopped, IsNeverHeldUpByTheStoppedProgram) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", manyTunes(3000));
    TerminalOptions options = fx.options();
    options.inChild = underJobControl;
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    const pid_t program = programUnderJobControl(*t);
    ASSERT_GT(program, 0);

    t->send("\032");
    ASSERT_TRUE(t->waitFor([&] { return processState(program) == 'T'; }, "the program stopped"));
    const std::string other = "other.ogg#1\n";
    long long took = writeWithin(fx.path("list"), other, std::chrono::milliseconds(3000));
    EXPECT_GE(took, 0) << "the open for writing was held up by the stopped program";
    EXPECT_LT(took, 1000) << "the open for writing took " << took << " ms";
    EXPECT_EQ(processState(program), 'T') << "the program went on before the write";

    kill(-program, SIGCONT);
    ASSERT_TRUE(t->waitFor([&] { return processState(program) != 'T'; }, "the program going on"));
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::End);
    EXPECT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1,
                              "track number 02999 of the long list.ogg"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_NE(t->output().find("The list changed since Zinto started; it was left as it is."),
              std::string::npos);
    EXPECT_EQ(fx.tryRead("list"), other);
    EXPECT_FALSE(fx.exists("list.old"));
}

// Another program opens the list to write in the moment between the program's lease on it and
// its mapping of it. The writer waits until the names are the program's own: they are still
// those that were read, and ESC leaves the new catalogue as it is.
TEST(ListRewrittenWhileBeingMapped, WaitsUntilTheNamesAreCopied) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", manyTunes(3000));
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"SLOWMAP_MS", "1000"}, {"SLOWMAP_MARK", fx.path("mapping")}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(t->waitFor([&] { return fx.exists("mapping"); }, "the program mapping the list"));
    const std::string other = "other.ogg#1\n";
    EXPECT_GE(writeWithin(fx.path("list"), other, std::chrono::milliseconds(5000)), 0);

    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::End);
    EXPECT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1,
                              "track number 02999 of the long list.ogg"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.tryRead("list"), other);
}

}  // namespace
