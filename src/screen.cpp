// SPDX-License-Identifier: GPL-2.0-or-later
// The main screen: the title window, the scrolling tune list and the help lines, the cursor
// in the list, and the song information pop-up over it. All drawing into top, middle and bottom
// is done here.
#include <cstdlib>

#include "zinto.h"

WINDOW *top;
WINDOW *middle;
WINDOW *bottom;
int msize = 0;
int tunenr = 0;
int toptune = 0;
int safe_refresh = 0;
void (*drawOnTop)() = nullptr;

namespace {

bool tooSmall = false;

const char *const helpLines[3] = {
    "arrow keys to navigate, t - toggle selection, ~ - select/deselect all",
    "p - play highlighted tune, g - play selected, r - random play, q - quit playing",
    "v - view playlist, i - song information, ESC - exit   (v. " ZINTO_VERSION ")",
};

// The length field, clipped to the window: the last column is never written, since writing
// the last cell of the bottom row would scroll the whole list up.
void drawLength(int row, int t) {
    std::string text = tunes[t].length != 0 ? formatTime(tunes[t].length) : "     ";
    putText(middle, row, 1, text.c_str(), getmaxx(middle) - 2);
}

void drawMark(int row, int t) {
    if (wmove(middle, row, 0) != ERR) waddch(middle, (tunes[t].flags & TAGGED) ? '+' : ' ');
}

// A row that scrolling has just exposed: the tag mark when tagged and the name; its length
// field stays blank until the row is drawn in full.
void drawExposedRow(int row, int t) {
    if ((tunes[t].flags & TAGGED) && wmove(middle, row, 0) != ERR) waddch(middle, '+');
    putText(middle, row, 7, tuneName(tunes[t]).c_str(), COLS - 11);
}

void drawCursorRow() {
    int row = tunenr - toptune;
    wattron(middle, COLOR_PAIR(3));
    putText(middle, row, 7, tuneName(tunes[tunenr]).c_str(), COLS - 11);
    wattroff(middle, COLOR_PAIR(3));
    drawLength(row, tunenr);
    drawMark(row, tunenr);
}

}  // namespace

bool takeRefreshGuard() {
    if (safe_refresh > 0) return false;
    safe_refresh++;
    return true;
}

void releaseRefreshGuard() { safe_refresh = 0; }

void setDrawOnTop(void (*draw)()) { drawOnTop = draw; }

bool screenTooSmall() { return tooSmall; }

WINDOW *newScreenWindow(int rows, int y) {
    // Pads are never shown by wrefresh: the program goes on working unseen, with a notice on
    // the standard screen, and nothing is written outside the terminal.
    if (tooSmall) return newpad(rows, COLS < 12 ? 12 : COLS);
    return newwin(rows, COLS, y, 0);
}

void createWindows() {
    tooSmall = LINES < 7 || COLS < 12;
    msize = LINES - 6;
    if (msize < 1) msize = 1;
    top = newScreenWindow(2, 0);
    middle = newScreenWindow(msize, 2);
    bottom = newScreenWindow(4, LINES - 4);
    if (tooSmall) {
        werase(stdscr);
        putText(stdscr, 0, 0, "Terminal too small for Zinto", COLS);
        if (LINES > 1) putText(stdscr, 1, 0, "(needs 12x7; ESC quits)", COLS);
    }
    scrollok(middle, TRUE);
}

void relayoutScreen() {
    delwin(top);
    delwin(middle);
    delwin(bottom);
    werase(stdscr);
    wnoutrefresh(stdscr);
    createWindows();
    // Keep the cursor visible, and let a taller window fill with tunes rather than blank rows.
    if (tunenr - toptune >= msize) toptune = tunenr - msize + 1;
    if (tunenr < toptune) toptune = tunenr;
    if (toptune + msize > nrsongs) toptune = nrsongs - msize;
    if (toptune < 0) toptune = 0;
    clearok(curscr, TRUE);
    if (tooSmall) wrefresh(stdscr);
    drawScreen();
}

