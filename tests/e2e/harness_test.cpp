// SPDX-License-Identifier: GPL-2.0-or-later
// The harness proved on small programs without curses, so that a failing end-to-end test of
// the program points at the program and not at the harness.
#include <poll.h>
#include <signal.h>

#include <fstream>

#include "fixture.h"

using namespace e2e;

namespace {

// Runs /bin/sh -c script in the fixture's folder.
std::unique_ptr<Terminal> shell(const Fixture &fx, const std::string &script,
                                TerminalOptions opts = {}) {
    // Program, argv0, args and dir are overwritten whatever the caller put in opts; the other
    // options, such as env, rows, cols and stderrFile, go through unchanged.
    opts.program = "/bin/sh";
    opts.argv0 = "sh";
    opts.args = {"-c", script};
    opts.dir = fx.dir();
    return std::make_unique<Terminal>(std::move(opts));
}

}  // namespace

TEST(Harness, ReadsTextAttributesAndIndexedColours) {
    Fixture fx;
    auto t = shell(fx,
                   "printf '\\033[1;33;40mbold\\033[0m \\033[7mrev\\033[27m "
                   "\\033[4mund\\033[0m \\033[30;47mpair\\033[32;40mgreen\\033[0m   \\n'");
    ASSERT_EQ(t->waitExit().code, 0);
    // The words fill columns 0-3, 5-7, 9-11, 13-16 and 17-21, and the cell checks below count on
    // these positions.
    EXPECT_EQ(t->row(0), "bold rev und pairgreen");  // trailing blanks trimmed
    EXPECT_EQ(t->text(0, 0, 6), "bold r");

    Cell b = t->cell(0, 0);
    EXPECT_EQ(b.text, "b");
    EXPECT_TRUE(b.bold);
    // Yellow on black (33;40) is pair 1. Further down, green on black (32;40) is pair 2 and black
    // on white (30;47) is pair 3.
    EXPECT_TRUE(b.isPair(1)) << b.describe();
    EXPECT_FALSE(b.reverse);

    // This blank was printed after the reset, so neither bold nor the yellow may have leaked into
    // it.
    Cell gap = t->cell(0, 4);
    EXPECT_EQ(gap.text, " ");
    EXPECT_TRUE(gap.isPlain()) << gap.describe();

    // Reverse is an attribute of its own: the colours stay the default ones, so the cell still
    // counts as pair 0.
    Cell r = t->cell(0, 5);
    EXPECT_TRUE(r.reverse);
    EXPECT_FALSE(r.bold);
    EXPECT_TRUE(r.isPair(0)) << r.describe();

    EXPECT_TRUE(t->cell(0, 9).underline);
    EXPECT_TRUE(t->cell(0, 13).isPair(3)) << t->cell(0, 13).describe();
    EXPECT_TRUE(t->cell(0, 17).isPair(2)) << t->cell(0, 17).describe();
    EXPECT_FALSE(t->cell(0, 17).isPair(1));
    // The raw indexes behind pair 2: SGR 32 gives foreground 2 and SGR 40 gives background 0.
    EXPECT_EQ(t->cell(0, 17).fg, Color::indexed(2));
    EXPECT_EQ(t->cell(0, 17).bg, Color::indexed(0));
    // The script prints 25 columns, 22 of text and 3 blanks, so column 30 was never written and
    // must have the default colours.
    EXPECT_EQ(t->cell(0, 30).fg, Color::byDefault());
}

TEST(Harness, WhiteOnBlackCountsAsCursesDefaultPair) {
    Fixture fx;
    auto t = shell(fx, "printf '\\033[37;40mw\\033[31;40mr\\033[0m\\n'");
    ASSERT_EQ(t->waitExit().code, 0);
    // Explicit 37;40 must be taken for the same thing as no colour at all, while red on the same
    // black background must not.
    EXPECT_TRUE(t->cell(0, 0).isPlain()) << t->cell(0, 0).describe();
    EXPECT_FALSE(t->cell(0, 1).isPair(0)) << t->cell(0, 1).describe();
}

