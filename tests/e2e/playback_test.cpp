// SPDX-License-Identifier: GPL-2.0-or-later
// Playing tunes end to end: the player row chosen by extension and the arguments the player
// gets, the process it runs in, the title line and its clock, stopping with "q", a player's
// own end, failed starts, the collection of ended players and one-shot mode.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <sstream>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"

using namespace e2e;

namespace {

constexpr milliseconds kTicks{6000};  // long enough for a few ticks of the one-second timer

bool isIdle(const Terminal &t) { return t.row(0).rfind(kIdleTitle, 0) == 0; }

// The rows of the screen below the title line.
std::vector<std::string> rowsBelowTitle(const Terminal &t) {
    std::vector<std::string> rows;
    for (int r = 1; r < t.rows(); ++r) rows.push_back(t.row(r));
    return rows;
}

// The idle title with the last clock of the tune that ended. The full redraw at the end of a
// tune repaints the whole screen, with " 0:00" in the clock field, before the same tick writes
// the ended tune's clock fields over it.
bool idleWithLastClock(const TitleLine &l) {
    return l.title == kIdleTitle && l.elapsed[2] == ':' && l.elapsed != " 0:00";
}
bool showsIdleWithLastClock(const Terminal &t) { return idleWithLastClock(titleLine(t)); }

// Drops the states that the full redraw passes through on its way to the idle title line: the
// cleared line, and the idle title before its clock is written.
std::vector<TitleLine> withoutPassingIdle(std::vector<TitleLine> states) {
    std::vector<TitleLine> kept;
    for (const TitleLine &s : states)
        if ((s.title != kIdleTitle && !s.title.empty()) || idleWithLastClock(s)) kept.push_back(s);
    return kept;
}

}  // namespace

