// SPDX-License-Identifier: GPL-2.0-or-later
// Signals and processes end to end: a player id that went to another process is never hit,
// the signals that end the program leave no player and a restored terminal, the signals that
// must not end it do not, the parent's signal state stays out, Ctrl-Z stops the clock, no
// player outlives the program, and an end collected by a tick still moves a playlist at once.
#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"
#include "playlist_helpers.h"
#include "survival.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

// A player script that ignores the named signals (shell names: "TERM QUIT") and then runs the
// fake player, which keeps them ignored in the sleep it turns into.
std::string playerIgnoring(const Fixture &fx, const std::string &signals) {
    fx.write("stubborn-player",
             "#!/bin/sh\ntrap '' " + signals + "\nexec " + kFakePlayer + " \"$@\"\n", 0755);
    return fx.path("stubborn-player");
}

// Starts the program in fx on the tune a.mp3, played by a player that ignores `signals`, and
// plays it. Returns the player's id once it plays; 0, with the test failed, when it does not.
pid_t playWithPlayerIgnoring(const Fixture &fx, std::unique_ptr<Terminal> *t,
                             const std::string &signals);

bool signalPending(pid_t pid, int sig) {
    unsigned long long pending = std::stoull("0" + statusField(pid, "ShdPnd"), nullptr, 16);
    return (pending >> (sig - 1)) & 1;
}

pid_t playWithPlayerIgnoring(const Fixture &fx, std::unique_ptr<Terminal> *t,
                             const std::string &signals) {
    fx.writeIni(".mp3," + playerIgnoring(fx, signals) + "\n");
    fx.writeList({"a.mp3#0"});
    *t = fx.start({}, "forever");
    if (!waitForMainScreen(**t)) return 0;
    (*t)->send("p");
    auto starts = waitForStarts(fx, **t, 1, "fakeplayer.log");
    if (starts.size() != 1) return 0;
    const pid_t player = starts[0].pid;
    bool playing =
        (*t)->waitFor([&] { return statusField(player, "Name") == "sleep"; }, "the player playing");
    EXPECT_TRUE(playing);
    return playing ? player : 0;
}

// ---------------------------------------------------------------------------------------------
// A player id that the system handed on to another process
// ---------------------------------------------------------------------------------------------

// The program runs as process 2 of a PID namespace of its own, below an init (process 1) that
// ends with its status, so that no other process of the machine can take an id there: the
// test alone gives a player's id to a sleep, with clone3 and set_tid.

// clone3 with the id that the child gets in the innermost PID namespace of the caller's
// children; the child runs `then` and ends. Returns the child's id as this process sees it,
// or -1 with errno (EEXIST: the id is taken).
pid_t cloneWithId(pid_t id, const std::function<void()> &then) {
    clone_args args{};
    pid_t tid = id;
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&tid);
    args.set_tid_size = 1;
    long child = syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        then();
        _exit(0);
    }
    return static_cast<pid_t>(child);
}

