// SPDX-License-Identifier: GPL-2.0-or-later
// Zinto's core: what the program and zinto-mklist share, none of which needs a terminal. It
// includes no curses and calls nothing of the front end.
//
//   text.cpp        the text rules: the bounded field copy, the time format, screen-safe text
//   listformat.cpp  the list's line format: the parse of a list (in parts on threads for a
//                   large one), its names, and the write of a tune table
//   playertable.cpp the player table read from zinto.ini, and a row's argument words
//   oggpages.cpp    the Ogg page reader that finds a file's chained streams for the Vorbis
//                   file library
//   vorbischain.cpp the playing time of an Ogg Vorbis file, chained or not, from a few pages
//   files.cpp       whole writes, the one way to open a regular file without waiting, a
//                   path's folder, and whether two looks at a file saw it unchanged
//   newfile.cpp     the durable new file: made unnamed (or under a locked name of its own)
//                   beside the file it will replace, filled, synced, then put in place, its
//                   folder synced; and the names such files that were cut short left
//   clock.cpp       the monotonic clock
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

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

// ---------------------------------------------------------------------------------------------
// text.cpp: pure functions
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
// A name as a message line shows it: up to MESSAGE_NAME_BYTES bytes as it is; a longer one
// (a hand-made list may hold megabytes in one) cut there, never inside a UTF-8 character,
// with "... (N bytes)" after it.
constexpr size_t MESSAGE_NAME_BYTES = 300;
std::string nameForMessage(const std::string &name);

// ---------------------------------------------------------------------------------------------
// listformat.cpp: the list's lines, one "NAME#SECONDS" a tune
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
// thread of its own; parseMusicList chooses their number with listParts.
int parseMusicListInParts(const char *block, size_t size, Tune *table, int capacity,
                          bool *writtenForm, int parts);
// How many parts a list of size bytes is parsed in.
int listParts(size_t size);
// The lines of block[0..size), as a table of it needs records: one for a block without any.
size_t countListLines(const char *block, size_t size);
// Forgets the lengths of the long names that the parses so far noted (a list read anew).
void forgetLongNames();
// The bytes of a tune's name, NUL bytes included.
size_t tuneNameLength(const Tune &tune);
// The name as the screen shows it and the player gets it: up to its first NUL byte.
std::string tuneName(const Tune &tune);
// How much of a table a write left whole in its file: the lines of its first `tunes` tunes,
// which end `end` bytes into the file.
struct TableWritten {
    int tunes = 0;
    off_t end = 0;
};
// Writes the tune table in the form "%s#%d\n" to fd, from its offset on, calling progress(i)
// after tune i. Between pieces of a few mebibytes it asks stop, when given, whether to give
// up. Returns false when any write fails or it gave up (errno EINTR then); *whole, when given,
// then tells what it wrote whole, from which a later write can go on.
bool writeTuneTable(int fd, const Tune *table, int count, const std::function<void(int)> &progress,
                    const std::function<bool()> &stop = {}, TableWritten *whole = nullptr);
// The bytes that the table takes in the written form.
off_t tableBytes(const Tune *table, int count);

// ---------------------------------------------------------------------------------------------
// playertable.cpp: the player table, which zinto.ini fills; nothing else writes it
// ---------------------------------------------------------------------------------------------

extern Player players[MAX_PLAYERS];  // the rows read so far
extern int playerCount;              // rows of players in use

// The read form of one zinto.ini line: its extensions in order (upper case), the program
// field as written and the argument string (" " when the line has none).
struct PlayerLine {
    std::vector<std::string> extensions;
    std::string program, arguments;
};
// Reads one line (one piece of at most 1023 characters, line end included) into out. Returns
// false, with out unspecified, for a comment or a line that gives no rows. Touches no globals.
bool parsePlayerLine(const char *line, PlayerLine *out);
// Where the player table comes from: zinto.ini in the current folder, else the user's
// ($XDG_CONFIG_HOME/zinto/zinto.ini, or ~/.config/zinto/zinto.ini when that variable is unset,
// empty or not absolute), else the system's, SYSTEM_PLAYER_FILE. In that order; the user's
// place is left out when neither variable gives it.
constexpr const char *SYSTEM_PLAYER_FILE = "/etc/zinto/zinto.ini";
std::vector<std::string> playerFilePlaces();
// The first of playerFilePlaces that is there (as a file or not, readable or not), as far as
// the program can look: the one file to read. Empty when there is none.
std::string findPlayerFile();
// Appends the rows of the player file path to players, with a line on stderr for each one
// skipped; false when the file cannot be opened.
bool readPlayerTable(const char *path);
// Appends one row; false, with nothing added, when the table is full. Each field is copied
// with copyField.
bool addPlayerRow(const char *extension, const char *program, const char *arguments);
// Empties the table.
void clearPlayerTable();
// The first row of players whose extension occurs in upperName (an upper-cased name), or -1.
int findPlayerRow(const char *upperName);
// Cuts an argument string into the words handed to the player, each "-" and one word.
std::vector<std::string> cutArguments(const char *arguments);

