// SPDX-License-Identifier: GPL-2.0-or-later
/* Faults for the tests, loaded into the program with LD_PRELOAD, each on when its variable is
 * set. They widen a moment in the program so that a test can make something happen there.
 *
 *   SLOWPOLL_MS    every poll() that would wait without a time limit first sleeps this long:
 *                  the moment between the program's last look for input and its wait.
 *   SLOWSIGNAL_MS  every kill(), sigqueue() and pidfd_send_signal() first creates the file named by
 *                  SLOWSIGNAL_MARK, then sleeps this long: the moment between the program's
 *                  decision to signal a process and the signal.
 *   SLOWSIGNAL_AFTER_MS  every kill() and pidfd_send_signal() with SIGKILL or SIGTERM, and every
 *                  sigqueue() whose value is one of them (the program's request to a player's
 *                  watcher), sleeps this long after the signal: a program busy for a moment right after it
 *                  stopped a player, so that the player's end and a tick arrive together.
 *   SLOWDIR_MS     every opendir(), fdopendir() and getdents64() first sleeps this long: a
 *                  folder that is slow to read, as on a network or a disk that has to spin up.
 *                  With SLOWDIR_NAME, only of a folder whose last component is that name.
 *   SLOWSYNC_MS    every fsync() first creates the file named by SLOWSYNC_MARK, then sleeps
 *                  this long: a disk that is slow to take a file, which holds a save between
 *                  its new file written and that file put in place.
 *   SLOWRENAME_MS  every rename() first creates the file named by SLOWRENAME_MARK, then sleeps
 *                  this long: the moment between a save's link of the list and its rename.
 *                  With SLOWRENAME_TO, only a rename to a name whose last component is that.
 *   SLOWWRITE_MS   every write() to a regular file first sleeps this long: a slow disk that
 *                  makes the write of a large list last.
 *   SLOWREAD_MS    every read() and pread() of a file named "list" first creates the file
 *                  named by SLOWREAD_MARK, then sleeps this long: a list that is slow to read.
 *   LISTFAULT      a disk error in the file named "list" (in any folder):
 *                  "read"  after the first half of it every read() and pread() fails with EIO.
 *   NOTMPFILE      every open() with O_TMPFILE fails with EOPNOTSUPP, as on a file system
 *                  without unnamed files (NFS, CIFS, exFAT).
 *   NOEXCHANGE     every renameat2() with RENAME_EXCHANGE fails with EINVAL, as on a file
 *                  system that cannot exchange two names.
 *   SLOWLINK_MS    every link() and linkat() first creates the file named by SLOWLINK_MARK,
 *                  then sleeps this long: the moment before a file gets a name.
 *   SLOWEXCHANGE_MS  every renameat2() first creates the file named by SLOWEXCHANGE_MARK, then
 *                  sleeps this long: the moment before a save exchanges the list's names.
 *   NOPIDFD        pidfd_open(), pidfd_send_signal() and their system calls fail with ENOSYS,
 *                  and waitid() with P_PIDFD fails with EINVAL, as on kernels before 5.3 or in
 *                  containers whose profile filters those calls.
 *
 * And one count, no fault:
 *
 *   COUNTREADS_FILE  every read() and pread() is counted, and the count is written to this
 *                    file, in decimal, when the program ends. */
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void pause_for(const char *variable) {
    const char *ms = getenv(variable);
    if (ms == NULL) return;
    long delay = atol(ms);
    struct timespec pause = {delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

// Creates the file named by the variable mark, when it is set, then sleeps as delay says.
static void mark_and_pause(const char *mark, const char *delay) {
    const char *name = getenv(mark);
    if (name != NULL) {
        int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    pause_for(delay);
}

static void before_signal(void) { mark_and_pause("SLOWSIGNAL_MARK", "SLOWSIGNAL_MS"); }

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL) real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (timeout < 0) pause_for("SLOWPOLL_MS");
    return real(fds, nfds, timeout);
}

static int no_pidfd(void) { return getenv("NOPIDFD") != NULL; }

int kill(pid_t pid, int sig) {
    static int (*real)(pid_t, int);
    if (real == NULL) real = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    if (sig != SIGKILL && sig != SIGTERM) return real(pid, sig);
    before_signal();
    int result = real(pid, sig);
    int saved = errno;
    pause_for("SLOWSIGNAL_AFTER_MS");
    errno = saved;
    return result;
}

int sigqueue(pid_t pid, int sig, const union sigval value) {
    static int (*real)(pid_t, int, const union sigval);
    if (real == NULL) real = (int (*)(pid_t, int, const union sigval))dlsym(RTLD_NEXT, "sigqueue");
    if (value.sival_int != SIGKILL && value.sival_int != SIGTERM) return real(pid, sig, value);
    before_signal();
    int result = real(pid, sig, value);
    int saved = errno;
    pause_for("SLOWSIGNAL_AFTER_MS");
    errno = saved;
    return result;
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags) {
    static int (*real)(int, int, siginfo_t *, unsigned int);
    if (real == NULL)
        real = (int (*)(int, int, siginfo_t *, unsigned int))dlsym(RTLD_NEXT, "pidfd_send_signal");
    if (no_pidfd()) {
        errno = ENOSYS;
        return -1;
    }
    if (sig != SIGKILL && sig != SIGTERM) return real(pidfd, sig, info, flags);
    before_signal();
    int result = real(pidfd, sig, info, flags);
    int saved = errno;
    pause_for("SLOWSIGNAL_AFTER_MS");
    errno = saved;
    return result;
}

int pidfd_open(pid_t pid, unsigned int flags) {
    static int (*real)(pid_t, unsigned int);
    if (real == NULL) real = (int (*)(pid_t, unsigned int))dlsym(RTLD_NEXT, "pidfd_open");
    if (no_pidfd()) {
        errno = ENOSYS;
        return -1;
    }
    return real(pid, flags);
}

int waitid(idtype_t idtype, id_t id, siginfo_t *info, int options) {
    static int (*real)(idtype_t, id_t, siginfo_t *, int);
    if (real == NULL) real = (int (*)(idtype_t, id_t, siginfo_t *, int))dlsym(RTLD_NEXT, "waitid");
    if (no_pidfd() && idtype == P_PIDFD) {
        errno = EINVAL;
        return -1;
    }
    return real(idtype, id, info, options);
}

long syscall(long number, ...) {
    static long (*real)(long, ...);
    if (real == NULL) real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    va_list list;
    va_start(list, number);
    long a[6];
    for (int i = 0; i < 6; i++) a[i] = va_arg(list, long);
    va_end(list);
    if (no_pidfd() && (number == SYS_pidfd_open || number == SYS_pidfd_send_signal ||
                       number == SYS_pidfd_getfd)) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* Whether the last component of path is wanted; any path is, when wanted is null. */
static int named(const char *path, const char *wanted) {
    if (wanted == NULL) return 1;
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/') length--;
    size_t start = length;
    while (start > 0 && path[start - 1] != '/') start--;
    return length - start == strlen(wanted) && strncmp(path + start, wanted, length - start) == 0;
}

/* Whether the folder path is one that SLOWDIR_MS slows: any, or one named SLOWDIR_NAME. */
static int slow_folder(const char *path) { return named(path, getenv("SLOWDIR_NAME")); }

/* The same for the folder open as fd. */
static int slow_folder_open(int fd) {
    if (getenv("SLOWDIR_NAME") == NULL) return 1;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    return slow_folder(target);
}

DIR *opendir(const char *name) {
    static DIR *(*real)(const char *);
    if (real == NULL) real = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
    if (slow_folder(name)) pause_for("SLOWDIR_MS");
    return real(name);
}

DIR *fdopendir(int fd) {
    static DIR *(*real)(int);
    if (real == NULL) real = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
    if (slow_folder_open(fd)) pause_for("SLOWDIR_MS");
    return real(fd);
}

ssize_t getdents64(int fd, void *buffer, size_t size) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "getdents64");
    if (getenv("SLOWDIR_MS") != NULL && slow_folder_open(fd)) pause_for("SLOWDIR_MS");
    return real(fd, buffer, size);
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (getenv("SLOWSYNC_MS") != NULL) mark_and_pause("SLOWSYNC_MARK", "SLOWSYNC_MS");
    return real(fd);
}

