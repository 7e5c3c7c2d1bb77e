// SPDX-License-Identifier: GPL-2.0-or-later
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

#include "core.h"
#include "mklist.h"

namespace mklist {

namespace {

// Extensions without the dot, lower case; matched without regard to case.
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
    off_t base = 0;      // where the library's stream begins: its offset 0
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
    off_t from = whence == SEEK_SET ? src.base : whence == SEEK_CUR ? src.pos : src.size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    if (offset < 0 && from - src.base < -offset) return -1;
    src.pos = from + offset;
    return src.pos - src.base;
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
    const ReadAt inTail = [&](long long at, size_t n) {
        if (at < from || at >= src.size) return std::string();
        return std::string(reinterpret_cast<const char *>(tail) + (at - from),
                           std::min<size_t>(n, static_cast<size_t>(src.size - at)));
    };
    return src.size - std::max<off_t>(0, static_cast<off_t>(beforeEndTags(inTail, src.size)));
}

// The offset of the first frame: after the ID3v2 tags at the start of the file, read through
// the buffer.
off_t audioStart(Source &src) {
    return static_cast<off_t>(afterId3v2([&src](long long at, size_t n) {
        std::string got(n, '\0');
        got.resize(readAt(src, static_cast<off_t>(at), &got[0], n));
        return got;
    }));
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

// What the four bytes that start a layer III frame say of it.
struct FrameHeader {
    bool mpeg1;        // else MPEG 2 or 2.5
    bool mono;
    uint32_t rate;     // the sampling rate, in Hz
    uint32_t perKbit;  // bytes of a frame per kbit/s of its bit rate and Hz of its rate
    uint32_t kbits;    // the bit rate, in kbit/s
    size_t xing;       // where a Xing or Info header would start in the frame
};

// Reads the header of the layer III frame at frame (4 bytes there at least); false for another
// layer, a free bit rate and values that no frame has.
bool readFrameHeader(const unsigned char *frame, FrameHeader *out) {
    if (frame[0] != 0xFF || (frame[1] & 0xE0) != 0xE0) return false;
    int version = frame[1] >> 3 & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    int layer = frame[1] >> 1 & 3;    // 1: layer III
    int bitrate = frame[2] >> 4, rateIndex = frame[2] >> 2 & 3;
    if (version == 1 || layer != 1 || bitrate == 0 || bitrate == 15 || rateIndex == 3) {
        return false;
    }
    static const uint32_t KBITS[2][15] = {
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG 2, 2.5
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}};  // MPEG 1
    static const uint32_t RATES[] = {44100, 48000, 32000};
    out->mpeg1 = version == 3;
    out->mono = (frame[3] >> 6) == 3;
    out->rate = RATES[rateIndex] >> (out->mpeg1 ? 0 : version == 2 ? 1 : 2);
    // A frame of layer III holds 144 (MPEG 1) or 72 bytes per kbit/s of its bit rate and kHz
    // of its sampling rate.
    out->perKbit = out->mpeg1 ? 144000 : 72000;
    out->kbits = KBITS[out->mpeg1][bitrate];
    const bool crc = (frame[1] & 1) == 0;
    const size_t sideInfo = out->mpeg1 ? (out->mono ? 17 : 32) : (out->mono ? 9 : 17);
    out->xing = 4 + (crc ? 2 : 0) + sideInfo;
    return true;
}

// The bytes of the MPEG audio frame of any layer whose header is the four bytes at p, padding
// included; 0 for bytes that are no frame header, or one of a free bit rate.
uint32_t frameBytes(const unsigned char *p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version = p[1] >> 3 & 3;  // 0: MPEG 2.5, 2: MPEG 2, 3: MPEG 1
    const int layer = 4 - (p[1] >> 1 & 3);
    const int bitrate = p[2] >> 4, rateIndex = p[2] >> 2 & 3, padding = p[2] >> 1 & 1;
    if (version == 1 || layer == 4 || bitrate == 0 || bitrate == 15 || rateIndex == 3) return 0;
    static const uint16_t KBITS[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2, layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};         // 2, II and III
    static const uint32_t RATES[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const uint32_t rate = RATES[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const uint32_t kbits = KBITS[mpeg1 ? layer - 1 : layer == 1 ? 3 : 4][bitrate];
    if (layer == 1) return (12000 * kbits / rate + padding) * 4;
    return (layer == 3 && !mpeg1 ? 72000 : 144000) * kbits / rate + padding;
}

// The bits of a frame header that every frame of a stream shares, whatever its bit rate: the
// sync, the version, the layer and the sampling rate.
constexpr uint32_t SAME_KIND = 0xFFFE0C00;

// The offset of the first frame in [from, end) that the three frames after it follow, each of
// the same kind, or that frames follow up to end exactly: bytes that merely look like a frame
// header (in what is left of a frame cut at the start of the file, or in damage before the
// first frame) are passed over, where a decoder starting there would take them for the
// stream's first frame and its rate. from when there is none.
off_t firstTrueFrame(Source &src, off_t from, off_t end) {
    unsigned char window[4096];
    for (off_t at = from; at + 4 <= end;) {
        const size_t got = readAt(src, at, window, sizeof window);
        if (got < 4) break;
        for (size_t i = 0; i + 4 <= got; i++) {
            if (window[i] != 0xFF || frameBytes(window + i) == 0) continue;
            const off_t first = at + static_cast<off_t>(i);
            const uint32_t kind = bigEndian32(window + i) & SAME_KIND;
            off_t next = first;
            int chained = 0;
            unsigned char h[4];
            while (chained < 4 && next + 4 <= end && readAt(src, next, h, 4) == 4 &&
                   (bigEndian32(h) & SAME_KIND) == kind && frameBytes(h) != 0) {
                next += frameBytes(h);
                chained++;
            }
            if (chained == 4 || (chained > 0 && next == end)) return first;
        }
        at += static_cast<off_t>(got) - 3;
    }
    return from;
}

// What a frame header says of the frames of a stream at one bit rate: every frame of layer III
// holds exactly perKbit * kbit/s / rate bytes on average, the whole bytes of it, and one more
// in the frames whose padding bit is set.
struct ConstantRate {
    uint32_t header;     // the first frame's header
    uint64_t scaled;     // bytes of a frame times the sampling rate: perKbit * kbit/s
    uint32_t rate;       // the sampling rate, in Hz
    uint32_t samples;    // per frame
    uint32_t frameSize;  // the whole bytes of a frame without padding
};

// The bits of a frame header that every frame of a stream at one bit rate shares: all but the
// padding, the private bit and the mode extension, which an encoder of joint stereo sets frame
// by frame.
constexpr uint32_t SAME_STREAM = 0xFFFFFCCF;

// The stream at one bit rate that the layer III frame at frame, whose header says h, would
// begin.
ConstantRate constantRateOf(const unsigned char *frame, const FrameHeader &h) {
    ConstantRate cr;
    cr.header = bigEndian32(frame);
    cr.rate = h.rate;
    cr.scaled = uint64_t{h.perKbit} * h.kbits;
    cr.samples = h.mpeg1 ? 1152 : 576;
    cr.frameSize = static_cast<uint32_t>(cr.scaled / cr.rate);
    return cr;
}

// True when the frame at frame (size bytes of it there) is a header frame: a Xing, Info or VBRI
// header in place of audio.
bool isHeaderFrame(const unsigned char *frame, size_t size, const FrameHeader &h) {
    return (size >= h.xing + 4 &&
            (memcmp(frame + h.xing, "Xing", 4) == 0 || memcmp(frame + h.xing, "Info", 4) == 0)) ||
           (size >= 36 + 4 && memcmp(frame + 36, "VBRI", 4) == 0);
}

// True when frames first to first + count - 1 of the stream at start lie where a constant bit
// rate puts them: frame n at n times the average size of a frame, rounded either way (an
// encoder pads a frame whenever the bytes so far fall a byte short of the average), each with
// the stream's header, and each after the one before it by that one's size, padding included.
// The offset from start where the last of them ends goes to *ends. Read with one read.
bool framesInPlace(Source &src, const ConstantRate &cr, off_t start, uint64_t first, int count,
                   uint64_t *ends) {
    const uint64_t from = first * cr.scaled / cr.rate;
    unsigned char bytes[3 * 1441 + 1];  // three of the largest frames and a byte more
    const size_t want =
        std::min(sizeof bytes, static_cast<size_t>(count) * (cr.frameSize + 1) + 1);
    ssize_t got;
    do {
        got = pread(src.fd, bytes, want, start + static_cast<off_t>(from));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    auto headerAt = [&](uint64_t at, uint32_t *header) {
        const size_t offset = static_cast<size_t>(at - from);
        if (offset + 4 > static_cast<size_t>(got)) return false;
        *header = bigEndian32(bytes + offset);
        return ((*header ^ cr.header) & SAME_STREAM) == 0;
    };
    uint64_t at = from;
    for (uint64_t n = first; n < first + static_cast<uint64_t>(count); n++) {
        // Frame n lies at n * scaled / rate rounded down, or at the byte after it unless that
        // is exact.
        const uint64_t down = n * cr.scaled / cr.rate;
        const bool exact = n * cr.scaled % cr.rate == 0;
        uint32_t header = 0;
        if (n == first && !headerAt(at, &header) && !exact) at++;
        if ((at != down && (at != down + 1 || exact)) || !headerAt(at, &header)) return false;
        at += cr.frameSize + (header >> 9 & 1);
    }
    *ends = at;
    return true;
}

// Whole seconds of the MPEG stream in src from start to end, without a walk over its frames,
// when checks at places spread over it show it to be frames of one bit rate, as an encoder at
// a constant bit rate writes them: the first frame is no header frame, the bytes are those of
// a whole number of frames, and at eight places from the first frame to the last, frames with
// the first one's header lie where that rate puts them, the last ending the audio. -1 for a
// file that fails a check, which the walk then measures: a cut or joined file, frames of
// another rate, a stretch of damage or of anything else in the audio move the frames or the
// end from where one rate puts them, or show another header.
int constantRateSeconds(Source &src, off_t start, off_t end) {
    unsigned char head[64];
    const size_t got = readAt(src, start, head, sizeof head);
    FrameHeader h;
    if (got < sizeof head || end <= start || !readFrameHeader(head, &h)) return -1;
    // A frame of a Xing, Info or VBRI header is no audio: the library counts the frames after
    // it, less the delay and padding of the encoder that its LAME header gives.
    if (isHeaderFrame(head, got, h)) return -1;
    const ConstantRate cr = constantRateOf(head, h);
    // The frames that fill the audio exactly: their average sizes add up to within a byte of it.
    const uint64_t bytes = static_cast<uint64_t>(end - start);
    if (bytes > (uint64_t{1} << 40)) return -1;
    const uint64_t frames = (bytes * cr.rate + cr.scaled / 2) / cr.scaled;
    const uint64_t filled = frames * cr.scaled, audio = bytes * cr.rate;
    if (frames < 16 || (filled > audio ? filled - audio : audio - filled) >= cr.rate) return -1;
    constexpr int PLACES = 8;
    for (int i = 0; i < PLACES; i++) {
        // Two frames at each place, and the last three, whose last must end the audio.
        const bool lastPlace = i == PLACES - 1;
        const uint64_t first = (frames - 3) * static_cast<uint64_t>(i) / (PLACES - 1);
        uint64_t ends = 0;
        if (!framesInPlace(src, cr, start, first, lastPlace ? 3 : 2, &ends) ||
            (lastPlace && ends != bytes)) {
            return -1;
        }
    }
    const uint64_t seconds = frames * cr.samples / cr.rate;
    return seconds < INT_MAX ? static_cast<int>(seconds) : -1;
}

}  // namespace

bool readMpegHeader(const unsigned char *frame, size_t size, MpegHeader *out) {
    FrameHeader h;
    if (size < 4 || !readFrameHeader(frame, &h)) return false;
    // The bit rates run from 32 to 320 or from 8 to 160 kbit/s.
    out->minFrame = h.perKbit * (h.mpeg1 ? 32 : 8) / h.rate;
    out->maxFrame = h.perKbit * (h.mpeg1 ? 320 : 160) / h.rate + 1;
    const size_t xing = h.xing;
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
    if (isOggName(name)) return Kind::Vorbis;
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
    // A damaged file is read to its end, as a decoder plays it: past a run of zeros or other
    // bytes that are no frame, however long, to the frames after it.
    mpg123_param(mh, MPG123_RESYNC_LIMIT, -1, 0.0);
    mpg123_replace_reader_handle(mh, sourceRead, sourceSeek, nullptr);
    return mh;
}

int mpegLength(mpg123_handle *mh, int fd) {
    int seconds = -1;
    struct stat st;
    if (mh != nullptr && fstat(fd, &st) == 0) {
        bool small = st.st_size <= static_cast<off_t>(SMALL_FILE);
        Source src{fd,          st.st_size, 0, 0, 0, 0, false, small ? SMALL_FILE : HEAD_CHUNK,
                   sourceBuffer};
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
        off_t start = 0;
        if (seconds < 0) {
            const off_t end = src.size - trailingTags(src);
            start = firstTrueFrame(src, audioStart(src), end);
            if (!small) seconds = constantRateSeconds(src, start, end);
        }
        if (seconds < 0) {
            // No header tells the length, or the file is not the stream the header describes
            // (cut short, or joined to another): every frame header is read to the end of the
            // file. A length guessed from the first frames would be wrong for a file of
            // variable bit rate that begins with silence.
            if (!small) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            src.chunk = small ? SMALL_FILE : BUFFER_SIZE;
            src.base = src.pos = start;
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
