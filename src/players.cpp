// SPDX-License-Identifier: GPL-2.0-or-later
// The player process: the start of a player for a tune without waiting, and the one record
// of the player, through which alone it is signalled and collected. Which end of a player
// moves the sequence is the sequencer's to decide (playback.cpp); this file reports the ends.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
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

namespace {

// The name of tune t as the player table is searched for it: in upper case, and so it is
// shown, but for an empty table.
std::string searchedName(int t) {
    std::string name = tuneName(tunes[t]);
    if (playerCount > 0) upperAscii(&name[0]);
    return name;
}

}  // namespace

std::string noPlayerMessage(int t) {
    return "There is no player setup to handle " + nameForMessage(searchedName(t)) + "\n";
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

// The signal through which the program asks a player's watcher to send a signal to the
// player's group, the signal asked for in its value.
int requestSignal() { return SIGRTMIN; }

// Asks the watcher (the process the program started for a player, whose end it has not
// collected) to send sig to the player's group; SIGKILL ends the player and all it left, and
// then the watcher. True when the request went.
bool askWatcher(pid_t watcher, int sig) {
    // A watcher stopped from outside must be able to act on the end.
    if (sig == SIGKILL) kill(watcher, SIGCONT);
    sigval value{};
    value.sival_int = sig;
    return sigqueue(watcher, requestSignal(), value) == 0;
}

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

// Looks, without waiting and without collecting it, whether child pid has ended: info.si_pid
// is pid when it has. waitid's result, with errno set when it failed.
int peekChildEnd(pid_t pid, siginfo_t *info) {
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(pid), info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result;
}

// Whether child pid has ended, leaving its end to be collected, so that its id (and that of
// its process group) is still its own.
bool childHasEnded(pid_t pid) {
    siginfo_t info{};
    return peekChildEnd(pid, &info) != 0 || info.si_pid == pid;
}

// Collects the end of child pid when it has ended, without waiting. True when this call
// collected it, with its status in *status; also when pid is no child of the program any more
// (status 0), which only a caller outside the program can bring about. A watcher ends what
// its player left before it ends itself.
bool collectChild(pid_t pid, int *status) {
    siginfo_t info{};
    if (peekChildEnd(pid, &info) < 0) {
        *status = 0;
        return errno == ECHILD;
    }
    if (info.si_pid != pid) return false;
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
        if (collectChild(stoppedChildren[i], &status)) {
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
            putTerminalModesBack();
        } else {
            i++;
        }
    }
}

// The fields of the kernel's state line of process pid that follow its name (which may hold
// blanks and parentheses of its own): its state first. Empty when it cannot be read.
std::istringstream statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return std::istringstream(close == std::string::npos ? "" : line.substr(close + 1));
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
        std::istringstream fields = statFields(static_cast<pid_t>(pid));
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
    std::istringstream fields = statFields(pid);
    std::string field;
    // The start is the twentieth field after the name.
    for (int i = 0; i < 20 && fields >> field; i++) {
    }
    return fields ? std::atoll(field.c_str()) : -1;
}

// The processes that players left behind and that came back to the program, their subreaper,
// from a watcher that was killed (the watcher holds them otherwise), whatever group or session
// they made. Each one that has ended is collected; one that runs is ended, unless a player runs
// that may have started it (it began after that player), which it then goes with. None is a
// player: its end moves nothing, and the ids of the recorded and the stopped players are never
// taken for one.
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
    if (!collectChild(playerProcess.pid, &status)) return;
    reportEnd(playerProcess, status);
    PlayerProcess record = playerProcess;
    record.state = PlayerProcess::Ended;
    record.endPolled = false;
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
    // Its end is not collected, so the id is still its watcher's; the player leads its own
    // process group, which reaches a wrapper's children too.
    if (sig == SIGKILL || sig == SIGTERM) playerProcess.signalled = true;
    if (askWatcher(playerProcess.pid, sig) && sig == SIGTERM) {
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
    // The recorded player is left for the tick to collect; the time of its end is kept (its
    // watcher has ended what it started).
    if (playerProcess.state == PlayerProcess::Running && !playerProcess.endNoted &&
        childHasEnded(playerProcess.pid)) {
        playerProcess.endNoted = true;
        playerProcess.endedAt = monotonicNow();
    }
    endOrphans();
}

