// Playback sequencing: single play, the playlist sequencer, the one-second clock and the
// collection of ended players.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "zinto.h"

bool playerCollected = false;

namespace {

// Players that were killed and whose end has not been collected yet.
std::vector<pid_t> stoppedChildren;

void forgetStoppedChild(pid_t pid) {
    stoppedChildren.erase(std::remove(stoppedChildren.begin(), stoppedChildren.end(), pid),
                          stoppedChildren.end());
}

// Whether the recorded player may be signalled. While SIGCHLD is ignored the system collects
// an ended player itself, and its id may then belong to another process: a poll that finds no
// such child any more marks it collected.
bool playerSignallable() {
    if (playerpid <= 0 || playerCollected) return false;
    if (childMode() == ChildMode::Ignored) {
        int status;
        if (waitpid(playerpid, &status, WNOHANG) != 0) {
            playerCollected = true;
            return false;
        }
    }
    return true;
}

// Stops the recorded player with SIGKILL and keeps its id for collection.
void killRecordedPlayer() {
    if (playerSignallable()) {
        kill(playerpid, SIGKILL);
        rememberStoppedChild(playerpid);
    }
}

// The poll of the recorded player: 0 while it runs, its id when this call collected it, -1
// when there is nothing to collect (collected before, never started, or reaped by the
// system while SIGCHLD is ignored). With -1 recorded it asks about any child.
pid_t pollPlayer() {
    int status;
    if (playerpid == -1) {
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) forgetStoppedChild(pid);
        return pid;
    }
    if (playerCollected) return -1;
    pid_t pid = waitpid(playerpid, &status, WNOHANG);
    if (pid == playerpid || pid < 0) playerCollected = true;
    return pid < 0 ? -1 : pid;
}

void drawClockField(int column, int seconds) {
    putText(top, 0, column, formatTime(seconds).c_str(), COLS);
}

}  // namespace

void rememberStoppedChild(pid_t pid) {
    if (std::find(stoppedChildren.begin(), stoppedChildren.end(), pid) == stoppedChildren.end()) {
        stoppedChildren.push_back(pid);
    }
}

void collectStoppedChildren() {
    for (size_t i = 0; i < stoppedChildren.size();) {
        int status;
        pid_t pid = waitpid(stoppedChildren[i], &status, WNOHANG);
        if (pid == stoppedChildren[i] || (pid < 0 && errno == ECHILD)) {
            stoppedChildren.erase(stoppedChildren.begin() + static_cast<long>(i));
        } else {
            i++;
        }
    }
}

void signalPlayer(int sig) {
    if (playerSignallable()) kill(playerpid, sig);
}

void playSelectedSong() {
    if (playerpid != 0) {
        setChildMode(ChildMode::Ignored);
        killRecordedPlayer();
        playerpid = 0;
    }
    choosePlayer(tunenr);
    startedtune = tunenr;
    starttime = time(nullptr);

    werase(top);
    wattron(top, COLOR_PAIR(2));
    wattron(top, A_BOLD);
    drawTitle(tunes[tunenr].name);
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
    drawTitle(tunes[t].name);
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
    if (tunes[startedtune].length > 0) drawClockField(COLS - 12, tunes[startedtune].length - elapsed);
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
        forgetStoppedChild(pid);
        if (playerpid > 0) {
            if (pid == playerpid) {
                playerCollected = true;
                step = true;
            }
        } else {
            step = true;
        }
    }
    // The recorded player may have been collected by a tick's poll before this notification.
    if (playerpid > 0 && playerCollected) step = true;
    if (step) {
        playerpid = 0;
        playNextInPlaylist();
    }
}

void stopPlaying() {
    setChildMode(ChildMode::Ignored);
    killRecordedPlayer();
    playerpid = 0;
    not_playing_title();
}

void stopInPlaylistView() {
    killRecordedPlayer();
    playerpid = 0;
}
