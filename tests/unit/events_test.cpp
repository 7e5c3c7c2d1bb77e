// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

namespace {

// How much of keys (what followed an ESC at once) the sequence that the ESC began takes:
// the number of keys read into it, and whether it came to an end (otherwise it waits for more,
// and the escape delay ends it).
struct Taken {
    size_t keys;
    bool ended;
    bool operator==(const Taken &o) const { return keys == o.keys && ended == o.ended; }
};
std::ostream &operator<<(std::ostream &out, const Taken &t) {
    return out << t.keys << (t.ended ? " keys, ended" : " keys, more to come");
}

Taken take(const std::vector<int> &keys) {
    std::vector<int> sofar;
    for (int key : keys) {
        SequenceStep step = escapeSequenceStep(sofar, key);
        if (step == SequenceStep::NotPart) return {sofar.size(), true};
        sofar.push_back(key);
        if (step == SequenceStep::Ends) return {sofar.size(), true};
    }
    return {sofar.size(), false};
}

std::vector<int> keysOf(const std::string &bytes) {
    std::vector<int> keys;
    for (unsigned char c : bytes) keys.push_back(c);
    return keys;
}

}  // namespace

// Each case is what followed the ESC, then a key typed after the sequence ("j"), which the
// sequence must leave alone.
TEST(EscapeSequence, TakesTheWholeUnknownKeyAndNothingAfterIt) {
    const struct {
        const char *what;
        std::vector<int> keys;
        Taken taken;
    } cases[] = {
        {"Alt-j", keysOf("jj"), {1, true}},
        {"Alt-Shift-A", keysOf("Aj"), {1, true}},
        {"Alt-[ alone waits for the delay", keysOf("["), {1, false}},
        {"Alt-O alone waits for the delay", keysOf("O"), {1, false}},
        {"Alt-ESC waits for the delay", keysOf("\033"), {1, false}},
        {"Shift-Up, xterm form", keysOf("[1;2Aj"), {5, true}},
        {"Ctrl-Right", keysOf("[1;5Cj"), {5, true}},
        {"Shift-F3", keysOf("[1;2Rj"), {5, true}},
        {"Shift-F3, rxvt form", keysOf("[25~j"), {4, true}},
        {"Shift-Home, rxvt form", keysOf("[7$j"), {3, true}},
        {"Ctrl-Home, rxvt form", keysOf("[7^j"), {3, true}},
        {"Shift-Tab", keysOf("[Zj"), {2, true}},
        {"Ctrl-Up, rxvt form", keysOf("Oaj"), {2, true}},
        {"Shift-F1, SS3 with a parameter", keysOf("O2Pj"), {3, true}},
        {"Alt-Left, rxvt form", keysOf("\033[Dj"), {3, true}},
        {"Alt-Left, rxvt form in keypad mode", keysOf("\033ODj"), {3, true}},
        {"Alt and a key that curses knew", {KEY_LEFT, 'j'}, {1, true}},
        {"Alt-Ctrl-L", keysOf("\014j"), {1, true}},
        {"a sequence cut by another ESC", keysOf("[1;\033"), {3, true}},
        {"a sequence cut by a control character", keysOf("[1\r"), {2, true}},
        {"a sequence cut by a key that curses knew", {'[', '1', KEY_UP}, {2, true}},
        {"a resize is never part of one", {KEY_RESIZE}, {0, true}},
        {"a resize inside one", {'[', '1', KEY_RESIZE}, {2, true}},
    };
    for (const auto &c : cases) EXPECT_EQ(take(c.keys), c.taken) << c.what;
}

// ESCDELAY sets the delay in milliseconds from 0 to a minute; anything else leaves the 25 ms
// of curses. The delay is read once a run, so each value is read in a child of its own.
TEST(EscapeDelay, TakesMillisecondsUpToAMinuteAndNothingElse) {
    const struct {
        const char *value;  // null: ESCDELAY not set
        int delay;
    } cases[] = {
        {nullptr, 25}, {"", 25},     {"0", 0},       {"3000", 3000}, {"60000", 60000},
        {"60001", 25}, {"-1", 25},   {"12ms", 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.value != nullptr) {
                setenv("ESCDELAY", c.value, 1);
            } else {
                unsetenv("ESCDELAY");
            }
            _exit(escapeDelay() == c.delay ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}
