// SPDX-License-Identifier: GPL-2.0-or-later
// The player table (zinto.ini lines and the loader), the cut of argument strings, and the
// start of players through the project's fake player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zinto.h"

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// One zinto.ini line
// ---------------------------------------------------------------------------------------------

struct LineCase {
    const char *line;
    bool rows;
    Words extensions;
    const char *program;
    const char *arguments;
};

TEST(PlayerLine, ReadsFieldsLikeTheLoader) {
    const LineCase cases[] = {
        {"  .ogg .oga,oggplay,-q -d wav\n", true, {".OGG", ".OGA"}, "oggplay", "-q -d wav"},
        {"#.mp3,oldplay,-x\n", false, {}, "", ""},
        {"   #.mp3,oldplay\n", false, {}, "", ""},
        {".mp3,mp3play\n", true, {".MP3"}, "mp3play", " "},
        {".wav\n", false, {}, "", ""},
        {".mod .xm,,modplay\n", true, {".MOD", ".XM"}, "modplay", " "},
        {".aac,aacplay,\n", true, {".AAC"}, "aacplay", ""},
        // Nothing but the line end after the comma: the program is the line end, cut to empty.
        {".mp3,\n", true, {".MP3"}, "", " "},
        {".mp3,", false, {}, "", ""},
        {"\t#.ogg,oggplay\n", true, {"\t#.OGG"}, "oggplay", " "},
        {".ogg, oggplay , -q\n", true, {".OGG"}, " oggplay ", " -q"},
        {"mp3,mp3play\n", true, {"MP3"}, "mp3play", " "},
        {".Mp3 .ÄÖ.flac,/usr/bin/Play\n", true, {".MP3", ".ÄÖ.FLAC"}, "/usr/bin/Play", " "},
        {"  .a   .b  ,p\n", true, {".A", ".B"}, "p", " "},
        {",,.ogg,,oggplay,,-q,-ignored,more\n", true, {".OGG"}, "oggplay", "-q"},
        {".ogg,oggplay,-q\r\n", true, {".OGG"}, "oggplay", "-q"},
        {".ogg,oggplay\r\n", true, {".OGG"}, "oggplay", " "},
        {".ogg,oggplay\rjunk\n", true, {".OGG"}, "oggplay", " "},
        // Only the last field is cut at the line end.
        {".ogg,ogg\rplay,-q\n", true, {".OGG"}, "ogg\rplay", "-q"},
        {".ogg,oggplay,-q", true, {".OGG"}, "oggplay", "-q"},
        {"\n", false, {}, "", ""},
        {"     \n", false, {}, "", ""},
        {"", false, {}, "", ""},
        {",,,\n", false, {}, "", ""},
        {", ,oggplay\n", false, {}, "", ""},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "line \"" << c.line << "\"");
        PlayerLine out;
        ASSERT_EQ(parsePlayerLine(c.line, &out), c.rows);
        if (!c.rows) continue;
        EXPECT_EQ(out.extensions, c.extensions);
        EXPECT_EQ(out.program, c.program);
        EXPECT_EQ(out.arguments, c.arguments);
    }
}

// ---------------------------------------------------------------------------------------------
// Argument strings
// ---------------------------------------------------------------------------------------------

TEST(CutArguments, EveryWordGetsOneHyphen) {
    const struct {
        const char *arguments;
        Words words;
    } cases[] = {
        {" ", {}},
        {"", {}},
        {"- -- ---", {}},
        {"-q", {"-q"}},
        {"-q -b 512", {"-q", "-b", "-512"}},
        {"-o wav", {"-o", "-wav"}},
        {"--stereo", {"-stereo"}},
        {"-a-b", {"-a", "-b"}},
        {"q", {"-q"}},
        {"  -x   y-  ", {"-x", "-y"}},
        {"-a\tb", {"-a\tb"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "arguments \"" << c.arguments << "\"");
        EXPECT_EQ(cutArguments(c.arguments), c.words);
    }
}

TEST(CutArguments, HasNoLimitOnWordsOrTheirLength) {
    std::string arguments;
    Words expected;
    for (int i = 0; i < 40; i++) {
        std::string word(30 + i, static_cast<char>('a' + i % 26));
        arguments += " -" + word;
        expected.push_back("-" + word);
    }
    EXPECT_EQ(cutArguments(arguments.c_str()), expected);
}

// ---------------------------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------------------------

void writeFile(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh working folder for each test and an empty player table.
class PlayerFolder : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zinto-players-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        oldFolder = fs::current_path();
        fs::current_path(folder);
        clearPlayers();
    }
    void TearDown() override {
        fs::current_path(oldFolder);
        fs::remove_all(folder);
        clearPlayers();
    }
    static void clearPlayers() { clearPlayerTable(); }

    fs::path folder, oldFolder;
};

