// The kinds of music files, by the extension of their names, and the lengths of MPEG audio
// files, read from what the files say about themselves.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace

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
    return mh;
}

int mpegLength(mpg123_handle *mh, int fd) {
    int seconds = -1;
    if (mh != nullptr) {
        // Only the first frames are read: read ahead by the system would fetch far more of a
        // file that is not in the cache.
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        mpg123_param(mh, MPG123_ADD_FLAGS, HEADER_ONLY, 0.0);
        if (mpg123_open_fd(mh, fd) == MPG123_OK) {
            seconds = knownLength(mh);
            mpg123_close(mh);
        }
        mpg123_param(mh, MPG123_REMOVE_FLAGS, HEADER_ONLY, 0.0);
        if (seconds < 0 && lseek(fd, 0, SEEK_SET) == 0) {
            // No header frame tells the length: every frame header is read to the end of the
            // file. A length guessed from the first frames would be wrong for a file of
            // variable bit rate that begins with silence.
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            if (mpg123_open_fd(mh, fd) == MPG123_OK) {
                if (mpg123_scan(mh) == MPG123_OK) seconds = knownLength(mh);
                mpg123_close(mh);
            }
        }
    }
    close(fd);
    return seconds > 0 ? seconds : 0;
}

}  // namespace mklist
