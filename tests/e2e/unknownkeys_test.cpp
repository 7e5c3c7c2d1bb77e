// SPDX-License-Identifier: GPL-2.0-or-later
// Keys that come as ESC and more bytes at once (Alt and a letter, modified arrow and function
// keys that the terminal description does not know) are one key that does nothing, in the
// main screen, the playlist view and the pop-up, under the terminal descriptions of the
// terminals and multiplexers that send them; a lone ESC still acts at once.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>

#include "fixture.h"
#include "mainscreen.h"
#include "playback_helpers.h"

using namespace e2e;

namespace {

// What a terminal sends for a key. A sequence that could go on (ESC "[", ESC "O", ESC ESC) is
// ended only by the escape delay: the key after it is sent once the delay is long past.
struct Sequence {
    std::string key;
    std::string bytes;
    bool endsByDelay = false;
};

std::vector<Sequence> sequences() {
    std::vector<Sequence> s = {
        // xterm's forms, which tmux and GNU screen send whatever TERM says.
        {"Shift-Up", "\033[1;2A"},
        {"Ctrl-Up", "\033[1;5A"},
        {"Ctrl-Right", "\033[1;5C"},
        {"Alt-Left", "\033[1;3D"},
        {"Shift-F3", "\033[1;2R"},
        {"Ctrl-Home", "\033[1;5H"},
        {"Shift-Tab", "\033[Z"},
        {"Ctrl-Shift-Enter", "\033[27;6;13~"},
        // urxvt's forms.
        {"Shift-Up (urxvt)", "\033[a"},
        {"Ctrl-Up (urxvt)", "\033Oa"},
        {"Alt-Left (urxvt)", "\033\033[D"},
        {"Alt-Left (urxvt, keypad mode)", "\033\033OD"},
        {"Shift-F3 (urxvt)", "\033[25~"},
        {"Shift-Home (urxvt)", "\033[7$"},
        {"Ctrl-Home (urxvt)", "\033[7^"},
        {"Alt-Up (GNU screen)", "\033\033OA"},
        {"Alt-[", "\033[", true},
        {"Alt-O", "\033O", true},
        {"Alt-ESC", "\033\033", true},
        {"Alt-~", "\033~"},
        {"Alt-Enter", "\033\r"},
    };
    // Every Alt+letter, among them the program's own keys (p plays, q stops, t tags, g and r
    // build playlists, v and i open views).
    for (char c = 'a'; c <= 'z'; ++c) s.push_back({std::string("Alt-") + c, std::string("\033") + c});
    for (char c = 'A'; c <= 'Z'; ++c)
        if (c != 'O') s.push_back({std::string("Alt-") + c, std::string("\033") + c});
    return s;
}

// Sends a sequence; one that the escape delay ends is given that delay many times over, while
// the program must stay as it was. Then sends `after`, the key that must still work.
void sendSequence(Terminal &t, const Sequence &s, const std::string &after,
                  const std::function<bool()> &unchanged) {
    if (!s.endsByDelay) {
        t.send(s.bytes + after);
        return;
    }
    t.send(s.bytes);
    EXPECT_TRUE(holdsFor(t, unchanged, "nothing done during " + s.key, milliseconds(500)));
    t.send(after);
}

// The program under TERM=term on numbered tunes, tune 1 playing through a player that never
// ends: every check below also sees that the music plays on.
struct Playing {
    std::unique_ptr<Terminal> t;
    pid_t player = 0;
};

Playing startPlaying(const Fixture &fx, const std::string &term, bool tagged) {
    fx.writeList(numberedTunes(5));
    fx.writeFakePlayerIni();
    TerminalOptions opts = fx.options({}, "forever");
    opts.env.emplace_back("TERM", term);
    Playing p{fx.startWith(opts)};
    EXPECT_TRUE(waitForMainScreen(*p.t));
    p.t->send(tagged ? "~g" : "p");
    auto starts = waitForStarts(fx, *p.t, 1);
    EXPECT_EQ(starts.size(), 1u);
    if (!starts.empty()) p.player = starts[0].pid;
    EXPECT_TRUE(p.t->waitForText(0, tuneName(numberedTunes(1)[0])));
    return p;
}

bool anyRowHas(const Terminal &t, const std::string &text) {
    for (int r = 0; r < t.rows(); ++r)
        if (t.row(r).find(text) != std::string::npos) return true;
    return false;
}

::testing::AssertionResult playsOn(const Fixture &fx, Terminal &t, pid_t player) {
    if (!t.running()) return ::testing::AssertionFailure() << "the program ended\n" << t.dump();
    if (t.row(0).rfind(tuneName(numberedTunes(1)[0]), 0) != 0)
        return ::testing::AssertionFailure() << "the title is not tune 1's\n" << t.dump();
    if (t.liveChildren() != std::vector<pid_t>{player})
        return ::testing::AssertionFailure() << "the player is not the only child left";
    if (fx.playerStarts().size() != 1)
        return ::testing::AssertionFailure() << fx.playerStarts().size() << " player starts";
    return ::testing::AssertionSuccess();
}

// The main screen drawn whole again, tune 1's title on it.
bool mainScreenPlaying(const Terminal &t) {
    return t.row(0).rfind(tuneName(numberedTunes(1)[0]), 0) == 0 &&
           t.row(t.rows() - 1) == kHelpLines[2] && t.row(kListTop).substr(1) == numberedRow(1).substr(1) &&
           !anyRowHas(t, "ESC - return to main screen") && !anyRowHas(t, "ESC to exit");
}

class UnknownKeys : public ::testing::TestWithParam<const char *> {};

}  // namespace

