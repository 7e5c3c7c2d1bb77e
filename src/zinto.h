// SPDX-License-Identifier: GPL-2.0-or-later
// Zinto: a full-screen front end that plays music files through external player programs.
// The front end's shared state and procedures, a section for each source file: the globals it
// defines, which only that file assigns (the others call its procedures to change them), and
// the procedures it offers. The core (core.h) holds what zinto-mklist shares with it.
//
//   main.cpp      start-up and the key loop
//   keys.cpp      the keys of the main screen
//   terminal.cpp  curses mode, the terminal's modes, messages to the user, the way out
//   catalogue.cpp the tune table read from the list (or the command line), its tags, and
//                 the list's bytes, copied once into memory of the program's own
//   listsave.cpp  the save of the list at ESC, begun during the escape delay
//   screen.cpp    the three windows and all drawing into them, the cursor, the pop-up
//   events.cpp    every signal handler, the self-pipe and the one wait for a key
//   players.cpp   the player process: its start, its one record, its signals and its end
//   playback.cpp  the sequencer: which end of a player starts which tune, and the clock
//   playlist.cpp  the playlist and its view
//   songinfo.cpp  the tags of the tune started last and the "i" pop-up's keys and layout
//   oggdata.cpp, mp3data.cpp  the Vorbis comment and ID3v1 tag readers
//
// The program runs its work in one main flow: the signal handlers write a byte to the
// self-pipe, and the wait for a key runs the work they stand for. Only the load of a large
// list reads and parses it on threads of its own.
#pragma once

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core.h"
#include "version.h"

struct SongInfo {
    char title[FIELD_SIZE];
    char artist[FIELD_SIZE];
    char album[FIELD_SIZE];
    char year[FIELD_SIZE];
    // The fields hold the bytes of an ID3v1 tag, which are Latin-1 unless they are valid UTF-8
    // (mp3Data); see tagText.
    bool id3v1;
};

// main.cpp holds main alone, and offers nothing to the other files.

// ---------------------------------------------------------------------------------------------
// keys.cpp
// ---------------------------------------------------------------------------------------------

// Runs one key of the main screen: cursor moves, tags, redraw, and the commands of the other
// subsystems. Called by the key loop of main only.
void handleKey(int key);

// ---------------------------------------------------------------------------------------------
// terminal.cpp
// ---------------------------------------------------------------------------------------------

// Where the terminal's own error stream went before stderr was redirected to stderr.log:
// messages that must reach the user also go there. -1 until main has kept it.
extern int terminalErrorFd;
// True while curses mode is active, so that fatal exits know whether to leave it.
extern bool cursesActive;

// Keeps the terminal's error stream (descriptor 2 as the program found it) for reportToUser.
void keepTerminalErrorStream();
// Starts curses mode on the terminal.
void startCurses();
// Leaves curses mode when it is active; safe to call more than once. A program in the
// background of its terminal is not stopped by the change of modes.
void leaveCurses();
// The one way out of the program once main has started: ends the player's process group,
// leaves curses, puts back the terminal modes found at start, and exits with status (or
// aborts, with status -1). ESC, the ending signals, the assertion reports, the fatal errors
// and the end of one-shot play all end here.
[[noreturn]] void endProgram(int status);
// Saves the terminal modes found at start for endProgram. Called by main before startCurses.
void saveStartModes();
// Puts back the terminal modes that curses set, which a player may have changed through the
// terminal's device. Called after each player's end while curses is active.
void putTerminalModesBack();
// Runs step with SIGTTOU held, so that a change of terminal modes made while the program is
// in the background of its terminal goes through instead of stopping the program.
void withTerminalHeld(void (*step)());
// Writes the assertion report "Assertion failed: %s, file %s, line %u\n" with "zinto.c" to
// stderr and aborts through endProgram. Used where the program cannot go on (the save, the
// playlist growth).
[[noreturn]] void assertionFailure(const char *expression, unsigned line);
// Writes text both to stderr (stderr.log) and to the terminal's own error stream.
void reportToUser(const char *text);
// Writes text to the terminal's error stream alone, for a message stderr.log has already.
void tellTerminal(const char *text);
// Writes text to the terminal's own error stream when the program ends, once the screen is
// left (the last text given, cut to a few hundred bytes).
void reportAtExit(const char *text);

