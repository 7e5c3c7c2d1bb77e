// Command-line options and the terminal checks that end the program before the main screen.
#include <algorithm>

#include "fixture.h"
#include "mainscreen.h"

using namespace e2e;

TEST(Options, HelpVersionAndInvalidOptionsEndAtOnce) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderrStart;  // what standard error begins with
        int stderrLines;          // its number of line ends (-1: not checked)
    } cases[] = {
        {{"-h"}, 0, "USAGE: zinto-under-test [-h] [-v]\n", 1},
        {{"-v"}, 0, "'Zinto' 2003-08-13", 3},
        {{"-q"}, 1, "zinto-under-test: invalid option -- 'q'\n", 1},
        {{"-h", "-v"}, 0, "USAGE: zinto-under-test [-h] [-v]\n", 1},  // the first one decides
        {{"-v", "-h"}, 0, "'Zinto' 2003-08-13", 3},
        {{"-q", "-h"}, 1, "zinto-under-test: invalid option -- 'q'\n", 1},
        {{"-hv"}, 0, "USAGE: zinto-under-test [-h] [-v]\n", 1},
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
        EXPECT_EQ(err.substr(0, c.stderrStart.size()), c.stderrStart) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), c.stderrLines) << err;
        // Nothing on standard output, the terminal untouched, no diagnostics file.
        EXPECT_EQ(t->output(), "");
        EXPECT_FALSE(fx.exists("stderr.log"));
        EXPECT_FALSE(fx.exists("list.old"));
    }
}

TEST(Options, OptionParsingStopsAtTheFirstTune) {
    Fixture fx;
    auto t = fx.start({"a.mp3", "-v"});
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
