// The kinds of music files, by the extension of their names, and the lengths of MPEG audio
// files, read from what the files say about themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "mklist.h"

namespace mklist {

namespace {

// Extensions without the dot, lower case; matched without regard to case.
const char *const VORBIS_EXTENSIONS[] = {"ogg", "oga"};
const char *const MPEG_EXTENSIONS[] = {"mp3", "mp2", "mp1"};
const char *const OTHER_EXTENSIONS[] = {
    "669", "aac", "ac3", "aif", "aifc", "aiff", "alac", "amr", "ape", "au",   "caf", "dsf",  "flac",
    "it",  "kar", "m4a", "m4b", "med",  "mid",  "midi", "mka", "mod", "mpc",  "mtm", "opus", "ra",
    "s3m", "snd", "spx", "stm", "tta",  "umx",  "voc",  "w64", "wav", "weba", "wma", "wv",   "xm"};

bool extensionIn(const char *ext, const char *const *table, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strcmp(ext, table[i]) == 0) return true;
    }
    return false;
}

// The length in whole seconds of the stream open in mh, or -1 when the library does not know
// it: it knows it from a header frame, or after a scan.
int knownLength(mpg123_handle *mh) {
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || rate <= 0) return -1;
    off_t samples = mpg123_length(mh);
    if (samples < 0) return -1;
    return samples / rate < INT_MAX ? static_cast<int>(samples / rate) : 0;
}

// These flags are on only while the header is read: the library then reads the first frames
// and nothing else. It neither looks at the end of the file (for the file's size and an ID3v1
// tag) nor guesses a length from the size and the first frame's bit rate, so mpg123_length
// fails for a file without a header frame. Seeks stay allowed, to skip an ID3v2 tag (a large
// picture, say) without reading it.
constexpr long HEADER_ONLY = MPG123_NO_PEEK_END | MPG123_FORCE_SEEKABLE;

// A music file read through one buffer of its reader thread: the library's many small reads
// of frame headers, and its seeks over the frames between them, cost no system call until the
// buffer is used up. A file no larger than SMALL_FILE is read whole with the first read.
constexpr size_t BUFFER_SIZE = 256 << 10;
constexpr size_t SMALL_FILE = 64 << 10;
constexpr size_t HEAD_CHUNK = 4 << 10;  // what the header is read in: the first frames

struct Source {
    int fd;
    off_t size;          // as fstat gave it when the file was opened
    off_t pos = 0;       // where the next read starts
    off_t start = 0;     // the file offset of buffer[0]
    size_t filled = 0;   // bytes of the file in the buffer
    bool atEnd = false;  // the last refill ended at the end of the file
    size_t chunk;        // bytes asked for by a refill
    unsigned char *buffer;
};

thread_local unsigned char sourceBuffer[BUFFER_SIZE];

