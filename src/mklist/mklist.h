// SPDX-License-Identifier: GPL-2.0-or-later
// zinto-mklist: scans folders for music files and writes Zinto's music list to standard output,
// one "NAME#SECONDS" line per file in a natural order of the names, with the lengths of Ogg
// Vorbis and MPEG audio files read from the files themselves.
//
// The main thread walks the folders (walk.cpp) and hands every music file to a pool of reader
// threads (readers.cpp), which measure the files (lengths.cpp, formats.cpp, and datalengths.cpp
// from the audio a file holds, where its header may be wrong); when the walk is done and the
// readers have finished, the list is sorted and written (output.cpp). Warnings and the progress
// line share standard error (progress.cpp); main and the options are in options.cpp.
#pragma once

#include <mpg123.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mklist {

extern const char *const PROGRAM;  // "zinto-mklist", the prefix of every message

// ---------------------------------------------------------------------------------------------
// Kinds of music files and their lengths (lengths.cpp)
// ---------------------------------------------------------------------------------------------

enum class Kind { None, Vorbis, Mpeg, Other };

// What a file is, by its name (the last component of a path): the text after the last dot, in
// either case, when the name has a stem before it.
Kind musicKind(const char *name);

// Seconds of the Ogg Vorbis stream in fd (closed here), floored; 0 when it cannot be read.
// An Ogg file of another codec is measured as taggedLength measures it. A chain of too many
// streams to be measured in good time gets 0 and a warning naming listed.
int vorbisLength(int fd, const std::string &listed);
// The whole seconds of the Ogg Vorbis stream in a file whose first bytes are head and whose
// last are tail (the tail ends at the end of the file; both may be the whole file), when its
// first and last pages tell them as libvorbisfile counts them; -1 when they do not, and the
// library must open the file. A chain of streams, streams side by side, headers that do not fit
// the head, a page whose checksum fails, and a length that the offset of the first sample
// could change are all left to the library.
int vorbisSecondsFromEnds(const unsigned char *head, size_t headSize, const unsigned char *tail,
                          size_t tailSize);
// vorbisSecondsFromEnds for the file open in fd (left open): its first and last 16 KiB, or the
// whole of a small file, in two reads at most.
int vorbisLengthFromEnds(int fd);
// Seconds of the music in fd (closed here), floored, for a file whose name ends in extension
// (lower case, with its dot): FLAC, Opus, Speex, MP4, WAV, AIFF, WavPack, Monkey's Audio,
// Musepack, TrueAudio and ASF files; 0 for other extensions and for a file that cannot be read.
int taggedLength(int fd, const std::string &extension);
// taggedLength as readers.cpp calls it: a length that no stream of the format could fit in the
// file, and a file cut short where its length is unsure by a second or more, get 0 and a warning
// naming listed.
int taggedLength(int fd, const std::string &extension, const std::string &listed);
// A reader of MPEG lengths for one thread; null (all MPEG files then get 0) when the library
// cannot make one, with a message.
mpg123_handle *newMpegReader();
// Seconds of the MPEG audio stream in fd (closed here), floored; 0 when it cannot be read. The
// frame count of a Xing, Info or VBRI header (less the encoder delay and padding of a LAME
// header) gives the length from the first frames alone, when the header agrees with the file;
// so does the file's size for a stream at one bit rate without a header, when frames at a few
// places over the file lie where that rate puts them; any other file is walked frame by frame
// to its end, as a decoder plays it: from the first frame that more frames follow, and past
// any run of damage to the frames after it. The file is read through a buffer of the thread:
// a small file costs one read.
int mpegLength(mpg123_handle *mh, int fd);

// What the header of the first frame of a layer III stream says of the stream.
struct MpegHeader {
    uint32_t frames = 0;    // frames in the stream
    uint32_t bytes = 0;     // bytes of the stream, the header frame included
    uint32_t minFrame = 0;  // the sizes of a frame at the lowest and highest bit rate of the
    uint32_t maxFrame = 0;  // stream's version and sampling rate
};
// Reads the Xing, Info or VBRI header of the frame that starts at frame (size bytes of it
// there). False when the frame has none, or one without both counts.
bool readMpegHeader(const unsigned char *frame, size_t size, MpegHeader *out);
// True when the header describes a stream of audioBytes bytes: its byte count within a few of
// the largest frames of it, and a frame count that some bit rate of the stream could give.
bool headerAgrees(const MpegHeader &header, uint64_t audioBytes);

