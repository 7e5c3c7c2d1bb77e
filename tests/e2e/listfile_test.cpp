// SPDX-License-Identifier: GPL-2.0-or-later
// The list file as the program holds it while it runs: a list that cannot be read whole ends
// the program before it starts, and one that another program cuts short or rewrites while it
// runs leaves the names that were read as they were, also while the program stands stopped;
// the other program never waits for this one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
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
                                           ReadFault{"ReadOfALongListFailsHalfWay", "read", 80000}),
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

// Opens path for writing, cuts it and writes text into it, in a process of its own so that an
// open held up by another program can be given up. The milliseconds the open and write took, or -1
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
// the stopped program; once the program goes on, it still has the names that were read, and ESC leaves the new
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

// Another program rewrites the list while the program is still reading it: the writer does
// not wait for the program, and ESC leaves the new catalogue as it is.
TEST(ListRewrittenWhileBeingRead, NeverHoldsUpTheWriter) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", manyTunes(3000));
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"SLOWREAD_MS", "1500"}, {"SLOWREAD_MARK", fx.path("reading")}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(t->waitFor([&] { return fx.exists("reading"); }, "the program reading the list"));
    const std::string other = "other.ogg#1\n";
    long long took = writeWithin(fx.path("list"), other, std::chrono::milliseconds(5000));
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 1000) << "the open for writing took " << took << " ms";

    ASSERT_TRUE(waitForMainScreen(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_NE(t->output().find("The list changed since Zinto started; it was left as it is."),
              std::string::npos);
    EXPECT_EQ(fx.tryRead("list"), other);
}

// Other programs open the list to write while Zinto runs, and while it stands stopped by
// SIGSTOP (which it cannot answer): a non-blocking open succeeds at once, a blocking one is
// never held up, and ESC then leaves what they wrote as it is.
TEST(ListWrittenWhileRunning, NeitherOpenWaitsNorFailsAlsoWhileStopped) {
    Fixture fx;
    fx.writeFakePlayerIni();
    fx.write("list", manyTunes(3000));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    int fd = open(fx.path("list").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "a non-blocking open for writing failed: " << strerror(errno);
    if (fd >= 0) close(fd);

    ASSERT_EQ(kill(t->pid(), SIGSTOP), 0);
    ASSERT_TRUE(t->waitFor([&] { return processState(t->pid()) == 'T'; }, "the program stopped"));
    const std::string other = "other.ogg#1\n";
    long long took = writeWithin(fx.path("list"), other, std::chrono::milliseconds(2000));
    EXPECT_GE(took, 0) << "the open for writing waited for the stopped program";
    ASSERT_EQ(kill(t->pid(), SIGCONT), 0);

    t->press(Key::End);
    EXPECT_TRUE(waitForCursor(*t, kListTop + listRows(*t) - 1,
                              "track number 02999 of the long list.ogg"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_NE(t->output().find("The list changed since Zinto started; it was left as it is."),
              std::string::npos);
    EXPECT_EQ(fx.tryRead("list"), other);
}

// Two Zintos on one list that has a second name, so that the save writes into it: the one that
// saves first writes it, the other then finds it changed and leaves it.
TEST(TwoProgramsOnOneList, TheFirstSavesAndTheSecondLeavesItAlone) {
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = "a.ogg # 10\nb.ogg\n";
    fx.write("list", list);
    ASSERT_EQ(link(fx.path("list").c_str(), fx.path("elsewhere").c_str()), 0);
    auto first = fx.start();
    ASSERT_TRUE(waitForMainScreen(*first));
    auto second = fx.start();
    ASSERT_TRUE(waitForMainScreen(*second));

    ExitStatus saved = quitWithEscape(*second);
    EXPECT_TRUE(saved.exitedWith(0)) << second->output();
    EXPECT_NE(second->output().find("Saving music list...."), std::string::npos);
    EXPECT_EQ(second->output().find("failed"), std::string::npos) << second->output();
    EXPECT_EQ(fx.tryRead("list"), "a.ogg #10\nb.ogg#0\n");
    EXPECT_EQ(fx.tryRead("list.old"), list);

    EXPECT_TRUE(quitWithEscape(*first).exitedWith(0));
    EXPECT_NE(first->output().find("The list changed since Zinto started; it was left as it is."),
              std::string::npos);
    EXPECT_EQ(fx.tryRead("list"), "a.ogg #10\nb.ogg#0\n");
    EXPECT_EQ(fx.tryRead("elsewhere"), "a.ogg #10\nb.ogg#0\n");
}

}  // namespace