// ---------------------------------------------------------------------------------------------
// catalogue.cpp
// ---------------------------------------------------------------------------------------------

extern const char *musiclist;  // name of the music list file, "list"; never changed
extern Tune *tunes;            // the tune table, nrsongs entries
extern int nrsongs;            // entries in tunes, >= 1 after start-up
extern int nrtagged;           // tunes with the TAGGED bit
extern int oneShotPlaylist;    // 1 when the tunes came from the command line

// What the list file was when loadMusicList read it, and the table made of it.
struct LoadedList {
    const char *path = nullptr;  // the list read; null before any
    struct stat file {};         // its state then
    // Writing the table back would give its very bytes (every line already "%s#%d\n"): then
    // a save only needs the backup.
    bool writtenForm = false;
    const Tune *table = nullptr;
    int count = 0;
    const char *bytes = nullptr;  // the copy of the list that the names lie in, kept until exit
};
extern LoadedList loadedList;

// Builds tunes and nrsongs from the file named by musiclist. Called once by main. Ends the
// program (status 1) when the list is missing or cannot be read whole.
void loadMusicList();
// One-shot play: the tunes are count names from the command line, all tagged, each named in
// stderr.log. Called by main instead of loadMusicList.
void useOneShotTunes(int count, char **names);
// Tags tune t (on) or takes its tag away.
void setTagged(int t, bool on);
// "~": takes every tag away when the first tune is tagged, else tags every tune.
void tagAllTunes();
// True when path is the list that loadMusicList read and is no longer that file (another
// device, inode, size, modification or change time): a save would put the start-up list over
// a newer one.
bool listChangedSinceLoad(const char *path);
// True when now, the state of path taken during the save, is still the list that was read:
// the same device, inode, size, modification and change time; only the first four once the
// save has linked it (linked), which moves the change time. Any other path is true.
bool listStillAsLoaded(const char *path, const struct stat &now, bool linked);
// Makes table (count tunes) the tune table, for the tests.
void setTuneTableForTesting(Tune *table, int count);

// ---------------------------------------------------------------------------------------------
// listsave.cpp
// ---------------------------------------------------------------------------------------------

// Saves the tune table to path, keeping what the list is. A list that changed since it was
// read, or changes before the table is put in its place, is left alone. A regular file with
// one link (or path.old its only other name), whose owner, group, mode and extended
// attributes (its ACL among them) a new file can be given, is replaced: the new list is
// written to a file beside it (unnamed until it is complete, where the file system allows
// that) and synced, takes the name path.old in place of the old backup, and is exchanged with
// path in one step, so that no moment has a name besides the two, nor makes them one file; the
// folder is then synced. Where the file system has no exchange, the new file goes back to a
// name of its own, path.old becomes the old list (a second name of it, or a synced copy
// without hard links) and the new file is renamed over path, a second name that a failed
// rename then takes away again. A symbolic link to such a file has its target replaced so,
// with path.old beside the link. Any other list (a list with more links, one whose owner
// cannot be kept, a folder that refuses new files, a rename that is refused, a link that leads
// to another link) is written into, only after path.old was made a synced copy of it. What
// saves cut short left is taken away first: their new files' own names that no process holds
// locked, and the second names of the list (path and six letters or digits) that older
// versions left. When path is the file that was read and already in the written form, nothing
// needs writing: the new file is a copy of it. progress(i) is called once after tune i. Never
// exits.
struct SaveResult {
    enum Outcome {
        Saved,          // backup says whether path.old holds the list as it was before
        Unchanged,      // failed before path was touched
        Incomplete,     // failed while writing into path itself; backup says if path.old holds it
        CannotOpenList, // the table had to go into path itself, which cannot be opened to write
        NoBackup,       // the table had to go into path itself, and no copy of it could be made
        BackupUnsure,   // the same, for a copy whose name a failed sync of the folder leaves unsure
        ListChanged     // path is no longer the list that was read; it was left as it is
    } outcome;
    int error;    // errno of the step that failed
    bool backup;  // Saved, Incomplete: path.old holds the list as it was before
    // Saved: path is the new file renamed over the old list, not the old file written into.
    bool replaced = false;
    // errno of the save's last sync of the folder when it failed, else 0: the names that the
    // save gave in the folder may not outlast a crash.
    int folderError = 0;
};
SaveResult saveMusicList(const char *path, const Tune *table, int count, void (*progress)(int));
// Begins the save of table to path while the program waits out the escape delay after a lone
// ESC: for a list that the save would replace by a new file, where the file system has files
// without a name, writes the new list into such a file beside path, which nothing sees, and
// keeps it for saveMusicList, which then syncs it and gives the names. It never syncs, which
// no key could cut short, and stops once delayOver() (when given) turns true: what it wrote
// by then is kept, and saveMusicList writes the rest. Nothing is kept when keyWaiting() turns
// true meanwhile, or when the list is any other, or a step fails (the save itself then does
// it and says what failed). saveMusicList uses the file only for the same path and table,
// while path is still the file that it was made for.
void prepareListSave(const char *path, const Tune *table, int count, bool (*keyWaiting)(),
                     const std::function<bool()> &delayOver = {});