/* open() or open64(), as symbol names it, unless NOTMPFILE refuses it. */
static int open_through(const char *symbol, const char *path, int flags, mode_t mode) {
    if (getenv("NOTMPFILE") != NULL && (flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    int (*real)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, symbol);
    return real(path, flags, mode);
}

/* The mode argument, which only a call that may make a file passes. */
#define OPEN_MODE(flags, mode)                                                \
    do {                                                                      \
        va_list args;                                                         \
        va_start(args, flags);                                                \
        if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t); \
        va_end(args);                                                         \
    } while (0)

int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_through("open", path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    OPEN_MODE(flags, mode);
    return open_through("open64", path, flags, mode);
}

/* Whether fd is open on a file named "list". */
static int list_named(int fd) {
    if (fd < 0) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    const char *slash = strrchr(target, '/');
    return strcmp(slash != NULL ? slash + 1 : target, "list") == 0;
}

/* Whether fd is open on a file named "list" and LISTFAULT asks for fault ("read"). */
static int list_fault(int fd, const char *fault) {
    const char *wanted = getenv("LISTFAULT");
    return wanted != NULL && strcmp(wanted, fault) == 0 && list_named(fd);
}

static long reads;  /* added to atomically: the readers of a program may be threads */

/* Counts a read of count bytes at offset of fd, slows it and makes it fail as the variables
 * say: 0 when it may go ahead, with *count cut to the part before the failing half. */
