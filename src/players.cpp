// The player table and the start of a player: reading zinto.ini into players, cutting a row's
// argument string into the player's words, and spawning the player for a tune without waiting.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
    while (fgets(buffer, sizeof buffer, file) != nullptr) {
        // A line longer than the buffer comes in pieces; each piece is read as a line of its
        // own, but all of them carry the number of the line they came from.
        int thisLine = lineNumber;
        size_t length = strlen(buffer);
        if (length > 0 && buffer[length - 1] == '\n') lineNumber++;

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

namespace {

// Stops the player recorded last when it still runs. One that has ended is only marked as
// collected: its process id may soon belong to another process.
void stopPreviousPlayer() {
    if (playerpid <= 0 || playerCollected) return;
    int status;
    pid_t result = waitpid(playerpid, &status, WNOHANG);
    if (result == 0) {
        kill(playerpid, SIGKILL);
        rememberStoppedChild(playerpid);
    } else if (result == playerpid || (result < 0 && errno == ECHILD)) {
        // Ended by itself, or already reaped by the system while SIGCHLD was ignored.
        playerCollected = true;
    }
}

// Spawns program with argv: input from /dev/null, output where the errors go, every signal
// at its default and none blocked, in the program's own process group. Returns the child's
// process id, or -1 when it could not be started.
pid_t spawnPlayer(const char *program, const std::vector<std::string> &argv) {
    std::vector<char *> vector;
    for (const std::string &arg : argv) vector.push_back(const_cast<char *>(arg.c_str()));
    vector.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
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
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    if (!ready || posix_spawn(&pid, program, &actions, &attributes, vector.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

void choosePlayer(int t) {
    std::string name = tunes[t].name;
    get_song_struct(tunes[t].name);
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
    const char *filename = tunes[t].name;
    argv.push_back(filename[0] == '-' ? std::string("./") + filename : std::string(filename));

    playerpid = spawnPlayer(player.program, argv);
    playerCollected = false;
}
