// SPDX-License-Identifier: GPL-2.0-or-later
// The list on standard output or in the file of -o, in a natural order of the names, and what
// is said after it: the music that the players of the zinto.ini Zinto would read here would
// not play, and a list without any music.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "mklist.h"
#include "core.h"

namespace mklist {

namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char foldCase(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Compares a and b with letters folded and runs of digits by value: below, equal or above 0.
// Each name is read as a sequence of digit runs and single other bytes, so this is a total
// preorder, which byte order then makes a total order.
int naturalCompare(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    // Names in one folder share a long beginning, which compares equal in any case: it is
    // skipped up to the start of the run of digits that the first difference may lie in.
    const unsigned char *start = p;
    while (*p != '\0' && *p == *q) {
        p++;
        q++;
    }
    while (p > start && isDigit(p[-1])) {
        p--;
        q--;
    }
    while (*p != '\0' && *q != '\0') {
        if (isDigit(*p) && isDigit(*q)) {
            while (*p == '0') p++;
            while (*q == '0') q++;
            const unsigned char *pEnd = p, *qEnd = q;
            while (isDigit(*pEnd)) pEnd++;
            while (isDigit(*qEnd)) qEnd++;
            // Without leading zeros, the longer run is the larger number.
            if (pEnd - p != qEnd - q) return pEnd - p < qEnd - q ? -1 : 1;
            int digits = memcmp(p, q, static_cast<size_t>(pEnd - p));
            if (digits != 0) return digits;
            p = pEnd;
            q = qEnd;
            continue;
        }
        unsigned char x = foldCase(*p), y = foldCase(*q);
        if (x != y) return x < y ? -1 : 1;
        p++;
        q++;
    }
    return (*p != '\0') - (*q != '\0');
}

}  // namespace

bool naturalLess(const char *a, const char *b) {
    int order = naturalCompare(a, b);
    return order != 0 ? order < 0 : strcmp(a, b) < 0;
}

std::string lowerExtension(const std::string &name) {
    size_t start = name.rfind('/');
    start = start == std::string::npos ? 0 : start + 1;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= start) return "";
    std::string ext = name.substr(dot);
    for (char &c : ext) c = static_cast<char>(foldCase(static_cast<unsigned char>(c)));
    return ext;
}

std::vector<std::pair<std::string, int>> unplayedExtensions(
    const std::vector<const std::string *> &names) {
    std::map<std::string, int> counts;
    for (const std::string *name : names) {
        // The player of a tune is chosen as Zinto chooses it: by the upper-cased name.
        std::string upper = *name;
        upperAscii(&upper[0]);
        if (findPlayerRow(upper.c_str()) < 0) counts[lowerExtension(*name)]++;
    }
    return {counts.begin(), counts.end()};
}

namespace {

// Where the list goes: standard output, or with -o the file listPath. A regular file (or a new
// one) is replaced by a new file beside it, which has no name until it is complete where the
// file system allows that; elsewhere it has a locked name of its own, which the signal
// handlers read (any other end leaves it to the next program that replaces the file).
std::string listPath;
std::string listArgument;  // the path as the command line gave it, for messages
NewFile newList;
char temporaryName[PATH_MAX + sizeof NEW_FILE_MARK + 6];
int listFd = STDOUT_FILENO;
const int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A signal that ends the program while the temporary file has a name removes it first.
void removeTemporaryAndDie(int signal) {
    if (temporaryName[0] != '\0') unlink(temporaryName);
    raise(signal);  // the handler was reset: this ends the program as the signal would have
}

void blockEndingSignals(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : ENDING_SIGNALS) sigaddset(&set, signal);
    pthread_sigmask(how, &set, nullptr);
}

// Removes the new file; the list file stays as it was.
void discardTemporary() {
    blockEndingSignals(SIG_BLOCK);
    discardNewFile(&newList);
    temporaryName[0] = '\0';
    blockEndingSignals(SIG_UNBLOCK);
}

// True while the list goes to a new file that is not yet in place or discarded.
bool throughNewFile() { return newList.fd >= 0; }

void cannotWrite(const std::string &path, int error) {
    warn("cannot write the list to " + shownName(path) + ": " + strerror(error));
}

}  // namespace

