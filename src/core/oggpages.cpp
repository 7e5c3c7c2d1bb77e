// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg page reader: counts the chained streams of an Ogg file from its page headers, and
// hands the file to the Vorbis file library through callbacks that bound its seeks.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "core.h"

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

// Reads the header and segment table of the page at offset of f into page (MAX_PAGE bytes at
// the least); its whole size, or 0 when no page begins there.
size_t readPageHeader(FILE *f, off_t offset, unsigned char *page) {
    if (fseeko(f, offset, SEEK_SET) != 0 || fread(page, 1, PAGE_HEADER, f) != PAGE_HEADER ||
        !isPageStart(page)) {
        return 0;
    }
    const size_t segments = page[26];
    if (fread(page + PAGE_HEADER, 1, segments, f) != segments) return 0;
    return pageSize(page, PAGE_HEADER + segments);
}

// The offset of the next page start at or after offset in f, or -1 when there is none.
off_t nextPageStart(FILE *f, off_t offset) {
    unsigned char block[4096];
    for (;;) {
        if (fseeko(f, offset, SEEK_SET) != 0) return -1;
        const size_t n = fread(block, 1, sizeof block, f);
        if (n < 5) return -1;
        for (size_t i = 0; i + 5 <= n; i++) {
            if (isPageStart(block + i)) return offset + static_cast<off_t>(i);
        }
        offset += static_cast<off_t>(n - 4);
    }
}

// The serial number of the last whole page in the last MAX_PAGE bytes of f, in serial; false
// when there is none.
bool lastPageSerial(FILE *f, uint32_t *serial) {
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    const off_t size = ftello(f);
    const off_t start = size > static_cast<off_t>(MAX_PAGE) ? size - static_cast<off_t>(MAX_PAGE) : 0;
    std::vector<unsigned char> tail(static_cast<size_t>(size - start));
    if (fseeko(f, start, SEEK_SET) != 0 || fread(tail.data(), 1, tail.size(), f) != tail.size()) {
        return false;
    }
    for (size_t at = tail.size(); at-- > 0;) {
        const size_t whole = pageSize(&tail[at], tail.size() - at);
        if (whole > 0 && whole <= tail.size() - at) {
            *serial = pageSerial(&tail[at]);
            return true;
        }
    }
    return false;
}

}  // namespace

int oggLinks(FILE *f, int limit) {
    std::vector<unsigned char> page(MAX_PAGE);
    size_t size = readPageHeader(f, 0, page.data());
    if (size == 0) return 0;
    // A file whose last page belongs to one of the streams that begin it is one link: the
    // walk below, which reads every page, is left for chains. The streams of a link all begin
    // before its first data page (a Vorbis stream after a Skeleton one, say), and the last
    // page is often another of them than the first page's.
    std::vector<uint32_t> firstSerials = {pageSerial(page.data())};
    for (off_t at = 0; (page[5] & 0x02) != 0 && firstSerials.size() < 64;) {
        at += static_cast<off_t>(size);
        size = readPageHeader(f, at, page.data());
        if (size == 0 || (page[5] & 0x02) == 0) break;
        firstSerials.push_back(pageSerial(page.data()));
    }
    uint32_t last;
    if (lastPageSerial(f, &last) &&
        std::find(firstSerials.begin(), firstSerials.end(), last) != firstSerials.end()) {
        return 1;
    }
    // A stream of a chain begins with pages that have the mark of a first page (several for
    // streams multiplexed together); a damaged stretch is passed over to the next page start.
    int links = 0;
    bool inFirstPages = false;
    for (off_t at = 0; links <= limit;) {
        size = readPageHeader(f, at, page.data());
        if (size == 0) {
            at = nextPageStart(f, at + 1);
            if (at < 0) break;
            continue;
        }
        const bool first = (page[5] & 0x02) != 0;
        if (first && !inFirstPages) links++;
        inFirstPages = first;
        at += static_cast<off_t>(size);
    }
    return links > 0 ? links : 1;
}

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
