// The player table and the start of a player: reading zinto.ini into players, cutting a row's
// argument string into the player's words, starting the player for a tune without waiting, and
// the one record of the player process, through which alone it is signalled and collected.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "zinto.h"

namespace {

// The next field of a comma-separated line, as strtok would give it: commas before it are
// skipped, a run of commas is one separator, and the comma that ends the field is used up.
// Returns false when only commas (or nothing) are left.
bool nextField(const char **cursor, std::string *field) {
    const char *p = *cursor;
    while (*p == ',') p++;
    if (*p == '\0') {
        *cursor = p;
        return false;
    }
    const char *start = p;
    while (*p != '\0' && *p != ',') p++;
    field->assign(start, p);
    *cursor = (*p == ',') ? p + 1 : p;
    return true;
}

// Words of text between runs of any of the separator characters.
std::vector<std::string> splitWords(const char *text, const char *separators) {
    std::vector<std::string> words;
    const char *p = text;
    while (*p != '\0') {
        p += strspn(p, separators);
        size_t n = strcspn(p, separators);
        if (n > 0) words.emplace_back(p, n);
        p += n;
    }
    return words;
}

// The line end belongs to no field.
void cutAtLineEnd(std::string *field) {
    size_t end = field->find_first_of("\r\n");
    if (end != std::string::npos) field->erase(end);
}

}  // namespace

bool parsePlayerLine(const char *line, PlayerLine *out) {
    while (*line == ' ') line++;
    if (*line == '#') return false;

    std::string fields[3];
    int count = 0;
    const char *cursor = line;
    while (count < 3 && nextField(&cursor, &fields[count])) count++;
    if (count < 2) return false;
    cutAtLineEnd(&fields[count - 1]);

    out->extensions = splitWords(fields[0].c_str(), " ");
    if (out->extensions.empty()) return false;
    for (std::string &extension : out->extensions) upperAscii(&extension[0]);
    out->program = fields[1];
    out->arguments = count == 3 ? fields[2] : " ";
    return true;
}

bool readPlayerTable(const char *path) {
    int fd = openRegularFile(path);
    FILE *file = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        return false;
    }
    char buffer[1024];
    int lineNumber = 1;
    for (;;) {
        // The buffer is emptied before each read, so a line end in it is one that this read
        // gave, even when a NUL byte in the line hides it from strlen.
        memset(buffer, 0, sizeof buffer);
        if (fgets(buffer, sizeof buffer, file) == nullptr) break;
        // A line longer than the buffer comes in pieces; each piece is read as a line of its
        // own, but all of them carry the number of the line they came from.
        int thisLine = lineNumber;
        if (memchr(buffer, '\n', sizeof buffer) != nullptr) lineNumber++;

        PlayerLine line;
        if (!parsePlayerLine(buffer, &line)) continue;

        // A field that does not fit its row is never cut: a shortened program path would
        // start another program, a shortened extension would match other names.
        bool fits = line.program.size() < FIELD_SIZE && line.arguments.size() < FIELD_SIZE;
        for (const std::string &extension : line.extensions) {
            if (extension.size() >= FIELD_SIZE) fits = false;
        }
        if (!fits) {
            fprintf(stderr, "zinto.ini line %d: field too long, line skipped\n", thisLine);
            continue;
        }
        for (const std::string &extension : line.extensions) {
            if (playerCount >= MAX_PLAYERS) {
                fprintf(stderr, "zinto.ini line %d: too many players, %s skipped\n", thisLine,
                        extension.c_str());
                continue;
            }
            Player &row = players[playerCount];
            copyField(row.extension, sizeof row.extension, extension.c_str());
            copyField(row.program, sizeof row.program, line.program.c_str());
            copyField(row.arguments, sizeof row.arguments, line.arguments.c_str());
            playerCount++;
        }
    }
    fclose(file);
    return true;
}

void loadZintoPlayerList() {
    fputs("Loading player list...\n", stderr);
    if (!readPlayerTable("zinto.ini")) fputs("The zinto.ini file was not found.\n", stderr);
}

int findPlayerRow(const char *upperName) {
    for (int i = 0; i < playerCount; i++) {
        if (strstr(upperName, players[i].extension) != nullptr) return i;
    }
    return -1;
}

std::vector<std::string> cutArguments(const char *arguments) {
    std::vector<std::string> words = splitWords(arguments, " -");
    for (std::string &word : words) word.insert(0, "-");
    return words;
}

// ---------------------------------------------------------------------------------------------
// The player process
// ---------------------------------------------------------------------------------------------

PlayerProcess playerProcess;

timespec monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

long long millisecondsSince(const timespec &then) {
    timespec now = monotonicNow();
    return (now.tv_sec - then.tv_sec) * 1000LL + (now.tv_nsec - then.tv_nsec) / 1000000;
}