// prepareListSave of the music list and the tune table, when ESC would save them.
void prepareSave(bool (*keyWaiting)(), const std::function<bool()> &delayOver);
// Closes the file that prepareListSave kept, which is gone with it.
void dropPreparedSave();
// True when ESC saves the list: it came from the list file, which this user may write.
bool escSaves();
// ESC: leaves curses, stops the player, saves the list when due and ends the program.
[[noreturn]] void quitAndSave();

// ---------------------------------------------------------------------------------------------
// screen.cpp
// ---------------------------------------------------------------------------------------------

extern WINDOW *top;     // title window, 2 rows
extern WINDOW *middle;  // list window, msize rows, scrolling
extern WINDOW *bottom;  // help window, 4 rows
extern int msize;       // rows of the list window, LINES - 6
extern int tunenr;      // the cursor: index of the highlighted tune
extern int toptune;     // tune shown in row 0 of middle
extern int safe_refresh;  // refresh guard: > 0 taken, else free
// While the pop-up or the playlist view is open and reads the keys: the procedure that draws
// it again, else null. drawScreen calls it last, so that a full redraw (the end of a playlist,
// a resize) never shows the main screen while the keys are not the main screen's.
extern void (*drawOnTop)();

// Takes the refresh guard when it is free (true), and frees it.
bool takeRefreshGuard();
void releaseRefreshGuard();
// The guarded step: skipped (not deferred) while the refresh guard is taken, else run with the
// guard held, which is then released by setting it to 0. Every window refresh of the program,
// and most clears, are made this way; drawTitle and not_playing_title hold the guard instead.
template <typename Step>
void guarded(Step step) {
    if (!takeRefreshGuard()) return;
    step();
    releaseRefreshGuard();
}
// Sets drawOnTop (null: nothing is open on top). Called by view_songinfo and viewPlaylist.
void setDrawOnTop(void (*draw)());
// Creates top, middle and bottom for the current LINES and COLS and sets msize. Called by main.
void createWindows();
// A window of rows rows across the screen from row y, as createWindows made the main ones: an
// off-screen pad while the terminal is too small for the main screen.
WINDOW *newScreenWindow(int rows, int y);
// Writes text at (y, x) of win, at most maxcols columns, after a move; skipped when the move
// fails. The text is made safe by screenText.
void putText(WINDOW *win, int y, int x, const char *text, int maxcols);
// Writes COLS '-' from column 0 of row y of win.
void drawRule(WINDOW *win, int y);
// Draws list row of tune t in its plain form (name, length, tag mark).
void drawPlainRow(int t);
// Full redraw of the main screen, with the pop-up or the playlist view on top while one is
// open (drawOnTop).
void drawScreen();
// Scrolls middle until the cursor tune is visible and highlights the cursor row.
void showCursorTune();
// Moves the cursor to tune t: the old cursor row is drawn plain, the list scrolled to t and
// refreshed.
void moveCursorTo(int t);
// Draws the tag mark of the cursor tune in its row, in standout, and refreshes the list.
void drawCursorMark();
// Writes the title text of the tune being played into row 0 of top (held drawing).
void drawTitle(const char *filename);
// The idle title "<nothing is playing>", drawn and refreshed (held drawing).
void not_playing_title();
// The title window at the start of tune t: its title and a clock at " 0:00". A single play
// ("p", one-shot) and a playlist's next tune draw it alike but for the two points that
// drawStartDisplay names.
enum class StartForm { Single, Playlist };
void drawStartDisplay(StartForm form, int t);
// The clock of the title window at a tick: the time left (none when left < 0) and the time
// played, refreshed.
void drawClock(int left, int elapsed);
// True when the terminal is too small for the main screen (fewer than 7 rows or 12 columns):
// the windows are then off-screen pads, drawing goes on unseen and a notice is shown instead.
bool screenTooSmall();
// After a change of the terminal's size: lays the main screen out anew and redraws it.
void relayoutScreen();
// The scroll that showCursorTune makes: the number of rows the list moves to show cursor
// tune cursor when first is the tune on row 0 of a window of rows rows (negative: down).
int scrollSteps(int cursor, int first, int rows);
// The pop-up over the list window, where g places it (see popupGeometry): made and cleared by
// openPopup when it has a place on the screen; popupWindow() is null while there is none.
struct PopupGeometry;
void openPopup(const PopupGeometry &g);
WINDOW *popupWindow();
// Draws the pop-up's border and inside, whose rows rowsFor gives for its inner width, into it
// and the list window it covers, and shows it.
void drawPopup(std::vector<std::string> (*rowsFor)(int inner));
// Deletes the pop-up; redrawAfterPopup then draws the list window and the screen again.
void closePopup();
void redrawAfterPopup();