// Whether this machine lets the test make a PID namespace and choose ids in it: root, unshare
// and clone3 with set_tid (Linux 5.5). Probed in a child, which keeps the test's own state.
bool mayMakePidNamespaces() {
    if (geteuid() != 0) return false;
    pid_t probe = fork();
    if (probe == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(1);
        pid_t init = cloneWithId(1, [] {});
        _exit(init > 0 && waitpid(init, nullptr, 0) == init ? 0 : 1);
    }
    int status;
    return probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// For TerminalOptions::inChild: the namespace, its init and the program as process 2 (with
// SIGCHLD ignored when ignoreChildren, as some parents leave it).
void inPidNamespace(bool ignoreChildren) {
    if (unshare(CLONE_NEWPID) != 0) _exit(125);
    pid_t init = fork();
    if (init > 0) {
        int status;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (init < 0) _exit(125);
    pid_t program = fork();
    if (program == 0) {
        if (ignoreChildren) signal(SIGCHLD, SIG_IGN);
        return;
    }
    for (;;) {
        int status;
        pid_t ended = wait(&status);
        if (ended == program) _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
        if (ended < 0 && errno != EINTR) _exit(126);
    }
}

// The program's id as this process sees it: the child of its namespace's init.
pid_t programIn(Terminal &t) {
    std::vector<std::pair<pid_t, char>> init = childProcesses(t.pid());
    if (init.size() != 1) return 0;
    std::vector<std::pair<pid_t, char>> program = childProcesses(init[0].first);
    return program.size() == 1 ? program[0].first : 0;
}

// Starts `sleep` with id `id` in the namespace of process `inside`, once the id is free there:
// the player that had it has been collected. Returns the sleep's id as this process sees it
// (it is this process's child), or -1 when the id did not come free.
pid_t sleepWithIdIn(Terminal &t, pid_t inside, pid_t id) {
    int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    int theirs =
        open(("/proc/" + std::to_string(inside) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    pid_t sleeper = -1;
    if (own >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWPID) == 0) {
        t.waitFor(
            [&] {
                // The sleep leads a process group, as a player does, so that a signal meant
                // for the player's group would reach it too.
                sleeper = cloneWithId(id, [] {
                    setpgid(0, 0);
                    execl("/bin/sleep", "sleep", "100", static_cast<char *>(nullptr));
                });
                return sleeper > 0 || errno != EEXIST;
            },
            "the player's id free");
        // The processes this test starts from now on are the machine's again.
        EXPECT_EQ(setns(own, CLONE_NEWPID), 0);
    }
    if (own >= 0) close(own);
    if (theirs >= 0) close(theirs);
    return sleeper;
}

// Gives the id of an ended player's watcher (as the namespace sees it), the id the program
// signals, to a sleep, runs `then` (the keys that could signal the player) and watches the
// sleep for `watch`. True when it lived on.
bool handOver(Terminal &t, pid_t watcher, const std::function<void()> &then, milliseconds watch) {
    const pid_t program = programIn(t);
    EXPECT_GT(program, 0);
    const pid_t sleeper = sleepWithIdIn(t, program, watcher);
    EXPECT_GT(sleeper, 0) << "no sleep with the watcher's id " << watcher;
    if (sleeper <= 0) return false;
    then();
    bool alive = holdsFor(
        t, [&] { return waitpid(sleeper, nullptr, WNOHANG) == 0; }, "the sleep alive", watch);
    if (alive) kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    return alive;
}

// Plays .mp3 tunes with the fake player through a script that first writes the id of its
// parent, the process the program started for it and signals, to "watcher".
void writeWatcherNamingPlayer(const Fixture &fx) {
    fx.write("player", std::string("#!/bin/sh\necho $PPID >watcher\nexec '") + kFakePlayer +
                           "' \"$@\"\n", 0755);
    fx.writeIni(".mp3," + fx.path("player") + "\n");
}

// The id in "watcher" (as the program's namespace sees it), once it is there; 0 on a timeout.
pid_t watcherId(const Fixture &fx, Terminal &t) {
    pid_t id = 0;
    fx.waitForFile(
        "watcher", [&](const std::string &text) { return (std::istringstream(text) >> id) && id > 0; },
        "the player's watcher named", &t);
    return id;
}

struct ForeignCase {
    const char *name;
    bool parentIgnoresChildren;  // the program's parent leaves SIGCHLD ignored
    const char *before;          // keys before the "p" whose player ends at once
    const char *between;         // keys after that player has gone
    const char *after;           // keys once its id belongs to the sleep
};

void PrintTo(const ForeignCase &c, std::ostream *os) { *os << c.name; }

class ForeignProcess : public ::testing::TestWithParam<ForeignCase> {};

// The player ends at once and the program collects its watcher, so the watcher's id is free; a
// sleep gets the id; then a key that would signal the recorded player. The sleep must live on.
TEST_P(ForeignProcess, IsNeverSignalled) {
    const ForeignCase &c = GetParam();
    if (!mayMakePidNamespaces()) GTEST_SKIP() << "a PID namespace of its own needs root";
    Fixture fx;
    writeWatcherNamingPlayer(fx);
    fx.writeList({"a.mp3#0", "b.mp3#0"});
    TerminalOptions options = fx.options({}, "exit");
    const bool ignore = c.parentIgnoresChildren;
    options.inChild = [ignore] { inPidNamespace(ignore); };
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send(c.before);
    if (*c.before) {
        ASSERT_TRUE(t->waitForText(0, kIdleTitle));
    }
    waitForStartOfSecond(*t);
    t->send("p");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    // The id the program signals is the watcher's, as the namespace sees it. It is free once a
    // tick has collected the watcher, which ends with its player.
    const pid_t watcher = watcherId(fx, *t);
    ASSERT_GT(watcher, 0);
    bool lived = handOver(
        *t, watcher,
        [&] {
            t->send(c.between);
            t->send(c.after);
        },
        milliseconds(1500));
    EXPECT_TRUE(lived) << "the process that took the player's id was killed";
    if (strchr(c.between, 'v') != nullptr) {
        ASSERT_TRUE(closeView(*t));
    }
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ForeignProcess,
    ::testing::Values(ForeignCase{"ParentIgnoresChildrenThenRight", true, "", "", "\033OC"},
                      ForeignCase{"AfterQThenGThenRight", false, "q", "g", "\033OC"},
                      ForeignCase{"AfterQThenGThenLeft", false, "q", "g", "\033OD"},
                      ForeignCase{"AfterQThenGThenQInTheView", false, "q", "gv", "q"}),
    caseName<ForeignCase>);

// The player ends right between the program's decision to signal it and the signal, and a
// sleep takes its id as soon as it is free. A slow signal call (a fault loaded into the
// program) holds that moment open.
TEST(ForeignProcessRace, IsNeverSignalledWhenThePlayerEndsRightBeforeTheSignal) {
    if (!mayMakePidNamespaces()) GTEST_SKIP() << "a PID namespace of its own needs root";
    Fixture fx;
    writeWatcherNamingPlayer(fx);
    fx.writeList({"a.mp3#0", "b.mp3#0"});
    TerminalOptions options = fx.options({}, "forever");
    const std::string mark = fx.path("signal-pending");
    withSlowCalls(&options, {{"SLOWSIGNAL_MS", "1500"}, {"SLOWSIGNAL_MARK", mark}});
    options.inChild = [] { inPidNamespace(false); };
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("q");
    t->send("p");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    const pid_t program = programIn(*t);
    ASSERT_GT(program, 0);
    pid_t player = 0;  // as this process sees it
    ASSERT_TRUE(t->waitFor(
        [&] {
            std::vector<std::pair<pid_t, char>> below = playerProcesses(program);
            player = below.size() == 1 ? below[0].first : 0;
            return player > 0 && statusField(player, "Name") == "sleep";
        },
        "the player playing"));
    t->press(Key::Right);
    ASSERT_TRUE(t->waitFor([&] { return access(mark.c_str(), F_OK) == 0; },
                           "the program about to signal the player"));
    const pid_t watcher = watcherId(fx, *t);
    ASSERT_GT(watcher, 0);
    kill(player, SIGKILL);
    EXPECT_TRUE(handOver(
        *t, watcher, [] {}, milliseconds(2500)))
        << "the signal meant for the player reached the process with its id";
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit(milliseconds(10000)).exitedWith(0));
}

// ---------------------------------------------------------------------------------------------
// Signals that end the program
// ---------------------------------------------------------------------------------------------

struct EndCase {
    const char *name;
    int sig;            // sent to the program alone; 0: typed instead
    const char *typed;  // the key that makes the terminal send the signal to the foreground
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class EndingSignal : public ::testing::TestWithParam<EndCase> {};

// While a tune plays whose player ignores the signal: status 1, curses left and the terminal
// back in its own modes, and the player gone.
TEST_P(EndingSignal, StopsThePlayerLeavesCursesAndEndsWithStatusOne) {
    const EndCase &c = GetParam();
    Fixture fx;
    std::unique_ptr<Terminal> t;
    const pid_t player = playWithPlayerIgnoring(fx, &t, "INT TERM QUIT HUP");
    ASSERT_GT(player, 0);
    ASSERT_TRUE(t->waitForScreen(clockTicked, "a tick"));

    if (c.sig != 0) {
        kill(t->pid(), c.sig);
    } else {
        t->send(c.typed);
    }
    ExitStatus st = t->waitExit();
    EXPECT_TRUE(st.exitedWith(1)) << st.describe();
    EXPECT_FALSE(t->altScreen());
    // Curses switches the keypad back off as it leaves.
    EXPECT_NE(t->output().rfind("\033[?1l"), std::string::npos);
    EXPECT_TRUE(t->waitFor([&] { return processEnded(player); }, "the player gone"));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         ::testing::Values(EndCase{"Interrupt", SIGINT, ""},
                                           EndCase{"Terminate", SIGTERM, ""},
                                           EndCase{"Quit", SIGQUIT, ""},
                                           EndCase{"CtrlBackslash", 0, "\034"}),
                         caseName<EndCase>);

// ---------------------------------------------------------------------------------------------
// Signals that must not end the program
// ---------------------------------------------------------------------------------------------

struct HarmlessCase {
    const char *name;
    // Draws the signal once the main screen shows; the program must then still answer keys
    // and end at ESC with status 0.
    std::function<void(Terminal &, const Fixture &)> provoke;
    // Sets the stage before the program starts (none when null).
    std::function<void(TerminalOptions &, const Fixture &)> prepare;
};

void PrintTo(const HarmlessCase &c, std::ostream *os) { *os << c.name; }

class HarmlessSignal : public ::testing::TestWithParam<HarmlessCase> {};

int fifoReader = -1;  // the reading end of a stderr.log FIFO, while a case holds it

TEST_P(HarmlessSignal, LeavesTheProgramRunning) {
    const HarmlessCase &c = GetParam();
    Fixture fx;
    fx.writeIni(".mp3,/bin/true\n");
    const std::string list = "a.mp3#0\nb.mp3#0\n";
    fx.write("list", list);
    fx.write("a.mp3", std::string(200, 'x'));  // no tag
    TerminalOptions options = fx.options();
    if (c.prepare) c.prepare(options, fx);
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    c.provoke(*t, fx);
    ASSERT_TRUE(answersKeys(*t, 2));
    ASSERT_TRUE(t->running());
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HarmlessSignal,
    ::testing::Values(
        // stderr.log is a FIFO whose reader goes away: the next message draws SIGPIPE.
        HarmlessCase{"BrokenPipe",
                     [](Terminal &t, const Fixture &) {
                         // The reader stays until the program has written through the FIFO.
                         int reader = fifoReader;
                         ASSERT_GE(reader, 0);
                         ASSERT_TRUE(t.waitFor(
                             [&] {
                                 char buffer[256];
                                 return read(reader, buffer, sizeof buffer) > 0;
                             },
                             "the first message through the FIFO"));
                         close(reader);
                         fifoReader = -1;
                         t.send("i");  // "No title available ..." before any start
                         t.pump(milliseconds(300));
                     },
                     [](TerminalOptions &, const Fixture &fx) {
                         ASSERT_EQ(mkfifo(fx.path("stderr.log").c_str(), 0644), 0);
                         // Opened before the program, which refuses a FIFO without a reader.
                         fifoReader =
                             open(fx.path("stderr.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                     }},
        // A file size limit that stderr.log has reached: the next message draws SIGXFSZ.
        HarmlessCase{"FileSizeLimit",
                     [](Terminal &t, const Fixture &fx) {
                         ASSERT_TRUE(fx.waitForFile(
                             "stderr.log", [](const std::string &s) { return s.size() >= 20; },
                             "stderr.log at its limit", &t));
                         t.send("p");  // "Not an ID3 TAG" for a.mp3, which has no tag
                         ASSERT_TRUE(t.waitForText(0, "a.mp3"));
                     },
                     [](TerminalOptions &options, const Fixture &) {
                         options.inChild = [] {
                             rlimit limit = {24, 24};  // "Loading player list...\n" is 23
                             setrlimit(RLIMIT_FSIZE, &limit);
                         };
                     }},
        // A timer tick that nothing asked for.
        HarmlessCase{"AlarmBeforeTheFirstStart",
                     [](Terminal &t, const Fixture &) {
                         kill(t.pid(), SIGALRM);
                         t.pump(milliseconds(300));
                     },
                     nullptr}),
    caseName<HarmlessCase>);

// ---------------------------------------------------------------------------------------------
// No player outlives the program
// ---------------------------------------------------------------------------------------------

// ESC sends the player SIGTERM; one that ignores it is killed about a second later, and the
// program still ends promptly with the list saved.
TEST(PlayerAtExit, OneThatIgnoresTheTermOfEscapeIsKilled) {
    Fixture fx;
    std::unique_ptr<Terminal> t;
    // It ignores the hang-up too, which the program's end as a session leader would send.
    const pid_t player = playWithPlayerIgnoring(fx, &t, "TERM HUP");
    ASSERT_GT(player, 0);
    Clock::time_point escape = Clock::now();
    ExitStatus st = quitWithEscape(*t);
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - escape);
    EXPECT_TRUE(st.exitedWith(0));
    EXPECT_TRUE(fx.exists("list.old"));
    // The program waits about a second for it (a tick that falls in the wait does not make
    // it longer), then kills it before it ends itself.
    EXPECT_LT(took.count(), 1600) << "the program ended " << took.count() << " ms after ESC";
    EXPECT_TRUE(processEnds(*t, player, milliseconds(1000)));
}

// A player that takes a moment (0.3 s) to end after the SIGTERM of ESC is let end by itself
// within its second: it is not killed as soon as the program is done.
TEST(PlayerAtExit, OneThatTakesAMomentToEndAfterTheTermOfEscapeEndsByItself) {
    Fixture fx;
    fx.write("slow-to-end",
             "#!/bin/sh\n: > playing\ntrap 'sleep 0.3; : > ended; exit 0' TERM\n"
             "while :; do sleep 0.05; done\n",
             0755);
    fx.writeIni(".mp3," + fx.path("slow-to-end") + "\n");
    fx.writeList({"a.mp3#0"});
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("p");
    ASSERT_TRUE(fx.waitForFile("playing", [](const std::string &) { return true; },
                               "the player playing", t.get()));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_TRUE(fx.exists("ended")) << "the player was killed before it could end";
}

// ---------------------------------------------------------------------------------------------
// Ctrl-Z
// ---------------------------------------------------------------------------------------------

// The program under a shell with job control, on this list played by the fake player that
// plays on, once its main screen shows; *program is its id (0 when it cannot be found).
std::unique_ptr<Terminal> startUnderJobControl(const Fixture &fx,
                                               const std::vector<std::string> &list,
                                               pid_t *program) {
    fx.writeFakePlayerIni(".mp3");
    fx.writeList(list);
    TerminalOptions options = fx.options({}, "forever");
    options.inChild = underJobControl;
    auto t = fx.startWith(options);
    *program = waitForMainScreen(*t) ? programUnderJobControl(*t) : 0;
    return t;
}

// The seconds that a clock field ("%2d:%02d") shows; below none when it shows a minus.
int shownSeconds(const std::string &field) {
    return atoi(field.substr(0, 2).c_str()) * 60 + atoi(field.substr(3).c_str());
}

// Each Ctrl-Z, the first and every later one, leaves the screen and stops the program and its
// player; each resumption brings the whole screen back, and the time stood still is left out
// of the elapsed time.
TEST(Suspend, CtrlZLeavesTheStoppedTimeOutOfTheClock) {
    Fixture fx;
    pid_t program = 0;
    auto t = startUnderJobControl(fx, {"a.mp3#60", "b.mp3#5"}, &program);
    ASSERT_GT(program, 0);

    t->send("p");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    const pid_t player = starts[0].pid;
    auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    double stopped = 0;  // seconds the program stood still so far
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("Ctrl-Z number " + std::to_string(round));
        // A tick since the start or the last resumption, then the stop.
        const std::string shown = elapsedField(*t);
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return clockTicked(s) && elapsedField(s) != shown; },
            "a tick"));
        const std::vector<std::string> before = [&] {
            std::vector<std::string> rows;
            for (int r = 1; r < t->rows(); ++r) rows.push_back(t->row(r));
            return rows;
        }();
        const double stopAt = now();
        t->send("\032");
        ASSERT_TRUE(t->waitFor(
            [&] { return processState(program) == 'T' && processState(player) == 'T'; },
            "the program and its player stopped"));
        // Curses was left before the stop: the terminal is back on its normal screen (once
        // the bytes written before the stop have been read).
        EXPECT_TRUE(t->waitForScreen([](const Terminal &s) { return !s.altScreen(); },
                                     "the normal screen: curses left before the stop",
                                     milliseconds(2000)));
        EXPECT_TRUE(holdsFor(
            *t, [&] { return processState(program) == 'T'; }, "the program stopped",
            milliseconds(3000)));
        kill(-program, SIGCONT);
        stopped += now() - stopAt;
        ASSERT_TRUE(t->waitFor(
            [&] { return processState(program) != 'T' && processState(player) != 'T'; },
            "the program and its player going on"));
        // The whole screen comes back as it was.
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) {
                if (!s.altScreen() || !titleShows(s, "a.mp3")) return false;
                for (int r = 1; r < s.rows(); ++r)
                    if (s.row(r) != before[r - 1]) return false;
                return true;
            },
            "the main screen drawn again"));
        // The clock at the next tick: the time played, give or take the whole seconds it is
        // counted in. A stop counted in would add three seconds.
        const std::string resumedAt = elapsedField(*t);
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return elapsedField(s) != resumedAt; }, "a tick"));
        const double played = now() - starts[0].time - stopped;
        const std::string elapsed = elapsedField(*t);
        const int seconds = shownSeconds(elapsed);
        EXPECT_LT(seconds, played + 1.5) << "the clock shows" << elapsed << " after " << played
                                         << " s played";
        EXPECT_GT(seconds, played - 1.5) << "the clock shows" << elapsed << " after " << played
                                         << " s played";
        EXPECT_EQ(remainingField(*t), clockText(60 - seconds));
    }
    t->send("q");
    ASSERT_TRUE(t->waitForText(0, kIdleTitle));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// Ten stops of 0.7 s, half a second apart, early in a tune: the clock keeps the time played to
