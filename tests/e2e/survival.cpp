// SPDX-License-Identifier: GPL-2.0-or-later
#include "survival.h"

#include <dirent.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace e2e {

namespace {

// The lines of a list file without their line ends, as the program splits them.
std::vector<std::string> listLines(const std::string &file) {
    std::vector<std::string> lines;
    // An empty file still counts as one nameless tune, so tuneCount("") is 1 and writtenForm("")
    // is "#0\n".
    if (file.empty()) return {""};
    size_t pos = 0;
    while (pos < file.size()) {
        size_t nl = file.find('\n', pos);
        // A last line without '\n' is kept whole, even with a '\r' at its end. A file that does
        // end in '\n' gives no extra empty line: for "a\n", pos becomes 2, the size, and the loop
        // stops.
        if (nl == std::string::npos) {
            lines.push_back(file.substr(pos));
            break;
        }
        std::string line = file.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        pos = nl + 1;
    }
    return lines;
}

}  // namespace

// Where two byte strings first differ, with a little of each around it.
::testing::AssertionResult sameBytes(const std::string &what, const std::string &actual,
                                     const std::string &expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    // If one string is a prefix of the other, this stops at the shorter one's size, which substr
    // still accepts as a start.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) at++;
    auto around = [at](const std::string &s) {
        // Up to 20 bytes before the difference and 60 in all: with at = 100, bytes 80 to 159 have
        // the range, of which 80 to 139 are shown.
        size_t from = at < 20 ? 0 : at - 20;
        return ::testing::PrintToString(s.substr(from, 60));
    };
    return ::testing::AssertionFailure()
           << what << ": " << actual.size() << " bytes, expected " << expected.size()
           << "; they first differ at byte " << at << ":\n  found    " << around(actual)
           << "\n  expected " << around(expected);
}

std::string randomBytes(size_t count, unsigned seed) {
    std::mt19937 gen(seed);
    // The distribution works on int because the standard doesn't allow it a char type. A fixed
    // seed makes a failing input repeatable.
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(count, '\0');
    for (char &c : s) c = static_cast<char>(byte(gen));
    return s;
}

// Builds the list expected after a save by giving each line an explicit length: "a#5\r\nb" becomes
// "a#5\nb#0\n".
std::string writtenForm(const std::string &file) {
    std::string out;
    for (const std::string &line : listLines(file)) {
        size_t hash = line.find('#');
        long long length = 0;
        if (hash != std::string::npos) {
            // The text after '#' up to a NUL, read as strtoll reads a decimal number.
            std::string rest = line.substr(hash + 1);
            // Text with no leading number gives 0. Since the first '#' splits the line, "a#b#5"
            // has the rest "b#5" and comes out as "a#0".
            length = strtoll(rest.c_str(), nullptr, 10);
            // The limits are those of int: "a#3000000000" comes out as "a#2147483647".
            if (length > INT_MAX) length = INT_MAX;
            if (length < INT_MIN) length = INT_MIN;
        }
        // Without a '#', hash is npos and substr takes the whole line.
        out += line.substr(0, hash);
        out += "#" + std::to_string(length) + "\n";
    }
    return out;
}

int tuneCount(const std::string &file) { return static_cast<int>(listLines(file).size()); }

