/* Faults for the tests, loaded into the program with LD_PRELOAD, each on when its variable is
 * set. They widen a moment in the program so that a test can make something happen there.
 *
 *   SLOWPOLL_MS    every poll() that would wait without a time limit first sleeps this long:
 *                  the moment between the program's last look for input and its wait.
 *   SLOWSIGNAL_MS  every kill() and pidfd_send_signal() first creates the file named by
 *                  SLOWSIGNAL_MARK, then sleeps this long: the moment between the program's
 *                  decision to signal a process and the signal.
 *   SLOWDIR_MS     every opendir() and fdopendir() first sleeps this long: a folder that is
 *                  slow to open, as on a network or a disk that has to spin up.
 *
 * And one count, no fault:
 *
 *   COUNTREADS_FILE  every read() and pread() is counted, and the count is written to this
 *                    file, in decimal, when the program ends. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

static void before_signal(void) {
    const char *mark = getenv("SLOWSIGNAL_MARK");
    if (mark != NULL) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    pause_for("SLOWSIGNAL_MS");
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL) real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (timeout < 0) pause_for("SLOWPOLL_MS");
    return real(fds, nfds, timeout);
}

int kill(pid_t pid, int sig) {
    static int (*real)(pid_t, int);
    if (real == NULL) real = (int (*)(pid_t, int))dlsym(RTLD_NEXT, "kill");
    if (sig == SIGKILL || sig == SIGTERM) before_signal();
    return real(pid, sig);
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags) {
    static int (*real)(int, int, siginfo_t *, unsigned int);
    if (real == NULL)
        real = (int (*)(int, int, siginfo_t *, unsigned int))dlsym(RTLD_NEXT, "pidfd_send_signal");
    if (sig == SIGKILL || sig == SIGTERM) before_signal();
    return real(pidfd, sig, info, flags);
}

DIR *opendir(const char *name) {
    static DIR *(*real)(const char *);
    if (real == NULL) real = (DIR * (*)(const char *)) dlsym(RTLD_NEXT, "opendir");
    pause_for("SLOWDIR_MS");
    return real(name);
}

DIR *fdopendir(int fd) {
    static DIR *(*real)(int);
    if (real == NULL) real = (DIR * (*)(int)) dlsym(RTLD_NEXT, "fdopendir");
    pause_for("SLOWDIR_MS");
    return real(fd);
}

static long reads;  /* added to atomically: the readers of a program may be threads */

static void count_read(void) { __atomic_add_fetch(&reads, 1, __ATOMIC_RELAXED); }

ssize_t read(int fd, void *buf, size_t count) {
    static ssize_t (*real)(int, void *, size_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t))dlsym(RTLD_NEXT, "read");
    count_read();
    return real(fd, buf, count);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
    count_read();
    return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void *, size_t, off_t);
    if (real == NULL) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
    count_read();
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
