// Zinto: a full-screen front end that plays music files through external player programs.
// The one header of the program's shared state, its records and the procedures that the
// subsystems call on each other. The program has one thread; the signal handlers only write
// a byte to the self-pipe, and all work runs in the main flow (see events.cpp).
#pragma once

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <sys/types.h>

#include "version.h"

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

constexpr int FIELD_SIZE = 260;  // fixed text fields: 259 bytes of text and a NUL
constexpr int MAX_PLAYERS = 10;  // rows of the player table
constexpr uint32_t TAGGED = 1;   // bit 0 of Tune::flags

struct Tune {
    // First byte of the file name as listed (never null once the table is built). A name read
    // from the list lies in the list's own bytes and has no NUL after it: use tuneName.
    const char *name;
    int32_t length;  // whole seconds, 0 when no length is recorded; never changes
    // Bytes of name, which may hold NUL bytes; 0 means strlen(name), LONG_NAME that the name
    // is too long for this field (see tuneNameLength). The save writes exactly these bytes back.
    uint32_t nameLength : 31;
    uint32_t flags : 1;  // bit 0: tagged
};
constexpr uint32_t LONG_NAME = 0x7fffffff;

struct Player {
    char extension[FIELD_SIZE];  // upper case
    char program[FIELD_SIZE];    // path of the player, as written
    char arguments[FIELD_SIZE];  // option text, cut into words at launch
};

struct SongInfo {
    char title[FIELD_SIZE];
    char artist[FIELD_SIZE];
    char album[FIELD_SIZE];
    char year[FIELD_SIZE];
    // The fields hold the bytes of an ID3v1 tag, which are Latin-1 unless they are valid UTF-8
    // (mp3Data); see tagText.
    bool id3v1;
};

// ---------------------------------------------------------------------------------------------
// Program state (defined in zinto.cpp)
// ---------------------------------------------------------------------------------------------

extern const char *musiclist;      // name of the music list file, "list"; never changed
extern int playerCount;            // rows of players in use (loadZintoPlayerList)
extern int oneShotPlaylist;        // 1 when the tunes came from the command line (main)
extern int safe_refresh;           // refresh guard: > 0 taken, else free (every drawer)
extern int pllen;                  // entries in playlist (playlist.cpp)
extern int plmlen;                 // capacity of playlist in entries (playlist.cpp)
extern int nrsongs;                // entries in tunes, >= 1 after start-up (main, musiclist)
extern int nrtagged;               // tunes with the TAGGED bit (main, handleKey)
extern int tunenr;                 // the cursor: index of the highlighted tune (handleKey)
extern int msize;                  // rows of the list window, LINES - 6 (screen.cpp)
extern int startedtune;            // tune whose start was attempted last, -1 before (playback)
extern int toptune;                // tune shown in row 0 of middle (showCursorTune)
extern int playerpid;              // 0 none, > 0 player started last, -1 failed start; follows
                                   // playerProcess (players.cpp's setRecord alone writes it)
extern int selectptr;              // next playlist entry to play (playlist, playback, keys)
extern SongInfo currentSong;       // tags of the tune started last (get_song_struct)
extern WINDOW *top;                // title window, 2 rows
extern WINDOW *middle;             // list window, msize rows, scrolling
extern WINDOW *bottom;             // help window, 4 rows
extern Tune *tunes;                // the tune table, nrsongs entries (main, musiclist)
extern Player players[MAX_PLAYERS];  // the player table (loadZintoPlayerList)
extern int *playlist;              // tune indices in playing order, null before (playlist.cpp)
extern time_t starttime;           // clock time of the last start (playback)
// While the pop-up or the playlist view is open and reads the keys: the procedure that draws
// it again, else null. drawScreen calls it last, so that a full redraw (the end of a playlist,
// a resize) never shows the main screen while the keys are not the main screen's. Set and
// cleared by view_songinfo and viewPlaylist.
extern void (*drawOnTop)();

// Where the terminal's own error stream went before stderr was redirected to stderr.log:
// messages that must reach the user also go there. -1 until main has saved it.
extern int terminalErrorFd;
// True while curses mode is active, so that fatal exits know whether to leave it.
extern bool cursesActive;

