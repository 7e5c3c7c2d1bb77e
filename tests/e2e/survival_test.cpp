// SPDX-License-Identifier: GPL-2.0-or-later
// Bad input that the program must survive: a music list and a zinto.ini of any bytes, names
// that a shell would take apart, and players that crash, fail, never end, flood their output
// or leave a child behind. After each, the program still answers keys, redraws a whole main
// screen, leaves no defunct child and saves the list at ESC byte for byte.
#include "survival.h"

#include <signal.h>

#include <algorithm>

using namespace e2e;

namespace {

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Waits for the idle title on row 0: the player has ended and the program noticed.
::testing::AssertionResult waitForIdle(Terminal &t, milliseconds timeout = kDefaultTimeout) {
    return t.waitForText(0, kIdleTitle, timeout);
}

// ---------------------------------------------------------------------------------------------
// The music list
// ---------------------------------------------------------------------------------------------

struct ListInput {
    const char *name;
    std::string file;
    // The text of the list rows from the first on, where the case knows how the names show.
    std::vector<std::string> rows;
};

std::string withNulsAndCrs(std::string bytes) {
    // Seeded bytes hold every value often enough; make sure of the ones that matter most.
    bytes[100] = '\0';
    bytes[200] = '\r';
    bytes[201] = '\n';
    bytes[300] = '\r';
    return bytes;
}

// Bytes from a small alphabet of what the length after '#' is made of.
std::string numberGarbage(size_t count, unsigned seed) {
    static const char alphabet[] = "##0123456789+-  \t\r\n\n\0x";
    std::string raw = randomBytes(count, seed), s;
    for (char c : raw) s += alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    return s;
}

// A string literal with the NUL bytes inside it.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

std::string repeated(const std::string &s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

const std::string kHundredThousand(100000, 'x');

std::vector<ListInput> listInputs() {
    return {
        {"BinaryGarbage", withNulsAndCrs(randomBytes(8192, 1)), {}},
        {"NumberGarbage", numberGarbage(4096, 2), {}},
        {"LengthsOutOfRange",
         std::string("max#2147483647\nover#2147483648\nhuge#99999999999999999999999\n"
                     "min#-2147483648\nunder#-2147483649\nsign#+\nminus#-5\nspaced#\t \v 7x\n"),
         // INT_MAX and INT_MIN seconds: the length field covers the short names.
         {" 35791394:07", " 35791394:07", " 35791394:07", " -35791394:-8", " -35791394:-8",
          "       sign", "  0:-5 minus", "  0:07 spaced"}},
        {"NulBytesInsideLines",
         bytes("a\0b.ogg#12\n\0#5\nname#1\0 2\n#\0 3\nplain\0\n\0\0\0\n"),
         {"  0:12 a", "  0:05", "  0:01 name", "", "       plain", ""}},
        {"LineOf100000Characters",
         kHundredThousand + "#42\nnext#1\n" + repeated("東", 33334) + "\n" + kHundredThousand,
         {"  0:42 " + kHundredThousand.substr(0, 69), "  0:01 next", "       " + repeated("東", 34),
          "       " + kHundredThousand.substr(0, 69)}},
        {"EmptyFile", "", {"", ""}},
        {"NonUtf8Names",
         "bad\xc0\xafname#1\n\x80\x81lone#2\n\xe0\x80\xafover#3\n\xed\xa0\x80surrogate#4\n"
         "\xff\xfe#5\ncut\xe6\x9d#6\nok \xc3\xa9 \xe6\x9d\xb1#7\n"
         // A five-byte form: the C library may take it as one character or as five bytes.
         "\xf8\x88\x80\x80\x80"
         "five#8\n",
         {"  0:01 bad??name", "  0:02 ??lone", "  0:03 ???over", "  0:04 ???surrogate", "  0:05 ??",
          "  0:06 cut??", "  0:07 ok \xc3\xa9 \xe6\x9d\xb1"}},
        {"ControlCharacters",
         "tab\there#1\nesc\x1b[2J\x1b[Hclear#2\nbell\x07"
         "bs\x08"
         "cr\rdel\x7f#3\n"
         "c1\xc2\x9b"
         "31m#4\n\x0c\x0b\x01#5\nx\r#6\r\n\x1b]0;title\x07osc#7\n",
         {"  0:01 tab^Ihere", "  0:02 esc^[[2J^[[Hclear", "  0:03 bell^Gbs^Hcr^Mdel^?",
          "  0:04 c1?31m", "  0:05 ^L^K^A", "  0:06 x^M", "  0:07 ^[]0;title^Gosc"}},
    };
}

void PrintTo(const ListInput &c, std::ostream *os) { *os << c.name; }

class SurvivalList : public ::testing::TestWithParam<ListInput> {};

TEST_P(SurvivalList, AnswersKeysRedrawsAndSavesTheWrittenForm) {
    const ListInput &c = GetParam();
    Fixture fx;
    fx.write("list", c.file);
    auto t = fx.start();
    ASSERT_TRUE(t->waitForText(t->rows() - 1, kHelpLines[2]));
    auto expectRows = [&](const char *when) {
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(t->row(kListTop + static_cast<int>(i)), c.rows[i]) << "tune " << i << when;
    };
    expectRows("");

    EXPECT_TRUE(answersKeys(*t, tuneCount(c.file)));
    EXPECT_TRUE(redrawsWhole(*t));
    expectRows(", after Ctrl-L");
    EXPECT_TRUE(noDefunctChild(*t));
    expectSavedAtEscape(fx, *t, c.file);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SurvivalList, ::testing::ValuesIn(listInputs()),
                         caseName<ListInput>);

// ---------------------------------------------------------------------------------------------
// zinto.ini
// ---------------------------------------------------------------------------------------------

struct IniInput {
    const char *name;
    std::string (*ini)();  // the file's text
    // The lines that loading the file adds to stderr.log after "Loading player list...";
    // not checked when the case sets uncheckedDiagnostics.
    std::vector<std::string> (*diagnostics)();
    std::vector<std::string> plays;       // tunes that the fake player gets
    std::vector<std::string> unplayable;  // tunes that no row takes
    bool uncheckedDiagnostics = false;
};

std::string fakeRow(const std::string &extensions) { return extensions + "," + kFakePlayer + "\n"; }

// Four-digit extensions: none of them occurs inside another.
std::string extension(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, ".e%04d", i);
    return buf;
}

std::string thousandExtensions() {
    std::string ini;
    for (int line = 0; line < 100; ++line) {
        std::string exts;
        for (int i = 1; i <= 10; ++i) exts += (i > 1 ? " " : "") + extension(line * 10 + i);
        ini += fakeRow(exts);
    }
    return ini;
}

std::vector<std::string> thousandExtensionsSkipped() {
    std::vector<std::string> lines;
    for (int i = 11; i <= 1000; ++i)
        lines.push_back("zinto.ini line " + std::to_string((i - 1) / 10 + 1) +
                        ": too many players, " + upper(extension(i)) + " skipped");
    return lines;
}

std::string longFields() {
    return ".mp3," + std::string(10000, 'p') + "\n" +                    // the program
           "." + std::string(9999, 'e') + "," + kFakePlayer + "\n" +     // the extensions
           ".wav," + kFakePlayer + "," + repeated("-q ", 3334) + "\n" +  // the arguments
           fakeRow(".ogg");
}

std::vector<std::string> longFieldsSkipped() {
    return {"zinto.ini line 1: field too long, line skipped",
            "zinto.ini line 2: field too long, line skipped",
            "zinto.ini line 3: field too long, line skipped"};
}

// Ten rows, then lines with NUL bytes in them: the messages about the rows that do not fit
// name the lines counted by their line ends.
std::string nulBytesInLines() {
    std::string exts;
    for (int i = 1; i <= 10; ++i) exts += (i > 1 ? " " : "") + extension(i);
    return fakeRow(exts) + bytes("# a comment \0 with a NUL\n\0\n") + fakeRow(extension(11)) +
           bytes("\0\n") + fakeRow(extension(12));
}

std::vector<std::string> nulBytesInLinesSkipped() {
    return {"zinto.ini line 4: too many players, " + upper(extension(11)) + " skipped",
            "zinto.ini line 6: too many players, " + upper(extension(12)) + " skipped"};
}

std::vector<std::string> noDiagnostics() { return {}; }

std::string garbageIni() { return withNulsAndCrs(randomBytes(4096, 3)); }

// Garbage made mostly of what the lines are cut at (commas, blanks, line ends), so that it
// gives rows: short extensions that match the tunes, and programs that do not exist.
std::string separatorGarbage() {
    static const char alphabet[] = ",,,,   \n\r\t#-.aAoOgGpP/\0\xff\xc3";
    std::string raw = randomBytes(4096, 4), s;
    for (char c : raw) s += alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    return s;
}

std::vector<IniInput> iniInputs() {
    return {
        {"BinaryGarbage", garbageIni, noDiagnostics, {}, {"a.ogg", "b.mp3", "c"}, true},
        {"SeparatorGarbage", separatorGarbage, noDiagnostics, {}, {"a.ogg", "b.mp3", "c"}, true},
        {"ThousandExtensions",
         thousandExtensions,
         thousandExtensionsSkipped,
         {"first.e0001", "tenth.E0010", "third.e0003"},
         {"eleventh.e0011", "last.e1000"}},
        {"NulBytesInLines",
         nulBytesInLines,
         nulBytesInLinesSkipped,
         {"first.e0001", "tenth.E0010"},
         {"eleventh.e0011", "twelfth.e0012"}},
        {"FieldsOf10000Characters",
         longFields,
         longFieldsSkipped,
         {"kept.ogg"},
         {"longprogram.mp3", "longarguments.wav"}},
    };
}

void PrintTo(const IniInput &c, std::ostream *os) { *os << c.name; }

class SurvivalIni : public ::testing::TestWithParam<IniInput> {};

TEST_P(SurvivalIni, SkipsWhatDoesNotFitAndPlaysTheRest) {
    const IniInput &c = GetParam();
    Fixture fx;
    fx.writeIni(c.ini());
    std::vector<std::string> names = c.plays;
    names.insert(names.end(), c.unplayable.begin(), c.unplayable.end());
    std::string list;
    for (const std::string &n : names) list += n + "#30\n";
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    if (!c.uncheckedDiagnostics) {
        std::string expected = "Loading player list...\n";
        for (const std::string &line : c.diagnostics()) expected += line + "\n";
        expected += "Player list read from ./zinto.ini\n";
        EXPECT_EQ(fx.read("stderr.log"), expected);
    }

    size_t starts = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        if (i > 0) t->send("j");
        ASSERT_TRUE(waitForCursor(*t, kListTop + static_cast<int>(i), names[i]));
        t->send("p");
        bool plays = i < c.plays.size();
        if (plays) {
            ASSERT_TRUE(waitForStarts(fx, *t, ++starts));
            EXPECT_EQ(fx.playerStarts().back().args, std::vector<std::string>{names[i]});
            EXPECT_TRUE(waitForIdle(*t));
        } else if (!c.uncheckedDiagnostics) {
            const std::string message = "There is no player setup to handle " + upper(names[i]);
            EXPECT_TRUE(fx.waitForFile(
                "stderr.log", [&](const std::string &s) { return s.find(message) != s.npos; },
                message, t.get()));
        }
        if (!plays) {
            t->send("q");
            EXPECT_TRUE(waitForIdle(*t));
        }
    }
    EXPECT_EQ(fx.playerStarts().size(), starts);