// The rows of zinto.ini: the first row whose extension occurs anywhere in the upper-cased name
// wins, comments and lines without a program give no rows, and every word of the argument
// string reaches the player with one hyphen.
TEST(PlayerTable, StartsThePlayerOfTheFirstMatchingRowWithItsWords) {
    Fixture fx;
    const std::string oggplay = wrapFakePlayer(fx, "oggplay");
    const std::string mp3play = wrapFakePlayer(fx, "mp3play");
    fx.writeIni("  .ogg .oga," + oggplay + ",-q -d wav\n#.mp3,oldplay,-x\n.mp3," + mp3play +
                "\n.wav\n");
    fx.writeList({"Music/Live.oga#0", "old.mp3s/Song.ogg#0", "disc/track.mp3#0", "notes.txt#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    struct Case {
        std::string log;
        size_t starts;  // starts in that log once this tune has started
        std::vector<std::string> args;
    } cases[] = {
        {"oggplay.log", 1, {oggplay, "-q", "-d", "-wav", "Music/Live.oga"}},
        {"oggplay.log", 2, {oggplay, "-q", "-d", "-wav", "old.mp3s/Song.ogg"}},
        {"mp3play.log", 1, {mp3play, "disc/track.mp3"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (i > 0) t->press(Key::Down);
        t->send("p");
        auto starts = waitForStarts(fx, *t, cases[i].starts, cases[i].log);
        ASSERT_EQ(starts.size(), cases[i].starts) << "tune " << i;
        EXPECT_EQ(starts.back().args, cases[i].args) << "tune " << i;
    }

    t->press(Key::Down);
    t->send("p");
    ASSERT_TRUE(fx.waitForFile(
        "stderr.log",
        [](const std::string &s) {
            return s.find("There is no player setup to handle NOTES.TXT\n") != s.npos;
        },
        "the message about notes.txt", t.get()));
    auto notesShown = [&] {
        return t->text(0, 0, 9) == "notes.txt" && elapsedField(*t) == " 0:00";
    };
    ASSERT_TRUE(t->waitFor(notesShown, "the title of notes.txt"));
    EXPECT_TRUE(cellsAre(*t, 0, 0, 9, 2, true));
    EXPECT_TRUE(cellsAre(*t, 0, 74, 5, 2, false));
    // Nothing plays, so no tick rewrites the title line, and nothing else starts.
    EXPECT_TRUE(holdsFor(*t, notesShown, "the title of notes.txt with 0:00", milliseconds(2500)));
    EXPECT_EQ(startsIn(fx, "oggplay.log").size(), 2u);
    EXPECT_EQ(startsIn(fx, "mp3play.log").size(), 1u);
    EXPECT_TRUE(t->liveChildren().empty());
}

// Names reach the player as one argument each, byte for byte: no shell sees them. A name that
// begins with "-" is given as "./" and the name, so that the player cannot take it for an option.
TEST(PlayerArguments, NamesReachThePlayerByteForByte) {
    struct Case {
        std::string name, argument;
    } cases[] = {
        {"-dash.mp3", "./-dash.mp3"},
        {"--long-option.mp3", "./--long-option.mp3"},
        {"dir/-inside.mp3", "dir/-inside.mp3"},
        {"two  blanks .mp3", "two  blanks .mp3"},
        {" leading blank.mp3", " leading blank.mp3"},
        {"it's \"quoted\".mp3", "it's \"quoted\".mp3"},
        {"$(touch injected).mp3", "$(touch injected).mp3"},
        {"semi;colon && touch injected.mp3", "semi;colon && touch injected.mp3"},
        {"tab\there.mp3", "tab\there.mp3"},
        {"back\\slash *.mp3", "back\\slash *.mp3"},
    };
    Fixture fx;
    std::vector<std::string> lines;
    for (const Case &c : cases) lines.push_back(c.name + "#0");
    auto t = startWithPlayer(fx, lines, "exit");

    for (size_t i = 0; i < std::size(cases); ++i) {
        if (i > 0) t->press(Key::Down);
        t->send("p");
        auto starts = waitForStarts(fx, *t, i + 1);
        ASSERT_EQ(starts.size(), i + 1) << cases[i].name;
        EXPECT_EQ(starts.back().args, std::vector<std::string>{cases[i].argument}) << cases[i].name;
    }
    EXPECT_FALSE(fx.exists("injected"));
}

// The argument string has no limit on its words or their length: 40 words, one of them 60
// letters long, all reach the player in order, each with one hyphen.
TEST(PlayerArguments, EveryWordOfALongArgumentStringReachesThePlayer) {
    const std::string longWord(60, 'w');
    std::string arguments;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string word = i == 20 ? longWord : "o" + std::to_string(i);
        arguments += (i % 2 ? " --" : " ") + word;
        expected.push_back("-" + word);
    }
    expected.push_back("a.mp3");
    Fixture fx;
    fx.writeList({"a.mp3#0"});
    fx.writeFakePlayerIni(".mp3", arguments);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    auto starts = waitForStarts(fx, *t, 1);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, expected);
}

// The player's process: input from /dev/null, its output into stderr.log, every signal at its
// default and none blocked, and the descriptors 0 to 2 alone. The "players" are cat and ls,
// which change none of that, started on their own /proc entries: what they print is what they
// were given. The second round runs while SIGCHLD is ignored (after a "p" while a tune plays),
// which a player must not inherit. Whatever the parent left (a descriptor open, signals
// blocked or ignored), the program's clock runs and none of it reaches the player.
struct ParentState {
    const char *name;
    bool blocksAndIgnoresAll;  // every signal blocked and every one that can be ignored
};

void PrintTo(const ParentState &c, std::ostream *os) { *os << c.name; }

class PlayerProcess : public ::testing::TestWithParam<ParentState> {};

TEST_P(PlayerProcess, StartsCleanWhateverTheProgramsSignalState) {
    Fixture fx;
    fx.writeIni("STATUS,/bin/cat\n/FD/,/bin/ls,-l\n.mp3," + std::string(kFakePlayer) + "\n");
    fx.writeList({"/proc/self/status#0", "/proc/self/fd/#0", "forever.mp3#0", "/proc/self/status#0",
                  "/proc/self/fd/#0"});
    fx.write("parent-file", "");
    TerminalOptions options = fx.options({}, "forever");
    const std::string parentFile = fx.path("parent-file");
    const bool all = GetParam().blocksAndIgnoresAll;
    options.inChild = [parentFile, all] {
        int fd = open(parentFile.c_str(), O_RDONLY);
        if (fd != 7) {
            dup2(fd, 7);
            close(fd);
        }
        if (!all) return;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_IGN);
        sigset_t every;
        sigfillset(&every);
        sigprocmask(SIG_SETMASK, &every, nullptr);
    };
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));

    // What the players printed: the signal lines of each cat, the descriptors of each ls.
    struct Printed {
        std::vector<std::string> signals;
        std::vector<std::vector<std::string>> fds;  // "N -> target"
    };
    auto printed = [&] {
        Printed p;
        std::istringstream log(fx.tryRead("stderr.log").value_or(""));
        for (std::string line; std::getline(log, line);) {
            if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0)
                p.signals.push_back(line);
            if (line.rfind("total ", 0) == 0) p.fds.emplace_back();
            size_t arrow = line.find(" -> ");
            if (arrow != std::string::npos && !p.fds.empty()) {
                size_t number = line.rfind(' ', arrow - 1) + 1;
                p.fds.back().push_back(line.substr(number));
            }
        }
        return p;
    };
    auto playerDone = [&](size_t rounds) {
        return t->waitFor(
            [&] {
                Printed p = printed();
                return p.signals.size() == 2 * rounds && p.fds.size() == rounds &&
                       t->liveChildren().empty();
            },
            "round " + std::to_string(rounds) + " of the players");
    };

    t->send("p");
    ASSERT_TRUE(t->waitFor([&] { return printed().signals.size() == 2; }, "cat's status"));
    t->press(Key::Down);
    t->send("p");
    ASSERT_TRUE(playerDone(1));
    t->press(Key::Down);
    t->send("p");
    ASSERT_EQ(waitForStarts(fx, *t, 1).size(), 1u);
    // Two ticks or more: a tick that crosses into the next clock second may step by two.
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) { return clockTicked(s) && elapsedField(s) >= " 0:02"; },
        "the clock running"));
    t->press(Key::Down);
    t->send("p");  // kills the fake player: SIGCHLD is ignored from now on
    ASSERT_TRUE(t->waitFor([&] { return printed().signals.size() == 4; }, "cat's status again"));
    t->press(Key::Down);
    t->send("p");
    ASSERT_TRUE(playerDone(2));

    // Signals 32 to SIGRTMIN - 1 belong to the C library, whose posix_spawn leaves them
    // ignored in the child; it gives them handlers of its own when it needs them.
    unsigned long long reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= 1ull << (sig - 1);
    const Printed p = printed();
    const std::string log = fx.path("stderr.log");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        unsigned long long blocked = ~0ull, ignored = ~0ull;
        EXPECT_EQ(sscanf(p.signals[2 * round].c_str(), "SigBlk: %llx", &blocked), 1);
        EXPECT_EQ(sscanf(p.signals[2 * round + 1].c_str(), "SigIgn: %llx", &ignored), 1);
        EXPECT_EQ(blocked, 0u) << p.signals[2 * round];
        EXPECT_EQ(ignored & ~reserved, 0u) << p.signals[2 * round + 1];

        std::vector<std::string> standard;
        for (const std::string &fd : p.fds[round]) {
            int number = atoi(fd.c_str());
            std::string target = fd.substr(fd.find(" -> ") + 4);
            if (number <= 2) {
                standard.push_back(fd);
            } else {
                // Only ls's own listing of its descriptors may be open beside the three.
                EXPECT_TRUE(target.rfind("/proc/", 0) == 0 &&
                            target.find("/fd") == target.size() - 3)
                    << "the player got descriptor " << fd;
            }
        }
        EXPECT_EQ(standard,
                  (std::vector<std::string>{"0 -> /dev/null", "1 -> " + log, "2 -> " + log}));
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, PlayerProcess,
                         ::testing::Values(ParentState{"LeavesADescriptorOpen", false},
                                           ParentState{"AlsoBlocksAndIgnoresEverySignal", true}),
                         [](const ::testing::TestParamInfo<ParentState> &info) {
                             return info.param.name;
                         });

