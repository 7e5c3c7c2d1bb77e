// SPDX-License-Identifier: GPL-2.0-or-later
// Where the player table comes from: zinto.ini in the current folder, else the user's, else the
// system's; and the end of one-shot mode when no player can play its tune.
#include <sys/stat.h>

#include <cstdlib>

#include "fixture.h"

using namespace e2e;

namespace {

// A zinto.ini that plays .mp3 with the fake player, which is handed `word` as its one option,
// so that its log tells which file the row came from.
std::string fakeRowSaying(const std::string &word) {
    return ".mp3," + std::string(kFakePlayer) + ",-" + word + "\n";
}

void makeFolders(const Fixture &fx, const std::string &folder) {
    std::string path = fx.dir();
    size_t at = 0;
    while (at != std::string::npos) {
        at = folder.find('/', at + 1);
        path = fx.dir() + "/" + folder.substr(0, at);
        mkdir(path.c_str(), 0755);
    }
}

// Whether this machine lets a test give a program an /etc of its own: a mount namespace of
// an unprivileged user namespace, in which an overlay puts files above the real /etc.
bool privateEtcAvailable() {
    return system(
               "unshare -rm sh -c 'd=$(mktemp -d) && mkdir $d/u $d/w && "
               "mount -t overlay overlay -o lowerdir=/etc,upperdir=$d/u,workdir=$d/w /etc; "
               "r=$?; rm -rf $d; exit $r' >/dev/null 2>&1") == 0;
}

// Options that run the program under test with `etcFile` (a file of the fixture) as
// /etc/zinto/zinto.ini, seen by the program alone.
TerminalOptions withSystemFile(const Fixture &fx, TerminalOptions options,
                               const std::string &etcFile) {
    makeFolders(fx, "etc-upper/zinto");
    makeFolders(fx, "etc-work");
    std::string script = "mount -t overlay overlay -o lowerdir=/etc,upperdir='" + fx.dir() +
                         "/etc-upper',workdir='" + fx.dir() + "/etc-work' /etc && cp '" +
                         fx.path(etcFile) + "' /etc/zinto/zinto.ini && exec \"$0\" \"$@\"";
    std::vector<std::string> args = {"-rm", "sh", "-c", script, ZINTO_BINARY};
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.program = "/usr/bin/unshare";
    options.argv0 = "unshare";
    options.args = args;
    return options;
}

}  // namespace

// One-shot mode in a folder without zinto.ini plays through the user's file or the system's;
// the first of them that is there is the one read, and stderr.log names it.
TEST(PlayerFile, TheFirstFileThereIsReadFromAnyFolder) {
    const bool etc = privateEtcAvailable();
    struct Case {
        const char *what;
        bool here, userDefault, userXdg, system;  // the files that are there
        const char *xdg;                          // XDG_CONFIG_HOME; null: unset
        const char *plays;                        // the option of the row that plays
        std::string named;                        // the file named in stderr.log, in fx.dir()
    } cases[] = {
        {"the current folder's file wins", true, true, true, true, "/XDG", "here", "./zinto.ini"},
        {"then ~/.config", false, true, false, true, nullptr, "user", "/.config/zinto/zinto.ini"},
        {"then $XDG_CONFIG_HOME in its place", false, true, true, true, "/XDG", "xdg",
         "/XDG/zinto/zinto.ini"},
        {"an empty XDG_CONFIG_HOME is unset", false, true, false, false, "", "user",
         "/.config/zinto/zinto.ini"},
        {"a relative XDG_CONFIG_HOME is left alone", false, true, true, false, "XDG", "user",
         "/.config/zinto/zinto.ini"},
        {"then /etc/zinto", false, false, false, true, nullptr, "system", "/etc/zinto/zinto.ini"},
        {"/etc/zinto after an XDG_CONFIG_HOME without zinto.ini", false, true, false, true, "/XDG",
         "system", "/etc/zinto/zinto.ini"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.system && !etc) continue;  // skipped, and said so at the end
        Fixture fx;
        if (c.here) fx.writeIni(fakeRowSaying("here"));
        if (c.userDefault) {
            makeFolders(fx, ".config/zinto");
            fx.write(".config/zinto/zinto.ini", fakeRowSaying("user"));
        }
        makeFolders(fx, "XDG");
        if (c.userXdg) {
            makeFolders(fx, "XDG/zinto");
            fx.write("XDG/zinto/zinto.ini", fakeRowSaying("xdg"));
        }
        fx.write("system.ini", fakeRowSaying("system"));
        TerminalOptions options = fx.options({"a.mp3"}, "sleep:1");
        if (c.xdg != nullptr) {
            std::string xdg = c.xdg;
            options.env.emplace_back("XDG_CONFIG_HOME",
                                     xdg.empty() || xdg[0] != '/' ? xdg : fx.dir() + xdg);
        }
        if (c.system) options = withSystemFile(fx, options, "system.ini");
        auto t = fx.startWith(options);
        EXPECT_TRUE(t->waitExit(milliseconds(15000)).exitedWith(0)) << t->dump();
        auto starts = fx.playerStarts();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].args, (std::vector<std::string>{std::string("-") + c.plays, "a.mp3"}));
        std::string named =
            c.named[0] == '.' || c.named.rfind("/etc/", 0) == 0 ? c.named : fx.dir() + c.named;
        std::string log = fx.read("stderr.log");
        EXPECT_EQ(log.rfind("Loading player list...\nPlayer list read from " + named + "\n", 0), 0u)
            << log;
    }
    if (!etc)
        GTEST_SKIP() << "no private /etc for the program here (unshare -rm): its cases left out";
}

// In one-shot mode a tune that no row plays is all there is to do: the program ends with
// status 1 and says why on the terminal as well as in stderr.log, with and without a table.
TEST(PlayerFile, OneShotTuneThatNoPlayerPlaysEndsWithStatusOne) {
    struct Case {
        const char *what;
        std::string ini;  // "" for none; "/" for a folder in its place
        std::vector<std::string> args;
        std::vector<std::string> lines;  // what the terminal and stderr.log both say
    } cases[] = {
        {"no zinto.ini anywhere",
         "",
         {"a.mp3", "b.mp3"},
         {"The zinto.ini file was not found.", "There is no player setup to handle a.mp3"}},
        {"a zinto.ini that cannot be read",
         "/",
         {"a.mp3"},
         {"Cannot read ./zinto.ini: not a file", "There is no player setup to handle a.mp3"}},
        {"no row for the tune",
         fakeRowSaying("here"),
         {"Song.wav", "a.mp3"},
         {"There is no player setup to handle SONG.WAV"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture fx;
        if (c.ini == "/") {
            mkdir(fx.path("zinto.ini").c_str(), 0755);
        } else if (!c.ini.empty()) {
            fx.writeIni(c.ini);
        }
        auto t = fx.start(c.args, "forever");
        EXPECT_TRUE(t->waitExit(milliseconds(5000)).exitedWith(1));
        EXPECT_FALSE(t->altScreen());
        std::string screen;
        for (int r = 0; r < t->rows(); r++) screen += t->row(r) + "\n";
        std::string log = fx.read("stderr.log");
        size_t previous = 0;
        for (const std::string &line : c.lines) {
            size_t shown = screen.find(line + "\n");
            EXPECT_NE(shown, std::string::npos) << line << "\n" << screen;
            EXPECT_GE(shown, previous) << line << "\n" << screen;
            if (shown != std::string::npos) previous = shown;
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
        }
        EXPECT_TRUE(fx.playerStarts().empty());
    }
}