    t->press(Key::Home);
    EXPECT_TRUE(waitForCursor(*t, kListTop, names[0]));
    EXPECT_TRUE(answersKeys(*t, static_cast<int>(names.size())));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(noDefunctChild(*t));
    expectSavedAtEscape(fx, *t, list);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SurvivalIni, ::testing::ValuesIn(iniInputs()), caseName<IniInput>);

// A player row whose program cannot be started: "p" fails, the title falls back to idle at the
// next tick, and a playlist of such tunes is gone through one entry a tick.
struct UnstartablePlayer {
    const char *name;
    // Makes the program in the folder and gives its path.
    std::string (*make)(const Fixture &fx);
};

std::vector<UnstartablePlayer> unstartablePlayers() {
    return {
        {"Directory",
         [](const Fixture &fx) {
             std::string p = fx.path("adir");
             EXPECT_EQ(mkdir(p.c_str(), 0755), 0);
             return p;
         }},
        {"NotExecutable",
         [](const Fixture &fx) {
             fx.write("player.sh", std::string("#!/bin/sh\nexec ") + kFakePlayer + "\n", 0644);
             return fx.path("player.sh");
         }},
        {"Missing", [](const Fixture &fx) { return fx.path("no-such-player"); }},
        {"MissingInterpreter",
         [](const Fixture &fx) {
             fx.write("player.sh", "#!/no/such/interpreter\n", 0755);
             return fx.path("player.sh");
         }},
    };
}