// within a second, as the stops add up unrounded, and never shows less than none or more left
// than the tune has.
TEST(Suspend, TenShortStopsLeaveTheClockTrue) {
    Fixture fx;
    pid_t program = 0;
    auto t = startUnderJobControl(fx, {"a.mp3#60"}, &program);
    ASSERT_GT(program, 0);
    const auto started = Clock::now();
    t->send("p");
    ASSERT_TRUE(waitForTitle(*t, "a.mp3"));
    Clock::duration stopped{};
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round));
        const auto stopAt = Clock::now();
        t->send("\032");
        ASSERT_TRUE(
            t->waitFor([&] { return processState(program) == 'T'; }, "the program stopped"));
        EXPECT_TRUE(holdsFor(
            *t, [&] { return processState(program) == 'T'; }, "the program stopped",
            milliseconds(700)));
        kill(-program, SIGCONT);
        stopped += Clock::now() - stopAt;
        ASSERT_TRUE(t->waitForScreen(
            [&](const Terminal &s) { return s.altScreen() && titleShows(s, "a.mp3"); },
            "the main screen back"));
        // Half a second of play between the stops, so that a clock that lost time shows it.
        EXPECT_TRUE(holdsFor(
            *t, [&] { return processState(program) != 'T'; }, "the program going on",
            milliseconds(500)));
    }
    const std::string resumedAt = elapsedField(*t);
    ASSERT_TRUE(t->waitForScreen([&](const Terminal &s) { return elapsedField(s) != resumedAt; },
                                 "a tick", milliseconds(3000)));
    const double played = std::chrono::duration<double>(Clock::now() - started - stopped).count();
    const std::string elapsed = elapsedField(*t);
    const int seconds = shownSeconds(elapsed);
    // The whole seconds shown are those begun; the test's own measure is a little longer.
    EXPECT_GE(seconds, played - 1.25)
        << "the clock shows " << elapsed << " after " << played << " s played";
    EXPECT_LE(seconds, played + 0.25)
        << "the clock shows " << elapsed << " after " << played << " s played";
    EXPECT_EQ(elapsed.find('-'), std::string::npos) << elapsed;
    EXPECT_EQ(remainingField(*t), clockText(60 - seconds));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// ---------------------------------------------------------------------------------------------
