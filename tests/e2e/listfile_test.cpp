// The list file as the program holds it while it runs: a list that cannot be read whole ends
// the program before it starts, and one that another program cuts short or rewrites while it
// runs leaves the names that were read as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fixture.h"
#include "mainscreen.h"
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
};

void PrintTo(const ReadFault &c, std::ostream *os) { *os << c.name; }

class UnreadableList : public ::testing::TestWithParam<ReadFault> {};

TEST_P(UnreadableList, EndsBeforeTheScreenSayingWhyAndLeavesTheListAlone) {
    Fixture fx;
    fx.writeFakePlayerIni();
    const std::string list = manyTunes(3000);
    fx.write("list", list);
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"LISTFAULT", GetParam().fault}});
    auto t = fx.startWith(options);
    EXPECT_TRUE(t->waitExit().exitedWith(1));
    EXPECT_FALSE(t->altScreen()) << "the terminal was left in the alternate screen";
    const std::string message = "Cannot read the music list 'list': Input/output error.";
    EXPECT_EQ(fx.read("stderr.log"), "Loading player list...\n" + message + "\n");
    bool shown = false;
    for (int r = 0; r < t->rows(); r++) shown = shown || t->row(r) == message;
    EXPECT_TRUE(shown) << t->dump();
    EXPECT_EQ(fx.read("list"), list);
    EXPECT_FALSE(fx.exists("list.old"));
}

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableList,
                         ::testing::Values(ReadFault{"ReadFailsHalfWay", "read"},
                                           ReadFault{"MappedPageFailsHalfWay", "map"}),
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
    EXPECT_TRUE(waitForStarts(fx, *t, 1));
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

}  // namespace
