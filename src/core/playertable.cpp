// SPDX-License-Identifier: GPL-2.0-or-later
// The player table: the rows that zinto.ini gives, each an extension, a program and its
// argument string, and the cut of that string into the player's words.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"

Player players[MAX_PLAYERS];
int playerCount = 0;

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

std::vector<std::string> playerFilePlaces() {
    std::vector<std::string> places{"./zinto.ini"};
    const char *config = getenv("XDG_CONFIG_HOME");
    const char *home = getenv("HOME");
    if (config != nullptr && config[0] == '/') {
        places.push_back(std::string(config) + "/zinto/zinto.ini");
    } else if (home != nullptr && home[0] != '\0') {
        places.push_back(std::string(home) + "/.config/zinto/zinto.ini");
    }
    places.push_back(SYSTEM_PLAYER_FILE);
    return places;
}

std::string findPlayerFile() {
    for (const std::string &place : playerFilePlaces()) {
        // A file that is there but cannot be read is still the one meant, and its reader
        // says why; a place that cannot be looked into (another user's home) passes it on.
        struct stat st;
        if (stat(place.c_str(), &st) == 0) return place;
    }
    return "";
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
            if (!addPlayerRow(extension.c_str(), line.program.c_str(), line.arguments.c_str())) {
                fprintf(stderr, "zinto.ini line %d: too many players, %s skipped\n", thisLine,
                        extension.c_str());
            }
        }
    }
    fclose(file);
    return true;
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

bool addPlayerRow(const char *extension, const char *program, const char *arguments) {
    if (playerCount >= MAX_PLAYERS) return false;
    Player &row = players[playerCount];
    copyField(row.extension, sizeof row.extension, extension);
    copyField(row.program, sizeof row.program, program);
    copyField(row.arguments, sizeof row.arguments, arguments);
    playerCount++;
    return true;
}

void clearPlayerTable() {
    playerCount = 0;
    memset(players, 0, sizeof players);
}
