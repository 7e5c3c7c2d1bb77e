// SPDX-License-Identifier: GPL-2.0-or-later
// Playback sequencing: single play, the playlist sequencer and the one-second clock. Which end
// of a player moves the sequence on, and when, is decided here and nowhere else: players.cpp
// reports the ends, by the players' ids.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

int startedtune = -1;
time_t starttime;

namespace {

// When the end of a player is acted on, as the program's own state (the disposition of SIGCHLD
// never changes): at the second tick after it, as from start-up; at the first tick, once a
// single play has interrupted a player or "q" has stopped one; at once, while playlist play
// runs (from "g" or "r").
enum class SequencerMode { SecondTick, FirstTick, AtOnce };
SequencerMode sequencerMode = SequencerMode::SecondTick;

// The player that the playlist view's "q" stopped, whose end moves the sequence on while no
// player is recorded; 0 when there is none. Each start forgets it: the start is the step.
pid_t awaitedStop = 0;

// True once the end of the player the view stopped has been collected; the next step is then
// taken, and nothing is awaited any more.
bool takeAwaitedStop() {
    if (awaitedStop == 0 || stoppedPlayerLeft(awaitedStop)) return false;
    awaitedStop = 0;
    return true;
}

// In one-shot mode only the tunes given can ever play: one that no row of the player table
// plays ends the program, and the user is told why on the terminal as well.
[[noreturn]] void endForNoPlayer(int t) {
    leaveCurses();
    tellTerminal((playerListTrouble() + noPlayerMessage(t)).c_str());
    endProgram(1);
}

// The clock of the tune started last, on the monotonic clock in milliseconds: its start and
// the time the program stood still since, so that no stop is rounded. starttime follows it in
// whole seconds of the system's clock.
struct TuneClock {
    time_t wallStart = 0;
    timespec startedAt{};
    long long leftOut = 0;
};
TuneClock tuneClock;

// The whole seconds the tune has played: the time since its start less the time left out.
int elapsedSeconds(const TuneClock &clock) {
    long long played = millisecondsSince(clock.startedAt) - clock.leftOut;
    return static_cast<int>(std::max(0LL, played) / 1000);
}

// Starts the player of tune t and times the tune from now. A start that was tried is the
// sequence's next step, so no stop before it is awaited any more.
void startTune(int t) {
    if (choosePlayer(t)) {
        awaitedStop = 0;
    } else if (oneShotPlaylist) {
        endForNoPlayer(t);
    }
    startedtune = t;
    tuneClock = TuneClock{time(nullptr), monotonicNow(), 0};
    starttime = tuneClock.wallStart;
}

}  // namespace

void playSelectedSong() {
    if (playerRecorded()) {
        sequencerMode = SequencerMode::FirstTick;
        stopRecordedPlayer();
    }
    startTune(tunenr);
    drawStartDisplay(StartForm::Single, tunenr);
    armTimer();
}

void playNextInPlaylist() {
    if (selectptr >= pllen) {
        stopRecordedPlayer();  // nothing runs here: the record is only emptied
        if (oneShotPlaylist) endProgram(0);
        drawScreen();
        return;
    }
    int t = takeNextEntry();
    // Players stopped before are collected without waiting: a wait would hold the program.
    if (!playerRecorded()) collectPlayerEnds();
    startTune(t);
    drawStartDisplay(StartForm::Playlist, t);
    armTimer();
}

void alarmhandler(int) {
    collectPlayerEnds();
    if (!playerRecorded()) return;
    // The first poll that sees an end gives the player's id: the step waits for the next tick,
    // unless the mode acts at the first; at once, the child-exit work that follows steps.
    pid_t poll = pollPlayer();
    if (poll == -1 || (poll > 0 && sequencerMode == SequencerMode::FirstTick)) {
        playNextInPlaylist();
    }
    int elapsed = elapsedSeconds(tuneClock);
    // A player that runs past the listed length has no time left, rather than less than none.
    int length = tunes[startedtune].length;
    drawClock(length > 0 ? std::max(0, length - elapsed) : -1, elapsed);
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
    bool step = playerEndCollected() || (!playerRecorded() && takeAwaitedStop());
    if (step) {
        stopRecordedPlayer();
        playNextInPlaylist();
    }
}

void playBuiltPlaylist() {
    sequencerMode = SequencerMode::AtOnce;
    if (!playerRecorded()) playNextInPlaylist();
}

void stopPlaying() {
    sequencerMode = SequencerMode::FirstTick;
    stopRecordedPlayer();
    not_playing_title();
}

void stopInPlaylistView() {
    pid_t stopped = stopRecordedPlayer();
    if (stopped != 0) awaitedStop = stopped;
}

void leaveOutOfClock(long long milliseconds) {
    tuneClock.leftOut += milliseconds;
    starttime = tuneClock.wallStart + static_cast<time_t>(tuneClock.leftOut / 1000);
}
