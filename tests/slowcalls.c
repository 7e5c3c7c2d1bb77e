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
 *   SLOWSYNC_MS    every fsync() first creates the file named by SLOWSYNC_MARK, then sleeps
 *                  this long: a disk that is slow to take a file, which holds a save between
 *                  its new file written and that file put in place. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    if (getenv("SLOWSYNC_MS") != NULL) mark_and_pause("SLOWSYNC_MARK", "SLOWSYNC_MS");
    return real(fd);
}
