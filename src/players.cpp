// The player table and the start of a player: reading zinto.ini into players, cutting a row's
// argument string into the player's words, spawning the player for a tune without waiting, and
// the record of the player process through which alone it is signalled and collected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
extern "C" {  // this C library's header declares its functions without C linkage
#include <sys/pidfd.h>
}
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
    if (!readPlayerTable("zinto.ini")) fputs("The zinto.ini file was not found.", stderr);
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

PlayerProcess playerProcess = {0, -1, false};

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

// Players that were killed and whose end has not been collected yet, each with its pidfd.
std::vector<PlayerProcess> stoppedChildren;
// When the recorded player was last sent SIGTERM, for the bounded wait at exit.
bool terminateSent = false;
timespec terminateSentAt;

constexpr PlayerProcess kNoProcess = {0, -1, false};

// Whether the process has ended, waiting at most timeout milliseconds for it. The pidfd turns
// readable at the end, whether or not the end has been collected since.
bool hasEnded(const PlayerProcess &process, int timeout = 0) {
    if (process.pidfd < 0) return true;
    struct pollfd fd = {process.pidfd, POLLIN, 0};
    timespec start = monotonicNow();
    int ready, left = timeout;
    // A signal (a tick still due) cuts the wait short; it goes on for what is left of it.
    while ((ready = poll(&fd, 1, left)) < 0 && errno == EINTR) {
        left = timeout - static_cast<int>(millisecondsSince(start));
        if (left < 0) left = 0;
    }
    return ready > 0;
}

// Collects the end of a process that has ended. True when this call collected it; false when
// it was collected before (by a wait for any child, or by the system while SIGCHLD is
// ignored), so there is nothing left of it.
bool collectEnd(const PlayerProcess &process) {
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_PIDFD, static_cast<id_t>(process.pidfd), &info, WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result == 0 && info.si_pid != 0;
}

void release(PlayerProcess *process) {
    if (process->pidfd >= 0) close(process->pidfd);
    *process = kNoProcess;
}

// Empties the record: a process whose end is still to be collected is kept for collection.
void retireRecord() {
    if (playerProcess.pid > 0 && !playerProcess.collected) {
        stoppedChildren.push_back(playerProcess);
        playerProcess = kNoProcess;
    } else {
        release(&playerProcess);
    }
}

// Whether the record holds the player that playerpid names (not one retired or failed).
bool recordIsPlayer() { return playerpid > 0 && playerProcess.pid == playerpid; }

// The one test of whether the player may be signalled or polled: its end not yet collected.
bool recordedRunning() {
    return recordIsPlayer() && playerProcess.pidfd >= 0 && !playerProcess.collected;
}

// The end of the recorded player seen through its pidfd: collected, by this call when the
// system has not done it already. True when this call collected it.
bool collectRecordedEnd() {
    bool collectedHere = collectEnd(playerProcess);
    playerProcess.collected = true;
    return collectedHere;
}

}  // namespace

void signalPlayer(int sig) {
    if (!recordedRunning()) return;
    // The pidfd names this very process: once it has ended, the signal reaches nobody.
    if (pidfd_send_signal(playerProcess.pidfd, sig, nullptr, 0) == 0 && sig == SIGTERM) {
        terminateSent = true;
        terminateSentAt = monotonicNow();
    }
}

pid_t pollPlayer() {
    int status;
    if (playerpid == -1) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) noteCollectedChild(pid);
        return pid;
    }
    if (!recordedRunning()) return -1;
    if (!hasEnded(playerProcess)) return 0;
    // While SIGCHLD is ignored the system does not keep an end for collection, so the poll
    // finds no child at once (an end that a start kept all the same is collected here).
    bool collectedHere = collectRecordedEnd();
    return collectedHere && childMode() != ChildMode::Ignored ? playerpid : -1;
}

void stopRecordedPlayer() {
    signalPlayer(SIGKILL);
    retireRecord();
}