// A tune's title line: its tags or its name in bold colour pair 2, the elapsed time at COLS - 6
// (pair 2, bold from the first tick on) going up every second, and for a tune with a length the
// remaining time at COLS - 12, which stays at zero once the tune plays longer than that.
struct TitleCase {
    const char *label;
    std::string name;
    std::string content;  // the tune file; none when empty
    int length;
    std::string title;  // what the title line shows left of the clocks
    int cols = 80;      // of the terminal
};

void PrintTo(const TitleCase &c, std::ostream *os) { *os << c.label; }

class TitleLineWhilePlaying : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleLineWhilePlaying, ShowsTheTitleAndTheClockEverySecond) {
    const TitleCase &c = GetParam();
    Fixture fx;
    if (!c.content.empty()) fx.write(c.name, c.content);
    fx.writeList({c.name + "#" + std::to_string(c.length)});
    fx.writeFakePlayerIni(".mp3");
    TerminalOptions opts = fx.options({}, "forever");
    opts.cols = c.cols;
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    const int remainingAt = c.cols - 12, elapsedAt = c.cols - 6;

    waitForStartOfSecond(*t);
    t->send("p");
    const int width = static_cast<int>(c.title.size());
    // The idle title's " 0:00" was in pair 1: the start display is complete once it is in pair 2.
    ASSERT_TRUE(t->waitForScreen(
        [&](const Terminal &s) {
            return s.text(0, 0, width) == c.title && s.cell(0, elapsedAt + 4).isPair(2);
        },
        "the title " + c.title));
    EXPECT_TRUE(cellsAre(*t, 0, 0, width, 2, true));
    EXPECT_EQ(elapsedField(*t), " 0:00");
    EXPECT_TRUE(cellsAre(*t, 0, elapsedAt, 5, 2, false));
    // The start display writes no remaining time: its columns hold what the title has there.
    const std::string underRemaining = (c.title + std::string(c.cols, ' ')).substr(remainingAt, 5);
    EXPECT_EQ(remainingField(*t), underRemaining);
    EXPECT_EQ(t->row(1), std::string(c.cols, '-'));