// ---------------------------------------------------------------------------------------------
// oggpages.cpp: an Ogg file for the Vorbis file library
// ---------------------------------------------------------------------------------------------

// An Ogg file as the Vorbis file library reads it through the four oggSource callbacks (read,
// seek, close, tell). The library opens a seekable file by walking every chained stream, one
// level of recursion deeper and several seeks for each, and it leaks what it had read of the
// streams when the walk fails. So the streams are counted first: a chain of more than
// OGG_LINK_LIMIT (a recording of a radio station, say) is not walked, and a walk that takes far
// more seeks than the count asks for (a chain whose streams share serial numbers, which the
// count takes for one) fails, with tooManySeeks set, in well under a second and far from the
// end of the stack.
constexpr int OGG_LINK_LIMIT = 1000;
// True when name is that of an Ogg file: the last component of the path has the extension
// .ogg or .oga, in any case, after a stem. Both programs tell an Ogg file by this alone.
bool isOggName(const char *name);
struct OggSource {
    FILE *file;
    int links;       // the chained streams, counted up to OGG_LINK_LIMIT + 1
    long seekLimit;  // the seeks allowed to the library
    long seeks = 0;
    bool tooManySeeks = false;
};
// A source for f, whose streams it counts; f is then at its start.
OggSource oggSource(FILE *f);
// One link of a chained Ogg file: the streams that begin together and end before the next link.
struct OggLink {
    off_t start = 0;       // its first page
    off_t end = 0;         // where the next link begins, or the end of the file
    off_t lastPage = -1;   // its last page of one of its streams; -1 when none was seen
    bool damaged = false;  // a page of no stream of it that begins none was passed over
};
// The links of the Ogg file f, up to limit + 1: one when its last page belongs to a stream
// that begins it, none when it does not begin with an Ogg page. Reads the end of f and, for a
// chain, a few dozen page headers for each link, where a bisection of the file finds its end.
// Links that share a stream's serial number are taken for one.
std::vector<OggLink> oggChain(FILE *f, int limit);
// The number of links of oggChain.
int oggLinks(FILE *f, int limit);
// The offset of the first thing that looks like the start of a page ("OggS" and version 0) at
// or after offset in f, or -1 when there is none.
off_t oggPageStart(FILE *f, off_t offset);
// The whole page at offset of f into page, when one with a right checksum begins there.
bool readOggPage(FILE *f, off_t offset, std::vector<unsigned char> *page);
// The checksum of the Ogg page of size bytes at page (its own checksum field taken as zeros).
uint32_t oggPageChecksum(const unsigned char *page, size_t size);
size_t oggSourceRead(void *buffer, size_t size, size_t count, void *source);
int oggSourceSeek(void *source, int64_t offset, int whence);
int oggSourceClose(void *source);  // closes the file
long oggSourceTell(void *source);

// ---------------------------------------------------------------------------------------------
// vorbischain.cpp: the playing time of an Ogg Vorbis file
// ---------------------------------------------------------------------------------------------

// The playing time of an Ogg Vorbis file as the Vorbis file library gives it for a seekable
// file: its links, and the seconds of each summed as a double, from the first sample of its
// first page of audio to the position of its last page.
struct VorbisTime {
    int links = 0;
    double seconds = 0;
};
// Reads from each link of f its headers, its first page of audio and its last page; a chain
// costs some pages a link. False, with out unchanged, for a file of more than limit links and
// for any that is not a chain of Vorbis streams whose pages are whole and in order (damage,
// streams side by side, a link of another codec): the library must open those.
bool vorbisChainTime(FILE *f, int limit, VorbisTime *out);

// ---------------------------------------------------------------------------------------------
// files.cpp
// ---------------------------------------------------------------------------------------------

// Writes all len bytes of data to fd, going on after interruptions; false when a write fails.
bool writeAll(int fd, const char *data, size_t len);
// The caller's question whether to give up, asked between the pieces of a long write: false,
// with errno EINTR, when stop is given and says so.
bool goOn(const std::function<bool()> &stop);
// Opens path for reading when it is a regular file, without waiting: a descriptor (blocking
// from then on), with its state in *st when st is given. -1 with errno set when it cannot be
// opened: EISDIR for a folder, NOT_REGULAR for a FIFO (whose opening would wait for a writer),
// a device (which may never end) or a socket. Every file the programs read whole comes
// through here: the list, zinto.ini, the tag files.
constexpr int NOT_REGULAR = EINVAL;
int openRegularFile(const char *path, struct stat *st = nullptr);
// The folder that path is in: "." for a bare name, "/" for a name in the root.
std::string folderOf(const char *path);
// True when a and b are the state of one file that has not changed between them: the same
// device, inode, size, modification and change time. sameFileContent leaves the change time
// out, for a file whose names the caller itself has changed.
bool sameFileState(const struct stat &a, const struct stat &b);
bool sameFileContent(const struct stat &a, const struct stat &b);

// ---------------------------------------------------------------------------------------------
// newfile.cpp: a file that replaces another durably
// ---------------------------------------------------------------------------------------------

