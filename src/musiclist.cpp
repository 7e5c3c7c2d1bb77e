// The music list file: read once at start-up into the tune table, written back at ESC.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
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
        table[i].nameLength = line.nameLength;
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
    constexpr size_t chunk = 1 << 20;
    std::string out;
    out.reserve(chunk);
    for (int i = 0; i < count; i++) {
        const Tune &tune = table[i];
        size_t len = tune.nameLength != 0 ? tune.nameLength : strlen(tune.name);
        if (len >= chunk) {
            // A name this long goes out from where it lies, not through a copy of it.
            if (!writeAll(fd, out.data(), out.size()) || !writeAll(fd, tune.name, len)) {
                return false;
            }
            out.clear();
        } else {
            out.append(tune.name, len);
        }
        char number[16];
        number[0] = '#';
        auto res = std::to_chars(number + 1, number + sizeof number - 1, tune.length);
        *res.ptr++ = '\n';
        out.append(number, static_cast<size_t>(res.ptr - number));
        if (progress != nullptr) progress(i);
        if (out.size() >= chunk) {
            if (!writeAll(fd, out.data(), out.size())) return false;
            out.clear();
        }
    }
    return writeAll(fd, out.data(), out.size());
}

SaveCalls saveCalls = {mkostemp, link, rename, fsync};

namespace {

// The caller's progress, and how many tunes it was told of: a save that starts its write over
// tells of each tune once all the same.
void (*progressOf)(int);
int reportedTunes;

void reportTune(int i) {
    if (i < reportedTunes) return;
    reportedTunes = i + 1;
    if (progressOf != nullptr) progressOf(i);
}

void reportAllTunes(int count) {
    for (int i = 0; i < count; i++) reportTune(i);
}

// The rename that would put a file in place of the list or of its backup, or move the list, is
// refused for that name itself (a mounted file, a sticky folder), not for a fault of the disk:
// only a write into the list can save it, and the backup cannot be made.
bool listCannotMove(int error) { return error == EBUSY || error == EXDEV || error == EPERM; }

// True when the names a and b are both there and are one file.
bool sameEntry(const char *a, const char *b) {
    struct stat sa, sb;
    return lstat(a, &sa) == 0 && lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool sameFileState(const struct stat &a, const struct stat &b) {
    // The change time too: an edit can put the modification time back, but not that one.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when path is still the file that was read and in the written form: writing the table
// would give its very bytes.
bool listUnchangedSinceLoad(const char *path) {
    struct stat now;
    return listIsWrittenForm && stat(path, &now) == 0 && sameFileState(now, loadedList);
}

// Creates a temporary file in the folder of path, with path's permissions when it exists, so
// that a rename can put it in path's place. Its name goes to *name; -1 when it cannot be made.
int createBeside(const char *path, std::string *name) {
    *name = std::string(path) + ".XXXXXX";
    int fd = saveCalls.makeTemporary(&(*name)[0], O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && stat(path, &st) == 0) fchmod(fd, st.st_mode & 07777);
    return fd;
}

// The folder that path is in.
std::string folderOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? "."
           : slash == path  ? "/"
                            : std::string(path, static_cast<size_t>(slash - path));
}

// True when a second name of path could not be renamed or removed again by this user: in a
// sticky folder only the owner of a file, the owner of the folder and root may do that, and the
// second name belongs to whoever owns path.
bool secondNameWouldStay(const char *path) {
    struct stat file, folder;
    if (lstat(path, &file) != 0 || stat(folderOf(path).c_str(), &folder) != 0) return false;
    uid_t me = geteuid();
    return (folder.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && folder.st_uid != me;
}

// A second name for path (a symbolic link itself, not what it points to) beside it; empty
// when the folder allows no hard link, or none that this user could take away again.
std::string linkBeside(const char *path) {
    if (secondNameWouldStay(path)) return "";
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string name = std::string(path) + ".";
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        if (saveCalls.link(path, name.c_str()) == 0) return name;
        if (errno != EEXIST) break;
    }
    return "";
}

// Copies the rest of in to out; false when a read or a write fails. What is copied is handed
// to the disk piece by piece, so that the sync that follows has little left to wait for.
bool copyFile(int in, int out) {
    off_t copied = 0;
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 8 << 20, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
            return false;
        }
        if (n < 0) break;  // not between these two files: by reading and writing
        sync_file_range(out, copied, n, SYNC_FILE_RANGE_WRITE);
        copied += n;
    }
    static char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        if (!writeAll(out, buffer, static_cast<size_t>(n))) return false;
    }
}

