// SPDX-License-Identifier: GPL-2.0-or-later
// The player's life end to end: tunes play where the kernel has no pidfd, the view's stop moves
// the playlist on whatever the order of the tick and the player's end, the player never sees
// the terminal, its whole process group goes at a stop, nothing it started outlives its tune or
// the program, Ctrl-Z and fg work however the program was started, the standard descriptors
// are checked at start, and a player that fails is named in stderr.log.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <csignal>
#include <sstream>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "playlist_helpers.h"
#include "survival.h"

using namespace e2e;

namespace {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// The one child of pid, or 0 (with the test failed) when it has none or more.
pid_t onlyChild(pid_t pid) {
    std::vector<std::pair<pid_t, char>> below = childProcesses(pid);
    EXPECT_EQ(below.size(), 1u) << "children of " << pid;
    return below.size() == 1 ? below[0].first : 0;
}

// The one player process of the program (playerProcesses), or 0 (with the test failed).
pid_t onlyPlayer(pid_t program) {
    std::vector<std::pair<pid_t, char>> players = playerProcesses(program);
    EXPECT_EQ(players.size(), 1u) << "players of " << program;
    return players.size() == 1 ? players[0].first : 0;
}

// Plays a.mp3 ("p") with the fake player in fx and waits until the player is the sleep it
// turns into. Returns the player's id, or 0 with the test failed.
pid_t playUntilSleeping(const Fixture &fx, Terminal &t, const std::string &log = "fakeplayer.log") {
    t.send("p");
    auto starts = waitForStarts(fx, t, 1, log);
    if (starts.size() != 1) return 0;
    const pid_t player = starts[0].pid;
    bool sleeping =
        t.waitFor([&] { return statusField(player, "Name") == "sleep"; }, "the player playing");
    EXPECT_TRUE(sleeping);
    return sleeping ? player : 0;
}

// ---------------------------------------------------------------------------------------------
// A kernel without pidfd_open
// ---------------------------------------------------------------------------------------------

// The pidfd calls fail as on a kernel before 5.3: a playlist plays, steps and stops all the
// same, and no start fails.
TEST(NoPidfd, APlaylistPlaysStepsAndStops) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    fx.writeList({"a.mp3#0", "b.mp3#0", "c.mp3#0"});
    TerminalOptions options = fx.options({}, "forever");
    withSlowCalls(&options, {{"NOPIDFD", "1"}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    t->press(Key::Right);
    ASSERT_TRUE(waitForTitle(*t, "b.mp3"));
    EXPECT_TRUE(processEnds(*t, starts[0].pid));
    starts = waitForStarts(fx, *t, 2, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 2u);
    t->send("q");
    ASSERT_TRUE(waitForIdleTitle(*t));
    EXPECT_TRUE(processEnds(*t, starts[1].pid));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_EQ(fx.read("stderr.log").find("Cannot start"), std::string::npos)
        << fx.read("stderr.log");
}

// ---------------------------------------------------------------------------------------------
// The view's stop
// ---------------------------------------------------------------------------------------------

// "q" in the view, with the program busy for 1.5 s right after the kill: a tick falls due
// meanwhile, so the tick and the player's end are read together, the tick first. The next
// entry must start all the same.
TEST(ViewStop, TheNextEntryStartsWhenATickAndTheEndAreReadTogether) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    fx.writeList({"a.mp3#0", "b.mp3#0"});
    TerminalOptions options = fx.options({}, "forever");
    withSlowCalls(&options, {{"SLOWSIGNAL_AFTER_MS", "1500"}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(t->waitFor([&] { return statusField(starts[0].pid, "Name") == "sleep"; },
                           "the first entry playing"));
    t->send("v");
    ASSERT_TRUE(waitForView(*t));
    t->send("q");
    starts = waitForStarts(fx, *t, 2, "fakeplayer.log", milliseconds(6000));
    EXPECT_EQ(starts.size(), 2u) << "the playlist stalled on the stopped entry";
    ASSERT_TRUE(closeView(*t));
    // Every signal of the end is slow too.
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit(milliseconds(10000)).exitedWith(0));
}

// ---------------------------------------------------------------------------------------------
// The player and the terminal
// ---------------------------------------------------------------------------------------------

struct TerminalCase {
    const char *name;
    const char *script;  // what the player does before it ends; $PPID is the program
};

void PrintTo(const TerminalCase &c, std::ostream *os) { *os << c.name; }

class PlayerAndTerminal : public ::testing::TestWithParam<TerminalCase> {};

// A player that writes to its terminal and turns off the keys' signals, the line editing and
// the echo: nothing of it reaches the screen, and once it has ended Ctrl-C ends the program
// again (status 1), as it does in the modes the program set.
TEST_P(PlayerAndTerminal, LeavesTheScreenAndTheModesAsTheProgramSetThem) {
    const TerminalCase &c = GetParam();
    Fixture fx;
    fx.write("player", std::string("#!/bin/sh\n") + c.script + "\nexit 0\n", 0755);
    fx.writeIni(".mp3," + fx.path("player") + "\n");
    fx.writeList({"a.mp3#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    ASSERT_TRUE(waitForIdleTitle(*t, milliseconds(5000)));
    EXPECT_EQ(t->output().find("SCRIBBLE"), std::string::npos) << t->dump();
    t->send("\003");
    ExitStatus st = t->waitExit(milliseconds(3000));
    EXPECT_TRUE(st.exitedWith(1)) << st.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Players, PlayerAndTerminal,
    ::testing::Values(TerminalCase{"ThroughDevTty",
                                   "echo SCRIBBLE >/dev/tty\nstty -isig -icanon echo </dev/tty"},
                      // No session keeps a process from the terminal's device by its path: the
                      // modes are put back after the player's end.
                      TerminalCase{"ThroughTheDevicePath",
                                   "stty -isig -icanon echo <\"$(readlink /proc/$PPID/fd/0)\""}),
    caseName<TerminalCase>);

// ---------------------------------------------------------------------------------------------
// A wrapper that does not exec its player
// ---------------------------------------------------------------------------------------------

// Writes a wrapper that runs player as its child, without exec, and names it in zinto.ini
// for .mp3.
void writeWrapperIni(Fixture &fx, const std::string &player) {
    fx.write("wrapper", "#!/bin/sh\n'" + player + "' \"$@\"\necho after\n", 0755);
    fx.writeIni(".mp3," + fx.path("wrapper") + "\n");
}

// Starts the program with the wrapper of fx and plays a.mp3 until the wrapper's player is the
// sleep it turns into; fills t and the ids of the player and the wrapper.
void playThroughWrapper(const Fixture &fx, std::unique_ptr<Terminal> &t, pid_t &player,
                        pid_t &wrapper) {
    fx.writeList({"a.mp3#0"});
    t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    player = playUntilSleeping(fx, *t);
    ASSERT_GT(player, 0);
    wrapper = onlyPlayer(t->pid());
    ASSERT_NE(wrapper, player);
}

struct WrapperCase {
    const char *name;
    const char *keys;
};

void PrintTo(const WrapperCase &c, std::ostream *os) { *os << c.name; }

class WrapperPlayer : public ::testing::TestWithParam<WrapperCase> {};

// The wrapper runs the real player as its child and waits: the stop ends both.
TEST_P(WrapperPlayer, IsEndedWithItsChildren) {
    const WrapperCase &c = GetParam();
    Fixture fx;
    writeWrapperIni(fx, kFakePlayer);
    std::unique_ptr<Terminal> t;
    pid_t player = 0, wrapper = 0;
    ASSERT_NO_FATAL_FAILURE(playThroughWrapper(fx, t, player, wrapper));
    t->send(c.keys);
    EXPECT_TRUE(processEnds(*t, player, milliseconds(3000)));
    EXPECT_TRUE(processEnds(*t, wrapper, milliseconds(3000)));
}

INSTANTIATE_TEST_SUITE_P(Keys, WrapperPlayer,
                         ::testing::Values(WrapperCase{"Q", "q"}, WrapperCase{"Right", "\033OC"},
                                           WrapperCase{"Escape", "\033"}),
                         caseName<WrapperCase>);

// The wrapper's player ignores the SIGTERM of ESC, which ends the wrapper: the player is
// killed with the wrapper's group once its second is up, and the program ends.
TEST(WrapperPlayerAtEscape, AChildThatIgnoresTheTermIsKilledWithTheGroup) {
    Fixture fx;
    fx.write("stubborn", std::string("#!/bin/sh\ntrap '' TERM HUP\nexec '") + kFakePlayer +
                             "' \"$@\"\n", 0755);
    writeWrapperIni(fx, fx.path("stubborn"));
    std::unique_ptr<Terminal> t;
    pid_t player = 0, wrapper = 0;
    ASSERT_NO_FATAL_FAILURE(playThroughWrapper(fx, t, player, wrapper));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(wrapper); }, "the wrapper gone"));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone"));
    if (!processEnded(player)) kill(player, SIGKILL);
}

struct WrapperSignalCase {
    const char *name;
    int sig;  // sent to the program; 0: the terminal is closed instead
};

void PrintTo(const WrapperSignalCase &c, std::ostream *os) { *os << c.name; }

class WrapperAtAnEndingSignal : public ::testing::TestWithParam<WrapperSignalCase> {};

// The program ended by a signal, or by the close of its terminal, while the wrapper's player
// plays: the wrapper and the player it runs are both gone (and a signal ends it with status 1).
TEST_P(WrapperAtAnEndingSignal, IsEndedWithItsChildren) {
    const WrapperSignalCase &c = GetParam();
    Fixture fx;
    writeWrapperIni(fx, kFakePlayer);
    std::unique_ptr<Terminal> t;
    pid_t player = 0, wrapper = 0;
    ASSERT_NO_FATAL_FAILURE(playThroughWrapper(fx, t, player, wrapper));
    if (c.sig != 0) {
        kill(t->pid(), c.sig);
    } else {
        t->hangUp();
    }
    ExitStatus st = t->waitExit();
    EXPECT_FALSE(st.timedOut);
    if (c.sig != 0) {
        EXPECT_TRUE(st.exitedWith(1)) << st.describe();
    }
    EXPECT_TRUE(t->waitFor([&] { return processEnded(wrapper); }, "the wrapper gone"));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone"));
    if (!processEnded(player)) kill(player, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Signals, WrapperAtAnEndingSignal,
                         ::testing::Values(WrapperSignalCase{"Terminate", SIGTERM},
                                           WrapperSignalCase{"Interrupt", SIGINT},
                                           WrapperSignalCase{"Quit", SIGQUIT},
                                           WrapperSignalCase{"HangUp", SIGHUP},
                                           WrapperSignalCase{"TerminalClosed", 0}),
                         caseName<WrapperSignalCase>);

// ---------------------------------------------------------------------------------------------
// Ctrl-Z and the death of the program
// ---------------------------------------------------------------------------------------------

// A player that makes a session of its own where it can: Ctrl-Z stops it with the program,
// and going on continues both.
TEST(Suspend, CtrlZStopsAPlayerThatLeftTheProgramsSession) {
    Fixture fx;
    fx.write("player",
             std::string("#!/usr/bin/env python3\nimport os, sys\ntry:\n    os.setsid()\n"
                         "except OSError:\n    pass\nos.execv('") +
                 kFakePlayer + "', ['" + kFakePlayer + "'] + sys.argv[1:])\n",
             0755);
    fx.writeIni(".mp3," + fx.path("player") + "\n");
    fx.writeList({"a.mp3#0"});
    TerminalOptions options = fx.options({}, "forever");
    options.inChild = underJobControl;
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    const pid_t program = onlyChild(t->pid());
    ASSERT_GT(program, 0);
    const pid_t player = playUntilSleeping(fx, *t);
    ASSERT_GT(player, 0);
    t->send("\032");
    EXPECT_TRUE(
        t->waitFor([&] { return processState(program) == 'T' && processState(player) == 'T'; },
                   "the program and its player stopped"));
    kill(-program, SIGCONT);
    EXPECT_TRUE(
        t->waitFor([&] { return processState(program) != 'T' && processState(player) != 'T'; },
                   "the program and its player going on"));
    t->send("q");
    ASSERT_TRUE(waitForIdleTitle(*t));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

struct DeathCase {
    const char *name;
    int sig;
};

void PrintTo(const DeathCase &c, std::ostream *os) { *os << c.name; }

class ProgramDeath : public ::testing::TestWithParam<DeathCase> {};

// For TerminalOptions::inChild: runs the program as a job of a shell in miniature, which takes
// the terminal back when the job has ended and stays, as an interactive shell does.
void underShellThatStays() {
    pid_t job = forkJob();
    if (job == 0) return;
    while (waitpid(job, nullptr, 0) < 0 && errno == EINTR) {
    }
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, getpgrp());
    for (;;) pause();
}

// Plays a.mp3 through the zinto.ini of fx below a shell that stays (so the program's end hangs
// up no terminal), kills the program with sig and expects the player gone within timeout.
void expectPlayerGoneAfterDeath(const Fixture &fx, int sig, milliseconds timeout) {
    fx.writeList({"a.mp3#0"});
    TerminalOptions options = fx.options({}, "forever");
    options.inChild = underShellThatStays;
    // A sanitized program is to die of the signal, not to report it.
    const char *asan = getenv("ASAN_OPTIONS");
    options.env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                               ":handle_segv=0:handle_abort=0"});
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    const pid_t program = onlyChild(t->pid());
    ASSERT_GT(program, 0);
    const pid_t player = playUntilSleeping(fx, *t);
    ASSERT_GT(player, 0);
    kill(program, sig);
    ASSERT_TRUE(t->waitFor([&] { return processEnded(program); }, "the program dead"));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone", timeout));
    if (!processEnded(player)) kill(player, SIGKILL);
}

