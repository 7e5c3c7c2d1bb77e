// SPDX-License-Identifier: GPL-2.0-or-later
// Files read and written whole: the one way to open a file to read without waiting on it,
// writes that go on until every byte is written or the caller gives up, the folder of a path,
// and whether two looks at a file saw the same file unchanged.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core.h"

bool writeAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool goOn(const std::function<bool()> &stop) {
    if (!stop || !stop()) return true;
    errno = EINTR;
    return false;
}

int openRegularFile(const char *path, struct stat *st) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; a folder or a device is no
    // file to read either.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat own;
    if (st == nullptr) st = &own;
    int error = 0;
    if (fstat(fd, st) != 0) {
        error = errno;
    } else if (S_ISDIR(st->st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(st->st_mode)) {
        error = NOT_REGULAR;
    } else {
        int flags = fcntl(fd, F_GETFL);
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

std::string folderOf(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? "."
           : slash == path  ? "/"
                            : std::string(path, static_cast<size_t>(slash - path));
}

bool sameFileContent(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool sameFileState(const struct stat &a, const struct stat &b) {
    // The change time too: an edit can put the modification time back, but not that one.
    return sameFileContent(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