TEST(Harness, TracksTheAlternateScreenAndScribbles) {
    Fixture fx;
    auto t = shell(fx, "printf 'normal\\033[?1049h\\033[Halt'; read x; printf '\\033[?1049l'");
    // The script now blocks in read, which holds the alternate screen open for the checks that
    // follow.
    ASSERT_TRUE(t->waitForText(0, "alt"));
    EXPECT_TRUE(t->altScreen());
    // The escape sequence counts rows from 1 and row() from 0, so the text lands in row 4. It
    // changes the screen only: output() keeps what the program itself wrote.
    t->scribble("\033[5;1Hjunk");
    EXPECT_EQ(t->row(4), "junk");
    EXPECT_EQ(t->output().find("junk"), std::string::npos);
    // The terminal line turns the carriage return into a newline, which ends the read and lets the
    // script switch back.
    t->send("\r");
    ASSERT_EQ(t->waitExit().code, 0);
    EXPECT_FALSE(t->altScreen());
    EXPECT_EQ(t->row(0), "normal");
}

TEST(Harness, IgnoresPaletteRedefinition) {
    // curses redefines colour 3 on terminals that can; the cell keeps its index.
    Fixture fx;
    auto t = shell(fx, "printf '\\033]4;3;rgb:FF/CC/66\\033\\\\\\033[33;40mx\\033[0m\\n'");
    ASSERT_EQ(t->waitExit().code, 0);
    // The redefinition must be swallowed up to its terminator; a parser that stopped early would
    // leave some of its bytes in the row before the x.
    EXPECT_EQ(t->row(0), "x");
    EXPECT_TRUE(t->cell(0, 0).isPair(1)) << t->cell(0, 0).describe();
}

TEST(Harness, ReadsUtf8AndDoubleWidthCharacters) {
    Fixture fx;
    auto t = shell(fx, "printf 'Bj\\303\\266rk \\346\\235\\261\\344\\272\\254|\\n'");
    ASSERT_EQ(t->waitExit().code, 0);
    EXPECT_EQ(t->row(0), "Björk 東京|");
    EXPECT_EQ(t->cell(0, 2).text, "ö");
    // Columns count cells, not bytes or characters: five letters and a blank fill columns 0 to 5,
    // so the first wide character takes 6 and 7, the second 8 and 9, and the bar stands in 10.
    Cell wide = t->cell(0, 6);
    EXPECT_EQ(wide.text, "東");
    EXPECT_EQ(wide.width, 2);
    EXPECT_EQ(t->cell(0, 7).text, "");  // the right half
    // Four columns give two characters, as the empty right halves add nothing to the text.
    EXPECT_EQ(t->text(0, 6, 4), "東京");
    EXPECT_EQ(t->cell(0, 10).text, "|");
}

TEST(Harness, ReportsExitCodesAndSignals) {
    struct Case {
        const char *script;
        bool exited;
        // Stays -1 when a signal ended the program, so that it cannot be mistaken for an exit
        // code.
        int code;
        int signal;
    } cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 3", true, 3, 0},
        {"kill -SEGV $$", false, -1, SIGSEGV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        Fixture fx;
        auto t = shell(fx, c.script);
        ExitStatus st = t->waitExit();
        EXPECT_FALSE(st.timedOut);
        EXPECT_EQ(st.exited, c.exited) << st.describe();
        EXPECT_EQ(st.code, c.code);
        if (c.signal) {
            EXPECT_TRUE(st.signaled);
            EXPECT_EQ(st.signal, c.signal);
        }
        EXPECT_FALSE(t->running());
    }
}

TEST(Harness, KeysArriveAsTheTerminalSendsThem) {
    Fixture fx;
    // The script echoes the bytes it reads, in hex, once it has all 23 of them.
    auto t =
        shell(fx, "stty raw -echo; printf ready; dd bs=1 count=23 2>/dev/null | od -An -tx1 -w23");
    // "ready" is printed after stty, so from here on no byte is echoed, translated or held back
    // until a newline.
    ASSERT_TRUE(t->waitForText(0, "ready"));
    // Six keys of 3 bytes, PageUp with 4 and the x make the 23 bytes dd waits for; one byte fewer
    // and the script would never end.
    t->press({Key::Up, Key::Down, Key::Right, Key::Left, Key::Home, Key::End, Key::PageUp});
    t->send("x");
    ASSERT_EQ(t->waitExit().code, 0);
    std::string out = t->output();
    EXPECT_NE(out.find(" 1b 4f 41 1b 4f 42 1b 4f 43 1b 4f 44 1b 4f 48 1b 4f 46 1b 5b 35 7e 78"),
              std::string::npos)
        << out;
}

