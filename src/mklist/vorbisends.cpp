// SPDX-License-Identifier: GPL-2.0-or-later
// The length of an Ogg Vorbis file from its first and last pages alone, where they tell the
// whole seconds beyond doubt. Opening the file through libvorbisfile unpacks every codebook of
// the setup header, which costs far more than reading the file's few pages; the library is
// left the files whose ends do not settle the length.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core.h"
#include "mklist.h"

namespace mklist {

namespace {

uint32_t little32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
}

struct Page {
    bool fresh;  // the first packet on it does not go on from the page before
    bool first;  // the first page of its stream
    int64_t granule;
    uint32_t serial;
    const unsigned char *lacing;
    size_t segments;
    const unsigned char *body;
    size_t size;  // of the whole page
};

// The page at data (size bytes there), when a whole page with a right checksum begins there.
bool pageAt(const unsigned char *data, size_t size, Page *page) {
    if (size < 27 || memcmp(data, "OggS", 4) != 0 || data[4] != 0) return false;
    size_t segments = data[26];
    if (size < 27 + segments) return false;
    size_t body = 0;
    for (size_t i = 0; i < segments; i++) body += data[27 + i];
    size_t whole = 27 + segments + body;
    if (size < whole || oggPageChecksum(data, whole) != little32(data + 22)) return false;
    uint64_t granule = 0;
    for (int i = 7; i >= 0; i--) granule = granule << 8 | data[6 + i];
    *page = Page{
        (data[5] & 1) == 0, (data[5] & 2) != 0, static_cast<int64_t>(granule), little32(data + 14),
        data + 27,          segments,           data + 27 + segments,          whole};
    return true;
}

}  // namespace

int vorbisSecondsFromEnds(const unsigned char *head, size_t headSize, const unsigned char *tail,
                          size_t tailSize) {
    // The head: the identification header alone on the first page, then the pages of the
    // comment and setup headers, then the first page of audio that ends a packet.
    Page page;
    if (!pageAt(head, headSize, &page) || !page.first || page.segments != 1 ||
        page.lacing[0] != 30 || memcmp(page.body, "\x01vorbis", 7) != 0 ||
        little32(page.body + 7) != 0 || page.body[11] == 0 || (page.body[29] & 1) == 0) {
        return -1;
    }
    const uint32_t serial = page.serial;
    const uint32_t rate = little32(page.body + 12);
    if (rate == 0) return -1;
    int packets = 1;          // packets ended so far
    bool packetStart = true;  // the next byte of the stream begins a packet
    int64_t firstAudio = -1;  // the position of the first page of audio
    for (size_t at = page.size; firstAudio < 0;) {
        if (!pageAt(head + at, headSize - at, &page) || page.serial != serial || page.first)
            return -1;
        if (page.fresh != packetStart) return -1;
        const unsigned char *p = page.body;
        bool headers = packets < 3;
        for (size_t i = 0; i < page.segments; i++) {
            if (packetStart && packets < 3) {
                // The comment and the setup header, each beginning with its own mark; a mark
                // cut by the end of a page is left to the library.
                static const char *const MARKS[] = {"\x03vorbis", "\x05vorbis"};
                if (page.lacing[i] < 7 || memcmp(p, MARKS[packets - 1], 7) != 0) return -1;
            }
            p += page.lacing[i];
            packetStart = page.lacing[i] < 255;
            if (packetStart) packets++;
        }
        // The audio begins on a page of its own.
        if (headers && packets > 3) return -1;
        if (!headers && page.granule != -1) firstAudio = page.granule;
        at += page.size;
    }
    // The tail: the last page of the stream that ends a packet; a page of another stream (a
    // chain, or streams side by side) is left to the library.
    int64_t last = -1;
    for (size_t at = 0; at + 27 <= tailSize;) {
        if (!pageAt(tail + at, tailSize - at, &page)) {
            at++;
            continue;
        }
        if (page.serial != serial) return -1;
        if (page.granule != -1) last = page.granule;
        at += page.size;
    }
    if (firstAudio < 0 || last < firstAudio) return -1;
    // The library counts from the first sample of the first page of audio: its position less
    // the samples of the packets on it, which only the setup header tells, and at least 0. It
    // lies between 0 and that page's position: where both give the same whole seconds, those
    // are the library's.
    const int64_t most = last / rate, least = (last - firstAudio) / rate;
    return most == least && most < INT_MAX ? static_cast<int>(most) : -1;
}

int vorbisLengthFromEnds(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) return -1;
    constexpr size_t END = 16 << 10;
    thread_local unsigned char ends[2 * END];
    const size_t size = static_cast<size_t>(st.st_size);
    auto readAll = [fd](unsigned char *to, size_t count, off_t from) {
        ssize_t n;
        do {
            n = pread(fd, to, count, from);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(count);
    };
    if (size <= sizeof ends) {
        // A small file is read whole, and is its own head and tail.
        if (!readAll(ends, size, 0)) return -1;
        return vorbisSecondsFromEnds(ends, size, ends, size);
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // read ahead would fetch the middle too
    if (!readAll(ends, END, 0) || !readAll(ends + END, END, static_cast<off_t>(size - END))) {
        return -1;
    }
    return vorbisSecondsFromEnds(ends, END, ends + END, END);
}

}  // namespace mklist
