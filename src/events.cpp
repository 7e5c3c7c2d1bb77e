// SPDX-License-Identifier: GPL-2.0-or-later
// Notifications and the wait for a key. Every signal handler of the program is installed
// here. The handlers of the notifications only write one byte to the self-pipe; the work of a
// timer tick or a child's end runs here, in the main flow, while the program waits for a key,
// so it never interleaves with the drawing of the main flow.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>
#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "zinto.h"

namespace {

int pipeFds[2] = {-1, -1};
// An ending signal has arrived and its byte may not have been read yet: Ctrl-Z looks at it
// when the program is continued, before it takes the terminal back.
volatile sig_atomic_t endRequested = 0;
// Set by SIGCONT: the program was stopped and has been continued.
volatile sig_atomic_t continued = 0;

void noteContinued(int) { continued = 1; }

// The signals that reach the program and the byte that each writes to the self-pipe: 'T' ends
// the program, 'A' is a timer tick, 'C' a child's end, 'Z' Ctrl-Z, 'W' a change of size.
struct Route {
    int sig;
    char byte;
    int flags;
};
constexpr Route kRoutes[] = {
    {SIGHUP, 'T', 0},           {SIGINT, 'T', 0},           {SIGTERM, 'T', 0},
    {SIGQUIT, 'T', 0},          {SIGALRM, 'A', SA_RESTART}, {SIGCHLD, 'C', SA_RESTART},
    {SIGTSTP, 'Z', SA_RESTART}, {SIGWINCH, 'W', SA_RESTART},
};

// The resize handler of curses, which only marks the change for its next key read.
struct sigaction cursesResize;

void notify(int sig) {
    int saved = errno;
    char byte = 0;
    for (const Route &route : kRoutes) {
        if (route.sig == sig) byte = route.byte;
    }
    if (sig == SIGWINCH && (cursesResize.sa_flags & SA_SIGINFO) == 0 &&
        cursesResize.sa_handler != SIG_DFL && cursesResize.sa_handler != SIG_IGN) {
        cursesResize.sa_handler(sig);
    }
    if (byte == 'T') endRequested = 1;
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

void route(int sig) {
    for (const Route &r : kRoutes) {
        if (r.sig == sig) install(sig, notify, r.flags | (sig == SIGCHLD ? SA_NOCLDSTOP : 0));
    }
}

// The terminal is gone (hang-up) or the program was told to end: no player may outlive it.
[[noreturn]] void endForSignal() { endProgram(1); }

// Whether the program's process group has the terminal (true when that cannot be told).
bool inForeground() {
    pid_t owner = tcgetpgrp(0);
    return owner < 0 || owner == getpgrp();
}

// Ctrl-Z: leaves the screen and stops the program with its player, whose session of its own
// the terminal's stop does not reach; on resumption both go on, the screen comes back and
// the time the program stood still is left out of the tune's clock. The terminal may belong
// to the shell by then (a shell that got the stop first takes it back), so the modes change
// with SIGTTOU held. Continued in the background (bg), the program stops again: it only draws
// in the foreground. A stop that the system discards (a process group without a shell to
// continue it) is not tried again. An ending signal that came while the program stood still
// ends it before it takes the screen again.
void suspend() {
    timespec before = monotonicNow();
    if (cursesActive) withTerminalHeld([] { endwin(); });
    signalPlayer(SIGSTOP);
    install(SIGTSTP, SIG_DFL, 0);
    do {
        continued = 0;
        kill(getpid(), SIGTSTP);
    } while (continued && !endRequested && !inForeground());
    route(SIGTSTP);
    signalPlayer(SIGCONT);
    if (endRequested) endForSignal();
    leaveOutOfClock(millisecondsSince(before));
    if (cursesActive) {
        clearok(curscr, TRUE);
        withTerminalHeld([] { guarded([] { wrefresh(curscr); }); });
    }
}

// Runs the work of every notification that has arrived. Returns when the pipe is empty. A
// tick's work comes before that of the child ends read with it, so the child-exit step may
// find the end it waits for already collected by the tick (selplay goes on then).
void runNotifications() {
    char bytes[64];
    for (;;) {
        ssize_t n = read(pipeFds[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bool tick = false, child = false, stop = false;
        for (ssize_t i = 0; i < n; i++) {
            if (bytes[i] == 'T') endForSignal();
            if (bytes[i] == 'A') tick = true;
            if (bytes[i] == 'C') child = true;
            if (bytes[i] == 'Z') stop = true;
            // 'W' has no work of its own: the key read that follows reports the new size.
        }
        if (tick) alarmhandler(SIGALRM);
        if (child) selplay(SIGCHLD);
        if (stop) suspend();
    }
}

}  // namespace

void resetSignals() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const Route &r : kRoutes) install(r.sig, SIG_DFL, 0);
    for (int sig : {SIGCONT, SIGTTIN, SIGTTOU}) install(sig, SIG_DFL, 0);
    // Until the timer is routed, a tick that nothing asked for is not an end.
    install(SIGALRM, SIG_IGN, 0);
    install(SIGPIPE, SIG_IGN, 0);
    install(SIGXFSZ, SIG_IGN, 0);
}

void setupNotifications() {
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        leaveCurses();
        reportToUser("Cannot create the notification pipe.\n");
        endProgram(1);
    }
    sigaction(SIGWINCH, nullptr, &cursesResize);
    for (const Route &r : kRoutes) route(r.sig);
    install(SIGCONT, noteContinued, SA_RESTART);
}