TEST(Harness, SetsTheEnvironmentSizeAndFolder) {
    Fixture fx;
    TerminalOptions opts;
    opts.rows = 10;
    opts.cols = 40;
    opts.env = {{"EXTRA", "a b"}, {"LANG", "C"}};
    setenv("LC_ALL", "POSIX", 1);  // must not reach the program
    auto t = shell(
        fx, "echo \"$TERM|$LANG|${LC_ALL-unset}|$EXTRA\"; echo \"$HOME\"; pwd; stty size", opts);
    // The terminal has been created by now, so the variable can go before it reaches later tests
    // in this process.
    unsetenv("LC_ALL");
    ASSERT_EQ(t->waitExit().code, 0);
    EXPECT_EQ(t->rows(), 10);
    // ${LC_ALL-unset} prints "unset" only when the variable is absent; one passed on as an empty
    // string would show as nothing between the bars.
    EXPECT_EQ(t->row(0), "xterm-256color|C|unset|a b");
    EXPECT_EQ(t->row(1), fx.dir());
    EXPECT_EQ(t->row(2), fx.dir());
    // stty prints the rows first, then the columns, as the program's side of the terminal sees
    // them.
    EXPECT_EQ(t->row(3), "10 40");
}

TEST(Harness, SendsStandardErrorToAFileWhenAsked) {
    Fixture fx;
    TerminalOptions opts;
    opts.stderrFile = fx.path("err.txt");
    auto t = shell(fx, "echo to-out; echo to-err >&2", opts);
    ASSERT_EQ(t->waitExit().code, 0);
    EXPECT_EQ(t->row(0), "to-out");
    EXPECT_EQ(t->output().find("to-err"), std::string::npos);
    EXPECT_EQ(fx.read("err.txt"), "to-err\n");
}

TEST(Harness, TimedOutWaitFailsWithTheScreen) {
    Fixture fx;
    // The sleep keeps the program alive and silent, so that only the timeout can end the second
    // wait.
    auto t = shell(fx, "printf 'hello there'; exec sleep 100");
    ASSERT_TRUE(t->waitForText(0, "hello"));
    auto start = std::chrono::steady_clock::now();
    auto r = t->waitForText(0, "goodbye", milliseconds(300));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find(" 0|hello there"), std::string::npos) << r.message();
    // The wait must use up its 300 ms, not give up early, yet return soon after; the wide upper
    // bound allows for a busy machine.
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_TRUE(t->running());
}

TEST(Harness, FindsLiveAndDefunctChildrenAndKillsThemAtTheEnd) {
    Fixture fx;
    // The shell's background children stay its children after it becomes sleep, which never
    // collects them: "true" turns into a zombie, the inner sleep lives on.
    auto t = shell(fx, "true & sleep 100 & exec sleep 100");
    // Both states are waited for, since the shell may not have started its children yet, nor
    // "true" have ended.
    ASSERT_TRUE(t->waitFor([&] { return t->zombieChildren().size() == 1; }, "one zombie"));
    ASSERT_TRUE(t->waitFor([&] { return t->liveChildren().size() == 1; }, "one live child"));
    pid_t live = t->liveChildren()[0];
    // Destroying the Terminal is what ends the program. The child's pid was saved above because
    // the object can no longer be asked.
    t.reset();
    // The child was in the program's session, so it was killed with it.
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(live) + "/stat");
        std::string s;
        std::getline(stat, s);
        // An empty line means the process has no /proc entry any more. State Z counts as gone too:
        // it is dead, and only its new parent has yet to collect it.
        return s.empty() || s.find(") Z ") != std::string::npos;
    };
    // The killed child may take a moment to disappear, so its state is checked every 10 ms; poll
    // without descriptors serves as the sleep.
    auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
    while (!gone() && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);
    EXPECT_TRUE(gone()) << "pid " << live << " still runs";
}

