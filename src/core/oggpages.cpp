// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg page reader: finds the chained streams of an Ogg file from a few of its page headers,
// reads whole pages with their checksums, and hands the file to the Vorbis file library
// through callbacks that bound its seeks.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core.h"

namespace {

// The checksum of Ogg pages, eight bytes at a step: table k gives the checksum of a byte
// followed by k zero bytes.
struct ChecksumTables {
    uint32_t t[8][256];
};

const ChecksumTables &checksumTables() {
    static const ChecksumTables tables = [] {
        ChecksumTables c{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t crc = i << 24;
            for (int bit = 0; bit < 8; bit++)
                crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
            c.t[0][i] = crc;
        }
        for (int k = 1; k < 8; k++) {
            for (uint32_t i = 0; i < 256; i++) {
                c.t[k][i] = c.t[k - 1][i] << 8 ^ c.t[0][c.t[k - 1][i] >> 24];
            }
        }
        return c;
    }();
    return tables;
}

uint32_t addToChecksum(uint32_t crc, const unsigned char *data, size_t size) {
    const ChecksumTables &c = checksumTables();
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint32_t high = crc ^ (uint32_t{data[i]} << 24 | uint32_t{data[i + 1]} << 16 |
                                     uint32_t{data[i + 2]} << 8 | data[i + 3]);
        crc = c.t[7][high >> 24] ^ c.t[6][high >> 16 & 0xFF] ^ c.t[5][high >> 8 & 0xFF] ^
              c.t[4][high & 0xFF] ^ c.t[3][data[i + 4]] ^ c.t[2][data[i + 5]] ^
              c.t[1][data[i + 6]] ^ c.t[0][data[i + 7]];
    }
    for (; i < size; i++) crc = crc << 8 ^ c.t[0][(crc >> 24) ^ data[i]];
    return crc;
}

}  // namespace

uint32_t oggPageChecksum(const unsigned char *page, size_t size) {
    static const unsigned char zeros[4] = {0, 0, 0, 0};
    uint32_t crc = addToChecksum(0, page, 22);
    crc = addToChecksum(crc, zeros, 4);
    return addToChecksum(crc, page + 26, size - 26);
}

