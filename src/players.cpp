// SPDX-License-Identifier: GPL-2.0-or-later
// The player process: the start of a player for a tune without waiting, and the one record
// of the player, through which alone it is signalled and collected. Which end of a player
// moves the sequence is the sequencer's to decide (playback.cpp); this file reports the ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "zinto.h"

namespace {

// What the load said when it read no table, for the user to see when nothing can play.
std::string noTableText;

}  // namespace

void loadZintoPlayerList() {
    fputs("Loading player list...\n", stderr);
    std::string path = findPlayerFile();
    if (path.empty()) {
        noTableText = "The zinto.ini file was not found.\n";
    } else if (!readPlayerTable(path.c_str())) {
        bool file = errno != EISDIR && errno != NOT_REGULAR;
        noTableText = "Cannot read " + path + ": " + (file ? strerror(errno) : "not a file") + "\n";
    } else {
        fprintf(stderr, "Player list read from %s\n", path.c_str());
    }
    fputs(noTableText.c_str(), stderr);
}

const std::string &playerListTrouble() { return noTableText; }

std::string noPlayerMessage(int t) {
    std::string name = tuneName(tunes[t]);
    // The name is searched in upper case, and so it is shown, but for an empty table.
    if (playerCount > 0) upperAscii(&name[0]);
    return "There is no player setup to handle " + nameForMessage(name) + "\n";
}

// ---------------------------------------------------------------------------------------------
// The player process
// ---------------------------------------------------------------------------------------------

int playerpid = 0;
PlayerProcess playerProcess;

namespace {

// Players that were killed and whose end has not been collected yet. Each is a child of the
// program until then, so its id and its process group's id stay its own.
std::vector<pid_t> stoppedChildren;
// When the recorded player was last sent SIGTERM, for the bounded wait at exit.
bool terminateSent = false;
timespec terminateSentAt;

// The one writer of the record: playerpid follows it, 0 when it is empty, -1 after a start
// that failed, else the player's id (also while its end waits to be acted on).
void setRecord(const PlayerProcess &record) {
    playerProcess = record;
    switch (record.state) {
        case PlayerProcess::Empty:
            playerpid = 0;
            break;
        case PlayerProcess::Failed:
            playerpid = -1;
            break;
        case PlayerProcess::Running:
        case PlayerProcess::Ended:
            playerpid = record.pid;
            break;
    }
}

void setState(PlayerProcess::State state) {
    PlayerProcess record = playerProcess;
    record.state = state;
    setRecord(record);
}

// Whether child pid has ended, leaving its end to be collected, so that its id (and that of
// its process group) is still its own.
bool childHasEnded(pid_t pid) {
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result != 0 || info.si_pid == pid;
}

// Collects the end of child pid when it has ended, without waiting. True when this call
// collected it, with its status in *status; also when pid is no child of the program any more
// (status 0), which only a caller outside the program can bring about. Unless groupEnded (it
// was killed whole already), the group that pid leads is ended first, while its id cannot yet
// go to another process: nothing a player started outlives it.
bool collectChild(pid_t pid, bool groupEnded, int *status) {
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        *status = 0;
        return errno == ECHILD;
    }
    if (info.si_pid != pid) return false;
    if (!groupEnded) kill(-pid, SIGKILL);
    while (waitpid(pid, status, 0) < 0) {
        if (errno != EINTR) {
            *status = 0;
            break;
        }
    }
    return true;
}

// The line in stderr.log for a player that ended by itself with a status other than 0 or by a
// signal that the program did not send, so that a user can tell why a tune did not play.
void reportEnd(const PlayerProcess &player, int status) {
    if (player.signalled) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string how = WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                        : "by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                              strsignal(WTERMSIG(status)) + ")";
    timespec end = player.endNoted ? player.endedAt : monotonicNow();
    double seconds = static_cast<double>(millisecondsBetween(player.startedAt, end)) / 1000.0;
    fprintf(stderr, "%s ended %s after %.1f s playing %s\n", players[player.row].program,
            how.c_str(), seconds, nameForMessage(tuneName(tunes[player.tune])).c_str());
    fflush(stderr);
}