bool listToFile(const char *path) {
    listPath = path;
    listArgument = path;
    struct stat st;
    bool exists = stat(path, &st) == 0;
    // A folder is no place for the list: said before the scan, not after it.
    if (exists && S_ISDIR(st.st_mode)) {
        cannotWrite(path, EISDIR);
        return false;
    }
    if (exists && !S_ISREG(st.st_mode)) return true;  // a device or a pipe is written into
    // A link is followed: the file it points to is the one replaced.
    std::string target = path;
    if (char *real = exists ? realpath(path, nullptr) : nullptr) {
        target = real;
        free(real);
    }
    if (target.size() + sizeof NEW_FILE_MARK + 6 > sizeof temporaryName) {
        cannotWrite(listArgument, ENAMETOOLONG);
        return false;
    }
    listPath = target;
    // The handlers are in place before the file is there.
    for (int signal : ENDING_SIGNALS) {
        struct sigaction old;
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = removeTemporaryAndDie;
        action.sa_flags = SA_RESETHAND;
        sigaction(signal, &action, nullptr);
    }
    // What a -o or a save cut short left beside the file, before the new one is there.
    removeAbandonedNewFiles(target.c_str());
    blockEndingSignals(SIG_BLOCK);
    int error = makeBeside(target.c_str(), &newList);
    memcpy(temporaryName, newList.name.c_str(), newList.name.size() + 1);
    blockEndingSignals(SIG_UNBLOCK);
    if (error != 0) {
        cannotWrite(path, error);
        return false;
    }
    listFd = newList.fd;
    // The new file takes the old one's mode and, where this user may give it, its owner; a
    // new list is made as the shell would make it.
    if (exists) {
        if (fchown(listFd, st.st_uid, st.st_gid) != 0) {
            // Only root may give a file away; the file stays this user's.
        }
        // After the owner, whose change clears the set-user and set-group bits.
        fchmod(listFd, st.st_mode & 07777);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        fchmod(listFd, 0666 & ~mask);
    }
    return true;
}

namespace {

// A file to be listed, with its name where a comparison reaches it without going through the
// file: the sort compares names some 15 times a file, and each step less through memory is
// seen in the time of a large list.
struct Named {
    const char *name;
    const Found *file;
};

// Runs job(0) to job(count - 1), each but the last on a thread of its own, and waits for them.
// When no thread can be made, the jobs left are run here.
template <class Job>
void inParallel(size_t count, const Job &job) {
    std::vector<std::thread> workers;
    size_t started = 0;
    try {
        for (; started + 1 < count; started++) workers.emplace_back(job, started);
    } catch (const std::system_error &) {
        // No more threads.
    }
    for (size_t i = started; i < count; i++) job(i);
    for (std::thread &t : workers) t.join();
}

// Sorts files by naturalLess of their listed names. The sort of a large list is most of the time
// the writing takes: parts of it are sorted by threads of their own, then merged in pairs, the
// pairs of each round by threads of their own. The order is total, so the result is the one a
// single sort gives.
void sortByName(std::vector<Named> &files) {
    auto less = [](const Named &a, const Named &b) { return naturalLess(a.name, b.name); };
    const size_t parts = std::min<size_t>(static_cast<size_t>(processorCount()), 16);
    if (files.size() < 4096 || parts < 2) {
        std::sort(files.begin(), files.end(), less);
        return;
    }
    std::vector<long> bounds;
    for (size_t i = 0; i <= parts; i++)
        bounds.push_back(static_cast<long>(files.size() * i / parts));
    const auto begin = files.begin();
    inParallel(parts, [&](size_t i) { std::sort(begin + bounds[i], begin + bounds[i + 1], less); });
    for (size_t width = 1; width < parts; width *= 2) {
        const size_t pairs = (parts - width + 2 * width - 1) / (2 * width);
        inParallel(pairs, [&, width](size_t pair) {
            const size_t i = pair * 2 * width;
            std::inplace_merge(begin + bounds[i], begin + bounds[i + width],
                               begin + bounds[std::min(i + 2 * width, parts)], less);
        });
    }
}

}  // namespace