pid_t pollPlayer() {
    collectRecorded();
    switch (playerProcess.state) {
        case PlayerProcess::Running:
            return 0;
        case PlayerProcess::Ended:
            if (playerProcess.endPolled) return -1;
            playerProcess.endPolled = true;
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
        // Its group goes in any case: a wrapper's children may have outlived it. The watcher
        // ends it and all the player left; a watcher that does not end in time is killed, and
        // what it held comes back to the program.
        askWatcher(pid, SIGKILL);
        int status;
        bool collected = false;
        for (int sig : {0, SIGKILL}) {
            if (collected) break;
            if (sig != 0) kill(pid, sig);  // not collected: the id is still the watcher's
            timespec asked = monotonicNow();
            while (!(collected = collectChild(pid, &status)) && millisecondsSince(asked) < 200) {
                timespec pause = {0, 5 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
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
    record.endPolled = true;  // nothing of it is left to act on
    setRecord(record);
}

// What runs from here to spawnPlayer runs in a copy of the program made by the clone call
// (the watcher) or between vfork and exec (the player), while the program may have threads:
// system calls only, and kill and waitid made as system calls, which no loaded library wraps.

int sendSignal(pid_t pid, int sig) { return static_cast<int>(syscall(SYS_kill, pid, sig)); }

// Whether child pid has ended, its end left to collect.
bool hasEnded(pid_t pid) {
    siginfo_t info{};
    long result;
    do {
        result = syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT, nullptr);
    } while (result < 0 && errno == EINTR);
    return result == 0 && info.si_pid == pid;
}

// Closes every descriptor above 2 but keep and alsoKeep (-1 for none).
void closeAllBut(int keep, int alsoKeep) {
    unsigned from = 3;
    for (int fd : {std::min(keep, alsoKeep), std::max(keep, alsoKeep)}) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, ~0U, 0);
}

// The ids of the calling process's children, as the kernel lists them, into ids (room of them
// at most); -1 when it keeps no such list.
int listChildren(pid_t self, pid_t *ids, int room) {
    char path[64] = "/proc/self/task/";
    char digits[16];
    int n = 0;
    for (pid_t rest = self; rest > 0 && n < 16; rest /= 10) {
        digits[n++] = static_cast<char>('0' + rest % 10);
    }
    size_t at = strlen(path);
    while (n > 0) path[at++] = digits[--n];
    memcpy(path + at, "/children", sizeof "/children");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int count = 0;
    long value = -1;
    char buffer[512];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; i++) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                value = (value < 0 ? 0 : value * 10) + (buffer[i] - '0');
            } else if (value >= 0) {
                if (count < room) ids[count++] = static_cast<pid_t>(value);
                value = -1;
            }
        }
    }
    if (value >= 0 && count < room) ids[count++] = static_cast<pid_t>(value);
    close(fd);
    return count;
}

// Ends the player's process group, then every process the watcher holds: what the player left
// anywhere comes back to the watcher, its subreaper, as its parent ends, and is killed in
// turn, until no child is left. Returns the player's status (0 when it was not collected).
// Where the kernel lists no children, only what has ended is collected, and children that may
// not be signalled (set-user-ID programs) are not waited for: they go to the program's
// subreaper when the watcher ends.
int endEverything(pid_t self, pid_t player) {
    int playerStatus = 0;
    sendSignal(-player, SIGKILL);  // its end is not collected, so the group's id is its own
    for (;;) {
        pid_t ids[256];
        const int count = listChildren(self, ids, 256);
        int reached = 0;
        for (int i = 0; i < count; i++) reached += sendSignal(ids[i], SIGKILL) == 0 ? 1 : 0;
        int status;
        const bool block = count > 0 && reached > 0;
        pid_t collected = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (collected == player) playerStatus = status;
        if (collected < 0 && errno == EINTR) continue;
        if (collected <= 0) break;
    }
    return playerStatus;
}