// Collects every stopped player that has ended (never the recorded player).
void collectStopped() {
    for (size_t i = 0; i < stoppedChildren.size();) {
        int status;
        if (collectChild(stoppedChildren[i], true, &status)) {
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
            putTerminalModesBack();
        } else {
            i++;
        }
    }
}

// The program's children, from the kernel's list of each thread's children, or where it keeps
// none, from the parent of every process.
std::vector<pid_t> programChildren() {
    std::vector<pid_t> children;
    const std::string self = "/proc/" + std::to_string(getpid());
    DIR *tasks = opendir((self + "/task").c_str());
    bool listed = false;
    while (tasks != nullptr) {
        dirent *task = readdir(tasks);
        if (task == nullptr) break;
        if (task->d_name[0] == '.') continue;
        std::ifstream list(self + "/task/" + task->d_name + "/children");
        if (!list) continue;
        listed = true;
        for (pid_t pid; list >> pid;) children.push_back(pid);
    }
    if (tasks != nullptr) closedir(tasks);
    if (listed) return children;
    DIR *all = opendir("/proc");
    while (all != nullptr) {
        dirent *entry = readdir(all);
        if (entry == nullptr) break;
        char *end;
        long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        if (parent == getpid()) children.push_back(static_cast<pid_t>(pid));
    }
    if (all != nullptr) closedir(all);
    return children;
}

// When process pid began, in the kernel's ticks since boot; -1 when that cannot be read.
long long processStart(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // The start is the twentieth field after the name.
    for (int i = 0; i < 20 && fields >> field; i++) {
    }
    return fields ? std::atoll(field.c_str()) : -1;
}

// The processes that players left behind: as the program is their subreaper, a player's
// descendant comes back to it when its parent ends, whatever group or session it made. Each
// one that has ended is collected; one that runs is ended, unless a player runs that may have
// started it (it began after that player), which it then goes with. None is a player: its end
// moves nothing, and the ids of the recorded and the stopped players are never taken for one.
void endOrphans() {
    const bool running = playerProcess.state == PlayerProcess::Running;
    const long long playerStart = running ? processStart(playerProcess.pid) : -1;
    bool collected = false;
    for (pid_t pid : programChildren()) {
        bool recorded = playerProcess.state != PlayerProcess::Empty &&
                        playerProcess.state != PlayerProcess::Failed && pid == playerProcess.pid;
        if (recorded || stoppedPlayerLeft(pid)) continue;
        // It is a child of the program and not collected, so the id is still its own.
        if (childHasEnded(pid)) {
            while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
            }
            collected = true;
            continue;
        }
        long long start = processStart(pid);
        if (!running || playerStart < 0 || start < 0 || start < playerStart) kill(pid, SIGKILL);
    }
    if (collected) putTerminalModesBack();
}

// Collects the end of the recorded player when it has ended: the record is then Ended.
void collectRecorded() {
    int status;
    if (playerProcess.state != PlayerProcess::Running) return;
    if (!collectChild(playerProcess.pid, playerProcess.groupEnded, &status)) return;
    reportEnd(playerProcess, status);
    PlayerProcess record = playerProcess;
    record.state = PlayerProcess::Ended;
    record.endSeen = false;
    setRecord(record);
    putTerminalModesBack();
}

// Kills the recorded player's process group and hands the player to the stopped ones, whose
// ends are collected later. The record then names no process that may be signalled.
void killAndHandOver() {
    signalPlayer(SIGKILL);
    stoppedChildren.push_back(playerProcess.pid);
}

}  // namespace

void signalPlayer(int sig) {
    if (playerProcess.state != PlayerProcess::Running) return;
    // Its end is not collected, so the id is still the player's; the player leads its own
    // process group, which reaches a wrapper's children too.
    if (sig == SIGKILL || sig == SIGTERM) playerProcess.signalled = true;
    if (sig == SIGKILL) playerProcess.groupEnded = true;
    if (kill(-playerProcess.pid, sig) == 0 && sig == SIGTERM) {
        terminateSent = true;
        terminateSentAt = monotonicNow();
    }
}

void collectPlayerEnds() {
    collectStopped();
    collectRecorded();
    endOrphans();
}

