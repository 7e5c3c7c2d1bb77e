// SPDX-License-Identifier: GPL-2.0-or-later
// The durable new file: made beside the file it replaces, without a name where the file system
// allows that, given everything that file is besides its content, then named and renamed over
// it. The save of the list and zinto-mklist's -o both replace their files this way.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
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

}  // namespace

FileCalls fileCalls = {openUnnamed, linkUnnamed, mkostemp, link, rename, fsync, openToWrite};

std::string freshName(const char *path, const std::function<int(const char *)> &make) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char random[6];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
        std::string name = std::string(path) + ".";
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        if (make(name.c_str()) == 0) return name;
        if (errno != EEXIST) break;
    }
    return "";
}

int makeBeside(const char *path, NewFile *file) {
    file->name.clear();
    file->fd = fileCalls.makeUnnamed(folderOf(path).c_str(), O_CLOEXEC);
    if (file->fd >= 0) return 0;
    // A file system, or a kernel, without unnamed files says so in one of these ways.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    file->name = std::string(path) + ".XXXXXX";
    file->fd = fileCalls.makeTemporary(&file->name[0], O_CLOEXEC);
    if (file->fd >= 0) return 0;
    int error = errno;
    file->name.clear();
    return error;
}

void discardNewFile(NewFile *file) {
    if (file->fd >= 0) close(file->fd);
    if (!file->name.empty()) unlink(file->name.c_str());
    file->fd = -1;
    file->name.clear();
}

int nameNewFile(NewFile *file, const char *path) {
    if (file->name.empty()) {
        int fd = file->fd;
        file->name = freshName(path, [fd](const char *name) { return fileCalls.linkUnnamed(fd, name); });
        if (file->name.empty()) {
            int error = errno;
            discardNewFile(file);
            return error;
        }
    }
    int error = file->fd < 0 || close(file->fd) == 0 ? 0 : errno;
    file->fd = -1;
    if (error != 0) discardNewFile(file);
    return error;
}

int putInPlace(NewFile *file, const char *target, const char *path) {
    int error = nameNewFile(file, path);
    if (error != 0) return error;
    if (fileCalls.rename(file->name.c_str(), target) != 0) error = errno;
    if (error != 0) {
        discardNewFile(file);
        return error;
    }
    file->name.clear();
    return 0;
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
        if (name == securityLabel || std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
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