int writeList(std::deque<Found> &files, std::vector<const std::string *> *listed) {
    std::vector<Named> order;
    order.reserve(files.size());
    for (const Found &file : files) {
        if (file.readable) order.push_back(Named{file.listed.c_str(), &file});
    }
    sortByName(order);
    // A folder named twice gives its files twice.
    auto end = std::unique(order.begin(), order.end(), [](const Named &a, const Named &b) {
        return strcmp(a.name, b.name) == 0;
    });
    order.erase(end, order.end());

    std::vector<Tune> table;
    table.reserve(order.size());
    listed->reserve(order.size());
    for (const Named &named : order) {
        Tune tune{};
        tune.name = const_cast<char *>(named.name);
        tune.length = named.file->length;
        table.push_back(tune);
        listed->push_back(&named.file->listed);
    }
    if (!listPath.empty() && !throughNewFile()) {
        listFd = open(listPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (listFd < 0) {
            cannotWrite(listArgument, errno);
            return 1;
        }
    }
    const mode_t mode = throughNewFile() ? modeBeforeWrite(listFd) : static_cast<mode_t>(-1);
    bool written = writeTuneTable(listFd, table.data(), static_cast<int>(table.size()), nullptr);
    if (written && throughNewFile() &&
        (giveModeBack(listFd, mode) != 0 || fileCalls.fsync(listFd) != 0)) {
        written = false;
    }
    int error = errno;
    // The new file is closed when it is put in place: without a name, it would be gone.
    if (!throughNewFile() && close(listFd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        if (listPath.empty()) {
            fprintf(stderr, "%s: cannot write the list: %s\n", PROGRAM, strerror(error));
        } else {
            cannotWrite(listArgument, error);
        }
        return 1;
    }
    return 0;
}

int putListInPlace(bool whole) {
    if (!throughNewFile()) return 0;
    if (!whole) {
        discardTemporary();
        warn(shownName(listArgument) + " left as it was");
        return 1;
    }
    // The name of its own that the new file takes on its way into place is not one the handlers
    // know: the ending signals wait until it is in place or gone.
    blockEndingSignals(SIG_BLOCK);
    int error = putInPlace(&newList, listPath.c_str(), listPath.c_str());
    temporaryName[0] = '\0';
    blockEndingSignals(SIG_UNBLOCK);
    if (error != 0) {
        cannotWrite(listArgument, error);
        return 1;
    }
    // The rename lasts once the folder is on the disk too.
    syncFolder(listPath.c_str());
    return 0;
}

namespace {

// The zinto.ini that Zinto started in the current folder would read, when it can be read; a
// message when it is there but cannot be read. Empty when there is none to read.
std::string playerFileThere() {
    const std::string path = findPlayerFile();
    if (path.empty()) return path;
    int fd = openRegularFile(path.c_str());
    if (fd < 0) {
        const std::string shown = screenText(path.c_str(), INT_MAX);
        if (errno == EISDIR || errno == NOT_REGULAR) {
            warn("cannot read " + shown + ": not a file");
        } else {
            warn("cannot read " + shown + ": " + strerror(errno));
        }
        return "";
    }
    close(fd);
    return path;
}

// Reads the player file path as Zinto reads it. The reader's own messages, which hold text of
// the file, are caught and said as the program's, escaped like every text it writes to the
// terminal.
bool readPlayers(const std::string &path) {
    int caught = memfd_create("zinto.ini messages", MFD_CLOEXEC);
    int saved = caught >= 0 ? dup(STDERR_FILENO) : -1;
    if (saved < 0 || dup2(caught, STDERR_FILENO) < 0) {
        // Nowhere to catch them (no memory): no report, rather than one that is not escaped.
        if (saved >= 0) close(saved);
        if (caught >= 0) close(caught);
        return false;
    }
    bool read = readPlayerTable(path.c_str());
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(caught, 0, SEEK_SET);
    while ((n = ::read(caught, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(caught);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) warn(screenText(text.substr(at, end - at).c_str(), INT_MAX));
        at = end + 1;
    }
    return read;
}

}  // namespace

void reportAfterList(const std::vector<const std::string *> &listed) {
    const std::string path = playerFileThere();
    if (!path.empty() && readPlayers(path)) {
        for (const auto &[extension, count] : unplayedExtensions(listed)) {
            warn(std::to_string(count) + (count == 1 ? " file" : " files") + " with " +
                 shownName(extension) + ": no player in " + screenText(path.c_str(), INT_MAX));
        }
    }
    if (listed.empty()) warn("no music found; the list is empty");
}

}  // namespace mklist
