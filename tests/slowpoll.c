/* A fault for the tests, loaded into the program with LD_PRELOAD: every poll() that would
 * wait without a time limit first sleeps for SLOWPOLL_MS milliseconds (default 1000). That
 * widens the moment between the program's last look for input and its wait, so that a test
 * can make a signal land there. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    static int (*real)(struct pollfd *, nfds_t, int);
    if (real == NULL) real = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (timeout < 0) {
        const char *ms = getenv("SLOWPOLL_MS");
        long delay = ms != NULL ? atol(ms) : 1000;
        struct timespec pause = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0) {
        }
    }
    return real(fds, nfds, timeout);
}