// ---------------------------------------------------------------------------------------------
// Lengths from the audio a file holds (datalengths.cpp), which a damaged header or a file cut
// short does not change. Each reads the file through read, of size bytes.
// ---------------------------------------------------------------------------------------------

// Up to n bytes of a file at offset at: fewer at its end or on an error.
using ReadAt = std::function<std::string(long long at, size_t n)>;
// A length in units of rate (sample frames, mostly) as the header tells it and as the audio
// there measures it.
struct LengthCheck {
    uint32_t rate = 0;       // units a second; 0 when the file is not of the format
    long long header = -1;   // as the header says; -1 when it says none
    long long data = -1;     // as the audio there measures; -1 when it could not be measured
    long long samples = -1;  // the length to list: the data's where the two disagree
    // Cut short inside a stretch of its audio that a decoder may or may not play, of a second
    // or more: no length is sure, and the file is listed with 0 and a warning.
    bool unmeasurable = false;
};
// FLAC: the sample number and the size of the last frame whose header checksum holds.
LengthCheck flacLengthByFrames(const ReadAt &read, long long size);
// FLAC in Ogg: the granule position of the stream's last page.
LengthCheck oggFlacLength(const ReadAt &read, long long size);
// WAV and AIFF of PCM or floating point samples: the data chunk as far as the file goes.
LengthCheck pcmLength(const ReadAt &read, long long size);
// WavPack: the last block, whose samples count when it is whole.
LengthCheck wavpackLength(const ReadAt &read, long long size);
// TrueAudio: the frames that the seek table puts inside the file.
LengthCheck trueAudioLength(const ReadAt &read, long long size);
// Musepack of stream version 8: the audio packets there, when packets run past the end or the
// stream-end packet is missing. A packet holds frames whose edges only a decoder finds.
LengthCheck musepackLength(const ReadAt &read, long long size);
// Monkey's Audio of version 3.98 or later: the frames that the seek table puts wholly inside a
// file that ends before its frames do.
LengthCheck monkeysAudioLength(const ReadAt &read, long long size);
// ASF (WMA): the header's duration, in ms, cut to the share of the data packets there.
LengthCheck wmaLength(const ReadAt &read, long long size);
// The offset of the first byte after the ID3v2 tags (eight at the most) at the start of a file:
// where the audio of an MPEG file, and of the formats above that may carry such tags, begins.
long long afterId3v2(const ReadAt &read);
// Where the stream of a file of size bytes ends that may end in an ID3v1 tag with an APEv2 tag
// before it; less than 0 for a tag that gives a size larger than the file.
long long beforeEndTags(const ReadAt &read, long long size);
// True when a stream of seconds could fit in bytes at leastBytesPerSecond, the fewest that a
// second of the format takes at any bit rate it allows.
bool lengthFits(long long seconds, long long bytes, long long leastBytesPerSecond);

// ---------------------------------------------------------------------------------------------
// Standard error: warnings and the progress line (progress.cpp). Any thread may warn; the
// progress line is drawn by the main thread alone.
// ---------------------------------------------------------------------------------------------

// A listed name as messages show it: "." for the current folder, no trailing slash, a line feed
// as \n and every other control character as ^X, bytes that are no character as '?', at most
// maxcols screen columns. Nothing of it can move the cursor of the terminal.
std::string shownName(const std::string &path, int maxcols = INT_MAX);
// Turns the progress line on (only when standard error is a terminal).
void enableProgress();
// Writes "zinto-mklist: text" as one line, erasing the progress line first.
void warn(const std::string &text);
// Warns "cannot read NAME: reason" for path and the errno value error.
void warnUnreadable(const std::string &path, int error);
// Counts an entry of a folder that is no folder (every file the walk sees).
void countFound();
// Counts a music file opened by a reader.
void countRead();
// Counts a file found that could not be opened or looked at (any thread).
void countUnreadable();
// Counts music files left out because the list cannot hold their names (the main thread).
void countSkipped(long files);
// Names the folder being read, as listed (the walk calls it for every folder it enters).
void setProgressFolder(const std::string &folder);
// Redraws the progress line when 100 ms have passed since it was drawn last, or now when
// forced. At most ten redraws a second, whatever the number of files.
void tickProgress(bool force = false);
// From now on the progress line shows the counts alone.
void walkEnded();
// Draws the last progress line, ends it with a line feed, and writes the closing figures
// after it: of the files found, those that are no music, and those left out by reason.
void endProgress();