// Opens path to copy it: a descriptor, or -1 when it is not a regular file (a FIFO would wait).
int openToCopy(const char *path, struct stat *st) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// Copies path into out when it is still the file that was read, also after the copy (another
// program may write it meanwhile).
bool copyUnchanged(const char *path, int out) {
    struct stat st;
    int in = openToCopy(path, &st);
    if (in < 0) return false;
    bool ok = sameFileState(st, loadedList) && copyFile(in, out) && fstat(in, &st) == 0 &&
              sameFileState(st, loadedList) && fstat(out, &st) == 0 &&
              st.st_size == loadedList.st_size;
    close(in);
    return ok;
}

// Syncs the folder of path, so that the renames made in it last. A folder that cannot be read
// cannot be synced; the renames are made all the same.
void syncFolder(const char *path) {
    int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    saveCalls.fsync(fd);
    close(fd);
}

// Makes path.old a synced copy of path, through a temporary file; false when it cannot.
bool backUpByCopy(const char *path) {
    struct stat st;
    int in = openToCopy(path, &st);
    if (in < 0) return false;
    std::string temporary;
    int out = createBeside(path, &temporary);
    bool ok = out >= 0 && copyFile(in, out) && saveCalls.fsync(out) == 0;
    if (out >= 0 && close(out) != 0) ok = false;
    close(in);
    std::string backup = std::string(path) + ".old";
    if (ok && saveCalls.rename(temporary.c_str(), backup.c_str()) != 0) ok = false;
    if (out >= 0 && !ok) unlink(temporary.c_str());
    if (ok) syncFolder(path);
    return ok;
}

// Fills the new list file fd with the bytes of the table and syncs it: a copy of path when it
// holds them already, else the table written out. 0, or the errno of the step that failed.
int fillNewList(int fd, const char *path, const Tune *table, int count, bool unchanged) {
    if (unchanged && copyUnchanged(path, fd)) {
        reportAllTunes(count);
    } else if ((unchanged && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) ||
               !writeTuneTable(fd, table, count, reportTune)) {
        return errno;
    }
    return saveCalls.fsync(fd) == 0 ? 0 : errno;
}

// The bytes that the table takes in the written form.
off_t tableBytes(const Tune *table, int count) {
    off_t total = 0;
    for (int i = 0; i < count; i++) {
        char number[16];
        auto res = std::to_chars(number, number + sizeof number, table[i].length);
        size_t len = table[i].nameLength != 0 ? table[i].nameLength : strlen(table[i].name);
        total += static_cast<off_t>(len + static_cast<size_t>(res.ptr - number) + 2);
    }
    return total;
}

// Writes the table into path itself, for a list that no other file can take the place of.
// Room for it is taken before the first byte is written, so that a full disk or a file size
// limit leaves the list as it was. An unchanged list is not written at all.
SaveResult saveInPlace(const char *path, const Tune *table, int count, bool unchanged,
                       bool backedUp) {
    if (unchanged) {
        reportAllTunes(count);
        return {SaveResult::Saved, 0, false};
    }
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {SaveResult::CannotOpenList, errno, false};
    struct stat st;
    struct rlimit limit;
    off_t size = tableBytes(table, count);
    int error = 0;
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
               static_cast<rlim_t>(size) > limit.rlim_cur) {
        error = EFBIG;
    } else if (size > 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
               errno != EOPNOTSUPP && errno != ENOSYS) {
        error = errno;
    }
    if (error != 0) {
        close(fd);
        return {SaveResult::Unchanged, error, false};
    }
    if (!writeTuneTable(fd, table, count, reportTune) || ftruncate(fd, size) != 0 ||
        saveCalls.fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return {SaveResult::Incomplete, error, backedUp};
    return {SaveResult::Saved, 0, false};
}

}  // namespace