    auto states = watchTitleLine(
        *t, [](const Terminal &s) { return elapsedField(s) == " 0:03"; }, "three ticks", kTicks);
    std::string title = c.title.substr(0, remainingAt);  // the title line's text left of the clocks
    title.erase(title.find_last_not_of(' ') + 1);
    std::vector<TitleLine> expected;
    const char *elapsed[] = {" 0:00", " 0:01", " 0:02", " 0:03"};
    const char *remaining[] = {nullptr, " 0:01", " 0:00", " 0:00"};  // of a 2-second tune
    for (int i = 0; i < 4; ++i)
        expected.push_back(
            {title, i > 0 && c.length > 0 ? remaining[i] : underRemaining, elapsed[i]});
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(cellsAre(*t, 0, elapsedAt, 5, 2, true));
    if (c.length > 0) {
        EXPECT_TRUE(cellsAre(*t, 0, remainingAt, 5, 2, true));
    }
    EXPECT_EQ(t->text(0, elapsedAt - 1, 1), " ");
    EXPECT_EQ(t->text(0, c.cols - 1, 1), " ");
    EXPECT_TRUE(cellsAre(*t, 0, 0, width, 2, true));
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, TitleLineWhilePlaying,
    ::testing::Values(
        TitleCase{"TaggedWithLength", "song.mp3", taggedMp3("Song Title", "The Band"), 2,
                  "Song Title - The Band"},
        TitleCase{"TaggedWithoutArtist", "solo.mp3", taggedMp3("Alone", ""), 2, "Alone"},
        TitleCase{"UntaggedWithoutLength", "plain.mp3", "no tag in here", 0, "plain.mp3"},
        TitleCase{"MissingFileWithLength", "gone.mp3", "", 2, "gone.mp3"},
        TitleCase{"LongNameIsCut", std::string(100, 'n') + ".mp3", "", 0, std::string(69, 'n')},
        TitleCase{"WideTerminal", std::string(150, 'w') + ".mp3", "", 2, std::string(109, 'w'),
                  120}),
    [](const ::testing::TestParamInfo<TitleCase> &info) { return info.param.label; });