// Fills the buffer from the file at pos; false at the end of the file or on an error.
bool refill(Source &src) {
    src.start = src.pos;
    src.filled = 0;
    src.atEnd = false;
    ssize_t n;
    do {
        n = pread(src.fd, src.buffer, src.chunk, src.pos);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    src.filled = static_cast<size_t>(n);
    src.atEnd = src.filled < src.chunk;
    return true;
}

mpg123_ssize_t sourceRead(void *handle, void *out, size_t count) {
    Source &src = *static_cast<Source *>(handle);
    unsigned char *to = static_cast<unsigned char *>(out);
    size_t done = 0;
    while (done < count) {
        off_t bufferEnd = src.start + static_cast<off_t>(src.filled);
        if (src.pos < src.start || src.pos >= bufferEnd) {
            if (src.atEnd && src.pos >= bufferEnd && src.pos >= src.start) break;
            if (!refill(src)) break;
            continue;
        }
        size_t offset = static_cast<size_t>(src.pos - src.start);
        size_t n = std::min(count - done, src.filled - offset);
        memcpy(to + done, src.buffer + offset, n);
        done += n;
        src.pos += static_cast<off_t>(n);
    }
    return static_cast<mpg123_ssize_t>(done);
}

off_t sourceSeek(void *handle, off_t offset, int whence) {
    Source &src = *static_cast<Source *>(handle);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src.pos : src.size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    if (offset < 0 && base < -offset) return -1;
    src.pos = base + offset;
    return src.pos;
}

// Copies the bytes of the file at [at, at + count) into out through the buffer; the number of
// bytes there were.
size_t readAt(Source &src, off_t at, void *out, size_t count) {
    src.pos = at;
    return static_cast<size_t>(sourceRead(&src, out, count));
}

uint32_t bigEndian32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The bytes at the end of the file that are no audio: an ID3v1 tag and an APEv2 tag before
// it. Read with one read of its own, which leaves the first frames in the buffer.
off_t trailingTags(Source &src) {
    unsigned char tail[160];  // an APEv2 footer, then an ID3v1 tag
    off_t from = std::max<off_t>(0, src.size - static_cast<off_t>(sizeof tail));
    if (src.size <= static_cast<off_t>(src.filled) && src.start == 0) {
        memcpy(tail, src.buffer + from, static_cast<size_t>(src.size - from));  // a small file
    } else if (pread(src.fd, tail, static_cast<size_t>(src.size - from), from) != src.size - from) {
        return 0;
    }
    size_t end = static_cast<size_t>(src.size - from);
    if (end >= 128 && memcmp(tail + end - 128, "TAG", 3) == 0) end -= 128;
    off_t tags = src.size - from - static_cast<off_t>(end);
    if (end >= 32 && memcmp(tail + end - 32, "APETAGEX", 8) == 0) {
        const unsigned char *footer = tail + end - 32;
        uint32_t size =
            footer[12] | footer[13] << 8 | footer[14] << 16 | uint32_t{footer[15]} << 24;
        bool header = (footer[23] & 0x80) != 0;
        tags += static_cast<off_t>(size) + (header ? 32 : 0);
    }
    return std::min(tags, src.size);
}

// The offset of the first frame: after the ID3v2 tags at the start of the file.
off_t audioStart(Source &src) {
    off_t at = 0;
    unsigned char id3[10];
    for (int tags = 0; tags < 8 && readAt(src, at, id3, 10) == 10; tags++) {
        if (memcmp(id3, "ID3", 3) != 0 || ((id3[6] | id3[7] | id3[8] | id3[9]) & 0x80) != 0) break;
        off_t size = id3[6] << 21 | id3[7] << 14 | id3[8] << 7 | id3[9];
        at += 10 + size + ((id3[5] & 0x10) != 0 ? 10 : 0);  // a footer follows when flagged
    }
    return at;
}

// True when the file in src has a Xing, Info or VBRI header whose counts agree with the file
// (see headerAgrees): only then is the length that the library takes from it believed.
bool headerMatchesFile(Source &src) {
    off_t at = audioStart(src);
    unsigned char frame[64];
    size_t got = readAt(src, at, frame, sizeof frame);
    MpegHeader header;
    if (!readMpegHeader(frame, got, &header)) return false;
    off_t audio = src.size - trailingTags(src) - at;
    return audio > 0 && headerAgrees(header, static_cast<uint64_t>(audio));
}

}  // namespace

