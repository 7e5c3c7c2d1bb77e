// The program state, start-up, the key loop and the key dispatcher of the main screen.
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include "zinto.h"

const char *musiclist = "list";
int playerCount = 0;
int oneShotPlaylist = 0;
int safe_refresh = 0;
int pllen = 0;
int plmlen = 0;
int nrsongs = 0;
int nrtagged = 0;
int tunenr = 0;
int msize = 0;
int startedtune = -1;
int toptune = 0;
int playerpid = 0;
int selectptr = 0;
SongInfo currentSong;
WINDOW *top;
WINDOW *middle;
WINDOW *bottom;
Tune *tunes;
Player players[MAX_PLAYERS];
int *playlist;
time_t starttime;
void (*drawOnTop)() = nullptr;
int terminalErrorFd = -1;
bool cursesActive = false;

namespace {

// The terminal modes that the program found at start, put back at its end.
bool startModesSaved = false;
termios startModes;

}  // namespace

void withTerminalHeld(void (*step)()) {
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &saved);
    step();
    sigprocmask(SIG_SETMASK, &saved, nullptr);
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

void endProgram(int status) {
    endPlayersAtExit();
    leaveCurses();
    if (startModesSaved) withTerminalHeld([] { tcsetattr(0, TCSADRAIN, &startModes); });
    if (status < 0) abort();
    exit(status);
}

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

void reportToUser(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
    if (terminalErrorFd >= 0) writeAll(terminalErrorFd, text, strlen(text));
}

void assertionFailure(const char *expression, unsigned line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %u\n", expression, "zinto.c", line);
    fflush(stderr);
    endProgram(-1);
}

// Cursor movement: the old cursor row is drawn plain, the cursor placed, the list refreshed.
static void moveCursor(int newTune) {
    drawPlainRow(tunenr);
    tunenr = newTune;
    showCursorTune();
    guarded([] { wrefresh(middle); });
}

static void toggleTag() {
    int row = tunenr - toptune;
    wattrset(middle, A_STANDOUT);
    Tune &tune = tunes[tunenr];
    bool tagged = (tune.flags & TAGGED) != 0;
    if (tagged) {
        tune.flags &= ~TAGGED;
        nrtagged--;
    } else {
        tune.flags |= TAGGED;
        nrtagged++;
    }
    if (wmove(middle, row, 0) != ERR) waddch(middle, tagged ? ' ' : '+');
    wattrset(middle, A_NORMAL);
    guarded([] { wrefresh(middle); });
}

static void tagAll() {
    bool untag = (tunes[0].flags & TAGGED) != 0;
    for (int i = 0; i < nrsongs; i++) {
        if (untag) {
            tunes[i].flags &= ~TAGGED;
        } else {
            tunes[i].flags |= TAGGED;
        }
    }
    nrtagged = untag ? 0 : nrsongs;
    drawScreen();
}

void handleKey(int key) {
    switch (key) {
        case 12:  // Ctrl-L
            drawScreen();
            break;
        case 27:  // ESC
            quitAndSave();
        case 'a':
            appendToPlaylist();
            break;
        case 'g':
            buildPlaylist(false);
            break;
        case 'i':
            view_songinfo();
            break;
        case 'j':
        case KEY_DOWN:
            moveCursor(tunenr + 1 < nrsongs - 1 ? tunenr + 1 : nrsongs - 1);
            break;
        case 'k':
        case KEY_UP:
            moveCursor(tunenr - 1 > 0 ? tunenr - 1 : 0);
            break;
        case 'p':
            playSelectedSong();
            break;
        case 'q':
            stopPlaying();
            break;
        case 'r':
            buildPlaylist(true);
            break;
        case 't':
            toggleTag();
            break;
        case 'v':
            viewPlaylist();
            break;
        case '~':
            tagAll();
            break;
        case KEY_LEFT:
            selectptr = selectptr - 2 > 0 ? selectptr - 2 : 0;
            signalPlayer(SIGKILL);
            break;
        case KEY_RIGHT:
            signalPlayer(SIGKILL);
            break;
        case KEY_HOME:
            moveCursor(0);
            break;
        case KEY_NPAGE:
            moveCursor(tunenr + msize < nrsongs - 1 ? tunenr + msize : nrsongs - 1);
            break;
        case KEY_PPAGE:
            moveCursor(tunenr - msize > 0 ? tunenr - msize : 0);
            break;
        case KEY_END:
            moveCursor(nrsongs - 1);
            break;
        case KEY_RESIZE:
            relayoutScreen();
            break;
        default:
            break;
    }
}

#ifndef ZINTO_LIBRARY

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
            "when g or r is pressed, and ends when playback runs out.\n"
            "  -h, --help     show this help and exit\n"
            "  -v, --version  show the version and exit\n",
            program);
}

// Points stderr at stderr.log; when that cannot be opened, at /dev/null, so that descriptor 2
// never stays free for the next file opened.
static void redirectDiagnostics() {
    // Not blocking: a FIFO without a reader would hold start-up for good; it is refused.
    int fd = open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd == 2) {
        fcntl(2, F_SETFD, 0);  // the players inherit descriptor 2 for their output
    } else if (fd >= 0) {
        dup2(fd, 2);  // dup2 leaves descriptor 2 open across exec: the players write there
        close(fd);
    }
}

static void buildOneShotTable(int count, char **names) {
    oneShotPlaylist = 1;
    nrsongs = count;
    tunes = static_cast<Tune *>(calloc(static_cast<size_t>(count), sizeof(Tune)));
    if (tunes == nullptr) {
        leaveCurses();
        reportToUser("Not enough memory for the tune table.\n");
        endProgram(1);
    }
    for (int i = 0; i < count; i++) {
        fputs(names[i], stderr);
        fputs("**", stderr);
        tunes[i].name = names[i];
        tunes[i].length = 0;
        tunes[i].flags = TAGGED;
    }
    fflush(stderr);
    nrtagged = count;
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
    terminalErrorFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    saveStartModes();
    initscr();
    cursesActive = true;
    if (!has_colors()) {
        leaveCurses();
        fputs("You terminal does not support colour\n", stdout);
        endProgram(1);
    }
    redirectDiagnostics();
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
        buildOneShotTable(argc - optind, argv + optind);
        playSelectedSong();
    }

    guarded([] {
        wrefresh(stdscr);
        drawScreen();
    });

    static const EscapeWork saveAhead = {prepareSave, dropPreparedSave};
    for (;;) handleKey(readKey(stdscr, &saveAhead));
}

#endif