bool playerEndCollected() { return recordIsPlayer() && playerProcess.collected; }

bool noteCollectedChild(pid_t pid) {
    if (playerProcess.pid == pid && !playerProcess.collected) {
        playerProcess.collected = true;
        return true;
    }
    for (size_t i = 0; i < stoppedChildren.size(); i++) {
        if (stoppedChildren[i].pid == pid) {
            release(&stoppedChildren[i]);
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
            break;
        }
    }
    return false;
}

void collectStoppedChildren() {
    for (size_t i = 0; i < stoppedChildren.size();) {
        if (hasEnded(stoppedChildren[i])) {
            collectEnd(stoppedChildren[i]);
            release(&stoppedChildren[i]);
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

void endPlayersAtExit() {
    if (playerProcess.pid > 0 && !playerProcess.collected && !hasEnded(playerProcess)) {
        if (terminateSent) {
            long long left = 1000 - millisecondsSince(terminateSentAt);
            if (left > 0 && hasEnded(playerProcess, static_cast<int>(left))) return;
        }
        pidfd_send_signal(playerProcess.pidfd, SIGKILL, nullptr, 0);
        hasEnded(playerProcess, 200);
    }
}

// ---------------------------------------------------------------------------------------------
// Launch
// ---------------------------------------------------------------------------------------------

namespace {

// Stops the player recorded last when it still runs. One that has ended is only collected:
// its process id may soon belong to another process.
void stopPreviousPlayer() {
    if (!recordedRunning()) return;
    if (hasEnded(playerProcess)) {
        collectRecordedEnd();
    } else {
        stopRecordedPlayer();
    }
}

// Spawns program with argv: input from /dev/null, output where the errors go, descriptors 0
// to 2 alone, every signal at its default and none blocked, in the program's own process
// group. Returns the child's process id, or -1 with the reason in *error when it could not be
// started; *pidfd is the child's pidfd.
pid_t spawnPlayer(const char *program, const std::vector<std::string> &argv, int *pidfd,
                  int *error) {
    std::vector<char *> vector;
    for (const std::string &arg : argv) vector.push_back(const_cast<char *>(arg.c_str()));
    vector.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    *error = posix_spawn_file_actions_init(&actions);
    if (*error != 0) return -1;
    *error = posix_spawnattr_init(&attributes);
    if (*error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    pid_t pid = -1;
    bool ready =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, 2, 1) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;

    // While SIGCHLD is ignored, a player that ends at once would be reaped before its pidfd is
    // opened and its id could go to another process: the end is kept for the time of the start.
    struct sigaction keep {}, saved;
    keep.sa_handler = SIG_DFL;
    sigemptyset(&keep.sa_mask);
    bool ignored = childMode() == ChildMode::Ignored;
    if (ignored) sigaction(SIGCHLD, &keep, &saved);
    *pidfd = -1;
    if (!ready) {
        *error = ENOMEM;
    } else {
        *error = posix_spawn(&pid, program, &actions, &attributes, vector.data(), environ);
    }
    if (*error != 0) {
        pid = -1;
    } else {
        *pidfd = pidfd_open(pid, 0);
        if (*pidfd < 0) {
            // Without a pidfd the player could never be signalled safely: it is not kept.
            *error = errno;
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    if (ignored) sigaction(SIGCHLD, &saved, nullptr);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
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
    std::vector<std::string> argv;
    argv.emplace_back(player.program);
    for (std::string &word : cutArguments(player.arguments)) argv.push_back(std::move(word));
    // A name that begins with '-' would be read by the player as an option.
    argv.push_back(listed[0] == '-' ? "./" + listed : listed);

    retireRecord();
    int pidfd, error;
    playerpid = spawnPlayer(player.program, argv, &pidfd, &error);
    if (playerpid > 0) {
        playerProcess = {playerpid, pidfd, false};
    } else {
        fprintf(stderr, "Cannot start %s: %s\n", player.program, strerror(error));
    }
}