// An end collected by a tick
// ---------------------------------------------------------------------------------------------

// The player of the first entry ends while the program stands stopped, with its tick due: on
// going on, the tick's poll collects the end before the child-exit step runs, which must
// still start the next entry at once rather than leave it to the next tick.
TEST(PlaylistEnd, CollectedByATickStillStartsTheNextEntryAtOnce) {
    Fixture fx;
    auto t = startWithPlayer(fx, {"a.mp3#0", "b.mp3#0"}, "forever");
    t->send("~g");
    auto starts = waitForStarts(fx, *t, 1, "fakeplayer.log");
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(t->waitFor([&] { return statusField(starts[0].pid, "Name") == "sleep"; },
                           "the first entry playing"));
    kill(t->pid(), SIGSTOP);
    ASSERT_TRUE(t->waitFor([&] { return processState(t->pid()) == 'T'; }, "the program stopped"));
    kill(starts[0].pid, SIGKILL);
    ASSERT_TRUE(t->waitFor(
        [&] { return signalPending(t->pid(), SIGCHLD) && signalPending(t->pid(), SIGALRM); },
        "the player's end and a tick waiting", milliseconds(3000)));
    Clock::time_point resumed = Clock::now();
    kill(t->pid(), SIGCONT);
    ASSERT_TRUE(t->waitForText(0, "b.mp3", milliseconds(3000)));
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - resumed);
    // At once is a few milliseconds; the next tick would be a second later.
    EXPECT_LT(took.count(), 600) << "the next entry started " << took.count() << " ms later";
    EXPECT_EQ(waitForStarts(fx, *t, 2, "fakeplayer.log").size(), 2u);
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

// ---------------------------------------------------------------------------------------------
// A change of size
// ---------------------------------------------------------------------------------------------

// A change of size that lands after the program's last look for input and before its wait
// is drawn at once, with no key or tick to wake the program. A slow poll (a fault loaded into
// the program) holds that moment open for a second, and the resize comes right after the
// program has drawn a key's work, on its way back to the wait.
TEST(Resize, BetweenTheLastKeyReadAndTheWaitIsDrawnAtOnce) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    fx.writeFakePlayerIni();
    TerminalOptions options = fx.options();
    withSlowCalls(&options, {{"SLOWPOLL_MS", "1000"}});
    auto t = fx.startWith(options);
    ASSERT_TRUE(waitForMainScreen(*t));
    t->send("t");
    ASSERT_TRUE(t->waitForScreen([](const Terminal &s) { return s.text(kListTop, 0, 1) == "+"; },
                                 "the tag mark"));
    t->resize(30, 100);
    EXPECT_TRUE(
        t->waitForScreen([](const Terminal &s) { return static_cast<bool>(mainScreenWhole(s)); },
                         "the main screen laid out for 30x100", milliseconds(4000)));
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
}

}  // namespace
