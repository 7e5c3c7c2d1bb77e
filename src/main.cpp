// SPDX-License-Identifier: GPL-2.0-or-later
// The program's start: its options, the terminal and the screen, the tunes, and the key loop.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include "zinto.h"

static void printBanner(FILE *out) {
    fputs("'Zinto' " ZINTO_VERSION " by the Zinto developers\n"
          "Based on the source code of an earlier curses front end for external players,\n"
          "and grateful to the people who wrote it.\n",
          out);
}

static void printUsage(FILE *out, const char *program) {
    fprintf(out,
            "USAGE: %s [-h] [-v] [FILE]...\n"
            "Plays music files through the players that zinto.ini names. Without FILEs, shows\n"
            "the music list in the file 'list' of the current folder (zinto-mklist makes it)\n"
            "and saves it again at ESC; with FILEs, plays the first one at once, the others\n"
            "when g or r is pressed, and ends when playback runs out (with status 1 when no\n"
            "player plays a tune).\n"
            "  -h, --help     show this help and exit\n"
            "  -v, --version  show the version and exit\n"
            "\n"
            "zinto.ini is read from the current folder; when it is not there, from\n"
            "$XDG_CONFIG_HOME/zinto/zinto.ini (~/.config/zinto/zinto.ini by default), then\n"
            "from %s. stderr.log in the current folder names the file read.\n"
            "\n"
            "Keys:\n"
            "  arrow keys  navigate              p    play highlighted tune\n"
            "  t           toggle selection      g    play selected\n"
            "  ~           select/deselect all   r    random play\n"
            "  v           view playlist         q    quit playing\n"
            "  i           song information      ESC  exit\n",
            program, SYSTEM_PLAYER_FILE);
}

// Opens stderr.log for the messages of the run, emptied, then appended to: another program
// that writes it too (a second Zinto, a player) never writes over this one's lines. When it
// cannot be made, the terminal is told at the end, since the messages then go nowhere; -1 then.
static int openDiagnostics() {
    // Not blocking: a FIFO without a reader would hold start-up for good; it is refused.
    int fd = open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
        fcntl(fd, F_SETFL, (fcntl(fd, F_GETFL) & ~O_NONBLOCK) | O_APPEND);
        return fd;
    }
    const std::string note = std::string("Cannot open stderr.log: ") + strerror(errno) +
                             ". The messages of this run were not kept.\n";
    reportAtExit(note.c_str());
    return -1;
}

// Points stderr at fd, the opened stderr.log; without it, at /dev/null, so that descriptor 2
// never stays free for the next file opened.
static void redirectDiagnostics(int fd) {
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd == 2) {
        fcntl(2, F_SETFD, 0);  // the players inherit descriptor 2 for their output
    } else if (fd >= 0) {
        dup2(fd, 2);  // dup2 leaves descriptor 2 open across exec: the players write there
        close(fd);
    }
}

// Opens descriptors 0 to 2 on /dev/null where they are closed, so that no file the program
// opens takes their place (the notification pipe as the keyboard, a list as the screen).
static void openStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

int main(int argc, char **argv) {
    openStandardDescriptors();
    // -h and -v write to the terminal's error stream; --help and --version, as the long
    // options of other tools, to the standard output, where they can be paged or saved.
    static const option longOptions[] = {{"help", no_argument, nullptr, 'H'},
                                         {"version", no_argument, nullptr, 'V'},
                                         {nullptr, 0, nullptr, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "+hv", longOptions, nullptr)) != -1) {
        if (option == 'h' || option == 'H') {
            printUsage(option == 'h' ? stderr : stdout, argv[0]);
            return 0;
        }
        if (option == 'v' || option == 'V') {
            printBanner(option == 'v' ? stderr : stdout);
            return 0;
        }
        if (option == '?') return 1;
    }

    // The screen is drawn on standard output and the keys read from standard input.
    for (int fd : {0, 1}) {
        if (isatty(fd)) continue;
        fprintf(stderr, "%s: standard %s is not a terminal\n", argv[0],
                fd == 0 ? "input" : "output");
        return 1;
    }

    resetSignals();
    setlocale(LC_ALL, "");
    keepTerminalErrorStream();
    saveStartModes();
    startCurses();
    if (!has_colors()) {
        leaveCurses();
        fputs("You terminal does not support colour\n", stdout);
        endProgram(1);
    }
    redirectDiagnostics(openDiagnostics());
    // Curses does not wait after an ESC: readKey waits out the escape delay itself, and begins
    // the save meanwhile.
    set_escdelay(0);

    start_color();
    init_color(3, 1000, 800, 400);
    init_pair(1, 3, 0);
    init_pair(2, 2, 0);
    init_pair(3, 0, 7);

    keypad(stdscr, TRUE);
    cbreak();
    noecho();
    createWindows();
    setupNotifications();

    loadZintoPlayerList();
    if (optind >= argc) {
        loadMusicList();
    } else {
        useOneShotTunes(argc - optind, argv + optind);
        playSelectedSong();
    }

    guarded([] {
        wrefresh(stdscr);
        drawScreen();
    });

    static const EscapeWork saveAhead = {prepareSave, dropPreparedSave};
    for (;;) handleKey(readKey(stdscr, &saveAhead));
}
