// Playback sequencing: single play, the playlist sequencer, the one-second clock and the
// collection of ended players. The sequencer's mode, which says when the end of a player is
// acted on, is decided here and nowhere else.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

namespace {

// When the end of a player is acted on, as the program's own state (the disposition of SIGCHLD
// never changes): at the second tick after it, as from start-up; at the first tick, once a
// single play has interrupted a player or "q" has stopped one; at once, while playlist play
// runs (from "g" or "r").
enum class SequencerMode { SecondTick, FirstTick, AtOnce };
SequencerMode sequencerMode = SequencerMode::SecondTick;

void drawClockField(int column, int seconds) {
    putText(top, 0, column, formatTime(seconds).c_str(), COLS);
}

}  // namespace

void playSelectedSong() {
    if (playerpid != 0) {
        sequencerMode = SequencerMode::FirstTick;
        stopRecordedPlayer();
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
        stopRecordedPlayer();  // nothing runs here: the record is only emptied
        if (oneShotPlaylist) endProgram(0);
        drawScreen();
        return;
    }
    int t = playlist[selectptr];
    selectptr++;
    // Players stopped before are collected without waiting: a wait would hold the program.
    if (playerpid == 0) collectPlayerEnds();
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
    collectPlayerEnds();
    if (playerpid == 0) return;
    // The first poll that sees an end gives the player's id: the step waits for the next tick,
    // unless the mode acts at the first; at once, the child-exit work that follows steps.
    pid_t poll = pollPlayer();
    if (poll == -1 || (poll > 0 && sequencerMode == SequencerMode::FirstTick)) {
        playNextInPlaylist();
    }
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
    // Signals coalesce: every child that has ended is collected. Only the end that the
    // sequence waits for moves it on: that of the recorded player, or, with none recorded,
    // that of a player the view stopped. A player stopped before and ending late is only
    // collected. Whether a tick or this call collected the end makes no difference.
    if (sequencerMode != SequencerMode::AtOnce) {
        collectStoppedPlayers();
        return;
    }
    collectPlayerEnds();
    bool step = playerEndCollected() || (playerpid == 0 && takeStoppedEnd());
    if (step) {
        stopRecordedPlayer();
        playNextInPlaylist();
    }
}

void playBuiltPlaylist() {
    sequencerMode = SequencerMode::AtOnce;
    if (playerpid == 0) playNextInPlaylist();
}

void stopPlaying() {
    sequencerMode = SequencerMode::FirstTick;
    stopRecordedPlayer();
    not_playing_title();
}

void stopInPlaylistView() { stopRecordedPlayer(true); }

void leaveOutOfClock(int seconds) { starttime += seconds; }
