// Notifications and the wait for a key. The signal handlers only write one byte to the
// self-pipe; the work of a timer tick or a child's end runs here, in the main flow, while the
// program waits for a key, so it never interleaves with the drawing of the main flow.
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "zinto.h"

namespace {

int pipeFds[2] = {-1, -1};
ChildMode currentChildMode = ChildMode::Default;

void notify(int sig) {
    int saved = errno;
    char byte = sig == SIGALRM ? 'A' : sig == SIGCHLD ? 'C' : 'T';
    ssize_t ignored = write(pipeFds[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void install(int sig, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

// The terminal is gone (hang-up) or the program was told to end: no player may outlive it.
[[noreturn]] void endForSignal() {
    signalPlayer(SIGKILL);
    leaveCurses();
    exit(1);
}

// Runs the work of every notification that has arrived. Returns when the pipe is empty.
void runNotifications() {
    char bytes[64];
    for (;;) {
        ssize_t n = read(pipeFds[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool tick = false, child = false;
        for (ssize_t i = 0; i < n; i++) {
            if (bytes[i] == 'T') endForSignal();
            if (bytes[i] == 'A') tick = true;
            if (bytes[i] == 'C') child = true;
        }
        if (child) {
            if (currentChildMode == ChildMode::Playlist) {
                selplay(SIGCHLD);
            } else {
                collectStoppedChildren();
            }
        }
        if (tick) alarmhandler(SIGALRM);
    }
}

}  // namespace

void setupNotifications() {
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        leaveCurses();
        reportToUser("Cannot create the notification pipe.\n");
        exit(1);
    }
    install(SIGHUP, notify, 0);
    install(SIGTERM, notify, 0);
    install(SIGINT, notify, 0);
}

void setChildMode(ChildMode mode) {
    currentChildMode = mode;
    if (mode == ChildMode::Playlist) {
        install(SIGCHLD, notify, SA_NOCLDSTOP | SA_RESTART);
    } else {
        install(SIGCHLD, mode == ChildMode::Ignored ? SIG_IGN : SIG_DFL, SA_NOCLDSTOP);
    }
}

ChildMode childMode() { return currentChildMode; }

void armTimer() {
    install(SIGALRM, notify, SA_RESTART);
    alarm(1);
}

int readKey(WINDOW *win) {
    int idle = 0;
    for (;;) {
        runNotifications();
        wtimeout(win, 0);
        int key = wgetch(win);
        if (key != ERR) return key;
        struct pollfd fds[2] = {{0, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            endForSignal();
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) endForSignal();
        // Readable input that never turns into a key means the terminal is gone.
        if ((fds[0].revents & POLLIN) && !(fds[1].revents & POLLIN)) {
            if (++idle > 1000) endForSignal();
        } else {
            idle = 0;
        }
    }
}