// "q" kills the player at once and draws the idle title; the timer then writes no more clocks.
TEST(Stop, QKillsThePlayerAndShowsTheIdleTitleAtOnce) {
    Fixture fx;
    auto t = startWithPlayer(fx, {"a.mp3#30"}, "forever");
    t->send("q");  // while idle: nothing to stop
    t->send("p");
    auto starts = waitForStarts(fx, *t, 1);
    ASSERT_EQ(starts.size(), 1u);
    const pid_t player = starts[0].pid;
    ASSERT_TRUE(t->waitForScreen(clockTicked, "the first tick"));
    EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{player});

    t->send("q");
    auto idle = [&] { return isIdle(*t) && elapsedField(*t) == " 0:00"; };
    ASSERT_TRUE(t->waitFor(idle, "the idle title right after q", milliseconds(700)));
    EXPECT_TRUE(cellsAre(*t, 0, 0, 20, 1, true));
    EXPECT_EQ(t->text(0, 20, 54), std::string(54, ' '));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone"));
    EXPECT_TRUE(holdsFor(*t, idle, "the idle title with 0:00", milliseconds(1500)));
    EXPECT_TRUE(t->zombieChildren().empty());
    EXPECT_TRUE(t->running());
    EXPECT_EQ(fx.playerStarts().size(), 1u);
}

// "p" while a tune plays kills that player and starts the cursor tune, whose clock starts anew.
TEST(SinglePlay, PWhilePlayingReplacesThePlayer) {
    Fixture fx;
    auto t = startWithPlayer(fx, {"a.mp3#0", "b.mp3#0"}, "forever");
    t->send("p");
    ASSERT_TRUE(t->waitForScreen(clockTicked, "the first tick of a.mp3"));
    t->press(Key::Down);
    // Started early in a clock second, b.mp3 shows 0:01 at its first tick.
    waitForStartOfSecond(*t);
    t->send("p");
    auto starts = waitForStarts(fx, *t, 2);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].args, std::vector<std::string>{"a.mp3"});
    EXPECT_EQ(starts[1].args, std::vector<std::string>{"b.mp3"});
    EXPECT_TRUE(t->waitFor([&] { return processEnded(starts[0].pid); }, "the first player gone"));
    EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{starts[1].pid});
    ASSERT_TRUE(t->waitForText(0, "b.mp3"));
    EXPECT_EQ(t->text(0, 0, 5), "b.mp3");
    EXPECT_TRUE(t->waitForScreen([](const Terminal &s) { return elapsedField(s) == " 0:01"; },
                                 "the clock of b.mp3 from 0:00 on"));
    EXPECT_TRUE(t->zombieChildren().empty());
}