namespace {

constexpr size_t PAGE_HEADER = 27;  // before the table of segment sizes
constexpr size_t MAX_PAGE = PAGE_HEADER + 255 + 255 * 255;

uint32_t pageSerial(const unsigned char *page) {
    return page[14] | page[15] << 8 | page[16] << 16 | static_cast<uint32_t>(page[17]) << 24;
}

bool isPageStart(const unsigned char *p) {
    return p[0] == 'O' && p[1] == 'g' && p[2] == 'g' && p[3] == 'S' && p[4] == 0;
}

// The whole size of the page whose header and segment table stand at page, with available
// bytes there; 0 when they are not all there.
size_t pageSize(const unsigned char *page, size_t available) {
    if (available < PAGE_HEADER || !isPageStart(page)) return 0;
    const size_t segments = page[26];
    if (available < PAGE_HEADER + segments) return 0;
    size_t size = PAGE_HEADER + segments;
    for (size_t i = 0; i < segments; i++) size += page[PAGE_HEADER + i];
    return size;
}

// Reads up to size bytes at offset of f into out: the bytes read. Straight from the file where
// f has a descriptor, so that a look at a page header costs its own few hundred bytes, not
// the block that the stream would buffer.
size_t readAt(FILE *f, off_t offset, unsigned char *out, size_t size) {
    const int fd = fileno(f);
    if (fd < 0) {
        return fseeko(f, offset, SEEK_SET) == 0 ? fread(out, 1, size, f) : 0;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Reads the header and segment table of the page at offset of f into page (MAX_PAGE bytes at
// the least); its whole size, or 0 when no page begins there.
size_t readPageHeader(FILE *f, off_t offset, unsigned char *page) {
    const size_t got = readAt(f, offset, page, PAGE_HEADER + 255);
    if (got < PAGE_HEADER || !isPageStart(page)) return 0;
    return pageSize(page, got);
}

}  // namespace

off_t oggPageStart(FILE *f, off_t offset) {
    unsigned char block[1024];
    for (;;) {
        const size_t n = readAt(f, offset, block, sizeof block);
        if (n < 5) return -1;
        for (size_t i = 0; i + 5 <= n; i++) {
            if (isPageStart(block + i)) return offset + static_cast<off_t>(i);
        }
        offset += static_cast<off_t>(n - 4);
    }
}

namespace {

// The serial number and the offset of the last whole page in the last MAX_PAGE bytes of f, in
// serial and offset; false when there is none.
bool lastPageSerial(FILE *f, uint32_t *serial, off_t *offset) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t size = ftello(f);
    const off_t start =
        size > static_cast<off_t>(MAX_PAGE) ? size - static_cast<off_t>(MAX_PAGE) : 0;
    std::vector<unsigned char> tail(static_cast<size_t>(size - start));
    if (readAt(f, start, tail.data(), tail.size()) != tail.size()) return false;
    for (size_t at = tail.size(); at-- > 0;) {
        const size_t whole = pageSize(&tail[at], tail.size() - at);
        if (whole > 0 && whole <= tail.size() - at) {
            *serial = pageSerial(&tail[at]);
            *offset = start + static_cast<off_t>(at);
            return true;
        }
    }
    return false;
}

// Below this many bytes, the page that ends a link is looked for page by page.
constexpr off_t BISECT_STOP = 64 << 10;

bool inSerials(const std::vector<uint32_t> &serials, uint32_t serial) {
    return std::find(serials.begin(), serials.end(), serial) != serials.end();
}

// The serial numbers of the streams that begin at the page at offset at of f: its own and
// those of the first pages that follow it (streams multiplexed together), up to 64; none when
// no page begins there. The offset after those first pages goes to *after.
std::vector<uint32_t> firstSerials(FILE *f, off_t at, unsigned char *page, off_t *after) {
    std::vector<uint32_t> serials;
    size_t size = readPageHeader(f, at, page);
    if (size == 0) return serials;
    serials.push_back(pageSerial(page));
    at += static_cast<off_t>(size);
    while ((page[5] & 0x02) != 0 && serials.size() < 64) {
        size = readPageHeader(f, at, page);
        if (size == 0 || (page[5] & 0x02) == 0) break;
        serials.push_back(pageSerial(page));
        at += static_cast<off_t>(size);
    }
    *after = at;
    return serials;
}

// A page found in f: where it starts, its whole size, its stream and whether it is the
// stream's first.
struct PageHead {
    off_t offset = 0;
    size_t size = 0;
    uint32_t serial = 0;
    bool first = false;
};

// The first page that starts at or after from and before end in f, passing over damage; false
// when there is none. Where from is known to end a page (pageEnd), the next begins most often
// right there, and its header alone is read.
bool pageAtOrAfter(FILE *f, off_t from, off_t end, unsigned char *page, PageHead *out,
                   bool pageEnd = false) {
    bool tryHere = pageEnd;
    while (from < end) {
        const off_t at = tryHere ? from : oggPageStart(f, from);
        if (at < 0 || at >= end) return false;
        const size_t size = readPageHeader(f, at, page);
        if (tryHere && size == 0) {
            tryHere = false;
            continue;
        }
        if (size > 0) {
            *out = PageHead{at, size, pageSerial(page), (page[5] & 0x02) != 0};
            return true;
        }
        from = at + 1;
    }
    return false;
}

}  // namespace

bool readOggPage(FILE *f, off_t offset, std::vector<unsigned char> *page) {
    page->resize(MAX_PAGE);
    const size_t size = readPageHeader(f, offset, page->data());
    if (size == 0) return false;
    if (readAt(f, offset, page->data(), size) != size) return false;
    page->resize(size);
    const unsigned char *p = page->data();
    const uint32_t stored = p[22] | p[23] << 8 | p[24] << 16 | static_cast<uint32_t>(p[25]) << 24;
    return oggPageChecksum(p, size) == stored;
}

bool isOggName(const char *name) {
    const char *slash = strrchr(name, '/');
    const char *last = slash != nullptr ? slash + 1 : name;
    const char *dot = strrchr(last, '.');
    if (dot == nullptr || dot == last) return false;
    return strcasecmp(dot, ".ogg") == 0 || strcasecmp(dot, ".oga") == 0;
}

std::vector<OggLink> oggChain(FILE *f, int limit) {
    std::vector<OggLink> chain;
    std::vector<unsigned char> page(MAX_PAGE);
    off_t after = 0;
    std::vector<uint32_t> serials = firstSerials(f, 0, page.data(), &after);
    if (serials.empty()) return chain;
    if (fseeko(f, 0, SEEK_END) != 0) return {OggLink{}};
    const off_t size = ftello(f);
    uint32_t last;
    off_t lastOffset = -1;
    const bool knownLast = lastPageSerial(f, &last, &lastOffset);
    // A file whose last page belongs to one of the streams that begin it is one link: most
    // files, told from their first pages and their last. The streams of a link all begin
    // before its first data page (a Vorbis stream after a Skeleton one, say), and the last
    // page is often another of them than the first page's.
    OggLink link{0, size, -1, false};
    while (static_cast<int>(chain.size()) < limit) {
        if (knownLast && inSerials(serials, last)) {
            link.lastPage = lastOffset;
            break;
        }
        // The first page after the link's first pages that is of none of its streams: found
        // by halving the stretch it lies in, as the Vorbis library finds it, and walked page
        // by page once the stretch is small, so that a chain costs a few reads for each link.
        off_t low = after, high = size;
        while (high - low > BISECT_STOP) {
            const off_t middle = low + (high - low) / 2;
            PageHead at;
            if (!pageAtOrAfter(f, middle, high, page.data(), &at)) {
                high = middle;
            } else if (inSerials(serials, at.serial)) {
                low = at.offset + static_cast<off_t>(at.size);
                link.lastPage = at.offset;
            } else {
                high = at.offset;
            }
        }
        PageHead next;
        bool found = false;
        for (off_t from = low; pageAtOrAfter(f, from, size, page.data(), &next, true);) {
            if (!inSerials(serials, next.serial)) {
                found = true;
                break;
            }
            link.lastPage = next.offset;
            from = next.offset + static_cast<off_t>(next.size);
        }
        if (!found) break;
        if (!next.first) {
            // A page of no stream of the link that begins none: damage, passed over.
            after = next.offset + static_cast<off_t>(next.size);
            link.damaged = true;
            continue;
        }
        link.end = next.offset;
        chain.push_back(link);
        link = OggLink{next.offset, size, -1, false};
        serials = firstSerials(f, next.offset, page.data(), &after);
    }
    chain.push_back(link);
    return chain;
}

int oggLinks(FILE *f, int limit) { return static_cast<int>(oggChain(f, limit).size()); }

OggSource oggSource(FILE *f) {
    const int links = oggLinks(f, OGG_LINK_LIMIT);
    fseeko(f, 0, SEEK_SET);
    // A few dozen seeks for each stream (a bisection of its length) and a margin for damage.
    return OggSource{f, links, 64L * (links > 0 ? links : 1) + 1024};
}

size_t oggSourceRead(void *buffer, size_t size, size_t count, void *source) {
    return fread(buffer, size, count, static_cast<OggSource *>(source)->file);
}

int oggSourceSeek(void *source, int64_t offset, int whence) {
    OggSource *s = static_cast<OggSource *>(source);
    if (++s->seeks > s->seekLimit) {
        s->tooManySeeks = true;
        return -1;
    }
    return fseeko(s->file, offset, whence);
}

int oggSourceClose(void *source) { return fclose(static_cast<OggSource *>(source)->file); }

long oggSourceTell(void *source) { return ftello(static_cast<OggSource *>(source)->file); }
