// SPDX-License-Identifier: GPL-2.0-or-later
// The walk over the folders named on the command line. Each folder is read once with getdents64,
// relative to the descriptor of its parent, and an entry is judged by its type and the
// extension of its name alone: lstat is called only where the file system leaves the type of
// an entry unknown, and the music files found are handed to the readers, which open them.
// Hidden entries (names beginning with '.') below the folders named are not music.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mklist.h"
#include "core.h"

namespace mklist {

namespace {

std::string listedPath;  // the folder being read, as listed: "" or ending in '/'
std::string openPath;    // the same folder as the command line names it: "" or ending in '/'
std::vector<std::pair<dev_t, ino_t>> ancestors;  // the folders being read, outermost first
constexpr size_t ENTRY_BUFFER = 32 << 10;
std::vector<std::unique_ptr<char[]>> entryBuffers;  // one for each depth of the walk
// Below a folder whose own name the list cannot hold, the music files are counted, not
// listed, and the folder is named once with their count.
const char *unlistableFolder = nullptr;  // why, while such a folder is walked
long musicBelow = 0;

// Queues a music file for the readers, or says why the list cannot hold its name.
void listMusic(std::string open, std::string listed, Kind kind) {
    if (unlistableFolder != nullptr) {
        musicBelow++;
        return;
    }
    if (const char *why = unlistableName(listed)) {
        warn("skipping " + shownName(listed) + ": " + why);
        countSkipped(1);
        return;
    }
    addFile(std::move(open), std::move(listed), kind);
}

// Folders this deep and deeper are read whole and closed before their entries are looked at,
// which are then reached by their paths: the walk keeps at most this many folders open, so that
// a tree of any depth is listed within the usual limit of 1,024 descriptors.
constexpr size_t OPEN_DEPTH = 256;

bool scanFolder(int fd);

// Reads the folder name and all below it; at names it relative to dirfd (name itself, or its
// path from the current folder with dirfd AT_FDCWD).
void scanSubfolder(int dirfd, const char *at, const char *name) {
    size_t listedMark = listedPath.size(), openMark = openPath.size();
    listedPath += name;
    listedPath += '/';
    openPath += name;
    openPath += '/';
    // From this length on no name below the folder could be opened by a player: it is not read,
    // which also bounds the depth of the walk and the number of folders open at once.
    if (listedPath.size() + 3 > LONGEST_NAME) {
        warn("skipping " + shownName(listedPath) +
             ": the names below it are longer than a path that a player can open");
    } else {
        int fd = openat(dirfd, at, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const char *why = unlistableFolder == nullptr ? unlistableName(listedPath) : nullptr;
        if (fd < 0) {
            warnUnreadable(listedPath, errno);
        } else if (why != nullptr) {
            unlistableFolder = why;
            musicBelow = 0;
            scanFolder(fd);
            unlistableFolder = nullptr;
            warn("skipping " + shownName(listedPath) + ": " + why + " (" +
                 std::to_string(musicBelow) + (musicBelow == 1 ? " music file" : " music files") +
                 " below it)");
            countSkipped(musicBelow);
        } else {
            scanFolder(fd);
        }
    }
    listedPath.resize(listedMark);
    openPath.resize(openMark);
}

// Reads one entry, name, of type (a d_type) of the folder being read: a folder is walked, a
// music file queued. at names it relative to dirfd, as scanSubfolder takes it.
void scanEntry(int dirfd, const char *at, const char *name, unsigned char type) {
    if (name[0] == '.') return;  // ".", "..", and hidden entries
    struct stat st;
    if (type == DT_UNKNOWN) {
        if (fstatat(dirfd, at, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            warnUnreadable(listedPath + name, errno);
            return;
        }
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
        scanSubfolder(dirfd, at, name);
        return;
    }
    countFound();
    if (type != DT_REG && type != DT_LNK) return;
    Kind kind = musicKind(name);
    if (kind == Kind::None) return;
    if (type == DT_LNK) {
        // Only links to files count; a link to a folder is never followed.
        if (fstatat(dirfd, at, &st, 0) != 0) {
            warnUnreadable(listedPath + name, errno);
            countUnreadable();
            return;
        }
        if (!S_ISREG(st.st_mode)) return;
    }
    // Below a folder named as it is listed, the name listed is the one opened, and is kept once.
    listMusic(openPath == listedPath ? std::string() : openPath + name, listedPath + name, kind);
}

// Reads the open folder fd (closed here), whose listed path is listedPath, and all below it.
// False, with a message, when the folder itself cannot be read.
bool scanFolder(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        warnUnreadable(listedPath, errno);
        close(fd);
        return false;
    }
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        warn("skipping " + shownName(listedPath) +
             ": it is one of the folders that hold it (a loop)");
        close(fd);
        return true;
    }
    handFiles();  // read while this folder opens, which on a slow disk takes a while
    // The entries are read into a buffer of the folder's depth, which the folders below it
    // leave alone: getdents64 on the descriptor, without the three calls more a folder that
    // fdopendir makes, two of them under the lock of the table of descriptors, which the
    // readers take with every file they open and close.
    const size_t depth = ancestors.size();
    const bool deep = depth >= OPEN_DEPTH;
    // The deep folders share one buffer: each is read whole before the walk goes below it.
    const size_t bufferIndex = std::min(depth, OPEN_DEPTH);
    if (entryBuffers.size() <= bufferIndex) entryBuffers.emplace_back(new char[ENTRY_BUFFER]);
    ancestors.push_back(id);
    setProgressFolder(listedPath);
    bool whole = true;
    std::vector<std::pair<std::string, unsigned char>> entries;  // of a deep folder
    for (;;) {
        char *buffer = entryBuffers[bufferIndex].get();
        ssize_t got = getdents64(fd, buffer, ENTRY_BUFFER);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) {
                warnUnreadable(listedPath, errno);
                whole = false;
            }
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const dirent64 *entry = reinterpret_cast<const dirent64 *>(buffer + at);
            at += entry->d_reclen;
            if (deep) {
                if (entry->d_name[0] != '.') entries.emplace_back(entry->d_name, entry->d_type);
                continue;
            }
            scanEntry(fd, entry->d_name, entry->d_name, entry->d_type);
            tickProgress();
        }
    }
    close(fd);
    for (const auto &[name, type] : entries) {
        const std::string path = openPath + name;
        scanEntry(AT_FDCWD, path.c_str(), name.c_str(), type);
        tickProgress();
    }
    ancestors.pop_back();
    return whole;
}

