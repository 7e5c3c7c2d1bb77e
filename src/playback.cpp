// Playback sequencing: single play, the playlist sequencer, the one-second clock and the
// collection of ended players.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

namespace {

void drawClockField(int column, int seconds) {
    putText(top, 0, column, formatTime(seconds).c_str(), COLS);
}

}  // namespace

void playSelectedSong() {
    if (playerpid != 0) {
        setChildMode(ChildMode::Ignored);
        stopRecordedPlayer();
        playerpid = 0;
    }
    choosePlayer(tunenr);
    startedtune = tunenr;
    starttime = time(nullptr);

    werase(top);
    wattron(top, COLOR_PAIR(2));
    wattron(top, A_BOLD);
    drawTitle(tuneName(tunes[tunenr]).c_str());
    wattroff(top, A_BOLD);
    putText(top, 0, COLS - 6, " 0:00", 5);
    wattroff(top, COLOR_PAIR(2));
    drawRule(top, 1);
    guarded([] { wrefresh(top); });
    armTimer();
}

void playNextInPlaylist() {
    if (selectptr >= pllen) {
        playerpid = 0;
        if (oneShotPlaylist) {
            leaveCurses();
            exit(0);
        }
        drawScreen();
        return;
    }
    int t = playlist[selectptr];
    selectptr++;
    // Players stopped before are collected without waiting: a wait would hold the program.
    if (playerpid == 0) collectStoppedChildren();
    choosePlayer(t);
    startedtune = t;
    starttime = time(nullptr);

    // Only the title window changes here: erase it rather than clear, which would repaint
    // the whole terminal at every start.
    guarded([] { werase(top); });
    wattron(top, A_BOLD);
    wattron(top, COLOR_PAIR(2));
    drawTitle(tuneName(tunes[t]).c_str());
    wattroff(top, COLOR_PAIR(2));
    wattroff(top, A_BOLD);
    putText(top, 0, COLS - 6, " 0:00", 5);
    drawRule(top, 1);
    guarded([] { wrefresh(top); });
    armTimer();
}

void alarmhandler(int) {
    collectStoppedChildren();
    if (playerpid == 0) return;
    if (pollPlayer() == -1) playNextInPlaylist();
    int elapsed = static_cast<int>(time(nullptr) - starttime);
    wattron(top, A_BOLD);
    wattron(top, COLOR_PAIR(2));
    // A player that runs past the listed length has no time left, rather than less than none.
    if (tunes[startedtune].length > 0) {
        drawClockField(COLS - 12, std::max(0, tunes[startedtune].length - elapsed));
    }
    drawClockField(COLS - 6, elapsed);
    wattroff(top, COLOR_PAIR(2));
    wattroff(top, A_BOLD);
    guarded([] { wrefresh(top); });
    armTimer();
}

void selplay(int) {
    // Signals coalesce: collect every child that has ended. Only the end of the recorded
    // player moves the playlist on; the late end of a player stopped before is only collected.
    bool step = false;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        bool recorded = noteCollectedChild(pid);
        if (playerpid > 0) {
            if (recorded) step = true;
        } else {
            step = true;
        }
    }
    // The recorded player may have been collected by a tick's poll before this notification.
    if (playerEndCollected()) step = true;
    if (step) {
        playerpid = 0;
        playNextInPlaylist();
    }
}

void stopPlaying() {
    setChildMode(ChildMode::Ignored);
    stopRecordedPlayer();
    playerpid = 0;
    not_playing_title();
}

void stopInPlaylistView() {
    stopRecordedPlayer();
    playerpid = 0;
}

void leaveOutOfClock(int seconds) { starttime += seconds; }
