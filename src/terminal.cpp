// SPDX-License-Identifier: GPL-2.0-or-later
// The terminal: curses mode on and off, the terminal modes found at start, the messages that
// must reach the user, and the one way out of the program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "zinto.h"

int terminalErrorFd = -1;
bool cursesActive = false;

namespace {

// The terminal modes that the program found at start, put back at its end.
bool startModesSaved = false;
termios startModes;
// A line for the terminal once the screen is left: where it stays in sight.
char exitNote[512] = "";

}  // namespace

void withTerminalHeld(void (*step)()) {
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    step();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
}

void keepTerminalErrorStream() { terminalErrorFd = fcntl(2, F_DUPFD_CLOEXEC, 3); }

void startCurses() {
    initscr();
    cursesActive = true;
}

void leaveCurses() {
    if (cursesActive) {
        withTerminalHeld([] { endwin(); });
        cursesActive = false;
    }
}

void saveStartModes() { startModesSaved = tcgetattr(0, &startModes) == 0; }

void putTerminalModesBack() {
    if (cursesActive) withTerminalHeld([] { reset_prog_mode(); });
}

void reportAtExit(const char *text) { copyField(exitNote, sizeof exitNote, text); }

void endProgram(int status) {
    endPlayersAtExit();
    leaveCurses();
    tellTerminal(exitNote);
    if (startModesSaved) withTerminalHeld([] { tcsetattr(0, TCSADRAIN, &startModes); });
    if (status < 0) abort();
    exit(status);
}

void reportToUser(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
    tellTerminal(text);
}

void tellTerminal(const char *text) {
    if (terminalErrorFd >= 0) writeAll(terminalErrorFd, text, strlen(text));
}

void assertionFailure(const char *expression, unsigned line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", expression, "zinto.c", line);
    fflush(stderr);
    endProgram(-1);
}