// The file calls of a new file and of the save, all made through here so that the tests can
// watch and fail them; they are the system's own unless a test changes them.
struct FileCalls {
    int (*makeUnnamed)(const char *folder, int flags);  // open with O_TMPFILE
    int (*linkUnnamed)(int fd, const char *to);         // gives an unnamed file the name to
    int (*makeTemporary)(char *pattern, int flags);     // mkostemp
    int (*link)(const char *from, const char *to);
    int (*rename)(const char *from, const char *to);
    int (*fsync)(int fd);
    int (*open)(const char *path, int flags);      // a file to write into it
    int (*exchange)(const char *a, const char *b);  // renameat2 with RENAME_EXCHANGE
    int (*unlink)(const char *path);               // a name the save takes away
};
extern FileCalls fileCalls;

// A file being made beside the one it will replace. It has no name until it is complete where
// the file system allows that, so that a program cut short (killed, even) leaves nothing
// behind. Elsewhere, and on its way into place where only a rename can put it there, it has a
// name of its own: the path it replaces, NEW_FILE_MARK and six random letters or digits. Its
// maker holds an exclusive flock on it from the moment it is made until it is in place or
// discarded, so such a name that no live process holds locked is one that a program cut short
// left: removeAbandonedNewFiles, which every replacement of that path calls first, takes it
// away. (Where the file system has no locks, nothing can tell it from a live one: it stays.)
// The life of one: makeBeside, fill and sync fd, then putInPlace (which names it where it has
// no name and renames it over the target) and syncFolder; discardNewFile on any failure. A
// caller that moves it itself (the save) uses closeNewFile, moveNewFile or nameNewFile, and
// newFileInPlace once a rename or an exchange has put it where it belongs.
constexpr const char NEW_FILE_MARK[] = ".zinto-new.";
struct NewFile {
    int fd = -1;    // open to write it, until closeNewFile
    int lock = -1;  // the same open file, which holds its lock until it is in place or discarded
    std::string name;  // the name it has now (its own, or one it was moved to); empty while none
};
// Makes file in the folder of path. 0, or the errno of the failure.
int makeBeside(const char *path, NewFile *file);
// Closes file and takes away the name it has, when that name still leads to it.
void discardNewFile(NewFile *file);
// Closes the complete file and renames it over target, giving it a name of its own beside path
// first unless it has one. 0, or the errno of the step that failed; then no name of it is left.
int putInPlace(NewFile *file, const char *target, const char *path);
// Closes the descriptor that wrote the complete file, whose close says whether all of it was
// written; the file stays locked. 0, or the errno of the failure (the file is then discarded).
int closeNewFile(NewFile *file);
// The first half of putInPlace, for a caller that looks once more at the target before the
// rename: closes the complete file and gives it a name of its own beside path, unless it has
// one: by a link where it has no name, by a rename from the name it was moved to. 0, or the
// errno of the step that failed; then no name of it is left.
int nameNewFile(NewFile *file, const char *path);
// Gives the complete file the name to: a link where it has no name (to must not be there), a
// rename over to from the name it has. 0, or the errno of the failure; the file then has the
// name it had.
int moveNewFile(NewFile *file, const char *to);
// Lets go of a file that a rename or an exchange of the caller's put in place: it is no longer
// a new file, and its lock goes.
void newFileInPlace(NewFile *file);
// Takes away the names beside path that a maker cut short left: path, NEW_FILE_MARK and six
// letters or digits, a regular file whose lock no process holds. True when one was taken away.
bool removeAbandonedNewFiles(const char *path);
// The names in the folder of path that are path, mark and six letters or digits, as paths
// from here (beside path).
std::vector<std::string> namesBeside(const char *path, const char *mark);
// Syncs the folder of path, so that the names given in it last. 0, or the errno of the failure
// (a folder that cannot be read cannot be synced either): the renames stand all the same, but
// a crash may still undo them.
int syncFolder(const char *path);
// Gives the new file fd the owner, group, extended attributes (the ACL among them) and mode
// of path, whose state is st: everything the file at path is besides its content. 0, or the
// errno of the step that failed.
int takeOnWhatItIs(int fd, const char *path, const struct stat &st);
// A write by a user without the right to keep them clears the set-user and set-group bits of
// the file written: modeBeforeWrite keeps the mode of fd (-1 when it cannot be read), and
// giveModeBack gives it back after the write, before the sync. 0, or the errno of the failure.
mode_t modeBeforeWrite(int fd);
int giveModeBack(int fd, mode_t mode);
// A name that make(name) could take: stem and six random letters or digits. make fails with
// EEXIST for a name that is taken. Empty, with errno set, when none was made.
std::string freshName(const std::string &stem, const std::function<int(const char *)> &make);

// ---------------------------------------------------------------------------------------------
// clock.cpp
// ---------------------------------------------------------------------------------------------

// The monotonic clock now, the milliseconds from one moment of it to another, and since then.
timespec monotonicNow();
long long millisecondsBetween(const timespec &from, const timespec &to);
long long millisecondsSince(const timespec &then);