// ---------------------------------------------------------------------------------------------
// events.cpp
// ---------------------------------------------------------------------------------------------

// Empties the signal mask and sets every signal the program relies on to its default (the
// handlers that setupNotifications installs among them), with SIGPIPE and SIGXFSZ ignored for
// the whole run (a write that fails is then a failed write). Called by main first, so nothing
// of the parent's signal state reaches the program.
void resetSignals();
// Creates the self-pipe and routes the program's signals through it: the ends (SIGHUP,
// SIGINT, SIGTERM, SIGQUIT), the timer, the ends of children, Ctrl-Z and the resize. SIGCHLD
// is never ignored, so that the program alone collects its players. Called by main after
// initscr.
void setupNotifications();
// Arms the one-second timer (alarm(1)); its tick runs alarmhandler in the main flow.
void armTimer();
// The key code that readKey gives for a key sequence that the terminal description does not
// know: never a code of curses (ERR is -1, keys are not negative), and no command has it, so
// every key reader ignores it (the pop-up takes it as its first key, like any key).
constexpr int UNKNOWN_KEY = -2;
// The escape delay in milliseconds: how long after an ESC the program waits for more bytes of
// a key sequence before it takes the ESC for a key of its own. ESCDELAY in the environment
// sets it; 25 otherwise.
int escapeDelay();
// What a lone ESC would have done, begun while the program waits out the escape delay after
// it: begin may do work that leaves no trace until the ESC is known to be one, asking
// keyWaiting now and then whether more keys came and delayOver whether the escape delay has
// ended: it stops at either, so that a key typed after the delay is read as a key of its own.
// drop undoes it when the ESC turns out to begin a longer key.
struct EscapeWork {
    void (*begin)(bool (*keyWaiting)(), const std::function<bool()> &delayOver);
    void (*drop)();
};
// Waits for a key on win, running the timer and child-exit work that arrives meanwhile. Every
// wait for a key of the program goes through here. Returns the key code. An ESC followed
// within the escape delay by more keys is a key sequence: the key of the terminal description
// when it knows it (its bytes may come in parts), else it is read whole and given as
// UNKNOWN_KEY, so only a lone ESC gives 27. work, when given, is begun during the wait after
// a lone ESC.
int readKey(WINDOW *win, const EscapeWork *work = nullptr);
// How the key next goes on with a sequence that began with ESC and went on with the keys in
// sofar: a part of it with more to come, its last key, or no part of it (the sequence ended
// before next). Pure; readKey reads unknown key sequences with it.
enum class SequenceStep { Continues, Ends, NotPart };
SequenceStep escapeSequenceStep(const std::vector<int> &sofar, int next);

// ---------------------------------------------------------------------------------------------
// players.cpp
// ---------------------------------------------------------------------------------------------