void putText(WINDOW *win, int y, int x, const char *text, int maxcols) {
    if (wmove(win, y, x) == ERR) return;
    waddstr(win, screenText(text, maxcols).c_str());
}

void drawRule(WINDOW *win, int y) {
    if (wmove(win, y, 0) == ERR) return;
    for (int i = 0; i < COLS; i++) waddch(win, '-');
}

int scrollSteps(int cursor, int first, int rows) {
    if (cursor - first >= rows) return cursor - first - rows + 1;
    if (cursor < first) return cursor - first;
    return 0;
}

void drawPlainRow(int t) {
    int row = t - toptune;
    putText(middle, row, 7, tuneName(tunes[t]).c_str(), COLS - 11);
    drawLength(row, t);
    drawMark(row, t);
}

void drawScreen() {
    guarded([] {
        wclear(top);
        wclear(middle);
        wclear(bottom);
    });
    for (int t = toptune; t < toptune + msize && t < nrsongs; t++) {
        if (t == tunenr) {
            drawCursorRow();
        } else {
            drawPlainRow(t);
        }
    }

    wattron(top, A_BOLD);
    if (!playerRecorded()) {
        not_playing_title();
    } else {
        wattron(top, COLOR_PAIR(2));
        drawTitle(tuneName(tunes[startedtune]).c_str());
        wattroff(top, COLOR_PAIR(2));
    }
    wattroff(top, A_BOLD);
    wattron(top, COLOR_PAIR(1));
    putText(top, 0, COLS - 6, " 0:00", 5);
    wattroff(top, COLOR_PAIR(1));
    drawRule(top, 1);

    drawRule(bottom, 0);
    wattron(bottom, A_BOLD);
    wattron(bottom, COLOR_PAIR(1));
    for (int i = 0; i < 3; i++) putText(bottom, i + 1, 0, helpLines[i], COLS);
    wattroff(bottom, COLOR_PAIR(1));
    wattroff(bottom, A_BOLD);

    // The main windows go out in one update with whatever is open on top of them, so that the
    // terminal never shows the main screen while another mode reads the keys.
    guarded([] {
        wnoutrefresh(top);
        wnoutrefresh(middle);
        wnoutrefresh(bottom);
    });
    if (drawOnTop != nullptr) drawOnTop();
    guarded([] { doupdate(); });
}

void showCursorTune() {
    int steps = scrollSteps(tunenr, toptune, msize);
    if (abs(steps) > msize) {
        // A jump over more than a window: every row would be exposed on the way, so draw the
        // screen that the roll ends on at once instead of rolling through the whole list.
        toptune += steps;
        werase(middle);
        for (int r = 0; r < msize && toptune + r < nrsongs; r++) drawExposedRow(r, toptune + r);
    } else {
        while (tunenr - toptune >= msize) {
            toptune++;
            wscrl(middle, 1);
            drawExposedRow(msize - 1, toptune + msize - 1);
            guarded([] { wrefresh(middle); });
        }
        while (tunenr < toptune) {
            toptune--;
            wscrl(middle, -1);
            drawExposedRow(0, toptune);
            guarded([] { wrefresh(middle); });
        }
    }
    drawCursorRow();
    guarded([] { wrefresh(middle); });
}

void drawTitle(const char *filename) {
    safe_refresh++;
    std::string text;
    if (currentSong.title[0] != '\0' || currentSong.artist[0] != '\0') {
        text = tagText(currentSong.title, currentSong.id3v1);
        if (currentSong.artist[0] != '\0') {
            text += " - ";
            text += tagText(currentSong.artist, currentSong.id3v1);
        }
    } else {
        text = filename;
    }
    putText(top, 0, 0, text.c_str(), COLS - 11);
    safe_refresh = 0;
}