// Ends the watcher as the player ended: with its status, or by the same signal, without a core
// dump of the watcher's own.
[[noreturn]] void endAs(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        prctl(PR_SET_DUMPABLE, 0);
        struct rlimit none {};
        setrlimit(RLIMIT_CORE, &none);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        sigaction(sig, &byDefault, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        sendSignal(getpid(), sig);
        _exit(128 + sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The player's side of the start: a session of its own (no controlling terminal, its own
// process group, which it leads, so that it cannot leave it), its end with its watcher's,
// every signal at its default and none blocked, descriptors 0 to 2 alone. A failure of the
// exec is handed back through *error.
[[noreturn]] void execPlayer(const char *program, char *const argv[], pid_t watcher,
                             volatile int *error) {
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != watcher) _exit(127);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    close_range(3, ~0U, 0);
    execv(program, argv);
    *error = errno;
    _exit(127);
}

// What the watcher is given by the program.
struct WatchSetup {
    pid_t program;
    int watchEnd;   // the read end of the pipe that only the program writes, or -1
    int reportEnd;  // where the watcher writes the errno of the start, 0 once the player runs
    int request;    // requestSignal()
    const char *path;
    char *const *argv;
};

// The watcher of a player: the process the program starts, in a session of its own, which
// starts the player as its child and is the subreaper of all the player leaves behind. It
// sends the player's group the signals the program asks for, and when the player ends, or
// the program does (however: the read of watchEnd comes to its end, or its parent changes),
// it ends the player's group and every process it holds, then ends as the player ended. It
// ignores every other signal, so that a player's signal to its group or a hang-up misses it.
[[noreturn]] void watchPlayer(const WatchSetup &setup) {
    setsid();
    // The program's death wakes the watcher even if it was stopped from outside.
    prctl(PR_SET_PDEATHSIG, SIGCONT);
    if (getppid() != setup.program) _exit(127);
    prctl(PR_SET_NAME, "zinto-watcher");
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // the program has said once where this is refused
    const pid_t self = getpid();
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGCONT, setup.request}) sigaddset(&watched, sig);
    sigprocmask(SIG_SETMASK, &watched, nullptr);
    struct sigaction act {};
    sigemptyset(&act.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        act.sa_handler = sigismember(&watched, sig) == 1 ? SIG_DFL : SIG_IGN;
        sigaction(sig, &act, nullptr);
    }
    int error = 0;
    int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(2, 1) < 0) error = errno;
    closeAllBut(setup.watchEnd, setup.reportEnd);
    int events = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (events < 0 && error == 0) error = errno;
    volatile int execError = 0;
    pid_t player = -1;
    if (error == 0) {
        player = vfork();
        if (player == 0) execPlayer(setup.path, setup.argv, self, &execError);
        error = player < 0 ? errno : execError;
    }
    while (write(setup.reportEnd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    close(setup.reportEnd);
    if (error != 0) {
        if (player > 0) waitpid(player, nullptr, 0);
        _exit(127);
    }
    pollfd ends[2] = {{events, POLLIN, 0}, {setup.watchEnd, POLLIN, 0}};
    bool programEnded = false;
    while (!programEnded && !hasEnded(player)) {
        if (ppoll(ends, setup.watchEnd < 0 ? 1 : 2, nullptr, nullptr) < 0 && errno != EINTR) {
            break;
        }
        signalfd_siginfo infos[8];
        ssize_t got;
        while ((got = read(events, infos, sizeof infos)) > 0) {
            for (size_t i = 0; i < static_cast<size_t>(got) / sizeof infos[0]; i++) {
                const int sig = infos[i].ssi_int;
                if (static_cast<int>(infos[i].ssi_signo) != setup.request) continue;
                if (sig == SIGKILL) {
                    endEverything(self, player);
                    endAs(SIGKILL);
                }
                // The player's end is not collected, so its group's id is still its own.
                if (sig > 0 && sig < NSIG) sendSignal(-player, sig);
            }
        }
        if (ends[1].revents != 0) {
            char byte;
            ssize_t n = read(setup.watchEnd, &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) programEnded = true;
        }
        if (getppid() != setup.program) programEnded = true;
    }
    const int status = endEverything(self, player);
    if (programEnded) _exit(0);
    endAs(status);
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

// Makes the program a subreaper, once: what a killed watcher held comes back to the program and
// is ended there. Each watcher asks the same of the kernel, which refuses it where it refuses
// the program, so this line speaks for both.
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

// The errno that the watcher wrote on report, 0 once the player runs; ECHILD when the watcher
// ended without a word.
int readReport(int report) {
    int error = 0;
    size_t got = 0;
    while (got < sizeof error) {
        ssize_t n = read(report, reinterpret_cast<char *>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return ECHILD;
        got += static_cast<size_t>(n);
    }
    return error;
}

// Starts the watcher of program with argv (watchPlayer) and waits only until the player has
// started. Returns the watcher's process id, which stands for the player's, or -1 with the
// reason in *error when it could not be started.
pid_t spawnPlayer(const char *program, char *const argv[], int *error) {
    becomeSubreaper();
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    const WatchSetup setup{getpid(), watchedEnd(), report[1], requestSignal(), program, argv};
    // Until the watcher has its own signal state, no handler of the program may run in it.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    // A copy of the program without the C library's fork handlers, as another thread may hold
    // their locks.
    long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) watchPlayer(setup);
    const int cloneError = errno;
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    close(report[1]);
    *error = pid < 0 ? cloneError : readReport(report[0]);
    close(report[0]);
    if (pid > 0 && *error != 0) {
        // The watcher ended without starting the player: nothing of it may be kept.
        while (waitpid(static_cast<pid_t>(pid), nullptr, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
    }
    return static_cast<pid_t>(pid);
}

}  // namespace

bool choosePlayer(int t) {
    const std::string listed = tuneName(tunes[t]);
    get_song_struct(listed.c_str());
    stopPreviousPlayer();

    int row = findPlayerRow(searchedName(t).c_str());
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