::testing::AssertionResult mainScreenWhole(const Terminal &t, const std::string &title) {
    const int rows = t.rows(), cols = t.cols();
    auto failure = [&t](const std::string &what) {
        return ::testing::AssertionFailure() << what << "\n" << t.dump();
    };
    if (title == kIdleTitle) {
        // Needs at least 26 columns, or the count of blanks would go negative. At 80 columns the
        // 54 blanks put " 0:00" at columns 74 to 78.
        std::string idle = kIdleTitle + std::string(cols - 26, ' ') + " 0:00";
        if (t.row(0) != idle) return failure("the title line is not the idle title");
    } else if (t.row(0).rfind(title, 0) != 0 || t.row(0).empty()) {
        // The separate test for an empty row matters when title is empty, as every row begins with
        // an empty string.
        return failure("the title line does not begin with \"" + title + "\"");
    }
    const std::string rule(cols, '-');
    if (t.row(1) != rule) return failure("row 1 is not the rule");
    if (t.row(rows - 4) != rule)
        return failure("row " + std::to_string(rows - 4) + " is not the rule");
    for (int i = 0; i < 3; ++i) {
        std::string help = std::string(kHelpLines[i]).substr(0, cols);
        if (t.row(rows - 3 + i) != help) return failure("help line " + std::to_string(i + 1));
    }
    // Names start at column 7 and take at most 69 columns on an 80-column screen, so columns 76 to
    // 79 must stay blank.
    for (int r = kListTop; r < rows - 4; ++r)
        for (int c = cols - 4; c < cols; ++c)
            if (t.cell(r, c).text != " ")
                return failure("list row " + std::to_string(r) + " reaches column " +
                               std::to_string(c));
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult redrawsWhole(Terminal &t, const std::string &title) {
    t.press(Key::CtrlL);
    auto r = t.waitForScreen([&](const Terminal &s) { return mainScreenWhole(s, title); },
                             "the whole main screen after Ctrl-L");
    // The wait only says that it failed, so the check runs once more to name the part that is
    // wrong.
    if (!r) r << mainScreenWhole(t, title).message();
    return r;
}

::testing::AssertionResult answersKeys(Terminal &t, int tunes) {
    auto mark = [&t](int row, const char *text) {
        return t.waitForScreen(
            [=](const Terminal &s) { return s.cell(row, 0).text == text; },
            std::string("the mark '") + text + "' on row " + std::to_string(row));
    };
    struct Step {
        const char *keys;
        int row;
        const char *mark;
    };
    // Expects the cursor on the first list row and that tune unmarked. Each tune is tagged and
    // untagged again, and "k" undoes "j", so marks and cursor end as they began.
    std::vector<Step> steps = {{"t", kListTop, "+"}, {"t", kListTop, " "}};
    if (tunes >= 2) {
        steps.push_back({"jt", kListTop + 1, "+"});
        steps.push_back({"t", kListTop + 1, " "});
        steps.push_back({"kt", kListTop, "+"});
        steps.push_back({"t", kListTop, " "});
    }
    for (const Step &s : steps) {
        t.send(s.keys);
        // Waiting after each step proves that these keys were handled before the next ones are
        // sent.
        if (auto r = mark(s.row, s.mark); !r) return r << "after the keys \"" << s.keys << "\"";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult noDefunctChild(Terminal &t, milliseconds timeout) {
    return t.waitFor([&t] { return t.zombieChildren().empty(); }, "no defunct child", timeout);
}

std::vector<std::string> temporaryLists(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // "list" itself has no dot and doesn't match; "list.old" is the backup, not a leftover.
        if (name.rfind("list.", 0) == 0 && name != "list.old") names.push_back(name);
    }
    closedir(d);
    return names;
}

void expectSavedAtEscape(const Fixture &fx, Terminal &t, const std::string &before) {
    // The files are compared only after the program has exited, when saving is over. Here before
    // is the list's content ahead of the save: list.old must hold it byte for byte, list its
    // rewritten form.
    EXPECT_TRUE(quitWithEscape(t).exitedWith(0));
    EXPECT_TRUE(sameBytes("list", fx.tryRead("list").value_or("(missing)"), writtenForm(before)));
    EXPECT_TRUE(sameBytes("list.old", fx.tryRead("list.old").value_or("(missing)"), before));
    EXPECT_EQ(temporaryLists(fx.dir()), std::vector<std::string>{});
}

std::unique_ptr<Terminal> startWithFakePlayer(const Fixture &fx, const std::string &list,
                                              const std::string &mode) {
    // Both files must be in place before the program starts and reads them.
    fx.writeFakePlayerIni();
    fx.write("list", list);
    return fx.start({}, mode);
}

bool processAlive(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return false;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // ')' or blanks, so the last ')' is the one to search for.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    char state = line[close + 2];
    // A zombie keeps its /proc entry until its parent reaps it, yet it no longer runs, so it
    // counts as ended.
    return state != 'Z' && state != 'X';
}

::testing::AssertionResult processEnds(Terminal &t, pid_t pid, milliseconds timeout) {
    return t.waitFor([pid] { return !processAlive(pid); },
                     "process " + std::to_string(pid) + " to end", timeout);
}

// Gives one pid per recorded start, including players that have ended since.
std::vector<pid_t> startedPlayers(const Fixture &fx) {
    std::vector<pid_t> pids;
    for (const PlayerRecord &r : fx.playerStarts()) pids.push_back(r.pid);
    return pids;
}

::testing::AssertionResult waitForStarts(const Fixture &fx, Terminal &t, size_t count,
                                         milliseconds timeout) {
    // The count covers the whole log, so starts from before this call must be included in it.
    return t.waitFor([&] { return fx.playerStarts().size() >= count; },
                     std::to_string(count) + " player starts in the fake player's log", timeout);
}

std::string hangUpProofPlayer(const Fixture &fx) {
    // An ignored signal stays ignored across exec, so the player survives a hang-up. As exec also
    // keeps the pid, the script's process becomes the player itself.
    fx.write("nohup-player",
             std::string("#!/bin/sh\ntrap '' HUP\nexec ") + kFakePlayer + " \"$@\"\n", 0755);
    return fx.path("nohup-player");
}

}  // namespace e2e
