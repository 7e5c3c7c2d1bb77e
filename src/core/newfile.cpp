// SPDX-License-Identifier: GPL-2.0-or-later
// The durable new file: made beside the file it replaces, without a name where the file system
// allows that and else under a locked name of its own, given everything that file is besides
// its content, then put in its place. The save of the list and zinto-mklist's -o both replace
// their files this way, and both take away first what such a file of a program cut short left.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core.h"

namespace {

int openUnnamed(const char *folder, int flags) {
    return open(folder, O_TMPFILE | O_WRONLY | flags, 0600);
}

int linkUnnamed(int fd, const char *to) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    // Without /proc: through the descriptor itself, which only a privileged user may do.
    return linkat(fd, "", AT_FDCWD, to, AT_EMPTY_PATH);
}

int openToWrite(const char *path, int flags) { return open(path, flags); }

int exchangeNames(const char *a, const char *b) {
    return renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
}

// True when the name leads to the file open as fd.
bool namesFile(const std::string &name, int fd) {
    struct stat named, open;
    return lstat(name.c_str(), &named) == 0 && fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Locks fd, a new file that got its name a moment ago. False when a removal of abandoned
// files took it in that moment, before it was locked: the name is then gone, or going.
bool lockedAsOwn(int fd, const std::string &name) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK: that removal holds it. Any other failure: a file system without locks.
        return errno != EWOULDBLOCK;
    }
    return namesFile(name, fd);
}

}  // namespace

FileCalls fileCalls = {openUnnamed, linkUnnamed, mkostemp, link,  rename,
                       fsync,       openToWrite, exchangeNames, unlink};

std::string freshName(const std::string &stem, const std::function<int(const char *)> &make) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string name = stem;
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        if (make(name.c_str()) == 0) return name;
        if (errno != EEXIST) break;
    }
    return "";
}

namespace {

// The descriptor that holds the new file fd's lock: a second one of the same open file, so
// that the close that reports the write can come before the file is in place.
int holdLock(NewFile *file) {
    file->lock = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
    if (file->lock >= 0) return 0;
    int error = errno;
    discardNewFile(file);
    return error;
}

}  // namespace

int makeBeside(const char *path, NewFile *file) {
    file->name.clear();
    file->lock = -1;
    file->fd = fileCalls.makeUnnamed(folderOf(path).c_str(), O_CLOEXEC);
    if (file->fd >= 0) {
        // Nothing else can reach it before it has a name: the lock is there when it gets one.
        flock(file->fd, LOCK_EX | LOCK_NB);
        return holdLock(file);
    }
    // A file system, or a kernel, without unnamed files says so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int tries = 0; tries < 100; tries++) {
        file->name = std::string(path) + NEW_FILE_MARK + "XXXXXX";
        file->fd = fileCalls.makeTemporary(&file->name[0], O_CLOEXEC);
        if (file->fd < 0) break;
        if (lockedAsOwn(file->fd, file->name)) return holdLock(file);
        close(file->fd);  // taken for an abandoned one: another name
    }
    int error = file->fd < 0 ? errno : EEXIST;
    file->fd = -1;
    file->name.clear();
    return error;
}

void discardNewFile(NewFile *file) {
    if (file->fd >= 0) close(file->fd);
    const int held = file->lock;
    // A name it was moved to may have gone to another file since (an exchange undone).
    if (!file->name.empty() && (held < 0 || namesFile(file->name, held))) {
        unlink(file->name.c_str());
    }
    if (held >= 0) close(held);
    file->fd = -1;
    file->lock = -1;
    file->name.clear();
}

int closeNewFile(NewFile *file) {
    int error = file->fd < 0 || close(file->fd) == 0 ? 0 : errno;
    file->fd = -1;
    if (error != 0) discardNewFile(file);
    return error;
}

int moveNewFile(NewFile *file, const char *to) {
    const int held = file->lock >= 0 ? file->lock : file->fd;
    if ((file->name.empty() ? fileCalls.linkUnnamed(held, to)
                            : fileCalls.rename(file->name.c_str(), to)) != 0) {
        return errno;
    }
    file->name = to;
    return 0;
}

int nameNewFile(NewFile *file, const char *path) {
    int error = closeNewFile(file);
    if (error != 0) return error;
    const std::string stem = std::string(path) + NEW_FILE_MARK;
    if (file->name.compare(0, stem.size(), stem) == 0) return 0;  // its own already
    const int held = file->lock;
    const bool unnamed = file->name.empty();
    const std::string from = file->name;
    const std::string name = freshName(stem, [&](const char *to) {
        if (unnamed) return fileCalls.linkUnnamed(held, to);
        // A rename would take the place of a file of that name.
        struct stat st;
        if (lstat(to, &st) == 0 || errno != ENOENT) {
            if (errno == ENOENT) errno = EEXIST;
            return -1;
        }
        return fileCalls.rename(from.c_str(), to);
    });
    if (name.empty()) {
        error = errno;
        discardNewFile(file);
        return error;
    }
    file->name = name;
    return 0;
}