// In the main screen: each sequence, then "j" or "k", which moves the cursor; nothing is
// tagged, nothing starts or stops.
TEST_P(UnknownKeys, DoNothingInTheMainScreen) {
    Fixture fx;
    Playing p = startPlaying(fx, GetParam(), false);
    ASSERT_TRUE(p.t);
    bool down = true;
    for (const Sequence &s : sequences()) {
        SCOPED_TRACE(s.key);
        const int from = down ? 1 : 2, to = down ? 2 : 1;
        auto still = [&] { return highlightedRows(*p.t) == std::vector<int>{kListTop + from - 1}; };
        sendSequence(*p.t, s, down ? "j" : "k", still);
        ASSERT_TRUE(waitForCursor(*p.t, kListTop + to - 1, tuneName(numberedTunes(to)[to - 1])));
        down = !down;
    }
    EXPECT_TRUE(playsOn(fx, *p.t, p.player));
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(p.t->row(kListTop + i - 1), numberedRow(i)) << i;
    EXPECT_TRUE(quitWithEscape(*p.t).exitedWith(0));
}

// In the playlist view: each sequence, then ESC, which leaves the view; the playlist plays on.
TEST_P(UnknownKeys, DoNothingInThePlaylistView) {
    Fixture fx;
    Playing p = startPlaying(fx, GetParam(), true);
    ASSERT_TRUE(p.t);
    auto inView = [&] { return p.t->row(p.t->rows() - 3) == "ESC - return to main screen"; };
    for (const Sequence &s : sequences()) {
        SCOPED_TRACE(s.key);
        p.t->send("v");
        ASSERT_TRUE(p.t->waitFor(inView, "the playlist view"));
        sendSequence(*p.t, s, keyBytes(Key::Escape), inView);
        ASSERT_TRUE(p.t->waitForScreen(mainScreenPlaying, "the main screen"));
        ASSERT_TRUE(playsOn(fx, *p.t, p.player));
    }
    EXPECT_TRUE(quitWithEscape(*p.t).exitedWith(0));
}

// In the pop-up: the sequence as the first key, which the pop-up swallows whole, the sequence
// again, then ESC, which closes it.
TEST_P(UnknownKeys, DoNothingInThePopup) {
    Fixture fx;
    Playing p = startPlaying(fx, GetParam(), false);
    ASSERT_TRUE(p.t);
    // An untagged tune: the pop-up shows its name as the title.
    auto popupShown = [&] { return anyRowHas(*p.t, "Title: " + tuneName(numberedTunes(1)[0])); };
    for (const Sequence &s : sequences()) {
        SCOPED_TRACE(s.key);
        p.t->send("i");
        ASSERT_TRUE(p.t->waitFor(popupShown, "the pop-up"));
        sendSequence(*p.t, s, "", popupShown);
        sendSequence(*p.t, s, keyBytes(Key::Escape), popupShown);
        ASSERT_TRUE(p.t->waitForScreen(mainScreenPlaying, "the pop-up closed"));
        ASSERT_TRUE(playsOn(fx, *p.t, p.player));
    }
    EXPECT_TRUE(quitWithEscape(*p.t).exitedWith(0));
}