// ---------------------------------------------------------------------------------------------
// The reader threads (readers.cpp)
// ---------------------------------------------------------------------------------------------

// A music file that the walk found. The readers fill in length and readable.
struct Found {
    std::string open;    // the path it is opened by: the command-line argument, then the walk;
                         // "" when it is the name listed
    std::string listed;  // the name written to the list
    Kind kind;
    int length = 0;         // whole seconds
    bool readable = false;  // it could be opened; a file that cannot is not listed
};

// Starts count reader threads (one at least), each with its own MPEG reader.
void startReaders(int count);
// Queues a music file for the next free reader: the files are handed to the readers a few at a
// time, and a reader is woken when those awake have enough to do. Called by the main thread.
void addFile(std::string open, std::string listed, Kind kind);
// Hands the files queued so far to the readers (the walk calls it before it opens a folder,
// which may take long, so that no file waits for it).
void handFiles();
// Waits for the readers to measure every file queued, redrawing the progress line meanwhile,
// and ends them. Returns the files in the order they were queued.
std::deque<Found> &finishReaders();
// The number of processors this process may run on: the size of the pool.
int processorCount();

// ---------------------------------------------------------------------------------------------
// The walk (walk.cpp)
// ---------------------------------------------------------------------------------------------

// The absolute paths of the current folder: the one getcwd gives, and $PWD when it names the
// same folder through links, each as its components.
std::vector<std::vector<std::string>> currentFolderPaths();
// The name under which the command-line argument arg is listed: relative to the current folder
// (here) when arg lies in it ("" for the current folder itself), absolute otherwise, without
// "." components or doubled slashes.
std::string listedName(const char *arg, const std::vector<std::vector<std::string>> &here);
// Scans one command-line argument: a folder and all below it (hidden entries left out), or a
// single music file, queuing every music file for the readers. False, with a message, when the
// argument itself cannot be read or is neither a folder nor a music file.
bool scanArgument(const char *arg, const std::vector<std::vector<std::string>> &here);

// ---------------------------------------------------------------------------------------------
// The list and the reports after it (output.cpp)
// ---------------------------------------------------------------------------------------------

// The order of the list: ASCII letters compared without regard to case, runs of digits by
// their value, and where two names are alike that way, byte order.
bool naturalLess(const char *a, const char *b);
// The extension of the last component of name, with its dot, in lower case ASCII ("" when
// there is none).
std::string lowerExtension(const std::string &name);
// The extensions of names that no row of the player table plays, each with its count, in the
// order of the extensions. Reads players and playerCount.
std::vector<std::pair<std::string, int>> unplayedExtensions(
    const std::vector<const std::string *> &names);
// Sends the list to the file path instead of standard output (the option -o). A regular file
// (or a new one) is replaced only by putListInPlace: till then the list goes to a new file
// beside it, with its mode, which has no name where the file system allows that (a program
// killed leaves nothing behind) and elsewhere a locked name of its own, which SIGINT, SIGTERM
// and SIGHUP remove before they end the program, and which the next -o or save removes after
// any other end. Such names that earlier runs left are taken away first. False, with a
// message, when that file cannot be made.
bool listToFile(const char *path);
// Writes the readable files to the list (standard output, or the file of -o), sorted and
// without repeats, and closes it; the new file of -o is synced instead, and closed when it is
// put in place. The names written go to listed. The
// exit status: 1 when the write fails.
int writeList(std::deque<Found> &files, std::vector<const std::string *> *listed);
// With -o, puts the list written in place of the file when whole (the scan and the write went
// well), or else removes it, saying that the file was left as it was. The exit status: 1 when
// the list was not put in place.
int putListInPlace(bool whole);
// After the list: when there is a zinto.ini that Zinto started in the current folder would
// read, one line for each extension among the names that none of its rows plays; and a line
// when the list is empty.
void reportAfterList(const std::vector<const std::string *> &listed);

}  // namespace mklist