// The guarded step: skipped (not deferred) while the refresh guard is taken, else run with the
// guard held, which is then released by setting it to 0. Every window refresh of the program,
// and most clears, are made this way; drawTitle and not_playing_title hold the guard instead.
template <typename Step>
void guarded(Step step) {
    if (safe_refresh > 0) return;
    safe_refresh++;
    step();
    safe_refresh = 0;
}

// ---------------------------------------------------------------------------------------------
// Start-up, key loop and key dispatch (zinto.cpp)
// ---------------------------------------------------------------------------------------------

// Runs one key of the main screen: cursor moves, tags, redraw, and the commands of the other
// subsystems. Called by the key loop of main only.
void handleKey(int key);

// ---------------------------------------------------------------------------------------------
// Fatal ends (zinto.cpp)
// ---------------------------------------------------------------------------------------------

// Leaves curses mode when it is active; safe to call more than once. A program in the
// background of its terminal is not stopped by the change of modes.
void leaveCurses();
// The one way out of the program once main has started: ends the player's process group,
// leaves curses, puts back the terminal modes found at start, and exits with status (or
// aborts, with status -1). ESC, the ending signals, the assertion reports, the fatal errors
// and the end of one-shot play all end here.
[[noreturn]] void endProgram(int status);
// Saves the terminal modes found at start for endProgram. Called by main before initscr.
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
// Writes all len bytes of data to fd, going on after interruptions; false when a write fails.
bool writeAll(int fd, const char *data, size_t len);
// Writes text both to stderr (stderr.log) and to the terminal's own error stream.
void reportToUser(const char *text);

// ---------------------------------------------------------------------------------------------
// Text helpers (text.cpp): pure functions, no curses
// ---------------------------------------------------------------------------------------------

// The one bounded copy into a fixed field: copies at most size - 1 bytes of src (srclen bytes,
// or up to its NUL when srclen is npos), never ending inside a UTF-8 character, and always
// NUL-terminates. Returns the number of bytes copied.
size_t copyField(char *dst, size_t size, const char *src, size_t srclen = static_cast<size_t>(-1));
// "%2d:%02d" of seconds / 60 and seconds % 60 (both truncated toward zero).
std::string formatTime(int seconds);
// The text to write on the screen for name, at most maxcols screen columns (nothing when
// maxcols <= 0): characters are cut whole, control characters show as ^X, bytes that are not
// valid in the current locale show as '?'. The result never moves the cursor.
std::string screenText(const char *name, int maxcols);
// The screen columns that screenText takes for the whole of text.
int screenWidth(const char *text);
// True when text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool isUtf8(const char *text);
// A tag field as it is meant, in the locale's character set: an ID3v1 field (id3v1 true) that
// is not valid UTF-8 is taken as Latin-1; any other field is returned as it is.
std::string tagText(const char *field, bool id3v1);
// Upper-cases the ASCII letters a to z of s in place.
void upperAscii(char *s);

// ---------------------------------------------------------------------------------------------
// Music list file (musiclist.cpp)
// ---------------------------------------------------------------------------------------------

// The read form of one list line (without its line end): the name is the bytes before the
// first '#', the length the number after it (0 when there is none; clamped to int).
// writtenForm: the line is exactly "%s#%d" of that name and length.
struct ListLine {
    size_t nameLength;
    int32_t length;
    bool writtenForm;
};
ListLine splitListLine(const char *line, size_t len);
// The longest name a tune can have: a longer path is one that no player can open. A line of
// the list has no limit of its own.
constexpr size_t LONGEST_NAME = PATH_MAX - 1;
// Why the list cannot hold a tune named name, or null when it can: a line ends at its line
// feed and a name at the first '#', and no name is longer than LONGEST_NAME. zinto-mklist
// leaves such files out of the list it writes.
const char *unlistableName(const std::string &name);

// Splits the list text block[0..size) into at most capacity tunes, one a line, each name left
// where it lies in the block; returns how many. *writtenForm: writing the table back would give
// the same bytes (every line is already "%s#%d\n", and every line was taken).
int parseMusicList(const char *block, size_t size, Tune *table, int capacity, bool *writtenForm);
// The same in `parts` parts of about the same size, each cut at a line end and parsed by a
// thread of its own; parseMusicList chooses their number by the size of the block.
int parseMusicListInParts(const char *block, size_t size, Tune *table, int capacity,
                          bool *writtenForm, int parts);