void PrintTo(const UnstartablePlayer &c, std::ostream *os) { *os << c.name; }

class SurvivalUnstartablePlayer : public ::testing::TestWithParam<UnstartablePlayer> {};

TEST_P(SurvivalUnstartablePlayer, ReturnsToIdleAboutASecondLater) {
    Fixture fx;
    fx.writeIni(".ogg," + GetParam().make(fx) + "\n");
    const std::string list = "a.ogg#10\nb.ogg#20\nc.ogg#30\n";
    fx.write("list", list);
    auto t = fx.start();
    ASSERT_TRUE(waitForMainScreen(*t));

    auto started = std::chrono::steady_clock::now();
    t->send("p");
    ASSERT_TRUE(t->waitForText(0, "a.ogg"));
    ASSERT_TRUE(waitForIdle(*t));
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(took, 0.5);
    EXPECT_LE(took, 3.0);
    EXPECT_TRUE(answersKeys(*t, 3));

    // A playlist of three: each entry is skipped at the tick after its failed start.
    t->send("~g");
    EXPECT_TRUE(t->waitForText(0, "a.ogg"));
    EXPECT_TRUE(waitForIdle(*t, milliseconds(8000)));
    t->send("~");  // untag: the checks of the marks start from untagged tunes
    EXPECT_TRUE(t->waitForScreen([](const Terminal &s) { return s.cell(kListTop, 0).text == " "; },
                                 "the tags gone"));
    EXPECT_TRUE(answersKeys(*t, 3));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(noDefunctChild(*t));
    EXPECT_TRUE(fx.playerStarts().empty());
    expectSavedAtEscape(fx, *t, list);
}