bool readMpegHeader(const unsigned char *frame, size_t size, MpegHeader *out) {
    if (size < 4 || frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return false;
    int version = frame[1] >> 3 & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    int layer = frame[1] >> 1 & 3;    // 1: layer III
    int bitrate = frame[2] >> 4, rateIndex = frame[2] >> 2 & 3;
    if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rateIndex == 3) {
        return false;
    }
    static const int RATES[] = {44100, 48000, 32000};
    int rate = RATES[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    bool mono = (frame[3] >> 6) == 3;
    bool crc = (frame[1] & 1) == 0;
    // A frame of layer III holds 144 (MPEG 1) or 72 bytes per kbit/s of its bit rate and kHz
    // of its sampling rate; the bit rates run from 32 to 320 or from 8 to 160 kbit/s.
    int perKbit = version == 3 ? 144000 : 72000;
    out->minFrame = static_cast<uint32_t>(perKbit * (version == 3 ? 32 : 8) / rate);
    out->maxFrame = static_cast<uint32_t>(perKbit * (version == 3 ? 320 : 160) / rate + 1);
    size_t sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    size_t xing = 4 + (crc ? 2 : 0) + sideInfo;
    if (size >= xing + 16 &&
        (memcmp(frame + xing, "Xing", 4) == 0 || memcmp(frame + xing, "Info", 4) == 0)) {
        uint32_t flags = bigEndian32(frame + xing + 4);
        // Both counts are needed: the frames give the length, the bytes are checked against
        // the file.
        if ((flags & 3) != 3) return false;
        out->frames = bigEndian32(frame + xing + 8);
        out->bytes = bigEndian32(frame + xing + 12);
        return true;
    }
    if (size >= 36 + 18 && memcmp(frame + 36, "VBRI", 4) == 0) {
        out->bytes = bigEndian32(frame + 36 + 10);
        out->frames = bigEndian32(frame + 36 + 14);
        return true;
    }
    return false;
}

bool headerAgrees(const MpegHeader &header, uint64_t audioBytes) {
    // A few frames either way: the header frame itself, and the odd frame that an encoder or
    // a tagger counts or not.
    uint64_t slack = 4 * uint64_t{header.maxFrame};
    uint64_t bytes = header.bytes;
    if (bytes + slack < audioBytes || audioBytes + slack < bytes) return false;
    // The frames must fit the bytes: a count that no bit rate of the stream gives is damage.
    uint64_t frames = header.frames;
    return frames > 0 && frames * header.minFrame <= bytes + slack &&
           frames * header.maxFrame + slack >= bytes;
}

Kind musicKind(const char *name) {
    const char *dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return Kind::None;
    char ext[8];
    size_t n = 0;
    for (const char *p = dot + 1; *p != '\0'; p++) {
        if (n + 1 >= sizeof ext) return Kind::None;
        char c = *p;
        ext[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (n == 0) return Kind::None;
    ext[n] = '\0';
    if (extensionIn(ext, VORBIS_EXTENSIONS, std::size(VORBIS_EXTENSIONS))) return Kind::Vorbis;
    if (extensionIn(ext, MPEG_EXTENSIONS, std::size(MPEG_EXTENSIONS))) return Kind::Mpeg;
    if (extensionIn(ext, OTHER_EXTENSIONS, std::size(OTHER_EXTENSIONS))) return Kind::Other;
    return Kind::None;
}

mpg123_handle *newMpegReader() {
    int error = MPG123_OK;
    mpg123_handle *mh = mpg123_new(nullptr, &error);
    if (mh == nullptr) {
        static std::atomic<bool> warned{false};  // one message, not one for each reader
        if (!warned.exchange(true)) {
            warn(std::string("cannot start the MPEG reader: ") + mpg123_plain_strerror(error) +
                 "; MPEG files get length 0");
        }
        return nullptr;
    }
    // The library's own messages would go to standard error, between the program's. The
    // lengths are those of the decoded audio, without the encoder's delay and padding, and
    // ID3v2 tags are skipped unread.
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0.0);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_GAPLESS, 0.0);
    mpg123_replace_reader_handle(mh, sourceRead, sourceSeek, nullptr);
    return mh;
}

int mpegLength(mpg123_handle *mh, int fd) {
    int seconds = -1;
    struct stat st;
    if (mh != nullptr && fstat(fd, &st) == 0) {
        bool small = st.st_size <= static_cast<off_t>(SMALL_FILE);
        Source src{fd, st.st_size, 0, 0, 0, false, small ? SMALL_FILE : HEAD_CHUNK, sourceBuffer};
        // Only the first frames are read: read ahead by the system would fetch far more of a
        // file that is not in the cache.
        if (!small) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        if (headerMatchesFile(src)) {
            mpg123_param(mh, MPG123_ADD_FLAGS, HEADER_ONLY, 0.0);
            src.pos = 0;
            if (mpg123_open_handle(mh, &src) == MPG123_OK) {
                seconds = knownLength(mh);
                mpg123_close(mh);
            }
            mpg123_param(mh, MPG123_REMOVE_FLAGS, HEADER_ONLY, 0.0);
        }
        if (seconds < 0) {
            // No header tells the length, or the file is not the stream the header describes
            // (cut short, or joined to another): every frame header is read to the end of the
            // file. A length guessed from the first frames would be wrong for a file of
            // variable bit rate that begins with silence.
            if (!small) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            src.chunk = small ? SMALL_FILE : BUFFER_SIZE;
            src.pos = 0;
            if (mpg123_open_handle(mh, &src) == MPG123_OK) {
                if (mpg123_scan(mh) == MPG123_OK) seconds = knownLength(mh);
                mpg123_close(mh);
            }
        }
    }
    close(fd);
    return seconds > 0 ? seconds : 0;
}

}  // namespace mklist