static int before_read(int fd, off_t at, size_t *count) {
    __atomic_add_fetch(&reads, 1, __ATOMIC_RELAXED);
    if (getenv("SLOWREAD_MS") != NULL && list_named(fd)) mark_and_pause("SLOWREAD_MARK", "SLOWREAD_MS");
    if (!list_fault(fd, "read")) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || at < 0) return -1;
    if (at >= st.st_size / 2) {
        errno = EIO;
        return -1;
    }
    if ((off_t)*count > st.st_size / 2 - at) *count = (size_t)(st.st_size / 2 - at);
    return 0;
}

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    if (before_read(fd, getenv("LISTFAULT") != NULL ? lseek(fd, 0, SEEK_CUR) : 0, &count) != 0) return -1;
    return real(fd, buf, count);
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT,
                                                                                  "renameat2");
    if (getenv("SLOWEXCHANGE_MS") != NULL) mark_and_pause("SLOWEXCHANGE_MARK", "SLOWEXCHANGE_MS");
    if (getenv("NOEXCHANGE") != NULL && (flags & RENAME_EXCHANGE) != 0) {
        errno = EINVAL;
        return -1;
    }
    return real(fromdir, from, todir, to, flags);
}

int link(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (real == NULL) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
    if (getenv("SLOWLINK_MS") != NULL) mark_and_pause("SLOWLINK_MARK", "SLOWLINK_MS");
    return real(from, to);
}

int linkat(int fromdir, const char *from, int todir, const char *to, int flags) {
    static int (*real)(int, const char *, int, const char *, int);
    if (real == NULL)
        real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
    if (getenv("SLOWLINK_MS") != NULL) mark_and_pause("SLOWLINK_MARK", "SLOWLINK_MS");
    return real(fromdir, from, todir, to, flags);
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (real == NULL) real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (getenv("SLOWRENAME_MS") != NULL && named(to, getenv("SLOWRENAME_TO"))) {
        mark_and_pause("SLOWRENAME_MARK", "SLOWRENAME_MS");
    }
    return real(from, to);
}

ssize_t write(int fd, const void *buf, size_t count) {
    static ssize_t (*real)(int, const void *, size_t);
    if (real == NULL) real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    struct stat st;
    if (getenv("SLOWWRITE_MS") != NULL && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        pause_for("SLOWWRITE_MS");
    }
    return real(fd, buf, count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    if (before_read(fd, offset, &count) != 0) return -1;
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    if (before_read(fd, offset, &count) != 0) return -1;
    return real(fd, buf, count, offset);
}

__attribute__((destructor)) static void write_count(void) {
    const char *path = getenv("COUNTREADS_FILE");
    if (path == NULL) return;
    FILE *out = fopen(path, "w");
    if (out == NULL) return;
    fprintf(out, "%ld\n", __atomic_load_n(&reads, __ATOMIC_RELAXED));
    fclose(out);
}