// A player that ends by itself: its end is collected at the next tick and acted on at the one
// after, which redraws the main screen with the idle title and writes the tune's last elapsed
// time over it; the ticks then stop. Several such ends leave no defunct child behind. The
// player ends half way between the first two ticks, far from either.
TEST(PlayerEnd, IdleTitleReturnsAtTheSecondTickAfterTheEnd) {
    Fixture fx;
    auto t = startWithPlayer(fx, {"a.mp3#0", "b.mp3#0"}, "sleep:1.5");
    const std::vector<std::string> belowTitle = rowsBelowTitle(*t);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        waitForStartOfSecond(*t);
        t->send("p");
        ASSERT_TRUE(t->waitForText(0, "a.mp3"));
        auto states = watchTitleLine(
            *t, [](const Terminal &s) { return showsIdleWithLastClock(s); },
            "the idle title after the end", kTicks);
        std::vector<TitleLine> expected = {{"a.mp3", "     ", " 0:00"},
                                           {"a.mp3", "     ", " 0:01"},
                                           {"a.mp3", "     ", " 0:02"},
                                           {kIdleTitle, "     ", " 0:03"}};
        EXPECT_EQ(withoutPassingIdle(states), expected);
        EXPECT_TRUE(t->zombieChildren().empty());
        EXPECT_TRUE(t->liveChildren().empty());
        EXPECT_EQ(rowsBelowTitle(*t), belowTitle);
    }
    EXPECT_TRUE(holdsFor(
        *t, [&] { return isIdle(*t) && elapsedField(*t) == " 0:03"; }, "no tick after the end",
        milliseconds(1500)));
    EXPECT_EQ(fx.playerStarts().size(), 3u);
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// A player that ended before the next "p" and was not collected yet: the next tick collects
// it while the new player runs.
TEST(PlayerEnd, PlayerEndedBeforeTheNextStartIsCollected) {
    Fixture fx;
    fx.writeIni(".mp3," + wrapFakePlayer(fx, "player", "\"${1%.mp3}\"") + "\n");
    fx.writeList({"exit.mp3#0", "forever.mp3#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(t->waitFor([&] { return !t->zombieChildren().empty(); },
                           "the ended player, not collected yet", milliseconds(900)));
    t->press(Key::Down);
    t->send("p");
    auto starts = waitForStarts(fx, *t, 2, "player.log");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(t->waitFor([&] { return t->zombieChildren().empty(); },
                           "the ended player collected", milliseconds(3000)));
    EXPECT_EQ(t->liveChildren(), std::vector<pid_t>{starts[1].pid});
    t->send("q");
    ASSERT_TRUE(t->waitForText(0, kIdleTitle));
    EXPECT_TRUE(t->waitFor([&] { return t->liveChildren().empty(); }, "no player left"));
    EXPECT_TRUE(t->zombieChildren().empty());
}

// A start that fails (no such program, a folder, a file that is not executable, a program
// without a path, which is not searched for): the title shows, the program goes on taking
// keys, the next tick treats it like a player that has ended, and stderr.log names the
// program and the reason in one line.
struct FailedStartCase {
    const char *label;
    std::string program;  // relative to the fixture folder when it does not begin with "/"
    bool asWritten;       // the program goes into zinto.ini as it is, not inside the folder
    const char *reason;
};

void PrintTo(const FailedStartCase &c, std::ostream *os) { *os << c.label; }

class FailedStart : public ::testing::TestWithParam<FailedStartCase> {};

TEST_P(FailedStart, ReturnsToIdleAtTheNextTick) {
    Fixture fx;
    ASSERT_EQ(mkdir(fx.path("players").c_str(), 0755), 0);
    fx.write("player.sh", "#!/bin/sh\nexit 0\n", 0644);
    const FailedStartCase &c = GetParam();
    const std::string program =
        c.asWritten || c.program[0] == '/' ? c.program : fx.path(c.program);
    fx.writeIni(".mp3," + program + "\n");
    fx.writeList({"a.mp3#0", "b.mp3#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    const std::vector<std::string> belowTitle = rowsBelowTitle(*t);

    waitForStartOfSecond(*t);
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "a.mp3"));
    // Keys still work meanwhile.
    t->press(Key::Down);
    auto states = watchTitleLine(
        *t, [](const Terminal &s) { return highlightedRows(s) == std::vector<int>{kListTop + 1}; },
        "the cursor on b.mp3", milliseconds(3000));
    ASSERT_FALSE(states.empty());
    t->press(Key::Up);
    for (const TitleLine &l : watchTitleLine(
             *t, [](const Terminal &s) { return showsIdleWithLastClock(s); },
             "the idle title after the failed start", milliseconds(3000)))
        if (!(l == states.back())) states.push_back(l);
    std::vector<TitleLine> expected = {{"a.mp3", "     ", " 0:00"}, {kIdleTitle, "     ", " 0:01"}};
    EXPECT_EQ(withoutPassingIdle(states), expected);
    EXPECT_TRUE(holdsFor(
        *t, [&] { return isIdle(*t) && elapsedField(*t) == " 0:01"; }, "no tick after the end",
        milliseconds(1500)));
    EXPECT_EQ(rowsBelowTitle(*t), belowTitle);
    EXPECT_TRUE(t->zombieChildren().empty());
    EXPECT_TRUE(t->liveChildren().empty());
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("stderr.log"),
              "Loading player list...\nPlayer list read from ./zinto.ini\nCannot start '" +
                  program + "' to play a.mp3: " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, FailedStart,
    ::testing::Values(
        FailedStartCase{"NoSuchProgram", "/nonexistent/player", false,
                        "No such file or directory"},
        FailedStartCase{"Folder", "players", false, "Permission denied"},
        FailedStartCase{"NotExecutable", "player.sh", false, "Permission denied"},
        FailedStartCase{"NoPath", "mpg123", true, "No such file or directory"}),
                         [](const ::testing::TestParamInfo<FailedStartCase> &info) {
                             return info.param.label;
                         });