void collectStoppedPlayers() {
    collectStopped();
    // The recorded player is left for the tick to collect; the time of its end is kept, and
    // what it started goes now, while its group's id is still its own.
    if (playerProcess.state == PlayerProcess::Running && !playerProcess.endNoted &&
        childHasEnded(playerProcess.pid)) {
        playerProcess.endNoted = true;
        playerProcess.endedAt = monotonicNow();
        kill(-playerProcess.pid, SIGKILL);
        playerProcess.groupEnded = true;
    }
    endOrphans();
}

pid_t pollPlayer() {
    collectRecorded();
    switch (playerProcess.state) {
        case PlayerProcess::Running:
            return 0;
        case PlayerProcess::Ended:
            if (playerProcess.endSeen) return -1;
            playerProcess.endSeen = true;
            return playerProcess.pid;
        case PlayerProcess::Failed:
            // As after any end: the step waits until the players stopped before are collected.
            return stoppedChildren.empty() ? -1 : 0;
        case PlayerProcess::Empty:
            break;
    }
    return -1;
}

pid_t stopRecordedPlayer() {
    pid_t stopped = 0;
    if (playerProcess.state == PlayerProcess::Running) {
        killAndHandOver();
        stopped = playerProcess.pid;
    }
    setState(PlayerProcess::Empty);
    return stopped;
}

bool stoppedPlayerLeft(pid_t pid) {
    return std::find(stoppedChildren.begin(), stoppedChildren.end(), pid) != stoppedChildren.end();
}

bool playerEndCollected() { return playerProcess.state == PlayerProcess::Ended; }

bool playerRecorded() { return playerProcess.state != PlayerProcess::Empty; }

void forgetPlayerForTesting() { setState(PlayerProcess::Empty); }

void setPlayerStateForTesting(PlayerProcess::State state) { setState(state); }