// The program dies while a tune plays: the player is gone a second later.
TEST_P(ProgramDeath, LeavesNoPlayer) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    expectPlayerGoneAfterDeath(fx, GetParam().sig, milliseconds(1000));
}

// The same with a wrapper that runs the player as its child and does not exec it: the player,
// which never learns of the program's death itself, is gone within 3 s too.
TEST_P(ProgramDeath, LeavesNoPlayerOfAWrapperThatDoesNotExec) {
    Fixture fx;
    writeWrapperIni(fx, kFakePlayer);
    expectPlayerGoneAfterDeath(fx, GetParam().sig, milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramDeath,
                         ::testing::Values(DeathCase{"Kill", SIGKILL},
                                           DeathCase{"SegmentationFault", SIGSEGV},
                                           DeathCase{"Abort", SIGABRT}),
                         caseName<DeathCase>);

// ---------------------------------------------------------------------------------------------
// Job control through a script
// ---------------------------------------------------------------------------------------------

// For TerminalOptions::inChild: a shell with job control in miniature, which runs the program
// as a job through `sh script`, the script running it without exec. SIGUSR1 is Ctrl-Z in the
// order hardest for the program: the shell has taken the terminal back before the job gets
// SIGTSTP, as a shell that saw the script stop first does. SIGUSR2 is fg. The shell ends with
// the job's status.
void underScriptShell() {
    sigset_t waited;
    sigemptyset(&waited);
    for (int sig : {SIGUSR1, SIGUSR2, SIGCHLD}) sigaddset(&waited, sig);
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    pid_t job = forkJob();
    if (job == 0) {
        sigprocmask(SIG_UNBLOCK, &waited, nullptr);
        return;
    }
    signal(SIGTTOU, SIG_IGN);  // the shell takes the terminal back from the background
    for (;;) {
        int sig = sigwaitinfo(&waited, nullptr);
        if (sig == SIGUSR1) {
            tcsetpgrp(0, getpgrp());
            kill(-job, SIGTSTP);
        } else if (sig == SIGUSR2) {
            tcsetpgrp(0, job);
            kill(-job, SIGCONT);
        } else if (sig == SIGCHLD) {
            int status;
            if (waitpid(job, &status, WNOHANG) == job)
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
    }
}

class ThroughAScript : public ::testing::Test {
  protected:
    // Starts the program through the script under the shell and plays a.mp3; fills the ids.
    void SetUp() override {
        fx.write("run-zinto", std::string("#!/bin/sh\n'") + ZINTO_BINARY + "' \"$@\"\n", 0755);
        fx.writeFakePlayerIni(".mp3");
        fx.writeList({"a.mp3#0"});
        TerminalOptions options = fx.options({fx.path("run-zinto")}, "forever");
        options.program = "/bin/sh";
        options.inChild = underScriptShell;
        t = fx.startWith(options);
        ASSERT_TRUE(waitForMainScreen(*t));
        job = onlyChild(t->pid());
        ASSERT_GT(job, 0);
        program = onlyChild(job);
        ASSERT_GT(program, 0);
        player = playUntilSleeping(fx, *t);
        ASSERT_GT(player, 0);
    }
    // Ctrl-Z as the shell sees it, until the program and its player stand stopped.
    void stop() {
        kill(t->pid(), SIGUSR1);
        ASSERT_TRUE(
            t->waitFor([&] { return processState(program) == 'T' && processState(player) == 'T'; },
                       "the program and its player stopped"));
    }

    Fixture fx;
    std::unique_ptr<Terminal> t;
    pid_t job = 0, program = 0, player = 0;
};

TEST_F(ThroughAScript, CtrlZThenFgGoesOnPlaying) {
    stop();
    kill(t->pid(), SIGUSR2);
    ASSERT_TRUE(
        t->waitForScreen([](const Terminal &s) { return s.altScreen() && titleShows(s, "a.mp3"); },
                         "the main screen back", milliseconds(3000)));
    EXPECT_TRUE(t->waitFor([&] { return processState(player) != 'T'; }, "the player going on"));
    t->send("q");
    EXPECT_TRUE(waitForIdleTitle(*t, milliseconds(3000)));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// bg: the job is continued while the shell keeps the terminal. The program stops again with
// its player and leaves the screen to the shell; fg brings it back.
TEST_F(ThroughAScript, BgLeavesTheProgramAndItsPlayerStoppedUntilFg) {
    stop();
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return !s.altScreen(); },
                                 "the screen left to the shell"));
    kill(-job, SIGCONT);
    EXPECT_TRUE(holdsFor(
        *t, [&] { return !t->altScreen() && processState(player) == 'T'; },
        "the screen with the shell and the player stopped", milliseconds(1000)));
    EXPECT_TRUE(t->waitFor([&] { return processState(program) == 'T'; }, "the program stopped"));
    kill(t->pid(), SIGUSR2);
    ASSERT_TRUE(
        t->waitForScreen([](const Terminal &s) { return s.altScreen() && titleShows(s, "a.mp3"); },
                         "the main screen back", milliseconds(3000)));
    EXPECT_TRUE(t->waitFor([&] { return processState(player) != 'T'; }, "the player going on"));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// SIGTERM to the stopped program, then SIGCONT to its job, which the shell keeps in the
// background: the program ends at once, with its player, while the terminal stays with the
// shell. (A SIGTERM to the whole job would also end the script, and a program whose script has
// gone cannot be stopped any more.)
TEST_F(ThroughAScript, AnEndingSignalEndsTheStoppedProgramWhenItIsContinued) {
    stop();
    kill(program, SIGTERM);
    kill(-job, SIGCONT);
    EXPECT_TRUE(
        t->waitFor([&] { return processEnded(program); }, "the program ended", milliseconds(3000)));
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone"));
    t->waitExit();
}

// ---------------------------------------------------------------------------------------------
// The standard descriptors
// ---------------------------------------------------------------------------------------------

struct DescriptorCase {
    const char *name;
    std::function<void()> inChild;
    const char *message;
};

void PrintTo(const DescriptorCase &c, std::ostream *os) { *os << c.name; }

class StandardDescriptors : public ::testing::TestWithParam<DescriptorCase> {};

// Without a terminal to read keys from or to draw on, the program says so and ends with
// status 1, as terminal programs do.
TEST_P(StandardDescriptors, WithoutATerminalTheProgramSaysSoAndEnds) {
    const DescriptorCase &c = GetParam();
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    fx.writeList({"a.mp3#0"});
    TerminalOptions options = fx.options();
    options.inChild = c.inChild;
    auto t = fx.startWith(options);
    ExitStatus st = t->waitExit(milliseconds(3000));
    EXPECT_TRUE(st.exitedWith(1)) << st.describe();
    EXPECT_NE(t->output().find(c.message), std::string::npos) << t->output();
    EXPECT_FALSE(fx.exists("list.old"));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, StandardDescriptors,
                         ::testing::Values(DescriptorCase{"InputClosed", [] { close(0); },
                                                          "standard input is not a terminal\r\n"},
                                           DescriptorCase{"OutputClosed", [] { close(1); },
                                                          "standard output is not a terminal\r\n"},
                                           DescriptorCase{"InputAFile",
                                                          [] {
                                                              int fd = open("/dev/null", O_RDONLY);
                                                              dup2(fd, 0);
                                                              close(fd);
                                                          },
                                                          "standard input is not a terminal\r\n"}),
                         caseName<DescriptorCase>);

// ---------------------------------------------------------------------------------------------
// A player that fails, in stderr.log
// ---------------------------------------------------------------------------------------------

struct EndCase {
    const char *name;
    const char *mode;  // of the fake player
    const char *keys;  // sent once it plays ("" for none)
    const char *how;   // "ended <how> after" in the line; null: no line
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class PlayerEndInLog : public ::testing::TestWithParam<EndCase> {};

// The lines of text that begin with prefix.
std::vector<std::string> linesBeginning(const std::string &text, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

// A player that ends by itself with a status other than 0, or by a signal that the program did
// not send, is named in one line with the tune; an end that is no failure writes nothing.
TEST_P(PlayerEndInLog, NamesTheProgramTheTuneAndHowItEnded) {
    const EndCase &c = GetParam();
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    fx.writeList({"a.mp3#0"});
    auto t = fx.start({}, c.mode);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    if (*c.keys) {
        ASSERT_TRUE(t->waitFor([&] { return statusField(starts[0].pid, "Name") == "sleep"; },
                               "the player playing"));
        t->send(c.keys);
    }
    ASSERT_TRUE(waitForIdleTitle(*t, milliseconds(5000)));
    const std::string log = fx.read("stderr.log");
    std::vector<std::string> lines = linesBeginning(log, std::string(kFakePlayer) + " ended ");
    if (c.how == nullptr) {
        EXPECT_TRUE(lines.empty()) << log;
    } else {
        ASSERT_EQ(lines.size(), 1u) << log;
        const std::string start = std::string(kFakePlayer) + " ended " + c.how + " after ";
        const std::string end = " s playing a.mp3";
        EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
        ASSERT_GT(lines[0].size(), start.size() + end.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - end.size()), end) << lines[0];
        // Seconds with one decimal: "0.1".
        std::string seconds =
            lines[0].substr(start.size(), lines[0].size() - start.size() - end.size());
        EXPECT_TRUE(seconds.size() >= 3 && seconds[seconds.size() - 2] == '.') << seconds;
    }
    // Every line there ends with its line end.
    EXPECT_EQ(log.back(), '\n');
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Ends, PlayerEndInLog,
                         ::testing::Values(EndCase{"Status", "fail:3", "", "with status 3"},
                                           EndCase{"Crash", "crash", "",
                                                   "by signal 11 (Segmentation fault)"},
                                           EndCase{"Success", "exit", "", nullptr},
                                           EndCase{"StoppedByRight", "forever", "\033OC", nullptr},
                                           EndCase{"StoppedByQ", "forever", "q", nullptr}),
                         caseName<EndCase>);

// ---------------------------------------------------------------------------------------------
// What a player leaves behind
// ---------------------------------------------------------------------------------------------

// How a player leaves a process of its own: each writes the id of a `sleep` to "strays".
struct StrayKind {
    const char *name;
    const char *start;  // shell text that starts the stray
};

// In the player's group; in a session of its own; in a session of its own whose parent has
// ended at once, so that it belongs to the program while the player still plays.
void PrintTo(const StrayKind &c, std::ostream *os) { *os << c.name; }

constexpr StrayKind kStrays[] = {
    {"Forking", "sleep 300 & echo $! >>strays"},
    {"LeavingTheSession", "setsid sleep 300 & echo $! >>strays"},
    {"DoubleForking", "(setsid sleep 300 & echo $! >>strays)"},
};

// The ids in "strays", once it holds count of them (fewer on a timeout).
std::vector<pid_t> waitForStrays(const Fixture &fx, Terminal &t, size_t count) {
    std::vector<pid_t> pids;
    fx.waitForFile(
        "strays",
        [&](const std::string &text) {
            pids.clear();
            std::istringstream in(text);
            for (pid_t pid; in >> pid;) pids.push_back(pid);
            return pids.size() >= count;
        },
        "the players' strays", &t);
    return pids;
}

// Waits 3 s at most for every stray to be gone; kills those left, so that none outlives the test.
::testing::AssertionResult straysEnd(Terminal &t, const std::vector<pid_t> &strays) {
    bool gone = t.waitFor([&] { return std::all_of(strays.begin(), strays.end(), processEnded); },
                          "the strays gone", milliseconds(3000));
    std::ostringstream left;
    for (pid_t pid : strays) {
        if (!processEnded(pid)) {
            left << " " << pid;
            kill(pid, SIGKILL);
        }
    }
    if (gone) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "left running:" << left.str();
}

// One ending while a player plays; true when the program goes on after it.
struct Ending {
    const char *name;
    std::function<void(Terminal &)> end;
    bool goesOn;
};

const Ending kEndings[] = {
    {"Q", [](Terminal &t) { t.send("q"); }, true},
    {"Escape", [](Terminal &t) { t.press(Key::Escape); }, false},
    {"Terminate", [](Terminal &t) { kill(t.pid(), SIGTERM); }, false},
    {"HangUp", [](Terminal &t) { kill(t.pid(), SIGHUP); }, false},
    {"TerminalClosed", [](Terminal &t) { t.hangUp(); }, false},
    // Killed outright, the program does nothing at its end: the watcher ends the stray alone.
    {"Kill", [](Terminal &t) { kill(t.pid(), SIGKILL); }, false},
};

struct LeftCase {
    StrayKind stray;
    Ending ending;
};

std::string leftCaseName(const ::testing::TestParamInfo<LeftCase> &info) {
    return std::string(info.param.stray.name) + info.param.ending.name;
}

void PrintTo(const LeftCase &c, std::ostream *os) { *os << c.stray.name << c.ending.name; }

std::vector<LeftCase> leftCases() {
    std::vector<LeftCase> cases;
    for (const StrayKind &stray : kStrays)
        for (const Ending &ending : kEndings) cases.push_back({stray, ending});
    return cases;
}

class PlayerLeavesAProcess : public ::testing::TestWithParam<LeftCase> {};

// The program on a list of tunes, each played by a shell script with this body.
std::unique_ptr<Terminal> startWithScriptPlayer(const Fixture &fx, const std::string &body,
                                                const std::vector<std::string> &list) {
    fx.write("player", "#!/bin/sh\n" + body, 0755);
    fx.writeIni(".mp3," + fx.path("player") + "\n");
    fx.writeList(list);
    return fx.start();
}

// The player starts its stray and plays on: whatever ends the tune or the program ends the
// stray too, within 3 s, and the program keeps no defunct child of it.
TEST_P(PlayerLeavesAProcess, TheStrayEndsWithTheTuneOrTheProgram) {
    const LeftCase &c = GetParam();
    Fixture fx;
    auto t = startWithScriptPlayer(fx, std::string(c.stray.start) + "\nexec sleep 100000\n",
                                   {"a.mp3#0"});
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    std::vector<pid_t> strays = waitForStrays(fx, *t, 1);
    ASSERT_EQ(strays.size(), 1u);
    c.ending.end(*t);
    EXPECT_TRUE(straysEnd(*t, strays));
    if (c.ending.goesOn) {
        EXPECT_TRUE(waitForIdleTitle(*t));
        EXPECT_TRUE(noDefunctChild(*t));
        EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    } else {
        t->waitExit(milliseconds(3000));
    }
}

INSTANTIATE_TEST_SUITE_P(Endings, PlayerLeavesAProcess, ::testing::ValuesIn(leftCases()),
                         leftCaseName);

class PlayerEndsLeavingAProcess : public ::testing::TestWithParam<StrayKind> {};

// A playlist of players that each start a stray and end at once: every stray goes with its
// tune, while the program runs on; none is taken for a player, so each entry plays once.
TEST_P(PlayerEndsLeavingAProcess, EachStrayGoesWithItsTune) {
    Fixture fx;
    auto t = startWithScriptPlayer(
        fx, std::string("echo \"$1\" >>played\n") + GetParam().start + "\nexit 0\n",
        {"a.mp3#0", "b.mp3#0", "c.mp3#0", "d.mp3#0", "e.mp3#0"});
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    std::vector<pid_t> strays = waitForStrays(fx, *t, 5);
    ASSERT_EQ(strays.size(), 5u);
    EXPECT_TRUE(waitForIdleTitle(*t, milliseconds(5000)));
    EXPECT_TRUE(straysEnd(*t, strays));
    EXPECT_TRUE(noDefunctChild(*t));
    EXPECT_TRUE(t->running());
    EXPECT_EQ(fx.read("played"), "a.mp3\nb.mp3\nc.mp3\nd.mp3\ne.mp3\n");
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Strays, PlayerEndsLeavingAProcess, ::testing::ValuesIn(kStrays),
                         caseName<StrayKind>);

// A player that waits for each of its children until it has none left: its child ends, so the
// player ends and the next tune plays, whatever else the program keeps for the player.
TEST(PlayerWaitingForItsChildren, EndsWithItsChildAndTheNextTunePlays) {
    Fixture fx;
    fx.write("player",
             "#!/usr/bin/env python3\nimport os, sys, time\n"
             "open('played', 'a').write(sys.argv[-1] + '\\n')\n"
             "if os.fork() == 0:\n    time.sleep(0.3)\n    os._exit(0)\n"
             "while True:\n    try:\n        os.wait()\n    except ChildProcessError:\n"
             "        break\n",
             0755);
    fx.writeIni(".mp3," + fx.path("player") + "\n");
    fx.writeList({"a.mp3#0", "b.mp3#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    EXPECT_TRUE(fx.waitForFileContent("played", "a.mp3\nb.mp3\n", t.get(), milliseconds(5000)));
    EXPECT_TRUE(waitForIdleTitle(*t, milliseconds(5000)));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// A player that execs its program is the only child of the program at each of ten starts, and
// it plays on until it is stopped: nothing of the ends of those before reaches it.
TEST(PlayerAlone, AnExecingPlayerRunsAloneAtEachOfTenStarts) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    std::vector<std::string> list;
    for (char name = 'a'; name < 'a' + 10; name++) list.push_back(std::string(1, name) + ".mp3#0");
    fx.writeList(list);
    auto t = fx.start({}, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("~g");
    for (size_t n = 1; n <= 10; n++) {
        SCOPED_TRACE("start " + std::to_string(n));
        auto starts = waitForStarts(fx, *t, n, "fakeplayer.log");
        ASSERT_EQ(starts.size(), n);
        const pid_t player = starts.back().pid;
        EXPECT_TRUE(t->waitFor(
            [&] {
                return statusField(player, "Name") == "sleep" &&
                       t->liveChildren() == std::vector<pid_t>{player};
            },
            "the player playing alone"));
        if (n == 10) {
            EXPECT_TRUE(holdsFor(
                *t, [&] { return t->liveChildren() == std::vector<pid_t>{player}; },
                "the last player playing on", milliseconds(1500)));
        } else {
            t->press(Key::Right);
        }
    }
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

}  // namespace
