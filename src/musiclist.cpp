// The music list file: read once at start-up into the tune table, written back at ESC.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

[[noreturn]] void missingList(const char *first, const char *second) {
    leaveCurses();
    reportToUser(first);
    if (second != nullptr) reportToUser(second);
    exit(1);
}

// What the list file was when it was read, and whether writing the tune table back would give
// the same bytes again (every line already "%s#%d\n"): then a save only needs the backup.
struct stat loadedList;
bool listIsWrittenForm = false;

// Memory for a large table that lives until exit: fresh zeroed pages, in huge pages where the
// system has them, which a million-tune list fills many times faster than small ones.
void *takeBlock(size_t size) {
    if (size < (1 << 21)) return calloc(1, size);
    void *block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    madvise(block, size, MADV_HUGEPAGE);
    return block;
}

// Reads the whole of fd into one block with room for a NUL after it. The block is sized by
// the file; a file that grew since then goes on in an ordinary heap block twice as large.
char *readWhole(int fd, size_t *size) {
    struct stat st;
    size_t capacity = 1 << 16;
    // One byte more than the file and its NUL, so that reading up to the end needs no growth.
    if (fstat(fd, &st) == 0 && st.st_size > 0) capacity = static_cast<size_t>(st.st_size) + 2;
    char *block = static_cast<char *>(takeBlock(capacity));
    size_t used = 0;
    while (block != nullptr) {
        if (used + 1 >= capacity) {
            char *larger = static_cast<char *>(malloc(capacity * 2));
            if (larger != nullptr) memcpy(larger, block, used);
            block = larger;  // the first block stays taken; this happens only to a growing file
            capacity *= 2;
            continue;
        }
        ssize_t n = read(fd, block + used, capacity - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    if (block == nullptr) return nullptr;
    block[used] = '\0';
    *size = used;
    return block;
}

// Creates a temporary file in the folder of path, with path's permissions when it exists, so
// that a rename can put it in path's place. Its name goes to *name; -1 when it cannot be made.
int createBeside(const char *path, std::string *name) {
    *name = std::string(path) + ".XXXXXX";
    int fd = mkostemp(&(*name)[0], O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && stat(path, &st) == 0) fchmod(fd, st.st_mode & 07777);
    return fd;
}

void printDot(int i) {
    if (i % 10 == 0) fputc('.', stdout);
}

}  // namespace

ListLine splitListLine(const char *line, size_t len) {
    ListLine result{len, 0};
    const char *hash = static_cast<const char *>(memchr(line, '#', len));
    if (hash == nullptr) return result;
    result.nameLength = static_cast<size_t>(hash - line);
    const char *p = hash + 1;
    const char *end = line + len;
    while (p < end && isBlank(*p)) p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    long long value = 0;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
        digits = true;
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
        p++;
    }
    if (!digits) return result;
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    result.length = static_cast<int32_t>(value);
    return result;
}

void countLines(const char *file) {
    nrsongs = 0;
    int fd = openRegularFile(file);
    if (fd < 0) {
        missingList("I'm sorry, I can't find the playlist (called 'list').\n",
                    "Please check to make certain you have created one.");
    }
    static char buffer[1 << 20];
    char last = '\n';
    bool any = false;
    long long lines = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (const char *q = buffer, *end = buffer + n;
             (q = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(end - q))));
             q++) {
            lines++;
        }
        last = buffer[n - 1];
        any = true;
    }
    close(fd);
    if (!any || last != '\n') lines++;
    nrsongs = lines > INT_MAX ? INT_MAX : static_cast<int>(lines);
}

// True when line (without its line end) is already in the written form of its name and length.
static bool inWrittenForm(const char *line, size_t len, const ListLine &parsed) {
    if (parsed.nameLength == len) return false;  // no '#'
    char number[16];
    auto res = std::to_chars(number, number + sizeof number, parsed.length);
    size_t digits = static_cast<size_t>(res.ptr - number);
    return len - parsed.nameLength - 1 == digits &&
           memcmp(line + parsed.nameLength + 1, number, digits) == 0;
}

bool parseMusicList(char *block, size_t size, Tune *table, int count) {
    bool writtenForm = size > 0;
    char *p = block;
    char *end = block + size;
    int i = 0;
    // A line of any length is one tune; when the file grew after counting, the table keeps
    // the lines counted, and a file that shrank leaves the last records with empty names.
    while (i < count && p < end) {
        char *newline = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        char *lineEnd = newline != nullptr ? newline : end;
        size_t len = static_cast<size_t>(lineEnd - p);
        if (newline != nullptr && len > 0 && p[len - 1] == '\r') {
            len--;
            writtenForm = false;
        }
        ListLine line = splitListLine(p, len);
        if (newline == nullptr || !inWrittenForm(p, len, line)) writtenForm = false;
        table[i].name = p;
        table[i].nameLength = static_cast<uint32_t>(line.nameLength);
        table[i].length = line.length;
        table[i].flags = 0;
        p[line.nameLength] = '\0';
        i++;
        p = newline != nullptr ? newline + 1 : end;
    }
    if (p < end) writtenForm = false;
    for (; i < count; i++) {
        table[i] = Tune{end, 0, 0, 0};  // points at the block's final NUL
        writtenForm = false;
    }
    return writtenForm;
}