// Splits path into its components, leaving out empty ones and ".".
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// path as the start of longer paths: "" stays "", anything else ends in one '/'.
std::string asFolder(const std::string &path) {
    return path.empty() || path.back() == '/' ? path : path + "/";
}

}  // namespace

std::string listedName(const char *arg, const std::vector<std::vector<std::string>> &here) {
    std::string path = arg;
    std::vector<std::string> parts = components(path);
    // A path with ".." is resolved first, since ".." after a link leaves the link's target.
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        if (char *real = realpath(arg, nullptr)) {
            path = real;
            free(real);
            parts = components(path);
        }
    }
    bool absolute = !path.empty() && path[0] == '/';
    if (absolute) {
        for (const std::vector<std::string> &h : here) {
            if (h.size() <= parts.size() && std::equal(h.begin(), h.end(), parts.begin())) {
                parts.erase(parts.begin(), parts.begin() + static_cast<long>(h.size()));
                absolute = false;
                break;
            }
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

std::vector<std::vector<std::string>> currentFolderPaths() {
    std::vector<std::vector<std::string>> here;
    if (char *cwd = getcwd(nullptr, 0)) {
        here.push_back(components(cwd));
        free(cwd);
    }
    const char *pwd = getenv("PWD");
    struct stat a, b;
    if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
        std::vector<std::string> parts = components(pwd);
        if (std::find(parts.begin(), parts.end(), "..") == parts.end()) here.push_back(parts);
    }
    return here;
}

bool scanArgument(const char *arg, const std::vector<std::vector<std::string>> &here) {
    std::string listed = listedName(arg, here);
    int fd = open(arg, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        listedPath = asFolder(listed);
        // The current folder is named by nothing, so that a name as long as a player can open
        // is opened by the reader too.
        openPath = listed.empty() ? "" : asFolder(arg);
        return scanFolder(fd);
    }
    int error = errno;
    struct stat st;
    if (error == ENOTDIR && stat(arg, &st) == 0) {
        const char *slash = strrchr(arg, '/');
        Kind kind = musicKind(slash ? slash + 1 : arg);
        if (!S_ISREG(st.st_mode) || kind == Kind::None) {
            warn("cannot read " + shownName(arg) + ": not a folder or a music file");
            return false;
        }
        // A file named is opened here once, so that one that cannot be read counts as a
        // failure of the command line, like a folder.
        int file = open(arg, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (file < 0) {
            warnUnreadable(arg, errno);
            return false;
        }
        close(file);
        countFound();
        listMusic(arg, listed, kind);
        return true;
    }
    warnUnreadable(arg, error);
    return false;
}

}  // namespace mklist
