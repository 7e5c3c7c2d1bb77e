// SPDX-License-Identifier: GPL-2.0-or-later
// Command-line options and the terminal checks that end the program before the main screen.
#include <algorithm>

#include "fixture.h"
#include "mainscreen.h"

using namespace e2e;

// -h and -v answer on the error stream, --help and --version on the standard output (here the
// terminal, whose line ends come as CR LF); the usage names the file arguments.
TEST(Options, HelpVersionAndInvalidOptionsEndAtOnce) {
    const std::string usage = "USAGE: zinto-under-test [-h] [-v] [FILE]...\n";
    const std::string banner = "'Zinto' 2003-08-13 by the Zinto developers\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        bool onOutput;      // the answer goes to the standard output, not to standard error
        std::string start;  // what the answer begins with
        int lines;          // its number of line ends
    } cases[] = {
        {{"-h"}, 0, false, usage, 19},
        {{"--help"}, 0, true, usage, 19},
        {{"-v"}, 0, false, banner, 3},
        {{"--version"}, 0, true, banner, 3},
        {{"-q"}, 1, false, "zinto-under-test: invalid option -- 'q'\n", 1},
        {{"--helpful"}, 1, false, "zinto-under-test: unrecognized option '--helpful'\n", 1},
        {{"-h", "-v"}, 0, false, usage, 19},  // the first one decides
        {{"-v", "--help"}, 0, false, banner, 3},
        {{"--version", "-h"}, 0, true, banner, 3},
        {{"-q", "-h"}, 1, false, "zinto-under-test: invalid option -- 'q'\n", 1},
        {{"-hv"}, 0, false, usage, 19},
    };
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        Fixture fx;
        fx.writeList(numberedTunes(3));
        TerminalOptions opts = fx.options(c.args);
        opts.argv0 = "zinto-under-test";
        opts.stderrFile = fx.path("stderr.txt");
        auto t = fx.startWith(opts);
        EXPECT_TRUE(t->waitExit().exitedWith(c.status));
        std::string err = fx.read("stderr.txt");
        std::string out = t->output();
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        const std::string &answer = c.onOutput ? out : err;
        EXPECT_EQ(answer.substr(0, c.start.size()), c.start) << answer;
        EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), c.lines) << answer;
        // Nothing on the other stream, the terminal untouched, no diagnostics file.
        EXPECT_EQ(c.onOutput ? err : out, "");
        EXPECT_FALSE(fx.exists("stderr.log"));
        EXPECT_FALSE(fx.exists("list.old"));
    }
}

TEST(Options, OptionParsingStopsAtTheFirstTune) {
    Fixture fx;
    fx.writeFakePlayerIni(".mp3");
    auto t = fx.start({"a.mp3", "-v"}, "forever");
    ASSERT_TRUE(t->waitForScreen(
        [](const Terminal &s) {
            return s.row(23) == kHelpLines[2] && s.row(kListTop + 1) == fullRow(true, "", "-v");
        },
        "the two tunes a.mp3 and -v"));
    EXPECT_EQ(t->row(kListTop), fullRow(true, "", "a.mp3"));
    EXPECT_EQ(t->row(kListTop + 2), "");
    EXPECT_NE(fx.read("stderr.log").find("a.mp3**-v**"), std::string::npos)
        << fx.read("stderr.log");
    EXPECT_TRUE(quitWithEscape(*t).exitedWith(0));
    EXPECT_FALSE(fx.exists("list"));
}

TEST(Options, TerminalWithoutColoursEndsWithStatusOne) {
    Fixture fx;
    fx.writeList(numberedTunes(3));
    TerminalOptions opts = fx.options();
    opts.env.emplace_back("TERM", "vt100");
    opts.stderrFile = fx.path("stderr.txt");
    auto t = fx.startWith(opts);
    EXPECT_TRUE(t->waitExit().exitedWith(1));
    // On standard output, that is on the terminal.
    EXPECT_NE(t->output().find("You terminal does not support colour"), std::string::npos)
        << t->output();
    EXPECT_TRUE(t->waitForTextAnywhere("You terminal does not support colour", milliseconds(0)));
    EXPECT_EQ(fx.read("stderr.txt"), "");
    EXPECT_FALSE(fx.exists("stderr.log"));
    EXPECT_FALSE(fx.exists("list.old"));
}