namespace {

// Players that were killed and whose end has not been collected yet. Each is a child of the
// program until then, so its id and its process group's id stay its own.
struct StoppedPlayer {
    pid_t pid;
    bool movesSequence;  // its end is the end the sequencer waits for (the view's stop)
};
std::vector<StoppedPlayer> stoppedChildren;
// A stopped player whose end moves the sequence has been collected since the last start.
bool stoppedEndCollected = false;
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

// Collects the end of child pid when it has ended, without waiting. True when this call
// collected it, with its status in *status; also when pid is no child of the program any more
// (status 0), which only a caller outside the program can bring about.
bool collectChild(pid_t pid, int *status) {
    pid_t result;
    do {
        result = waitpid(pid, status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == ECHILD) *status = 0;
    return result == pid || (result < 0 && errno == ECHILD);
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

// The line in stderr.log for a player that ended by itself with a status other than 0 or by a
// signal that the program did not send, so that a user can tell why a tune did not play.
void reportEnd(const PlayerProcess &player, int status) {
    if (player.signalled) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string how = WIFEXITED(status) ? "with status " + std::to_string(WEXITSTATUS(status))
                                        : "by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                              strsignal(WTERMSIG(status)) + ")";
    timespec end = player.endNoted ? player.endedAt : monotonicNow();
    double seconds = static_cast<double>((end.tv_sec - player.startedAt.tv_sec) * 1000LL +
                                         (end.tv_nsec - player.startedAt.tv_nsec) / 1000000) /
                     1000.0;
    fprintf(stderr, "%s ended %s after %.1f s playing %s\n", players[player.row].program,
            how.c_str(), seconds, tuneName(tunes[player.tune]).c_str());
    fflush(stderr);
}

// Collects every stopped player that has ended (never the recorded player).
void collectStopped() {
    for (size_t i = 0; i < stoppedChildren.size();) {
        int status;
        if (collectChild(stoppedChildren[i].pid, &status)) {
            if (stoppedChildren[i].movesSequence) stoppedEndCollected = true;
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
            putTerminalModesBack();
        } else {
            i++;
        }
    }
}

// Collects the end of the recorded player when it has ended: the record is then Ended.
void collectRecorded() {
    int status;
    if (playerProcess.state != PlayerProcess::Running) return;
    if (!collectChild(playerProcess.pid, &status)) return;
    reportEnd(playerProcess, status);
    PlayerProcess record = playerProcess;
    record.state = PlayerProcess::Ended;
    record.endSeen = false;
    setRecord(record);
    putTerminalModesBack();
}

// Kills the recorded player's process group and hands the player to the stopped ones, whose
// ends are collected later. The record then names no process that may be signalled.
void killAndHandOver(bool movesSequence) {
    signalPlayer(SIGKILL);
    stoppedChildren.push_back({playerProcess.pid, movesSequence});
}

}  // namespace

void signalPlayer(int sig) {
    if (playerProcess.state != PlayerProcess::Running) return;
    // Its end is not collected, so the id is still the player's; the player leads its own
    // process group, which reaches a wrapper's children too.
    if (sig == SIGKILL || sig == SIGTERM) playerProcess.signalled = true;
    if (kill(-playerProcess.pid, sig) == 0 && sig == SIGTERM) {
        terminateSent = true;
        terminateSentAt = monotonicNow();
    }
}

void collectPlayerEnds() {
    collectStopped();
    collectRecorded();
}

void collectStoppedPlayers() {
    collectStopped();
    // The recorded player is left for the tick to collect; the time of its end is kept.
    if (playerProcess.state == PlayerProcess::Running && !playerProcess.endNoted &&
        childHasEnded(playerProcess.pid)) {
        playerProcess.endNoted = true;
        playerProcess.endedAt = monotonicNow();
    }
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

void stopRecordedPlayer(bool endMovesSequence) {
    if (playerProcess.state == PlayerProcess::Running) killAndHandOver(endMovesSequence);
    setState(PlayerProcess::Empty);
}

bool playerEndCollected() { return playerProcess.state == PlayerProcess::Ended; }

bool takeStoppedEnd() {
    bool collected = stoppedEndCollected;
    stoppedEndCollected = false;
    return collected;
}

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
        while (!collectChild(pid, &status) && millisecondsSince(killed) < 200) {
            timespec pause = {0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        setState(PlayerProcess::Empty);
    }
    collectStopped();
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
    killAndHandOver(false);
    PlayerProcess record = playerProcess;
    record.state = PlayerProcess::Ended;
    record.endSeen = true;  // nothing of it is left to act on
    setRecord(record);
}

// The child's side of the start: a session of its own (no controlling terminal, its own
// process group), the end of the program's life as its own, input from /dev/null, output
// where the errors go, descriptors 0 to 2 alone, every signal at its default and none
// blocked. Runs between vfork and exec, so it only makes system calls; a failure of the exec
// is handed back through *error.
[[noreturn]] void execPlayer(const char *program, char *const argv[], pid_t parent,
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
    close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(program, argv);
    *error = errno;
    _exit(127);
}

// Starts program with argv (execPlayer) without waiting for it. Returns the child's process
// id, or -1 with the reason in *error when it could not be started.
pid_t spawnPlayer(const char *program, char *const argv[], int *error) {
    // Until the child has its own signal state, no handler of the program may run in it.
    sigset_t all, saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    volatile int childError = 0;
    const pid_t parent = getpid();
    pid_t pid = vfork();
    if (pid == 0) execPlayer(program, argv, parent, &childError);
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

void choosePlayer(int t) {
    const std::string listed = tuneName(tunes[t]);
    std::string name = listed;
    get_song_struct(listed.c_str());
    stopPreviousPlayer();

    if (playerCount > 0) upperAscii(&name[0]);
    int row = findPlayerRow(name.c_str());
    if (row < 0) {
        fprintf(stderr, "There is no player setup to handle %s\n", name.c_str());
        return;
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

    // A stop before this start no longer moves the sequence: this start is its next step.
    for (StoppedPlayer &stopped : stoppedChildren) stopped.movesSequence = false;
    stoppedEndCollected = false;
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
        fprintf(stderr, "Cannot start %s to play %s: %s\n", player.program, listed.c_str(),
                strerror(error));
    }
    setRecord(record);
}