TEST(FakePlayerLog, ParsesRecordsWithExactArgumentBytes) {
    Fixture fx;
    TerminalOptions opts;
    opts.program = kFakePlayer;
    opts.dir = fx.dir();
    // An empty argument, blanks, quotes and a newline would each be lost or split in a log that
    // separated arguments by spaces or lines.
    opts.args = {"-q", "two words", "", "tab\there", "quote'\"", "nl\nx", "-"};
    opts.env = {{"FAKEPLAYER_LOG", fx.playerLogPath()}};
    auto t = std::make_unique<Terminal>(opts);
    ASSERT_EQ(t->waitExit().code, 0);
    auto log = fx.playerLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kind, "start");
    EXPECT_EQ(log[0].args, opts.args);
    // The player is started directly, with no shell between, so the pid it logs is the one the
    // terminal knows.
    EXPECT_EQ(log[0].pid, t->pid());
    // The time is in seconds since the epoch; a clock that counts from the machine's start would
    // give a far smaller number.
    EXPECT_GT(log[0].time, 1e9);
    EXPECT_NE(log[0].timestamp.find('.'), std::string::npos);
    EXPECT_EQ(log[1].kind, "end");
    EXPECT_EQ(log[1].pid, t->pid());
    EXPECT_GE(log[1].time, log[0].time);
}

TEST(FakePlayerLog, LeavesOutARecordCutShort) {
    auto fields = [](std::vector<std::string> f) {
        std::string s;
        // Adding the character '\0' appends a real NUL byte; the string literal "\0" would append
        // nothing.
        for (auto &x : f) s += x + '\0';
        return s;
    };
    // The fields are kind, time, pid, argument count and the arguments. The first record announces
    // 2 and has both; the second announces 1 but the text ends there, so it is dropped and the
    // first is kept.
    auto records = parsePlayerLog(fields({"start", "1.5", "42", "2", "a", "b"}) +
                                  fields({"start", "2.5", "43", "1"}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, 42);
    EXPECT_EQ(records[0].args, (std::vector<std::string>{"a", "b"}));
}

TEST(FakePlayer, BehavesAsItsModeSays) {
    struct Case {
        const char *mode;
        bool exited;
        int code;
        int signal;
        const char *kinds;  // the kinds of the logged records, in order
    } cases[] = {
        {"exit", true, 0, 0, "start end"},
        {"fail:7", true, 7, 0, "start end"},
        {"crash", false, 0, SIGSEGV, "start"},
        {"spam:300000", true, 0, 0, "start end"},
        {"child:100", true, 0, 0, "start child end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Fixture fx;
        TerminalOptions opts;
        opts.program = kFakePlayer;
        opts.dir = fx.dir();
        opts.args = {"song.mp3"};
        opts.env = {{"FAKEPLAYER_LOG", fx.playerLogPath()}, {"FAKEPLAYER_MODE", c.mode}};
        Terminal t(opts);
        ExitStatus st = t.waitExit(milliseconds(15000));
        EXPECT_EQ(st.exited, c.exited) << st.describe();
        if (c.exited) {
            EXPECT_EQ(st.code, c.code);
        } else {
            EXPECT_EQ(st.signal, c.signal);
        }
        std::string kinds;
        // Joins the kinds with single blanks, for example "start child end". The crash mode leaves
        // just "start", as the signal ends the player before it can log an end.
        for (auto &r : fx.playerLog()) kinds += (kinds.empty() ? "" : " ") + r.kind;
        EXPECT_EQ(kinds, c.kinds);
        if (std::string(c.mode).rfind("spam", 0) == 0) {
            // Spam writes 300000 bytes to each stream, hence 600000 at least; the terminal may add
            // carriage returns before newlines.
            EXPECT_GE(t.output().size(), 2u * 300000u);  // both streams reach the terminal
        }
    }
}

TEST(FakePlayer, SleepModesStopOnASignalToTheLoggedPid) {
    for (const char *mode : {"sleep:100", "forever"}) {
        SCOPED_TRACE(mode);
        Fixture fx;
        TerminalOptions opts;
        opts.program = kFakePlayer;
        opts.dir = fx.dir();
        opts.env = {{"FAKEPLAYER_LOG", fx.playerLogPath()}, {"FAKEPLAYER_MODE", mode}};
        Terminal t(opts);
        // The signal needs the pid from the log, so the start record must have arrived first.
        ASSERT_TRUE(t.waitFor([&] { return fx.playerStarts().size() == 1; }, "the start"));
        EXPECT_TRUE(t.running());
        ASSERT_EQ(kill(fx.playerStarts()[0].pid, SIGTERM), 0);
        ExitStatus st = t.waitExit();
        EXPECT_TRUE(st.signaled) << st.describe();
        EXPECT_EQ(st.signal, SIGTERM);
        // Only the start is logged: SIGTERM ends the player before it writes an end record.
        EXPECT_EQ(fx.playerLog().size(), 1u);
    }
}
