/* Faults for the tests, loaded into the program with LD_PRELOAD, each on when its variable is
 * set. They widen a moment in the program so that a test can make something happen there.
 *
 *   SLOWPOLL_MS    every poll() that would wait without a time limit first sleeps this long:
 *                  the moment between the program's last look for input and its wait.
 *   SLOWSIGNAL_MS  every kill() and pidfd_send_signal() first creates the file named by
 *                  SLOWSIGNAL_MARK, then sleeps this long: the moment between the program's
 *                  decision to signal a process and the signal.
 *   SLOWSIGNAL_AFTER_MS  every kill() and pidfd_send_signal() with SIGKILL or SIGTERM sleeps
 *                  this long after the signal: a program busy for a moment right after it
 *                  stopped a player, so that the player's end and a tick arrive together.
 *   SLOWDIR_MS     every opendir() and fdopendir() first sleeps this long: a folder that is
 *                  slow to open, as on a network or a disk that has to spin up.
 *   NOPIDFD        pidfd_open(), pidfd_send_signal() and their system calls fail with ENOSYS,
 *                  and waitid() with P_PIDFD fails with EINVAL, as on kernels before 5.3 or in
 *                  containers whose profile filters those calls. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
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
