// SPDX-License-Identifier: GPL-2.0-or-later
// The playlist: built from the tagged tunes ("g", "r"), extended ("a"), and its view ("v").
#include <cstdlib>

#include "zinto.h"

int *playlist;
int pllen = 0;
int plmlen = 0;
int selectptr = 0;

int buildCapacity(int capacity, int tagged) {
    if (capacity == 0 || capacity < tagged) return 2 * tagged;
    return capacity;
}

int appendCapacity(int capacity, int used) {
    if (capacity > used + 1) return capacity;
    return 2 * (capacity == 0 ? 256 : capacity);
}

int firstShownEntry(int rows, int length, int next) {
    int half = rows / 2;
    int first = next - half;
    if (first < 0) first = 0;
    if (first + rows > length) {
        first = length - rows;
        if (first < 0) first = 0;
    }
    return first;
}

void buildPlaylist(bool shuffled) {
    if (shuffled) srand(static_cast<unsigned>(time(nullptr)));
    selectptr = 0;
    if (playlist != nullptr && plmlen < nrtagged) {
        free(playlist);
        playlist = nullptr;
    }
    if (playlist == nullptr) {
        plmlen = buildCapacity(0, nrtagged);
        playlist =
            static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(plmlen > 0 ? plmlen : 1)));
    }
    for (int i = 0; i < nrsongs; i++) {
        if (tunes[i].flags & TAGGED) playlist[selectptr++] = i;
    }
    selectptr = 0;
    pllen = nrtagged;
    if (shuffled) {
        for (int k = 0; k < 4 * pllen; k++) {
            int a = rand() % pllen;
            int b = rand() % pllen;
            int swap = playlist[a];
            playlist[a] = playlist[b];
            playlist[b] = swap;
        }
    }
    playBuiltPlaylist();
}

void appendToPlaylist() {
    if (plmlen <= pllen + 1) {
        int capacity = appendCapacity(plmlen, pllen);
        int *grown = static_cast<int *>(realloc(playlist, sizeof(int) * static_cast<size_t>(capacity)));
        if (grown == nullptr) {
            assertionFailure("playlist = (int *)realloc(playlist,sizeof(int)*plmlen*2)", 550);
        }
        playlist = grown;
        plmlen = capacity;
    }
    playlist[pllen] = tunenr;
    pllen++;
}

int takeNextEntry() {
    if (selectptr >= pllen) return -1;
    return playlist[selectptr++];
}

void stepBackInPlaylist() { selectptr = selectptr - 2 > 0 ? selectptr - 2 : 0; }

namespace {

// The view's windows while it is open: its list in the place of middle and its help in the
// place of bottom.
WINDOW *viewList = nullptr;
WINDOW *viewHelp = nullptr;

void drawPlaylistView() {
    WINDOW *list = viewList;
    WINDOW *help = viewHelp;
    guarded([&] {
        wclear(list);
        wclear(help);
    });
    drawRule(help, 0);
    // Written whole: on a narrow screen curses wraps it onto the next row of the help window.
    if (wmove(help, 1, 0) != ERR) waddstr(help, "ESC - return to main screen");
    int first = firstShownEntry(msize, pllen, selectptr);
    if (playlist != nullptr) {
        for (int r = 0; r < msize && first + r < pllen; r++) {
            int i = first + r;
            int t = playlist[i];
            bool playing = i + 1 == selectptr;
            if (playing) wattron(list, A_BOLD);
            if (tunes[t].length != 0) putText(list, r, 0, formatTime(tunes[t].length).c_str(), COLS);
            wattron(list, COLOR_PAIR(2));
            putText(list, r, 6, tuneName(tunes[t]).c_str(), COLS - 11);
            wattroff(list, COLOR_PAIR(2));
            if (playing) wattroff(list, A_BOLD);
        }
    }
    guarded([&] {
        wrefresh(list);
        wrefresh(help);
    });
}

// Creates the view's windows for the current size. On a terminal too small for the main
// screen they are off-screen pads, like the main windows.
void openViewWindows() {
    viewList = newScreenWindow(msize, 2);
    viewHelp = newScreenWindow(4, LINES - 4);
}

// Deletes the view's windows. While there are none, a full redraw draws no view: a resize
// lays the main screen out before the view's windows are made anew.
void closeViewWindows() {
    delwin(viewList);
    delwin(viewHelp);
    viewList = nullptr;
    viewHelp = nullptr;
}

// The view drawn again after a full redraw of the main screen.
void redrawPlaylistView() {
    if (viewList != nullptr) drawPlaylistView();
}

}  // namespace

void viewPlaylist() {
    openViewWindows();
    drawPlaylistView();
    setDrawOnTop(redrawPlaylistView);
    for (;;) {
        int key = readKey(stdscr);
        if (key == 27) break;
        if (key == 'q' || key == 'Q') {
            stopInPlaylistView();
        } else if (key == 'g') {
            selectptr = 0;
            if (!playerRecorded()) playNextInPlaylist();
        } else if (key == KEY_RESIZE) {
            closeViewWindows();
            relayoutScreen();
            openViewWindows();
            drawPlaylistView();
        }
    }
    setDrawOnTop(nullptr);
    closeViewWindows();
    drawScreen();
}