void armTimer() {
    route(SIGALRM);
    alarm(1);
}

SequenceStep escapeSequenceStep(const std::vector<int> &sofar, int next) {
    if (next == KEY_RESIZE) return SequenceStep::NotPart;
    size_t body = 0;
    while (body < sofar.size() && sofar[body] == 27) body++;
    if (body == sofar.size()) {
        // Only ESCs so far: another ESC prefixes the key as Alt does; "[" and "O" open a
        // control sequence; any other key is the last of the sequence (Alt and that key).
        return next == 27 || next == '[' || next == 'O' ? SequenceStep::Continues
                                                        : SequenceStep::Ends;
    }
    // A control sequence: parameter bytes (digits, ";" and the like), then one final byte.
    // Terminals end their key sequences with a letter, "~", "$", "^" or "@".
    if (next >= 0x30 && next <= 0x3f) return SequenceStep::Continues;
    if (next >= 0x20 && next <= 0x7e) return SequenceStep::Ends;
    return SequenceStep::NotPart;
}

int escapeDelay() {
    // As every curses program does, ESCDELAY in the environment sets it, in milliseconds.
    static const int delay = [] {
        const char *text = getenv("ESCDELAY");
        char *end = nullptr;
        long ms = text != nullptr && *text != '\0' ? strtol(text, &end, 10) : -1;
        return end != nullptr && *end == '\0' && ms >= 0 && ms <= 60000 ? static_cast<int>(ms)
                                                                        : 25;
    }();
    return delay;
}

namespace {

// True when the terminal has bytes that curses has not read yet.
bool terminalHasInput() {
    struct pollfd fd = {0, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

// The key that the terminal description gives the whole sequence ESC, then sofar, when it has
// one: the terminal sent a known key in parts, which curses (told not to wait after an ESC)
// gave as single bytes. 0 when it has none.
int knownKey(const std::vector<int> &sofar) {
    std::string bytes = "\033";
    for (int key : sofar) {
        if (key <= 0 || key > 0xff) return 0;
        bytes += static_cast<char>(key);
    }
    int key = key_defined(bytes.c_str());
    return key > 0 ? key : 0;
}

// After an ESC from win: reads the rest of the key sequence that follows it within the escape
// delay. Curses itself does not wait after an ESC: a sequence that has come whole it gives as
// its key, and the rest of one that comes in parts is read here. Returns 27 when nothing
// follows (or only a change of size), so the ESC is a key of its own; the key of the terminal
// description for a known sequence that came in parts; UNKNOWN_KEY for any other sequence,
// which has then been read whole. A key that is not part of the sequence is given back to be
// read next. While it waits to learn whether a lone ESC is one, work (when given) may begin
// what that ESC would do; it is dropped when more keys follow.
int readEscapeSequence(WINDOW *win, const EscapeWork *work) {
    const timespec escAt = monotonicNow();
    // Only for an ESC that nothing came with is its work begun.
    wtimeout(win, 0);
    int first = wgetch(win);
    bool begun = first == ERR && work != nullptr;
    if (first != ERR) ungetch(first);
    if (begun) {
        work->begin(terminalHasInput,
                    [escAt] { return millisecondsSince(escAt) >= escapeDelay(); });
    }
    // The delay counts from the ESC, the work's time within it.
    int wait = static_cast<int>(std::max<long long>(0, escapeDelay() - millisecondsSince(escAt)));
    std::vector<int> sofar;
    for (;; wait = escapeDelay()) {
        wtimeout(win, wait);
        int next = wgetch(win);
        if (begun && next != ERR && next != KEY_RESIZE) {
            work->drop();
            begun = false;
        }
        if (next == ERR) break;
        SequenceStep step = escapeSequenceStep(sofar, next);
        if (step == SequenceStep::NotPart) {
            ungetch(next);
            break;
        }
        sofar.push_back(next);
        if (step == SequenceStep::Ends) break;
    }
    if (sofar.empty()) return 27;
    int key = is_keypad(win) ? knownKey(sofar) : 0;
    return key != 0 ? key : UNKNOWN_KEY;
}

}  // namespace

int readKey(WINDOW *win, const EscapeWork *work) {
    int idle = 0;
    for (;;) {
        runNotifications();
        wtimeout(win, 0);
        int key = wgetch(win);
        // A key that the terminal description does not know comes as ESC and more bytes at
        // once (Alt and a letter, a modified arrow key): one key, and none of the program's.
        if (key == 27) return readEscapeSequence(win, work);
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
