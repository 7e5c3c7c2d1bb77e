// Song information: which tag reader a file goes to, the file opening both readers share
// (and the list and zinto.ini with them), and the "i" pop-up with the tags of the tune
// started last.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zinto.h"

namespace {

constexpr int ESC = 27;
constexpr int POPUP_HEIGHT = 7;
constexpr int POPUP_TOP = 10;
// Wide enough for any field: a byte of a field never shows as more than two columns (^X), and
// texts wider than the pop-up are left to wrap inside it.
constexpr int UNCUT = 2 * FIELD_SIZE;

void writePopupLine(WINDOW *popup, int row, const char *format, const char *field) {
    mvwprintw(popup, row, 1, format, screenText(field, UNCUT).c_str());
}

}  // namespace

int openRegularFile(const char *path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; a directory or a device is
    // no file to read either.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

FILE *openTagFile(const char *filename) {
    if (access(filename, R_OK) != 0) return nullptr;
    int fd = openRegularFile(filename);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

void get_song_struct(const char *filename) {
    currentSong.title[0] = '\0';
    currentSong.artist[0] = '\0';
    currentSong.album[0] = '\0';
    currentSong.year[0] = '\0';

    // The kind is told by ".OGG" anywhere in the name, in any case, also in a folder name.
    std::string upper = filename;
    upperAscii(&upper[0]);
    if (upper.find(".OGG") != std::string::npos) {
        oggData(filename, &currentSong);
    } else {
        mp3Data(filename, &currentSong);
    }
}

PopupGeometry popupGeometry(int longest, int cols) {
    PopupGeometry g;
    g.inner = std::min(longest + 8, cols - 10);
    g.width = g.inner + 2;
    g.height = POPUP_HEIGHT;
    g.top = POPUP_TOP;
    g.left = cols / 2 - g.inner / 2;
    return g;
}

// Creates and draws the pop-up for fields whose longest has the given length. On a screen too
// small for it (rows 10 to 16 outside middle, or no columns left between the borders) there
// is none, and nullptr is returned.
static WINDOW *openPopup(int longest) {
    PopupGeometry g = popupGeometry(longest, COLS);
    WINDOW *popup = nullptr;
    if (g.inner > 0 && !screenTooSmall()) popup = subwin(middle, g.height, g.width, g.top, g.left);
    if (popup == nullptr) return nullptr;
    guarded([popup] { wclear(popup); });
    wattr_on(popup, A_BOLD, nullptr);
    wattr_on(popup, COLOR_PAIR(2), nullptr);
    writePopupLine(popup, 1, "Title: %s", currentSong.title);
    writePopupLine(popup, 2, "Artist: %s", currentSong.artist);
    writePopupLine(popup, 3, "Album: %s", currentSong.album);
    writePopupLine(popup, 4, "Year: %s", currentSong.year);
    mvwaddstr(popup, 5, 1, "ESC to exit");
    wborder(popup, 0, 0, 0, 0, 0, 0, 0, 0);
    overwrite(popup, middle);
    wattr_off(popup, A_BOLD, nullptr);
    wattr_off(popup, COLOR_PAIR(2), nullptr);
    guarded([popup] { wrefresh(popup); });
    return popup;
}

void view_songinfo() {
    int longest = static_cast<int>(std::max({strlen(currentSong.title),
                                             strlen(currentSong.artist),
                                             strlen(currentSong.album)}));
    if (longest == 0) {
        fputs("No title available for this song... or anything else for that matter.\n", stderr);
        return;
    }

    WINDOW *popup = openPopup(longest);
    // The first key only acknowledges the pop-up, even when it is ESC. A change of the
    // terminal's size lays the main screen out anew and opens the pop-up again in its place.
    bool acknowledged = popup == nullptr;
    for (;;) {
        int key = readKey(acknowledged ? stdscr : popup);
        if (key == KEY_RESIZE) {
            if (popup != nullptr) delwin(popup);
            relayoutScreen();
            popup = openPopup(longest);
            if (popup == nullptr) acknowledged = true;
            continue;
        }
        if (!acknowledged) {
            acknowledged = true;
        } else if (key == ESC) {
            break;
        }
    }

    // Deleting the pop-up is no refresh, so it is done even if the guard were taken; the
    // cells it shared with middle are cleared and redrawn below.
    if (popup != nullptr) delwin(popup);
    guarded([] {
        wclear(middle);
        showCursorTune();
        wrefresh(middle);
        drawScreen();
    });
}