// ---------------------------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------------------------

struct Row {
    std::string extension, program, arguments;
    bool operator==(const Row &o) const {
        return extension == o.extension && program == o.program && arguments == o.arguments;
    }
};
std::ostream &operator<<(std::ostream &out, const Row &r) {
    return out << "{" << r.extension << " / " << r.program << " / \"" << r.arguments << "\"}";
}

std::vector<Row> tableRows() {
    std::vector<Row> rows;
    for (int i = 0; i < playerCount; i++) {
        rows.push_back({players[i].extension, players[i].program, players[i].arguments});
    }
    return rows;
}

using PlayerList = PlayerFolder;
using namespace std::string_literals;

TEST_F(PlayerList, FilesGiveTheirRowsAndMessages) {
    const std::string loading = "Loading player list...\n";
    const std::string longProgram(300, 'p');
    const struct {
        const char *what;
        std::string file;
        std::vector<Row> rows;
        std::string messages;
    } cases[] = {
        {"the example file",
         "  .ogg .oga,oggplay,-q -d wav\n#.mp3,oldplay,-x\n.mp3,mp3play\n.wav\n"
         ".mod .xm,,modplay\n.aac,aacplay,\n",
         {{".OGG", "oggplay", "-q -d wav"},
          {".OGA", "oggplay", "-q -d wav"},
          {".MP3", "mp3play", " "},
          {".MOD", "modplay", " "},
          {".XM", "modplay", " "},
          {".AAC", "aacplay", ""}},
         loading},
        {"comments, blanks and lines without a comma",
         "# players\n\n   \n  # indented\n.ogg\nnothing here\n",
         {},
         loading},
        {"a last line without line end",
         ".mp3,mp3play\n.ogg,oggplay,-q",
         {{".MP3", "mp3play", " "}, {".OGG", "oggplay", "-q"}},
         loading},
        {"a line of 1023 characters and more: the rest is a line of its own",
         "#" + std::string(1022, 'x') + ".xm,tailplay\n.mod," + longProgram + "\n.s3m,s3mplay\n",
         {{".XM", "tailplay", " "}, {".S3M", "s3mplay", " "}},
         loading + "zinto.ini line 2: field too long, line skipped\n"},
        {"a field longer than a row holds skips its line",
         ".mp3," + longProgram + "\n.ogg,oggplay," + std::string(260, 'q') + "\n." +
             std::string(300, 'E') + " .wav,wavplay\n.mod,modplay,-" + std::string(258, 'q') + "\n",
         {{".MOD", "modplay", "-" + std::string(258, 'q')}},
         loading + "zinto.ini line 1: field too long, line skipped\n" +
             "zinto.ini line 2: field too long, line skipped\n" +
             "zinto.ini line 3: field too long, line skipped\n"},
        {"more than ten extensions",
         ".a .b .c .d .e .f .g .h .i,p1\n# full soon\n.j .k .l,p2\n.m,p3\n",
         {{".A", "p1", " "},
          {".B", "p1", " "},
          {".C", "p1", " "},
          {".D", "p1", " "},
          {".E", "p1", " "},
          {".F", "p1", " "},
          {".G", "p1", " "},
          {".H", "p1", " "},
          {".I", "p1", " "},
          {".J", "p2", " "}},
         loading + "zinto.ini line 3: too many players, .K skipped\n" +
             "zinto.ini line 3: too many players, .L skipped\n" +
             "zinto.ini line 4: too many players, .M skipped\n"},
        {"NUL bytes inside lines: the lines are still counted by their line ends",
         ".a .b .c .d .e .f .g .h .i .j,p1\n# a comment \0 with a NUL\n.k,p2\0 and more\n\0\n"
         ".l,p3\n"s,
         {{".A", "p1", " "},
          {".B", "p1", " "},
          {".C", "p1", " "},
          {".D", "p1", " "},
          {".E", "p1", " "},
          {".F", "p1", " "},
          {".G", "p1", " "},
          {".H", "p1", " "},
          {".I", "p1", " "},
          {".J", "p1", " "}},
         loading + "zinto.ini line 3: too many players, .K skipped\n" +
             "zinto.ini line 5: too many players, .L skipped\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearPlayers();
        writeFile("zinto.ini", c.file);
        testing::internal::CaptureStderr();
        loadZintoPlayerList();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.messages + "Player list read from ./zinto.ini\n");
        EXPECT_EQ(tableRows(), c.rows);
    }
}