void not_playing_title() {
    safe_refresh++;
    wclear(top);
    wattron(top, A_BOLD);
    wattron(top, COLOR_PAIR(1));
    putText(top, 0, 0, "<nothing is playing>", COLS);
    putText(top, 0, COLS - 6, " 0:00", 5);
    wattroff(top, COLOR_PAIR(1));
    wattroff(top, A_BOLD);
    drawRule(top, 1);
    wrefresh(top);
    safe_refresh = 0;
}

void moveCursorTo(int t) {
    drawPlainRow(tunenr);
    tunenr = t;
    showCursorTune();
    guarded([] { wrefresh(middle); });
}

void drawCursorMark() {
    wattrset(middle, A_STANDOUT);
    if (wmove(middle, tunenr - toptune, 0) != ERR) {
        waddch(middle, (tunes[tunenr].flags & TAGGED) ? '+' : ' ');
    }
    wattrset(middle, A_NORMAL);
    guarded([] { wrefresh(middle); });
}

void drawStartDisplay(StartForm form, int t) {
    // The single play's title window is erased whatever holds the refresh guard; the
    // playlist's only when it is free, and its clock is drawn plain rather than in the
    // title's colour.
    if (form == StartForm::Single) {
        werase(top);
    } else {
        guarded([] { werase(top); });
    }
    wattron(top, A_BOLD);
    wattron(top, COLOR_PAIR(2));
    drawTitle(tuneName(tunes[t]).c_str());
    wattroff(top, A_BOLD);
    if (form == StartForm::Playlist) wattroff(top, COLOR_PAIR(2));
    putText(top, 0, COLS - 6, " 0:00", 5);
    wattroff(top, COLOR_PAIR(2));
    drawRule(top, 1);
    guarded([] { wrefresh(top); });
}

void drawClock(int left, int elapsed) {
    wattron(top, A_BOLD);
    wattron(top, COLOR_PAIR(2));
    if (left >= 0) putText(top, 0, COLS - 12, formatTime(left).c_str(), COLS);
    putText(top, 0, COLS - 6, formatTime(elapsed).c_str(), COLS);
    wattroff(top, COLOR_PAIR(2));
    wattroff(top, A_BOLD);
    guarded([] { wrefresh(top); });
}

// ---------------------------------------------------------------------------------------------
// The pop-up: a window that shares its cells with middle
// ---------------------------------------------------------------------------------------------

namespace {

WINDOW *popup = nullptr;

}  // namespace

WINDOW *popupWindow() { return popup; }

void openPopup(const PopupGeometry &g) {
    popup = nullptr;
    if (g.inner > 0 && g.top >= 0 && !screenTooSmall()) {
        popup = subwin(middle, g.height, g.width, g.top, g.left);
    }
    if (popup != nullptr) guarded([] { wclear(popup); });
}

void drawPopup(std::vector<std::string> (*rowsFor)(int inner)) {
    if (popup == nullptr) return;
    guarded([] { werase(popup); });
    wattr_on(popup, A_BOLD, nullptr);
    wattr_on(popup, COLOR_PAIR(2), nullptr);
    std::vector<std::string> rows = rowsFor(getmaxx(popup) - 2);
    for (size_t i = 0; i < rows.size(); i++) {
        mvwaddstr(popup, static_cast<int>(i) + 1, 1, rows[i].c_str());
    }
    wborder(popup, 0, 0, 0, 0, 0, 0, 0, 0);
    overwrite(popup, middle);
    wattr_off(popup, A_BOLD, nullptr);
    wattr_off(popup, COLOR_PAIR(2), nullptr);
    guarded([] { wrefresh(popup); });
}

void closePopup() {
    // Deleting the pop-up is no refresh, so it is done even if the guard were taken; the cells
    // it shared with middle are drawn again by redrawAfterPopup.
    if (popup != nullptr) delwin(popup);
    popup = nullptr;
}

void redrawAfterPopup() {
    guarded([] {
        wclear(middle);
        showCursorTune();
        wrefresh(middle);
        drawScreen();
    });
}