SaveResult saveMusicList(const char *path, const Tune *table, int count, void (*progress)(int)) {
    progressOf = progress;
    reportedTunes = 0;
    bool unchanged = table == tunes && count == nrsongs && listUnchangedSinceLoad(path);
    // The list is still where it was after a step failed with error: a list that no file can
    // take the place of is written into, with a copy as its backup; any other failure leaves it.
    auto stillInPlace = [&](int error) {
        if (!listCannotMove(error)) return SaveResult{SaveResult::Unchanged, error, false};
        return saveInPlace(path, table, count, unchanged, backUpByCopy(path));
    };
    std::string fresh;
    int fd = createBeside(path, &fresh);
    if (fd < 0) return saveInPlace(path, table, count, unchanged, backUpByCopy(path));
    int error = fillNewList(fd, path, table, count, unchanged);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(fresh.c_str());
        return {SaveResult::Unchanged, error, false};
    }
    std::string backup = std::string(path) + ".old";
    std::string second = linkBeside(path);
    if (!second.empty()) {
        // path.old becomes the old list itself, while path still holds it too.
        bool backedUp = saveCalls.rename(second.c_str(), backup.c_str()) == 0;
        if (!backedUp) error = errno;
        // A rename between two names of one file (path.old a link of path already) does
        // nothing, and leaves the second name as well.
        if (!backedUp || sameEntry(second.c_str(), backup.c_str())) unlink(second.c_str());
        if (!backedUp && !listCannotMove(error)) {
            unlink(fresh.c_str());
            return {SaveResult::Unchanged, error, false};
        }
        // A path.old that the folder does not let this user replace (another user's, in a
        // sticky folder) is skipped, as a backup that cannot be made is, and the save goes on.
        if (saveCalls.rename(fresh.c_str(), path) == 0) {
            syncFolder(path);
            return {SaveResult::Saved, 0, false};
        }
        error = errno;
        unlink(fresh.c_str());
        if (!listCannotMove(error)) {
            if (backedUp) syncFolder(path);  // path.old is the old list all the same
            return {SaveResult::Unchanged, error, false};
        }
        if (backedUp) {
            // path.old is the very file that the write into path is about to change.
            backedUp = backUpByCopy(path);
            if (!backedUp) unlink(backup.c_str());
        }
        return saveInPlace(path, table, count, unchanged, backedUp);
    }
    // Without hard links the list moves to path.old first, and back when its successor fails.
    if (saveCalls.rename(path, backup.c_str()) != 0) {
        error = errno;
        unlink(fresh.c_str());
        return stillInPlace(error);
    }
    if (saveCalls.rename(fresh.c_str(), path) == 0) {
        syncFolder(path);
        return {SaveResult::Saved, 0, false};
    }
    error = errno;
    unlink(fresh.c_str());
    if (saveCalls.rename(backup.c_str(), path) != 0) {
        syncFolder(path);
        return {SaveResult::ListMissing, error, true};
    }
    syncFolder(path);
    return stillInPlace(error);
}

namespace {

void printDot(int i) {
    if (i % 10 == 0) fputc('.', stdout);
}

}  // namespace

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

    fputs("Saving music list...", stdout);
    // Not blocking: the list may have been replaced by a FIFO, which would wait for a writer.
    int lock = open(musiclist, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (lock >= 0) flock(lock, LOCK_EX | LOCK_NB);
    SaveResult result = saveMusicList(musiclist, tunes, nrsongs, printDot);
    if (lock >= 0) {
        flock(lock, LOCK_UN);
        close(lock);
    }
    if (result.outcome != SaveResult::Saved) {
        std::string state = "The list is unchanged.";
        if (result.outcome == SaveResult::Incomplete) {
            state = "The list may be damaged";
            state += result.backup ? "; " + std::string(musiclist) + ".old holds it as it was." : ".";
        } else if (result.outcome == SaveResult::ListMissing) {
            state = "The list is missing; " + std::string(musiclist) + ".old holds it as it was.";
        }
        fprintf(stdout, "\nSaving the music list failed: %s. %s\n", strerror(result.error),
                state.c_str());
        fflush(stdout);
        if (result.outcome == SaveResult::CannotOpenList) {
            assertionFailure("f = fopen(musiclist, \"w\")", 191);
        }
        exit(1);
    }
    fputc('\n', stdout);
    fflush(stdout);
    exit(0);
}

const char *unlistableName(const std::string &name) {
    if (name.find('#') != std::string::npos) return "a name in the list cannot hold '#'";
    if (name.find('\n') != std::string::npos) return "a name in the list cannot hold a line feed";
    if (name.size() > LONGEST_NAME) return "longer than a path that a player can open";
    return nullptr;
}