// What a player writes goes to stderr.log, never to the terminal.
TEST(PlayerOutput, NeverReachesTheScreen) {
    Fixture fx;
    auto t = startWithPlayer(fx, {"loud.mp3#0", "quiet.mp3#0"}, "spam");
    const std::vector<std::string> belowTitle = rowsBelowTitle(*t);

    t->send("p");
    ASSERT_TRUE(t->waitFor(
        [&] {
            auto log = fx.playerLog();
            return !log.empty() && log.back().kind == "end";
        },
        "the player's end", milliseconds(20000)));
    EXPECT_EQ(rowsBelowTitle(*t), belowTitle);
    ASSERT_TRUE(t->waitForScreen(showsIdleWithLastClock, "the idle title", kTicks));
    EXPECT_EQ(rowsBelowTitle(*t), belowTitle);
    EXPECT_EQ(t->output().find("fake player output"), std::string::npos);

    std::string log = fx.read("stderr.log");
    EXPECT_GE(log.size(), 4000000u);
    EXPECT_NE(log.find("fake player output on stdout\n"), std::string::npos);
    EXPECT_NE(log.find("fake player output on stderr\n"), std::string::npos);
    EXPECT_EQ(log.rfind("Loading player list...\n", 0), 0u);
}

// One-shot mode: the first named tune plays at once; when its player ends, so does the program.
TEST(OneShotPlay, EndsWithTheFirstTunesPlayer) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({"a.mp3", "b.mp3"}, "sleep:1");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log", milliseconds(2000));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, std::vector<std::string>{"a.mp3"});
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.text(0, 0, 5) == "a.mp3" && s.row(kListTop + 1) == fullRow(true, "", "b.mp3");
        },
        "a.mp3 playing"));
    EXPECT_EQ(t->row(kListTop), fullRow(true, "", "a.mp3"));
    std::string log = fx.read("stderr.log");
    EXPECT_EQ(log.rfind("Loading player list...\n", 0), 0u) << log;
    EXPECT_NE(log.find("a.mp3**b.mp3**"), std::string::npos) << log;

    ExitStatus st = t->waitExit(kTicks);
    EXPECT_TRUE(st.exitedWith(0));
    EXPECT_FALSE(t->altScreen());
    EXPECT_EQ(fx.playerStarts().size(), 1u);
    EXPECT_FALSE(fx.exists("list"));
}

TEST(OneShotPlay, EscapeEndsItWhileTheTunePlays) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({"a.mp3", "b.mp3"}, "forever");
    auto starts = waitForStarts(fx, *t, 1);
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(t->waitForScreen(clockTicked, "a.mp3 playing"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_FALSE(t->altScreen());
    EXPECT_TRUE(t->waitFor([&] { return processEnded(starts[0].pid); }, "the player gone"));
    EXPECT_FALSE(fx.exists("list"));
    EXPECT_FALSE(fx.exists("list.old"));
    EXPECT_EQ(t->output().find("Saving music list"), std::string::npos);
}
