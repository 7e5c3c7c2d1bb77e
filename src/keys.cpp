// SPDX-License-Identifier: GPL-2.0-or-later
// The keys of the main screen: each is handed to the subsystem that owns what it changes.
#include <csignal>

#include "zinto.h"

// Maps one key code to one action on the main screen. Cursor keys compute a target index from
// tunenr and clamp it to 0..nrsongs - 1 before moveCursorTo gets it, and a key with no case
// changes nothing.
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
            // Stops at the last tune: with nrsongs 10, index 8 goes to 9, and 9 stays at 9.
            moveCursorTo(tunenr + 1 < nrsongs - 1 ? tunenr + 1 : nrsongs - 1);
            break;
        case 'k':
        case KEY_UP:
            moveCursorTo(tunenr - 1 > 0 ? tunenr - 1 : 0);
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
            // Passes the opposite of the current TAGGED bit, so a second press undoes the first;
            // tunenr must index a tune here.
            setTagged(tunenr, (tunes[tunenr].flags & TAGGED) == 0);
            drawCursorMark();
            break;
        case 'v':
            viewPlaylist();
            break;
        case '~':
            tagAllTunes();
            drawScreen();
            break;
        case KEY_LEFT:
            // The step back comes before the kill, so the playlist has already moved when the
            // player ends. SIGKILL cannot be caught or ignored.
            stepBackInPlaylist();
            signalPlayer(SIGKILL);
            break;
        case KEY_RIGHT:
            signalPlayer(SIGKILL);
            break;
        case KEY_HOME:
            moveCursorTo(0);
            break;
        case KEY_NPAGE:
            // A page that would pass the end lands on the last tune: with nrsongs 100 and msize
            // 20, index 90 goes to 99.
            moveCursorTo(tunenr + msize < nrsongs - 1 ? tunenr + msize : nrsongs - 1);
            break;
        case KEY_PPAGE:
            moveCursorTo(tunenr - msize > 0 ? tunenr - msize : 0);
            break;
        case KEY_END:
            moveCursorTo(nrsongs - 1);
            break;
        // Curses reports a changed terminal size as a key, so it arrives here like a typed one.
        case KEY_RESIZE:
            relayoutScreen();
            break;
        default:
            break;
    }
}