extern int playerpid;  // 0 none, > 0 player started last, -1 failed start; follows playerProcess

// Reads the player table into players and playerCount from the first zinto.ini of
// playerFilePlaces, and names it in stderr.log. Called once by main.
void loadZintoPlayerList();
// The line the load wrote when it read no table (none there, or unreadable); empty after a
// table was read.
const std::string &playerListTrouble();
// The line that says no row of the player table plays tune t.
std::string noPlayerMessage(int t);
// Starts the player for tune t: reads its tags, stops a previous player, picks the row by
// extension and starts the program without waiting, in a session of its own, as the child of
// a watcher of its own that ends the player's group and all the player left when the player
// or the program ends, however the program ends; fills the player record. A program that
// cannot be started is named in stderr.log with the tune and the reason. False when no row
// plays the tune: nothing was started (a player that ran is stopped all the same).
bool choosePlayer(int t);

// The player started last: the one record of whether a player runs and which one. Only
// players.cpp writes it, and playerpid with it (setRecord). The process it names is the
// player's watcher, which stands for the player: it ends as the player ended. The watcher is a
// child of the program until its end is collected with waitpid on its own id, so until then
// the id cannot go to another process; it is never signalled after that.
struct PlayerProcess {
    enum State {
        Empty,    // none recorded (playerpid 0)
        Running,  // started, its end not collected (playerpid its id)
        Ended,    // its end collected, not yet acted on by the sequencer (playerpid its id)
        Failed    // the last start failed (playerpid -1)
    } state = Empty;
    pid_t pid = 0;           // Running, Ended: its watcher's id
    bool endPolled = false;  // Ended: a tick's poll has seen the end already
    bool signalled = false;  // the program sent it SIGTERM or SIGKILL: its end is no news
    int tune = -1;           // the tune it plays (index in tunes), -1 before the first start
    int row = -1;            // its row of players
    timespec startedAt{};    // on the monotonic clock
    bool endNoted = false;   // Running: its end was seen, not collected, at endedAt
    timespec endedAt{};
};
extern PlayerProcess playerProcess;
// True while a player is recorded: one runs, or its end or its failed start waits to be acted
// on (playerpid is not 0).
bool playerRecorded();
// Has the recorded player's watcher send sig to the player's process group while it runs (its
// end not yet collected): the one place that decides whether the player may be signalled.
// SIGKILL ends the player, all it left and the watcher. Called by the keys, the stops, Ctrl-Z
// and the ends of the program.
void signalPlayer(int sig);
// Collects, without waiting, the end of every player that has ended: the recorded one (whose
// record is then Ended, with a line in stderr.log when it failed) and the stopped ones, whose
// watchers have ended their groups. The processes that came back to the program (its
// subreaper) from a watcher killed from outside are ended with their tune and collected; none
// counts as a player. The terminal modes are put back after each. Called at every child-exit
// notification and tick.
void collectPlayerEnds();
// The same for the stopped players only; of the recorded player only the time of its end is
// kept, and its end is left for the tick's poll. Child-exit notifications outside playlist play.
void collectStoppedPlayers();
// The tick's poll of the recorded player: 0 while it runs, its id at the first poll that sees
// its end collected, -1 after that, after a failed start once no stopped player is left, and
// when nothing is recorded.
pid_t pollPlayer();
// Kills the recorded player's group when it runs and keeps the player for collection; the
// record is then empty. Returns the id of the player it stopped, 0 when none ran.
pid_t stopRecordedPlayer();
// True while pid is a player that was stopped and whose end is not collected yet.
bool stoppedPlayerLeft(pid_t pid);
// True while the recorded player's end has been collected and not yet acted on.
bool playerEndCollected();
// At exit: gives a player sent SIGTERM the rest of a second from then to end, then has its
// watcher end it with SIGKILL (or kills a watcher that does not end) and collects it, and ends
// and collects every other child the players left, so that no player outlives the program.
// Called by endProgram.
void endPlayersAtExit();
// Empties the record, as though the program had acted on the end of the last player; or sets
// its state alone. For the tests.
void forgetPlayerForTesting();
void setPlayerStateForTesting(PlayerProcess::State state);

// ---------------------------------------------------------------------------------------------
// playback.cpp
// ---------------------------------------------------------------------------------------------