void newFileInPlace(NewFile *file) {
    if (file->fd >= 0) close(file->fd);
    if (file->lock >= 0) close(file->lock);
    file->fd = -1;
    file->lock = -1;
    file->name.clear();
}

int putInPlace(NewFile *file, const char *target, const char *path) {
    int error = nameNewFile(file, path);
    if (error != 0) return error;
    if (fileCalls.rename(file->name.c_str(), target) != 0) {
        error = errno;
        discardNewFile(file);
        return error;
    }
    newFileInPlace(file);
    return 0;
}

std::vector<std::string> namesBeside(const char *path, const char *mark) {
    std::vector<std::string> names;
    const char *slash = strrchr(path, '/');
    const std::string prefix = slash == nullptr ? "" : std::string(path, slash + 1);
    const std::string stem = std::string(slash == nullptr ? path : slash + 1) + mark;
    DIR *folder = opendir(folderOf(path).c_str());
    if (folder == nullptr) return names;
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name.size() == stem.size() + 6 && name.compare(0, stem.size(), stem) == 0 &&
            std::all_of(name.begin() + static_cast<long>(stem.size()), name.end(),
                        [](unsigned char c) { return isalnum(c) != 0; })) {
            names.push_back(prefix + name);
        }
    }
    closedir(folder);
    return names;
}

bool removeAbandonedNewFiles(const char *path) {
    bool removed = false;
    for (const std::string &name : namesBeside(path, NEW_FILE_MARK)) {
        int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == EACCES) {
            fd = open(name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        }
        if (fd < 0) continue;
        struct stat st;
        // Held, the name is still the one locked (its maker may have moved it meanwhile).
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            namesFile(name, fd) && unlink(name.c_str()) == 0) {
            removed = true;
        }
        close(fd);
    }
    return removed;
}

namespace {

// The names of the extended attributes that list(buffer, size) gives, as listxattr does; none
// where the file system keeps none. false, with errno set, when they cannot be read.
template <typename List>
bool attributeNames(List list, std::vector<std::string> *names) {
    names->clear();
    for (int tries = 0; tries < 10; tries++) {
        ssize_t size = list(nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        std::string buffer(static_cast<size_t>(size), '\0');
        ssize_t got = size == 0 ? 0 : list(&buffer[0], buffer.size());
        if (got < 0 && errno == ERANGE) continue;  // more were added meanwhile
        if (got < 0) return false;
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            size_t end = std::min(buffer.find('\0', at), static_cast<size_t>(got));
            names->emplace_back(buffer, at, end - at);
            at = end + 1;
        }
        return true;
    }
    errno = ERANGE;
    return false;
}

// The label that a security module may give every new file of its own; a user can seldom set it.
const char securityLabel[] = "security.selinux";

}  // namespace

int takeOnWhatItIs(int fd, const char *path, const struct stat &st) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) return errno;
    std::vector<std::string> theirs, ours;
    if (!attributeNames([path](char *b, size_t n) { return listxattr(path, b, n); }, &theirs) ||
        !attributeNames([fd](char *b, size_t n) { return flistxattr(fd, b, n); }, &ours)) {
        return errno;
    }
    // What the folder gave the new file (a default ACL) and the list does not have.
    for (const std::string &name : ours) {
        if (name == securityLabel ||
            std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
            continue;
        }
        if (fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return errno;
    }
    std::string value;
    for (const std::string &name : theirs) {
        ssize_t size = getxattr(path, name.c_str(), nullptr, 0);
        if (size >= 0) {
            value.resize(static_cast<size_t>(size));
            size = getxattr(path, name.c_str(), &value[0], value.size());
        }
        if (size < 0) {
            if (errno == ENODATA) continue;  // taken away meanwhile
            return errno;
        }
        if (fsetxattr(fd, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0 &&
            name != securityLabel) {
            return errno;
        }
    }
    // Last, since a change of owner can clear the set-user and set-group bits.
    return fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

mode_t modeBeforeWrite(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

int giveModeBack(int fd, mode_t mode) {
    struct stat st;
    if (mode == static_cast<mode_t>(-1) || (fstat(fd, &st) == 0 && (st.st_mode & 07777) == mode)) {
        return 0;
    }
    return fchmod(fd, mode) == 0 ? 0 : errno;
}

int syncFolder(const char *path) {
    int error = 0;
    int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fileCalls.fsync(fd) != 0) error = errno;
    if (fd >= 0) close(fd);
    return error;
}