// The bytes of a tune's name, NUL bytes included.
size_t tuneNameLength(const Tune &tune);
// The name as the screen shows it and the player gets it: up to its first NUL byte.
std::string tuneName(const Tune &tune);
// Builds tunes and nrsongs from the file named by musiclist. Called once by main. Ends the
// program (status 1) when the list is missing or cannot be read whole.
void loadMusicList();
// True when another program cut the list short while Zinto ran, so that some names were lost
// (they read as NUL bytes since): the list is no longer the one that was read.
bool listNamesLost();
// Makes the names independent of the list file, so that a write into that file leaves them
// as they were read, and lets go of the list's lease. Called by the save before it writes
// into the list's own file, and before the program stops.
void detachNamesFromList();
// Writes the tune table in the form "%s#%d\n" to fd, calling progress(i) after tune i.
// Returns false when any write fails.
bool writeTuneTable(int fd, const Tune *table, int count, void (*progress)(int));
// True when path is the list that loadMusicList read and is no longer that file (another
// device, inode, size, modification or change time), or has lost some of its names to a
// writer that cut it short: a save would put the start-up list over a newer one.
bool listChangedSinceLoad(const char *path);
// Saves the tune table to path, keeping what the list is. A list that changed since it was
// read is left alone. A regular file with one link, whose owner, group, mode and extended
// attributes (its ACL among them) a new file can be given, is replaced: the new list is
// written to a file beside it (unnamed until it is complete, where the file system allows
// that) and synced, the old list becomes path.old (a second name of it, or a synced copy
// without hard links), the new file is renamed over path and the folder is synced. Any other
// list (a symbolic link, which is written through, a list with more links, one whose owner
// cannot be kept, a folder that refuses new files, a rename that is refused) is written into,
// only after path.old was made a synced copy of it. When path is the file that was read and
// already in the written form, nothing needs writing: the new file is a copy of it. progress(i)
// is called once after tune i. Never exits.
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
// without a name, writes and syncs the new list into such a file beside path, which nothing
// sees, and keeps it for saveMusicList, which then only has the names to give. Nothing is kept
// when keyWaiting() turns true meanwhile, or when the list is any other, or a step fails (the
// save itself then does it and says what failed). saveMusicList uses the file only for the
// same path and table, while path is still the file that it was made for.
void prepareListSave(const char *path, const Tune *table, int count, bool (*keyWaiting)());
// prepareListSave of the music list and the tune table, when ESC would save them.
void prepareSave(bool (*keyWaiting)());
// Closes the file that prepareListSave kept, which is gone with it.
void dropPreparedSave();
// The file calls of the save, all made through here so that the tests can watch and fail them;
// they are the system's own unless a test changes them.
struct SaveCalls {
    int (*makeUnnamed)(const char *folder, int flags);  // open with O_TMPFILE
    int (*linkUnnamed)(int fd, const char *to);         // gives an unnamed file the name to
    int (*makeTemporary)(char *pattern, int flags);     // mkostemp
    int (*link)(const char *from, const char *to);
    int (*rename)(const char *from, const char *to);
    int (*fsync)(int fd);
    int (*open)(const char *path, int flags);  // the list itself, to write into it
};
extern SaveCalls saveCalls;
// ESC: leaves curses, stops the player, saves the list when due and ends the program.
[[noreturn]] void quitAndSave();

// ---------------------------------------------------------------------------------------------
// Screen (screen.cpp)
// ---------------------------------------------------------------------------------------------

// Creates top, middle and bottom for the current LINES and COLS and sets msize. Called by main.
void createWindows();
// Writes text at (y, x) of win, at most maxcols columns, after a move; skipped when the move
// fails. The text is made safe by screenText.
void putText(WINDOW *win, int y, int x, const char *text, int maxcols);
// Writes COLS '-' from column 0 of row y of win.
void drawRule(WINDOW *win, int y);
// Draws list row of tune t in its plain form (name, length, tag mark). Used by handleKey.
void drawPlainRow(int t);
// Full redraw of the main screen, with the pop-up or the playlist view on top while one is
// open (drawOnTop).
void drawScreen();
// Scrolls middle until the cursor tune is visible and highlights the cursor row.
void showCursorTune();
// Writes the title text of the tune being played into row 0 of top (held drawing).
void drawTitle(const char *filename);
// The idle title "<nothing is playing>", drawn and refreshed (held drawing).
void not_playing_title();
// True when the terminal is too small for the main screen (fewer than 7 rows or 12 columns):
// the windows are then off-screen pads, drawing goes on unseen and a notice is shown instead.
bool screenTooSmall();
// After a change of the terminal's size: lays the main screen out anew and redraws it.
void relayoutScreen();
// The scroll that showCursorTune makes: the number of rows the list moves to show cursor
// tune cursor when first is the tune on row 0 of a window of rows rows (negative: down).
int scrollSteps(int cursor, int first, int rows);