extern int startedtune;  // tune whose start was attempted last, -1 before
extern time_t starttime;  // clock time of the last start, in whole seconds, moved on by stops

// Leaves milliseconds (the time the program was stopped) out of the elapsed time of the tune
// that plays; the stops add up unrounded. Called when the program resumes after Ctrl-Z.
void leaveOutOfClock(long long milliseconds);
// "p": plays the cursor tune alone.
void playSelectedSong();
// The sequencer step: starts the entry at selectptr, or ends the sequence.
void playNextInPlaylist();
// The work of one timer tick (run in the main flow).
void alarmhandler(int sig);
// The work of a child-exit notification: collects the ends, and while playlist play acts on
// ends at once, runs the sequencer step for the end it waits for.
void selplay(int sig);
// "g" and "r": hands the playlist just built to the sequencer, which from now on acts on each
// end at once, and starts its first entry when no player is recorded.
void playBuiltPlaylist();
// "q" of the main screen.
void stopPlaying();
// "q"/"Q" of the playlist view.
void stopInPlaylistView();

// ---------------------------------------------------------------------------------------------
// playlist.cpp
// ---------------------------------------------------------------------------------------------

extern int *playlist;  // tune indices in playing order, null before
extern int pllen;      // entries in playlist
extern int plmlen;     // capacity of playlist in entries
extern int selectptr;  // next playlist entry to play

// Capacity after a build of tagged entries, given the current capacity (0: no array).
int buildCapacity(int capacity, int tagged);
// Capacity after an append with pllen entries in use.
int appendCapacity(int capacity, int used);
// First playlist entry that the view shows.
int firstShownEntry(int rows, int length, int next);
// "g" (shuffled false) and "r" (shuffled true).
void buildPlaylist(bool shuffled);
// "a": appends the cursor tune.
void appendToPlaylist();
// The tune of the entry at selectptr, which then moves on to the next; -1 past the last entry.
int takeNextEntry();
// Left: moves selectptr back by two entries (to the first at the least), so that the end of
// the player that plays now starts the entry before it.
void stepBackInPlaylist();
// "v": the playlist view, until ESC.
void viewPlaylist();

// ---------------------------------------------------------------------------------------------
// songinfo.cpp
// ---------------------------------------------------------------------------------------------

extern SongInfo currentSong;  // tags of the tune started last (get_song_struct)

// Empties currentSong and fills it from the tags of filename (Ogg reader or ID3v1 reader).
void get_song_struct(const char *filename);
// "i": the pop-up with the tags of the tune started last, until ESC.
void view_songinfo();
// Opens filename for the tag readers: a binary stream, or null when the file is not readable
// or is not a regular file (a directory, FIFO or device never blocks the reader).
FILE *openTagFile(const char *filename);
// Where the information pop-up goes on a screen of lines rows and cols columns: inner is the
// text width between the borders, top and left are screen positions. It stands at row 10 when
// it fits inside the list window there, else as low as it fits in it; top is -1 when the list
// window has fewer rows than the pop-up. Pure; view_songinfo draws with it.
struct PopupGeometry {
    int width, height, top, left, inner;
};
PopupGeometry popupGeometry(int longest, int cols, int lines);
// The inside of the pop-up, inner columns wide, for its lines (title, artist, album, year and
// "ESC to exit", each screen-safe): rows 1 to 5 as they stand when each line is written at
// column 1 of its row, wraps at the window's edge to the next row and is covered by the later
// lines and the border. Each row is exactly inner columns; where a two-column character is
// covered in part, the rest of it is a blank.
std::vector<std::string> popupRows(const std::vector<std::string> &lines, int inner);

// ---------------------------------------------------------------------------------------------
// oggdata.cpp, mp3data.cpp: the tag readers
// ---------------------------------------------------------------------------------------------

// Fills info from the Vorbis comments of filename.
void oggData(const char *filename, SongInfo *info);
// Names the Vorbis file library that oggData loads from now on (null: the system's
// libvorbisfile again). Only the tests call it.
void setVorbisLibraryForTesting(const char *name);
// Fills info from the ID3v1 tag of filename.
void mp3Data(const char *filename, SongInfo *info);
// The text of one fixed-width ID3v1 field, in a buffer that the next call overwrites.
char *removespaces(const char *field, int width);