void endPlayersAtExit() {
    if (playerProcess.state == PlayerProcess::Running) {
        const pid_t pid = playerProcess.pid;
        // A player sent SIGTERM gets the rest of a second from then to end by itself.
        long long left = terminateSent ? 1000 - millisecondsSince(terminateSentAt) : 0;
        timespec start = monotonicNow();
        while (!childHasEnded(pid) && millisecondsSince(start) < left) {
            timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        // Its group goes in any case: a wrapper's children may have outlived it. The leader's
        // end is not collected yet, so the group's id is still its own.
        kill(-pid, SIGKILL);
        timespec killed = monotonicNow();
        int status;
        while (!collectChild(pid, true, &status) && millisecondsSince(killed) < 200) {
            timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        setState(PlayerProcess::Empty);
    }
    collectStopped();
    // Whatever the players left comes back to the program as they end: each child is ended
    // and collected until none is left, for at most half a second.
    timespec start = monotonicNow();
    for (;;) {
        std::vector<pid_t> children = programChildren();
        if (children.empty() || millisecondsSince(start) >= 500) break;
        for (pid_t pid : children) {
            if (!childHasEnded(pid)) kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------------------------

namespace {

// Stops the player recorded last when it still runs. One that has ended is only collected:
// its end is acted on by whoever started this one.
void stopPreviousPlayer() {
    collectPlayerEnds();
    if (playerProcess.state != PlayerProcess::Running) return;
    killAndHandOver();
    PlayerProcess record = playerProcess;
    record.state = PlayerProcess::Ended;
    record.endSeen = true;  // nothing of it is left to act on
    setRecord(record);
}

// The watcher of a player: a process in the player's group that holds the group's id for it
// and ends the whole group once the program has ended, however it ended, which it learns when
// the read of watchEnd (a pipe whose other end only the program holds) comes to its end. A
// killed program's player learns of the end itself; a wrapper's children learn of it here.
// The group's SIGKILL ends the watcher too. It only makes system calls.
[[noreturn]] void watchProgram(int watchEnd) {
    if (watchEnd > 3) close_range(3, static_cast<unsigned>(watchEnd) - 1, 0);
    close_range(static_cast<unsigned>(watchEnd) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (;;) {
        char byte;
        ssize_t n = read(watchEnd, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    kill(0, SIGKILL);
    _exit(0);
}

// The child's side of the start: a session of its own (no controlling terminal, its own
// process group), the end of the program's life as its own, input from /dev/null, output
// where the errors go, descriptors 0 to 2 alone, every signal at its default and none
// blocked, and a watcher in its group when watchEnd is not -1. Runs between vfork and exec,
// so it only makes system calls (the watcher is a copy made by the clone call itself); a
// failure of the exec is handed back through *error, and its watcher is ended then.
[[noreturn]] void execPlayer(const char *program, char *const argv[], pid_t parent, int watchEnd,
                             volatile int *error) {
    setsid();
    // The player ends when the program dies, however it dies; a program that died before
    // this line is no longer the parent.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &byDefault, nullptr);
    int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(2, 1) < 0) {
        *error = errno;
        _exit(127);
    }
    long watcher = watchEnd < 0 ? -1 : syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (watcher == 0) watchProgram(watchEnd);
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, argv);
    *error = errno;
    if (watcher > 0) {
        kill(static_cast<pid_t>(watcher), SIGKILL);
        waitpid(static_cast<pid_t>(watcher), nullptr, 0);
    }
    _exit(127);
}

// The pipe whose end the players' watchers wait on, made with the first player; -1 where no
// pipe could be made, which is said once in stderr.log.
int watchedEnd() {
    static int ends[2] = {-1, -1};
    static bool made = false;
    if (!made) {
        made = true;
        if (pipe2(ends, O_CLOEXEC) != 0) {
            fprintf(stderr,
                    "Cannot watch over the players: %s. Should Zinto be killed, what a player "
                    "started may outlive it.\n",
                    strerror(errno));
            fflush(stderr);
        }
    }
    return ends[0];
}

// Makes the program the subreaper of its players, once: a player's descendant whose parent
// ends comes back to the program, whatever group or session it made, and is ended there.
void becomeSubreaper() {
    static bool asked = false;
    if (asked) return;
    asked = true;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr,
                "Cannot keep the processes of the players as the program's own: %s. A process "
                "that leaves its player's group may outlive it.\n",
                strerror(errno));
        fflush(stderr);
    }
}

// Starts program with argv (execPlayer) without waiting for it. Returns the child's process
// id, or -1 with the reason in *error when it could not be started.
pid_t spawnPlayer(const char *program, char *const argv[], int *error) {
    becomeSubreaper();
    // Until the child has its own signal state, no handler of the program may run in it.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    volatile int childError = 0;
    const pid_t parent = getpid();
    const int watchEnd = watchedEnd();
    pid_t pid = vfork();
    if (pid == 0) execPlayer(program, argv, parent, watchEnd, &childError);
    *error = pid < 0 ? errno : childError;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (pid > 0 && *error != 0) {
        // The child ended without starting the player: nothing of it may be kept.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    return pid;
}

}  // namespace

bool choosePlayer(int t) {
    const std::string listed = tuneName(tunes[t]);
    std::string name = listed;
    get_song_struct(listed.c_str());
    stopPreviousPlayer();

    if (playerCount > 0) upperAscii(&name[0]);
    int row = findPlayerRow(name.c_str());
    if (row < 0) {
        fputs(noPlayerMessage(t).c_str(), stderr);
        return false;
    }

    const Player &player = players[row];
    std::vector<std::string> words;
    words.emplace_back(player.program);
    for (std::string &word : cutArguments(player.arguments)) words.push_back(std::move(word));
    // A name that begins with '-' would be read by the player as an option.
    words.push_back(listed[0] == '-' ? "./" + listed : listed);
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);

    terminateSent = false;
    int error;
    pid_t pid = spawnPlayer(player.program, argv.data(), &error);
    PlayerProcess record;
    record.state = PlayerProcess::Failed;
    record.tune = t;
    record.row = row;
    record.startedAt = monotonicNow();
    if (pid > 0) {
        record.state = PlayerProcess::Running;
        record.pid = pid;
    } else {
        // Quoted, so that a blank that the row's comma left before the path shows.
        fprintf(stderr, "Cannot start '%s' to play %s: %s\n", player.program,
                nameForMessage(listed).c_str(), strerror(error));
    }
    setRecord(record);
    return true;
}