TEST_F(PlayerList, MissingFileLeavesTheTableEmpty) {
    testing::internal::CaptureStderr();
    loadZintoPlayerList();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Loading player list...\nThe zinto.ini file was not found.\n");
    EXPECT_EQ(playerCount, 0);
}

// ---------------------------------------------------------------------------------------------
// Starting players
// ---------------------------------------------------------------------------------------------

// One record of the fake player's log: its kind and the arguments after argument 0.
struct LogRecord {
    std::string kind;
    Words arguments;
};

std::vector<LogRecord> readLog(const fs::path &path) {
    std::string text = readFile(path);
    Words fields;
    size_t start = 0;
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        fields.push_back(text.substr(start, end - start));
    }
    std::vector<LogRecord> records;
    for (size_t i = 0; i + 4 <= fields.size();) {
        LogRecord r{fields[i], {}};
        size_t count = std::stoul(fields[i + 3]);
        i += 4;
        for (size_t k = 0; k < count && i < fields.size(); k++) r.arguments.push_back(fields[i++]);
        records.push_back(r);
    }
    return records;
}

// Waits up to five seconds for pid (a player's watcher) to end and collects it, with whatever
// of its process group came back to this process. Returns its status, or -1 when it did not end or is not a child of this
// process.
int collect(pid_t pid) {
    for (int i = 0; i < 500; i++) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
            return -1;
        if (info.si_pid == pid) {
            kill(-pid, SIGKILL);
            int status;
            pid_t r = waitpid(pid, &status, 0);
            while (waitpid(-pid, nullptr, 0) > 0) {
            }
            return r == pid ? status : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A player table and a tune table of the test's own; the players are small scripts in the
// working folder that hand their arguments to the project's fake player, each logging into
// "<its path>.log".
class PlayerLaunch : public PlayerFolder {
  protected:
    void SetUp() override {
        PlayerFolder::SetUp();
        unsetenv("FAKEPLAYER_MODE");
        forgetPlayer();
    }
    void TearDown() override {
        setTuneTableForTesting(nullptr, 0);
        forgetPlayer();
        unsetenv("FAKEPLAYER_MODE");
        PlayerFolder::TearDown();
    }

    // An executable player script named name in the working folder; returns its full path.
    std::string makePlayer(const std::string &name) {
        fs::path path = folder / name;
        writeFile(path, "#!/bin/sh\nFAKEPLAYER_LOG=\"$0.log\"\nexport FAKEPLAYER_LOG\nexec '" +
                            std::string(ZINTO_TEST_DIR) + "/fakeplayer.sh' \"$@\"\n");
        chmod(path.c_str(), 0755);
        return path.string();
    }
    void setRows(const std::vector<Row> &rows) {
        clearPlayers();
        for (const Row &r : rows) {
            ASSERT_TRUE(addPlayerRow(r.extension.c_str(), r.program.c_str(), r.arguments.c_str()));
        }
    }
    void setTunes(const Words &names) {
        tuneNames = names;
        tuneTable.clear();
        for (std::string &n : tuneNames) {
            Tune tune{};
            tune.name = &n[0];
            tuneTable.push_back(tune);
        }
        setTuneTableForTesting(tuneTable.data(), static_cast<int>(tuneTable.size()));
    }
    // The record emptied, as though the program had acted on the end of the last player.
    static void forgetPlayer() { forgetPlayerForTesting(); }
    // Marks the recorded player's end as collected, as the program's collectors do; for a
    // player that the test has collected itself.
    static void markCollected() { setPlayerStateForTesting(PlayerProcess::Ended); }
    // Starts tune t, waits for the player to end as the program's collectors would, and
    // returns the arguments that it logged after argument 0.
    Words startAndCollect(int t, const std::string &program) {
        fs::remove(program + ".log");
        choosePlayer(t);
        EXPECT_GT(playerpid, 0);
        EXPECT_EQ(playerProcess.state, PlayerProcess::Running);
        if (playerpid <= 0) return {};
        int status = collect(playerpid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        markCollected();
        std::vector<LogRecord> log = readLog(program + ".log");
        EXPECT_EQ(log.size(), 2u);
        if (log.empty() || log[0].kind != "start") return {};
        return log[0].arguments;
    }
    // Waits until the player that the watcher (the process the program started) runs as its
    // child has become the sleep that the fake player turns into; returns the player's id, or
    // 0 with the test failed.
    static pid_t waitForSleep(pid_t watcher) {
        const std::string self = std::to_string(watcher);
        for (int i = 0; i < 500; i++) {
            pid_t player = 0;
            std::istringstream(readFile("/proc/" + self + "/task/" + self + "/children")) >> player;
            if (player > 0 && readFile("/proc/" + std::to_string(player) + "/comm") == "sleep\n")
                return player;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the player of watcher " << watcher << " did not reach its sleep";
        return 0;
    }

    Words tuneNames;
    std::vector<Tune> tuneTable;
};

TEST_F(PlayerLaunch, ExampleTunesGetTheirRowsAndArguments) {
    std::string ogg = makePlayer("oggplay"), mp3 = makePlayer("mp3play");
    setRows({{".OGG", ogg, "-q -d wav"}, {".OGA", ogg, "-q -d wav"}, {".MP3", mp3, " "}});
    setTunes({"Music/Live.oga", "old.mp3s/Song.ogg", "disc/track.mp3", "notes.txt"});

    EXPECT_EQ(startAndCollect(0, ogg), Words({"-q", "-d", "-wav", "Music/Live.oga"}));
    EXPECT_FALSE(fs::exists(mp3 + ".log"));
    EXPECT_EQ(startAndCollect(1, ogg), Words({"-q", "-d", "-wav", "old.mp3s/Song.ogg"}));
    EXPECT_FALSE(fs::exists(mp3 + ".log"));
    EXPECT_EQ(startAndCollect(2, mp3), Words({"disc/track.mp3"}));

    int last = playerpid;
    fs::remove(ogg + ".log");
    fs::remove(mp3 + ".log");
    testing::internal::CaptureStderr();
    choosePlayer(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "There is no player setup to handle NOTES.TXT\n");
    EXPECT_EQ(playerpid, last);
    EXPECT_FALSE(fs::exists(ogg + ".log"));
    EXPECT_FALSE(fs::exists(mp3 + ".log"));
}

TEST_F(PlayerLaunch, FirstMatchingRowWins) {
    std::string first = makePlayer("first"), second = makePlayer("second");
    setRows({{".MP3", first, "-one"}, {".MP3", second, "-two"}, {"MP3", second, "-three"}});
    setTunes({"Mixed/Case.Mp3"});
    EXPECT_EQ(startAndCollect(0, first), Words({"-one", "Mixed/Case.Mp3"}));
    EXPECT_FALSE(fs::exists(second + ".log"));
}

TEST_F(PlayerLaunch, NameReachesThePlayerByteForByte) {
    std::string player = makePlayer("player");
    setRows({{".MP3", player, " "}});
    const struct {
        const char *name, *argument;
    } cases[] = {
        {"my song 'x' \"y\" $(touch made);\ttouch made2 `touch made3` *.mp3",
         "my song 'x' \"y\" $(touch made);\ttouch made2 `touch made3` *.mp3"},
        {"-rf.mp3", "./-rf.mp3"},
        {"--help.mp3", "./--help.mp3"},
        {"dir/-x.mp3", "dir/-x.mp3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setTunes({c.name});
        EXPECT_EQ(startAndCollect(0, player), Words({c.argument}));
    }
    EXPECT_FALSE(fs::exists("made"));
    EXPECT_FALSE(fs::exists("made2"));
    EXPECT_FALSE(fs::exists("made3"));
}

TEST_F(PlayerLaunch, FailedStartsLeaveMinusOne) {
    writeFile("notexecutable", "#!/bin/sh\nexit 0\n");
    fs::create_directory("adirectory");
    // Each start that fails says so in one line, with the program and the reason.
    const struct {
        std::string program;
        const char *reason;
    } cases[] = {
        {(folder / "missing").string(), "No such file or directory"},
        {(folder / "adirectory").string(), "Permission denied"},
        {(folder / "notexecutable").string(), "Permission denied"},
        // found only through the command search path, which is not used
        {"true", "No such file or directory"},
        // the row of a line that ends in a comma after its extensions
        {"", "No such file or directory"},
        // a blank after the comma, which the quotes show
        {" /bin/true", "No such file or directory"},
    };
    setTunes({"song.mp3"});
    for (const auto &c : cases) {
        const std::string &program = c.program;
        SCOPED_TRACE("program \"" + program + "\"");
        setRows({{".MP3", program, " "}});
        forgetPlayer();
        testing::internal::CaptureStderr();
        choosePlayer(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Cannot start '" + program + "' to play song.mp3: " + c.reason + "\n");
        EXPECT_EQ(playerpid, -1);
        EXPECT_EQ(playerProcess.state, PlayerProcess::Failed);
        // A failed start leaves no child behind.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    }
}

TEST_F(PlayerLaunch, NoMatchingRowWritesTheNameAsData) {
    setTunes({"Some %s%n%d Tune.flac"});
    const struct {
        bool emptyTable;
        const char *message;
    } cases[] = {
        {false, "There is no player setup to handle SOME %S%N%D TUNE.FLAC\n"},
        {true, "There is no player setup to handle Some %s%n%d Tune.flac\n"},
    };
    for (const auto &c : cases) {
        setRows(c.emptyTable ? std::vector<Row>{} : std::vector<Row>{{".MP3", "/bin/true", " "}});
        setPlayerStateForTesting(PlayerProcess::Failed);
        testing::internal::CaptureStderr();
        choosePlayer(0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(playerpid, -1);
    }
    EXPECT_EQ(tuneNames[0], "Some %s%n%d Tune.flac");
}

TEST_F(PlayerLaunch, RunningPlayerIsKilledBeforeTheNext) {
    std::string player = makePlayer("player");
    setRows({{".MP3", player, " "}, {".OGG", player, " "}});
    setTunes({"one.mp3", "two.mp3", "none.txt"});

    // Followed by a start: the old player ends by SIGKILL (or has been collected by the
    // playback's bookkeeping of stopped players), and the new one runs.
    for (int next : {1, 2}) {
        SCOPED_TRACE(next == 1 ? "a start follows" : "no row matches");
        setenv("FAKEPLAYER_MODE", "sleep:30", 1);
        choosePlayer(0);
        pid_t old = playerpid;
        ASSERT_GT(old, 0);
        waitForSleep(old);
        unsetenv("FAKEPLAYER_MODE");
        testing::internal::CaptureStderr();
        choosePlayer(next);
        testing::internal::GetCapturedStderr();
        int status = collect(old);
        if (status != -1) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        } else {
            EXPECT_EQ(waitpid(old, nullptr, WNOHANG), -1) << "the old player still runs";
            kill(old, SIGKILL);
        }
        if (next == 1) {
            EXPECT_NE(playerpid, old);
            ASSERT_GT(playerpid, 0);
            int newStatus = collect(playerpid);
            EXPECT_TRUE(WIFEXITED(newStatus)) << newStatus;
        } else {
            EXPECT_EQ(playerpid, old);
        }
        markCollected();
    }
}

TEST_F(PlayerLaunch, EndedPlayerIsNeverSignalled) {
    std::string player = makePlayer("player");
    setRows({{".MP3", player, " "}});
    setTunes({"one.mp3", "none.txt"});

    // Ended by itself, not yet collected: the start notices the end and collects it.
    setenv("FAKEPLAYER_MODE", "fail:3", 1);
    choosePlayer(0);
    pid_t ended = playerpid;
    ASSERT_GT(ended, 0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, ended, &info, WEXITED | WNOWAIT), 0);
    testing::internal::CaptureStderr();
    choosePlayer(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(playerpid, ended);
    EXPECT_EQ(playerProcess.state, PlayerProcess::Ended);
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1);

    // Reaped without the program's knowledge (only a caller outside it can): marked as well.
    unsetenv("FAKEPLAYER_MODE");
    choosePlayer(0);
    pid_t reaped = playerpid;
    ASSERT_GT(reaped, 0);
    collect(reaped);
    testing::internal::CaptureStderr();
    choosePlayer(1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(playerpid, reaped);
    EXPECT_EQ(playerProcess.state, PlayerProcess::Ended);

    // Collected before, and its process id taken by a process that runs: left alone.
    setenv("FAKEPLAYER_MODE", "sleep:30", 1);
    choosePlayer(0);
    pid_t other = playerpid;
    ASSERT_GT(other, 0);
    waitForSleep(other);
    markCollected();
    unsetenv("FAKEPLAYER_MODE");
    choosePlayer(0);
    ASSERT_GT(playerpid, 0);
    EXPECT_NE(playerpid, other);
    collect(playerpid);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "a process that was not the player died";
    kill(other, SIGKILL);
    collect(other);
}

// The descriptors of the folder (this process's or another's).
std::set<int> descriptorsIn(const std::string &fdFolder) {
    std::set<int> fds;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(fdFolder, error)) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    return fds;
}

// Marks close-on-exec every descriptor above 2 that this process got from whatever started
// it (a test runner's log file, a shell's saved descriptors), so that a child's descriptors
// above 2 can only be ones the program under test failed to mark.
void keepOutsideDescriptorsFromChildren() {
    for (int fd : descriptorsIn("/proc/self/fd")) {
        int flags = fd > 2 ? fcntl(fd, F_GETFD) : -1;
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Each descriptor of the folder with what it refers to, for a failure message.
std::string describeDescriptors(const std::string &fdFolder, const std::set<int> &fds) {
    std::string text;
    for (int fd : fds) {
        std::error_code error;
        fs::path target = fs::read_symlink(fdFolder + "/" + std::to_string(fd), error);
        text += std::to_string(fd) + " -> " + (error ? "?" : target.string()) + "\n";
    }
    return text;
}

std::string statusLine(pid_t pid, const std::string &key) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, key.size() + 1, key + ":") == 0) return line.substr(key.size() + 2);
    }
    return "";
}

TEST_F(PlayerLaunch, PlayerStartsWithAPlainProcessState) {
    std::string player = makePlayer("player");
    setRows({{".MP3", player, " "}});
    setTunes({"one.mp3"});
    // A tune with a tag, so that the start opens and reads a file of its own too.
    std::string tag(128, '\0');
    tag.replace(0, 8, "TAGTitle");
    writeFile(folder / "one.mp3", std::string(1000, 'x') + tag);

    // For the time of the start the program reads from a file of the test's own and writes
    // its errors to another, so that the player's own streams can be told apart from them.
    fs::path errors = folder / "errors", input = folder / "input";
    writeFile(input, "keys\n");
    int savedInput = fcntl(0, F_DUPFD_CLOEXEC, 3), savedErrors = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int inputFile = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    int errorFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(savedInput, 0);
    ASSERT_GE(savedErrors, 0);
    ASSERT_GE(inputFile, 0);
    ASSERT_GE(errorFile, 0);
    dup2(inputFile, 0);
    dup2(errorFile, 2);
    signal(SIGCHLD, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &oldMask);

    keepOutsideDescriptorsFromChildren();
    setenv("FAKEPLAYER_MODE", "sleep:30", 1);
    choosePlayer(0);

    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    dup2(savedInput, 0);
    dup2(savedErrors, 2);
    for (int fd : {savedInput, savedErrors, inputFile, errorFile}) close(fd);

    const pid_t watcher = playerpid;
    ASSERT_GT(watcher, 0);
    const pid_t pid = waitForSleep(watcher);
    ASSERT_GT(pid, 0);
    std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
    // The standard three and no more: every other descriptor of the program and of this
    // process (the four above among them) is close-on-exec. The set is read until it holds
    // only those three, for up to two seconds, so that a failure shows a lasting leak.
    const std::set<int> standard = {0, 1, 2};
    std::set<int> seen = descriptorsIn(fdFolder);
    for (int i = 0; i < 200 && seen != standard; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = descriptorsIn(fdFolder);
    }
    EXPECT_EQ(seen, standard) << describeDescriptors(fdFolder, seen);
    EXPECT_EQ(fs::read_symlink(fdFolder + "/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fdFolder + "/1"), errors);
    EXPECT_EQ(fs::read_symlink(fdFolder + "/2"), errors);
    // The signals between 31 and SIGRTMIN belong to the C library, whose spawn leaves them
    // ignored in every child; all the others must be at their default and unblocked.
    uint64_t libraryOwn = 0;
    for (int sig = 32; sig < SIGRTMIN; sig++) libraryOwn |= uint64_t{1} << (sig - 1);
    EXPECT_EQ(std::stoull(statusLine(pid, "SigIgn"), nullptr, 16) & ~libraryOwn, 0u);
    EXPECT_EQ(std::stoull(statusLine(pid, "SigBlk"), nullptr, 16), 0u);
    // A session of its own, which it leads: no controlling terminal, and its process group
    // is signalled as one.
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_EQ(getpgid(pid), pid);
    // The child of its watcher, which leads a session of its own too.
    EXPECT_EQ(statusLine(pid, "PPid"), std::to_string(watcher));
    EXPECT_EQ(getsid(watcher), watcher);

    // The watcher ends as its player did.
    kill(pid, SIGKILL);
    int status = collect(watcher);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Whether process pid exists and has not ended (a defunct child counts as ended).
bool runs(pid_t pid) {
    std::string state = statusLine(pid, "State");
    return !state.empty() && state[0] != 'Z';
}

// Collects as the program's tick does, until done() or two seconds have passed.
bool collectUntil(const std::function<bool()> &done) {
    for (int i = 0; i < 200 && !done(); i++) {
        collectPlayerEnds();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A player whose descendant left its session and came back to the program as an orphan,
// its parent ended: the orphan stays while its player plays on, goes when the player ends
// (by itself or stopped), is collected, and the player's own end is the one the poll gives.
TEST_F(PlayerLaunch, AProcessThePlayerLeftGoesWithItsEnd) {
    const struct {
        const char *name;
        const char *then;  // what the player does once the orphan runs
        bool stopped;      // the test stops the player
    } cases[] = {
        {"ends", "exit 0", false},
        {"is stopped", "exec sleep 30", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "orphan");
        fs::path path = folder / "player";
        writeFile(path, std::string("#!/bin/sh\n(setsid sleep 30 & echo $! >orphan)\n") +
                            "while [ ! -s orphan ]; do :; done\nsleep 0.3\n" + c.then + "\n");
        chmod(path.c_str(), 0755);
        setRows({{".MP3", path.string(), " "}});
        setTunes({"one.mp3"});
        forgetPlayer();
        choosePlayer(0);
        const pid_t player = playerpid;
        ASSERT_GT(player, 0);
        pid_t orphan = 0;
        for (int i = 0; i < 200 && orphan == 0; i++) {
            std::istringstream(readFile(folder / "orphan")) >> orphan;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(orphan, 0);
        ASSERT_EQ(getsid(orphan), orphan);
        if (c.stopped) {
            waitForSleep(player);
            EXPECT_FALSE(collectUntil([&] { return !runs(orphan); }))
                << "ended while its player played";
            EXPECT_EQ(pollPlayer(), 0);
            EXPECT_EQ(stopRecordedPlayer(), player);
        } else {
            EXPECT_TRUE(collectUntil([] { return playerEndCollected(); }));
            EXPECT_EQ(pollPlayer(), player);
        }
        EXPECT_TRUE(collectUntil([&] { return !runs(orphan); }))
            << "the orphan outlived its player";
        EXPECT_TRUE(collectUntil([&] { return waitpid(orphan, nullptr, WNOHANG) < 0; }))
            << "the orphan was not collected";
        EXPECT_EQ(errno, ECHILD);
        if (c.stopped) {
            EXPECT_TRUE(collectUntil([&] { return !stoppedPlayerLeft(player); }));
        } else {
            EXPECT_EQ(playerpid, player);
            EXPECT_EQ(pollPlayer(), -1);
        }
        if (runs(orphan)) kill(orphan, SIGKILL);
    }
}

}  // namespace

// A name of a megabyte (a hand-made list may hold one) is cut in the line that names it, so
// that every try to play it does not write a megabyte to stderr.log.
TEST_F(PlayerLaunch, ALongNameIsCutInItsLine) {
    const std::string name = std::string(1 << 20, 'n') + ".mp3";
    const std::string cut = std::string(MESSAGE_NAME_BYTES, 'n') + "... (1048580 bytes)";
    setTunes({name});
    setRows({{".OGG", "/bin/true", " "}});
    forgetPlayer();
    testing::internal::CaptureStderr();
    choosePlayer(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "There is no player setup to handle " + std::string(MESSAGE_NAME_BYTES, 'N') +
                  "... (1048580 bytes)\n");
    setRows({{".MP3", (folder / "missing").string(), " "}});
    forgetPlayer();
    testing::internal::CaptureStderr();
    choosePlayer(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Cannot start '" + (folder / "missing").string() + "' to play " + cut +
                  ": No such file or directory\n");
}