// ---------------------------------------------------------------------------------------------
// Notifications and the wait for a key (events.cpp)
// ---------------------------------------------------------------------------------------------

// Empties the signal mask and sets every signal the program relies on to its default, with
// SIGPIPE and SIGXFSZ ignored for the whole run (a write that fails is then a failed write).
// Called by main first, so nothing of the parent's signal state reaches the program.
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
// keyWaiting now and then whether more keys came (then it may stop early). drop undoes it when
// the ESC turns out to begin a longer key.
struct EscapeWork {
    void (*begin)(bool (*keyWaiting)());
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
// Player table and launch (players.cpp)
// ---------------------------------------------------------------------------------------------

// The read form of one zinto.ini line: its extensions in order (upper case), the program
// field as written and the argument string (" " when the line has none).
struct PlayerLine {
    std::vector<std::string> extensions;
    std::string program, arguments;
};
// Reads one line (one piece of at most 1023 characters, line end included) into out. Returns
// false, with out unspecified, for a comment or a line that gives no rows. Touches no globals.
bool parsePlayerLine(const char *line, PlayerLine *out);
// Reads zinto.ini into players and playerCount. Called once by main.
void loadZintoPlayerList();
// Appends the rows of the player file path to players, with a line on stderr for each one
// skipped; false when the file cannot be opened. Used by loadZintoPlayerList and zinto-mklist.
bool readPlayerTable(const char *path);
// The first row of players whose extension occurs in upperName (an upper-cased name), or -1.
int findPlayerRow(const char *upperName);
// Cuts an argument string into the words handed to the player, each "-" and one word.
std::vector<std::string> cutArguments(const char *arguments);
// Starts the player for tune t: reads its tags, stops a previous player, picks the row by
// extension and starts the program without waiting, in a session of its own; fills the player
// record. A program that cannot be started is named in stderr.log with the tune and the reason.
void choosePlayer(int t);

// The player started last: the one record of whether a player runs and which one. Only
// players.cpp writes it, and playerpid with it (setRecord). The player is a child of the
// program until its end is collected with waitpid on its own id, so until then the id, and
// that of the process group it leads, cannot go to another process; it is never signalled
// after that.
struct PlayerProcess {
    enum State {
        Empty,    // none recorded (playerpid 0)
        Running,  // started, its end not collected (playerpid its id)
        Ended,    // its end collected, not yet acted on by the sequencer (playerpid its id)
        Failed    // the last start failed (playerpid -1)
    } state = Empty;
    pid_t pid = 0;           // Running, Ended: its id, also its process group's and session's
    bool endSeen = false;    // Ended: a tick's poll has seen the end already
    bool signalled = false;  // the program sent it SIGTERM or SIGKILL: its end is no news
    int tune = -1;           // the tune it plays (index in tunes), -1 before the first start
    int row = -1;            // its row of players
    timespec startedAt{};    // on the monotonic clock
    bool endNoted = false;   // Running: its end was seen, not collected, at endedAt
    timespec endedAt{};
};
extern PlayerProcess playerProcess;
// The monotonic clock now, and the milliseconds since then on it: the waits for a player at
// exit, the time the program stood still after Ctrl-Z and the time a player played.
timespec monotonicNow();
long long millisecondsSince(const timespec &then);
// Sends sig to the process group of the recorded player while it runs (its end not yet
// collected): the one place that decides whether the player may be signalled. Called by the
// keys, the stops, Ctrl-Z and the ends of the program.
void signalPlayer(int sig);
// Collects, without waiting, the end of every player that has ended: the recorded one (whose
// record is then Ended, with a line in stderr.log when it failed) and the stopped ones. The
// terminal modes are put back after each. Called at every child-exit notification and tick.
void collectPlayerEnds();
// The same for the stopped players only; of the recorded player only the time of its end is
// kept, and its end is left for the tick's poll. Child-exit notifications outside playlist play.
void collectStoppedPlayers();
// The tick's poll of the recorded player: 0 while it runs, its id at the first poll that sees
// its end collected, -1 after that, after a failed start once no stopped player is left, and
// when nothing is recorded.
pid_t pollPlayer();
// Kills the recorded player's group when it runs and keeps the player for collection; the
// record is then empty. endMovesSequence: its end is the one the sequencer waits for (the stop
// of the playlist view), as takeStoppedEnd tells. Called by the stops.
void stopRecordedPlayer(bool endMovesSequence = false);
// True while the recorded player's end has been collected and not yet acted on.
bool playerEndCollected();
// True once, after the end of a player stopped with endMovesSequence has been collected and
// before the next start.
bool takeStoppedEnd();
// At exit: gives a player sent SIGTERM the rest of a second from then to end, then kills its
// process group with SIGKILL and collects it, so that no player outlives the program. Called
// by endProgram.
void endPlayersAtExit();

// ---------------------------------------------------------------------------------------------
// Playback sequencing (playback.cpp)
// ---------------------------------------------------------------------------------------------

// Leaves seconds (the time the program was stopped) out of the elapsed time of the tune that
// plays. Called when the program resumes after Ctrl-Z.
void leaveOutOfClock(int seconds);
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
// Playlist (playlist.cpp)
// ---------------------------------------------------------------------------------------------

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
// "v": the playlist view, until ESC.
void viewPlaylist();

// ---------------------------------------------------------------------------------------------
// Song information (songinfo.cpp, oggdata.cpp, mp3data.cpp)
// ---------------------------------------------------------------------------------------------

// Empties currentSong and fills it from the tags of filename (Ogg reader or ID3v1 reader).
void get_song_struct(const char *filename);
// "i": the pop-up with the tags of the tune started last, until ESC.
void view_songinfo();
// Fills info from the Vorbis comments of filename.
void oggData(const char *filename, SongInfo *info);
// Fills info from the ID3v1 tag of filename.
void mp3Data(const char *filename, SongInfo *info);
// The text of one fixed-width ID3v1 field, in a buffer that the next call overwrites.
char *removespaces(const char *field, int width);
// Opens path for reading when it is a regular file: a descriptor, or -1 when it cannot be
// opened or is a directory, a FIFO (whose opening would wait for a writer) or a device (which
// may never end). The list, zinto.ini and the tag files are all opened through here.
int openRegularFile(const char *path);
// Opens filename for the tag readers: a binary stream, or null when the file is not readable
// or is not a regular file (a directory, FIFO or device never blocks the reader).
FILE *openTagFile(const char *filename);
// Names the Vorbis file library that oggData loads from now on (null: the system's
// libvorbisfile again). Only the tests call it.
void setVorbisLibraryForTesting(const char *name);

// An Ogg file as the Vorbis file library reads it through the four oggSource callbacks (read,
// seek, close, tell), for oggData and zinto-mklist. The library opens a seekable file by
// walking every chained stream, one level of recursion deeper and several seeks for each, and
// it leaks what it had read of the streams when the walk fails. So the streams are counted
// first: a chain of more than OGG_LINK_LIMIT (a recording of a radio station, say) is not
// walked, and a walk that takes far more seeks than the count asks for (a chain whose streams
// share serial numbers, which the count takes for one) fails, with tooManySeeks set, in well
// under a second and far from the end of the stack.
constexpr int OGG_LINK_LIMIT = 1000;
struct OggSource {
    FILE *file;
    int links;       // the chained streams, counted up to OGG_LINK_LIMIT + 1
    long seekLimit;  // the seeks allowed to the library
    long seeks = 0;
    bool tooManySeeks = false;
};
// A source for f, whose streams it counts; f is then at its start.
OggSource oggSource(FILE *f);
// The number of chained streams in the Ogg file f, up to limit + 1: 1 when its last page
// belongs to the stream of its first, 0 when it does not begin with an Ogg page. Reads the end
// of f and, for a chain, the header of each page until the count passes limit.
int oggLinks(FILE *f, int limit);
size_t oggSourceRead(void *buffer, size_t size, size_t count, void *source);
int oggSourceSeek(void *source, int64_t offset, int whence);
int oggSourceClose(void *source);  // closes the file
long oggSourceTell(void *source);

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