INSTANTIATE_TEST_SUITE_P(Programs, SurvivalUnstartablePlayer,
                         ::testing::ValuesIn(unstartablePlayers()), caseName<UnstartablePlayer>);

// ---------------------------------------------------------------------------------------------
// Names that a shell would take apart
// ---------------------------------------------------------------------------------------------

TEST(SurvivalNames, ReachThePlayerByteForByteAsOneArgument) {
    const std::vector<std::string> names = {
        "two  blanks.ogg",
        "  leading and trailing  .ogg",
        "$(touch pwned).ogg",
        "`touch pwned`.ogg",
        "semi;colon|pipe&amp>redirect<in.ogg",
        "'single' \"double\".ogg",
        "back\\slash\\n.ogg",
        "glob*?[ab]{c,d}.ogg",
        "~tilde $HOME ${PATH}.ogg",
        "%s%n%x format.ogg",
        "tab\tvt\vff\f.ogg",
        "ctrl\x01\x02\x1b[31m.ogg",
        "cr\rinside.ogg",
        "del\x7f.ogg",
        "bytes \xff\xc0\xaf.ogg",
        "sub dir/with space.ogg",
        "-dash.ogg",
        "--long-option=1.ogg",
        "-.ogg",
        std::string(100000, 'n') + ".ogg",
    };
    Fixture fx;
    std::string list;
    for (const std::string &n : names) list += n + "#3\n";
    auto t = startWithFakePlayer(fx, list);
    ASSERT_TRUE(waitForMainScreen(*t));

    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &name = names[i];
        SCOPED_TRACE("tune " + std::to_string(i) + ": " +
                     ::testing::PrintToString(name.substr(0, 60)));
        t->send(i > 0 ? "jp" : "p");
        ASSERT_TRUE(waitForStarts(fx, *t, i + 1));
        std::string expected = name[0] == '-' ? "./" + name : name;
        EXPECT_EQ(fx.playerStarts()[i].args, std::vector<std::string>{expected});
    }
    EXPECT_FALSE(fx.exists("pwned"));
    ASSERT_TRUE(waitForIdle(*t));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(noDefunctChild(*t));
    expectSavedAtEscape(fx, *t, list);
}

// ---------------------------------------------------------------------------------------------
// Players that misbehave
// ---------------------------------------------------------------------------------------------

struct PlayerFault {
    const char *name;
    const char *mode;  // FAKEPLAYER_MODE
};