INSTANTIATE_TEST_SUITE_P(Terminals, UnknownKeys,
                         ::testing::Values("screen-256color", "xterm-256color",
                                           "rxvt-unicode-256color"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// A lone ESC acts at once: from the moment its byte is sent, the list is saved (list.old is
// there) and the program has ended within half a second, on a loaded machine too (it takes
// about 30 ms: the escape delay that it waits for bytes that would follow the ESC). The
// fastest of three runs counts, so that a moment of load on the machine does not decide.
TEST(LoneEscape, SavesAndQuitsAtOnce) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::duration_cast;
    const milliseconds bound(500);
    milliseconds fastestSave = milliseconds::max(), fastestExit = milliseconds::max();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Fixture fx;
        Playing p = startPlaying(fx, "xterm-256color", false);
        ASSERT_TRUE(p.t);
        ASSERT_TRUE(p.t->waitForScreen(clockTicked, "the first tick"));
        const Clock::time_point sentAt = Clock::now();
        p.t->press(Key::Escape);
        std::optional<Clock::time_point> savedAt, exitAt;
        ASSERT_TRUE(p.t->waitFor(
            [&] {
                if (!savedAt && fx.exists("list.old")) savedAt = Clock::now();
                if (p.t->running()) return false;
                exitAt = Clock::now();
                return true;
            },
            "the end"));
        EXPECT_TRUE(p.t->waitExit().exitedWith(0));
        if (!savedAt && fx.exists("list.old")) savedAt = exitAt;  // seen at the same poll
        ASSERT_TRUE(savedAt.has_value()) << "no list.old";
        fastestSave = std::min(fastestSave, duration_cast<milliseconds>(*savedAt - sentAt));
        fastestExit = std::min(fastestExit, duration_cast<milliseconds>(*exitAt - sentAt));
    }
    EXPECT_LE(fastestSave.count(), bound.count()) << "ms from ESC to the save";
    EXPECT_LE(fastestExit.count(), bound.count()) << "ms from ESC to the end";
    std::cout << "ESC to the save: " << fastestSave.count()
              << " ms, to the end: " << fastestExit.count() << " ms\n";
}

// A change of the terminal's size right after a lone ESC is no part of a key sequence: the ESC
// still quits, and saves.
TEST(LoneEscape, QuitsAlsoWhenTheTerminalIsResizedJustAfterIt) {
    Fixture fx;
    fx.writeList(numberedTunes(5));
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));
    t->press(Key::Escape);
    t->resize(30, 100);
    EXPECT_TRUE(t->waitExit().exitedWith(0));
    EXPECT_TRUE(fx.exists("list.old"));
}

namespace {

// The files without a name (or removed) that the program holds open in folder, each once
// however many descriptors it holds of it.
std::vector<std::string> unnamedFilesOpen(pid_t pid, const std::string &folder) {
    std::vector<std::string> open;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        ssize_t n = readlink((fds + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        std::string name(target, static_cast<size_t>(n));
        if (name.rfind(folder + "/", 0) == 0 && name.find(" (deleted)") != std::string::npos &&
            std::find(open.begin(), open.end(), name) == open.end()) {
            open.push_back(name);
        }
    }
    return open;
}

}  // namespace

// A key of the terminal description whose bytes come apart, as over a slow link, still is that
// key, when the rest comes within the escape delay (ESCDELAY, long here). During the wait after
// what could be a lone ESC the save is begun, in a file nobody sees, and it is dropped when the
// rest of the key comes.
TEST(KeysInParts, AKnownKeyWhoseBytesComeApartIsThatKey) {
    Fixture fx;
    fx.writeList(numberedTunes(5));
    TerminalOptions opts = fx.options();
    opts.env.emplace_back("ESCDELAY", "3000");
    auto t = fx.startWith(opts);
    ASSERT_TRUE(waitForMainScreen(*t));
    struct Case {
        const char *first, *rest;
        bool saveBegun;  // nothing came right after the ESC
    } cases[] = {{"\033", "OB", true}, {"\033O", "B", false}, {"\033[6", "~", false}};
    int row = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first + 1) + " " + c.rest);
        t->send(c.first);
        EXPECT_TRUE(holdsFor(
            *t, [&] { return t->running() && highlightedRows(*t) == std::vector<int>{kListTop + row - 1}; },
            "the program waiting for the rest of the key", milliseconds(500)));
        if (c.saveBegun) {
            EXPECT_EQ(unnamedFilesOpen(t->pid(), fx.dir()).size(), 1u) << "no save begun";
        }
        t->send(c.rest);
        row = c.rest == std::string("~") ? 5 : row + 1;
        ASSERT_TRUE(waitForCursor(*t, kListTop + row - 1, tuneName(numberedTunes(row)[row - 1])));
        EXPECT_EQ(unnamedFilesOpen(t->pid(), fx.dir()), std::vector<std::string>{});
    }
    t->press(Key::Escape);
    EXPECT_TRUE(t->waitExit(milliseconds(10000)).exitedWith(0));
    EXPECT_EQ(fx.read("list"), fx.read("list.old"));
}