void loadMusicList() {
    countLines(musiclist);
    int fd = openRegularFile(musiclist);
    if (fd < 0) missingList("No music list found.", nullptr);
    size_t size = 0;
    // The names live in this one block: each line's name is ended in place by a NUL.
    char *block = readWhole(fd, &size);
    bool sameFile = fstat(fd, &loadedList) == 0 && static_cast<size_t>(loadedList.st_size) == size;
    close(fd);
    tunes = static_cast<Tune *>(takeBlock(static_cast<size_t>(nrsongs) * sizeof(Tune)));
    if (block == nullptr || tunes == nullptr) {
        leaveCurses();
        reportToUser("Not enough memory for the music list.\n");
        exit(1);
    }
    listIsWrittenForm = parseMusicList(block, size, tunes, nrsongs) && sameFile;
}

bool writeTuneTable(int fd, const Tune *table, int count, void (*progress)(int)) {
    std::string out;
    out.reserve(1 << 20);
    for (int i = 0; i < count; i++) {
        const Tune &tune = table[i];
        size_t len = tune.nameLength != 0 ? tune.nameLength : strlen(tune.name);
        out.append(tune.name, len);
        char number[16];
        number[0] = '#';
        auto res = std::to_chars(number + 1, number + sizeof number - 1, tune.length);
        *res.ptr++ = '\n';
        out.append(number, static_cast<size_t>(res.ptr - number));
        if (progress != nullptr) progress(i);
        if (out.size() >= (1 << 20)) {
            if (!writeAll(fd, out.data(), out.size())) return false;
            out.clear();
        }
    }
    return writeAll(fd, out.data(), out.size());
}

SaveResult saveMusicList(const char *path, const Tune *table, int count, void (*progress)(int)) {
    std::string temporary;
    int fd = createBeside(path, &temporary);
    if (fd < 0) return {SaveResult::CannotCreate, errno};
    SaveResult result{SaveResult::Saved, 0};
    std::string backup = std::string(path) + ".old";
    if (!writeTuneTable(fd, table, count, progress) || fsync(fd) != 0) {
        result = {SaveResult::Failed, errno};
    }
    if (close(fd) != 0 && result.outcome == SaveResult::Saved) result = {SaveResult::Failed, errno};
    if (result.outcome == SaveResult::Saved && rename(path, backup.c_str()) != 0) {
        result = {SaveResult::Failed, errno};
    }
    if (result.outcome == SaveResult::Saved && rename(temporary.c_str(), path) != 0) {
        result = {SaveResult::Failed, errno};
        rename(backup.c_str(), path);  // put the old list back under its name
    }
    if (result.outcome != SaveResult::Saved) unlink(temporary.c_str());
    return result;
}

// True when the list file is still the one that was read and is in the written form already.
static bool listUnchangedSinceLoad() {
    struct stat now;
    return listIsWrittenForm && stat(musiclist, &now) == 0 && now.st_dev == loadedList.st_dev &&
           now.st_ino == loadedList.st_ino && now.st_size == loadedList.st_size &&
           now.st_mtim.tv_sec == loadedList.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == loadedList.st_mtim.tv_nsec;
}

// Copies path to path.old through a temporary file, so that path.old is never half written.
static bool backUpList(const char *path) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string temporary;
    int out = createBeside(path, &temporary);
    bool ok = out >= 0;
    struct stat st;
    while (ok) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
    }
    ok = ok && fstat(out, &st) == 0 && st.st_size == loadedList.st_size;
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    std::string backup = std::string(path) + ".old";
    if (ok && rename(temporary.c_str(), backup.c_str()) != 0) ok = false;
    if (!ok && out >= 0) unlink(temporary.c_str());
    return ok;
}

void quitAndSave() {
    leaveCurses();
    signalPlayer(SIGTERM);
    if (access(musiclist, W_OK) != 0 || oneShotPlaylist > 0) exit(0);

    // Nothing may interrupt the save half way.
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGHUP);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, nullptr);
    signal(SIGXFSZ, SIG_IGN);  // a file size limit makes the write fail instead of killing us

    fputs("Saving music list...", stdout);
    if (listUnchangedSinceLoad() && backUpList(musiclist)) {
        // Writing the table back would give the very same bytes: the list stays as it is and
        // only the backup, which is what the list holds now, is made.
        for (int i = 0; i < nrsongs; i++) printDot(i);
        fputc('\n', stdout);
        fflush(stdout);
        exit(0);
    }
    // Not blocking: the list may have been replaced by a FIFO, which would wait for a writer.
    int lock = open(musiclist, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
    SaveResult result = saveMusicList(musiclist, tunes, nrsongs, printDot);
    if (lock >= 0) {
        flock(lock, LOCK_UN);
        close(lock);
    }
    if (result.outcome != SaveResult::Saved) {
        fprintf(stdout, "\nSaving the music list failed: %s. The list is unchanged.\n",
                strerror(result.error));
        fflush(stdout);
        if (result.outcome == SaveResult::CannotCreate) {
            assertionFailure("f = fopen(musiclist, \"w\")", 191);
        }
        exit(1);
    }
    fputc('\n', stdout);
    fflush(stdout);
    exit(0);
}