// Kills the background children that the fake player's mode "child" leaves: they are not the
// program's business, but the test's.
struct GrandchildReaper {
    const Fixture &fx;
    ~GrandchildReaper() {
        for (const PlayerRecord &r : fx.playerLog())
            if (r.kind == "child" && r.pid > 0) kill(r.pid, SIGKILL);
    }
};

void PrintTo(const PlayerFault &c, std::ostream *os) { *os << c.name; }

class SurvivalPlayer : public ::testing::TestWithParam<PlayerFault> {};

TEST_P(SurvivalPlayer, EndsAndTheProgramGoesOn) {
    const PlayerFault &c = GetParam();
    Fixture fx;
    GrandchildReaper reaper{fx};
    const std::string list = "a.ogg#10\nb.ogg#20\nc.ogg#30\n";
    auto t = startWithFakePlayer(fx, list, c.mode);
    ASSERT_TRUE(waitForMainScreen(*t));

    // A single play: the player's end brings the idle title back.
    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 1));
    ASSERT_TRUE(waitForIdle(*t));
    EXPECT_TRUE(answersKeys(*t, 3));

    // A playlist: every end starts the next entry at once, the last one ends the sequence.
    t->send("~g");
    ASSERT_TRUE(waitForStarts(fx, *t, 4, milliseconds(10000)));
    ASSERT_TRUE(waitForIdle(*t));
    std::vector<std::vector<std::string>> args;
    for (const PlayerRecord &r : fx.playerStarts()) args.push_back(r.args);
    EXPECT_EQ(args,
              (std::vector<std::vector<std::string>>{{"a.ogg"}, {"a.ogg"}, {"b.ogg"}, {"c.ogg"}}));
    t->send("~");
    EXPECT_TRUE(t->waitForScreen([](const Terminal &s) { return s.cell(kListTop, 0).text == " "; },
                                 "the tags gone"));

    EXPECT_TRUE(answersKeys(*t, 3));
    EXPECT_TRUE(redrawsWhole(*t));
    EXPECT_TRUE(noDefunctChild(*t));
    // Whatever the players print goes to stderr.log, never to the terminal.
    EXPECT_EQ(t->output().find("fake player output"), std::string::npos);
    if (std::string(c.mode) == "spam") {
        std::string log = fx.read("stderr.log");
        EXPECT_NE(log.find("fake player output on stdout"), std::string::npos);
        EXPECT_NE(log.find("fake player output on stderr"), std::string::npos);
    }
    expectSavedAtEscape(fx, *t, list);
}

INSTANTIATE_TEST_SUITE_P(Modes, SurvivalPlayer,
                         ::testing::Values(PlayerFault{"CrashesAtOnce", "crash"},
                                           PlayerFault{"ExitsNonZeroAtOnce", "fail:3"},
                                           PlayerFault{"PrintsMegabytes", "spam"},
                                           PlayerFault{"LeavesAChildBehind", "child"}),
                         caseName<PlayerFault>);

TEST(SurvivalPlayer, ThatNeverEndsIsStoppedByQAndByEscape) {
    Fixture fx;
    const std::string list = "a.ogg#10\nb.ogg#20\n";
    auto t = startWithFakePlayer(fx, list, "forever");
    ASSERT_TRUE(waitForMainScreen(*t));

    t->send("p");
    ASSERT_TRUE(waitForStarts(fx, *t, 1));
    const pid_t first = fx.playerStarts()[0].pid;
    // The clock runs and the keys are answered while it plays.
    EXPECT_TRUE(t->waitForScreen(clockTicked, "the first tick"));
    EXPECT_TRUE(answersKeys(*t, 2));
    EXPECT_TRUE(processAlive(first));

    t->send("q");
    EXPECT_TRUE(waitForIdle(*t));
    EXPECT_TRUE(processEnds(*t, first));
    EXPECT_TRUE(noDefunctChild(*t));

    t->send("jp");
    ASSERT_TRUE(waitForStarts(fx, *t, 2));
    const pid_t second = fx.playerStarts()[1].pid;
    EXPECT_TRUE(redrawsWhole(*t, "b.ogg"));
    EXPECT_TRUE(processAlive(second));
    expectSavedAtEscape(fx, *t, list);
    EXPECT_TRUE(processEnds(*t, second));
}

}  // namespace
