// SPDX-License-Identifier: GPL-2.0-or-later
// The playing time of an Ogg Vorbis file, chained or not, as the Vorbis file library works it
// out when it opens the file for seeking, from a few pages of each link: its headers, its
// first page of audio and its last page. The library's open walks every link and unpacks every
// codebook of each setup header; here the codebooks are only stepped over to reach the modes,
// which tell the size of each block of audio.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"

namespace {

// A Vorbis header read bit by bit, the lowest bit of each byte first.
class Bits {
  public:
    Bits(const unsigned char *data, size_t size) : data_(data), bits_(uint64_t{size} * 8) {}
    // The next n bits (at most 32); 0, with over() true from then on, past the end.
    uint32_t read(int n) {
        if (over_ || static_cast<uint64_t>(n) > bits_ - at_) {
            over_ = true;
            return 0;
        }
        uint32_t v = 0;
        for (int i = 0; i < n; i++, at_++) v |= uint32_t{data_[at_ / 8] >> (at_ % 8) & 1u} << i;
        return v;
    }
    void skip(uint64_t n) {
        if (over_ || n > bits_ - at_) {
            over_ = true;
        } else {
            at_ += n;
        }
    }
    bool over() const { return over_; }

  private:
    const unsigned char *data_;
    uint64_t bits_, at_ = 0;
    bool over_ = false;
};

// The bits needed to write v.
int bitsFor(uint32_t v) {
    int n = 0;
    for (; v != 0; v >>= 1) n++;
    return n;
}

// The greatest v with v to the power dim no more than entries (dim > 0).
uint32_t latticeSide(uint32_t entries, uint32_t dim) {
    uint32_t v = static_cast<uint32_t>(std::floor(std::pow(entries, 1.0 / dim)));
    auto fits = [&](uint64_t side) {
        uint64_t power = 1;
        for (uint32_t i = 0; i < dim; i++) {
            power *= side;
            if (power > entries) return false;
        }
        return true;
    };
    while (v > 0 && !fits(v)) v--;
    while (fits(uint64_t{v} + 1)) v++;
    return v;
}

// Steps over one codebook; false when it is not one.
bool skipCodebook(Bits &b) {
    if (b.read(24) != 0x564342) return false;
    const uint32_t dim = b.read(16), entries = b.read(24);
    if (bitsFor(dim) + bitsFor(entries) > 24) return false;
    if (b.read(1) == 0) {
        const bool sparse = b.read(1) != 0;
        for (uint32_t i = 0; i < entries && !b.over(); i++) {
            if (!sparse || b.read(1) != 0) b.skip(5);
        }
    } else {
        uint32_t length = b.read(5) + 1;
        for (uint32_t i = 0; i < entries && !b.over(); length++) {
            const uint32_t n = b.read(bitsFor(entries - i));
            if (length > 32 || n > entries - i) return false;
            i += n;
        }
    }
    const uint32_t lookup = b.read(4);
    if (lookup == 1 || lookup == 2) {
        b.skip(64);  // the least value and the step
        const uint32_t valueBits = b.read(4) + 1;
        b.skip(1);
        const uint64_t values =
            lookup == 1 ? (dim == 0 ? 0 : latticeSide(entries, dim)) : uint64_t{entries} * dim;
        b.skip(values * valueBits);
    } else if (lookup != 0) {
        return false;
    }
    return !b.over();
}

bool skipFloor(Bits &b, uint32_t type) {
    if (type == 0) {
        b.skip(8 + 16 + 16 + 6 + 8);
        b.skip(8 * (uint64_t{b.read(4)} + 1));
        return !b.over();
    }
    if (type != 1) return false;
    const uint32_t partitions = b.read(5);
    std::vector<uint32_t> classOf(partitions);
    int classes = 0;
    for (uint32_t &c : classOf) {
        c = b.read(4);
        classes = std::max(classes, static_cast<int>(c) + 1);
    }
    std::vector<uint32_t> dims(static_cast<size_t>(classes));
    for (uint32_t &d : dims) {
        d = b.read(3) + 1;
        const uint32_t subclasses = b.read(2);
        if (subclasses != 0) b.skip(8);
        b.skip(8u << subclasses);
    }
    b.skip(2);
    const uint32_t rangeBits = b.read(4);
    for (uint32_t c : classOf) b.skip(uint64_t{dims[c]} * rangeBits);
    return !b.over();
}

bool skipResidue(Bits &b, uint32_t type) {
    if (type > 2) return false;
    b.skip(24 + 24 + 24);
    const uint32_t classifications = b.read(6) + 1;
    b.skip(8);
    uint64_t books = 0;
    for (uint32_t i = 0; i < classifications; i++) {
        uint32_t cascade = b.read(3);
        if (b.read(1) != 0) cascade |= b.read(5) << 3;
        for (; cascade != 0; cascade &= cascade - 1) books++;
    }
    b.skip(8 * books);
    return !b.over();
}

bool skipMapping(Bits &b, int channels) {
    if (b.read(16) != 0) return false;
    const uint32_t submaps = b.read(1) != 0 ? b.read(4) + 1 : 1;
    if (b.read(1) != 0) {
        const uint32_t steps = b.read(8) + 1;
        b.skip(uint64_t{steps} * 2 * bitsFor(static_cast<uint32_t>(channels - 1)));
    }
    if (b.read(2) != 0) return false;
    if (submaps > 1) b.skip(4 * uint64_t(channels));
    b.skip(24 * uint64_t{submaps});
    return !b.over();
}

// The block flag of each mode of the setup header (the packet whole, its mark included);
// empty when it is no setup header the library would take.
std::vector<bool> modeFlags(const std::string &setup, int channels) {
    const auto *data = reinterpret_cast<const unsigned char *>(setup.data());
    if (setup.size() < 7 || memcmp(data, "\x05vorbis", 7) != 0) return {};
    Bits b(data + 7, setup.size() - 7);
    for (uint32_t n = b.read(8) + 1; n > 0; n--) {
        if (!skipCodebook(b)) return {};
    }
    for (uint32_t n = b.read(6) + 1; n > 0; n--) {
        if (b.read(16) != 0) return {};  // the time domain transforms, of which there is one
    }
    for (uint32_t n = b.read(6) + 1; n > 0; n--) {
        if (!skipFloor(b, b.read(16))) return {};
    }
    for (uint32_t n = b.read(6) + 1; n > 0; n--) {
        if (!skipResidue(b, b.read(16))) return {};
    }
    const uint32_t mappings = b.read(6) + 1;
    for (uint32_t n = mappings; n > 0; n--) {
        if (!skipMapping(b, channels)) return {};
    }
    std::vector<bool> flags(b.read(6) + 1);
    for (size_t i = 0; i < flags.size(); i++) {
        flags[i] = b.read(1) != 0;
        if (b.read(16) != 0 || b.read(16) != 0 || b.read(8) >= mappings) return {};
    }
    if (b.read(1) != 1 || b.over()) return {};
    return flags;
}

// A page as its fields.
struct PageView {
    const std::vector<unsigned char> &p;
    bool continued() const { return (p[5] & 1) != 0; }
    bool first() const { return (p[5] & 2) != 0; }
    int64_t granule() const {
        uint64_t g = 0;
        for (int i = 7; i >= 0; i--) g = g << 8 | p[6 + static_cast<size_t>(i)];
        return static_cast<int64_t>(g);
    }
    uint32_t field(size_t at) const {
        return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    }
    uint32_t serial() const { return field(14); }
    uint32_t sequence() const { return field(18); }
};

// The packets of one stream put together from its pages in order.
class Packets {
  public:
    // Adds the page, appending the packets it ends to out; false when the page does not
    // follow the one before (a page lost, or one that goes on from no packet).
    bool add(const std::vector<unsigned char> &page, std::vector<std::string> *out) {
        const PageView v{page};
        if ((started_ && v.sequence() != next_) || v.continued() != !packet_.empty()) return false;
        started_ = true;
        next_ = v.sequence() + 1;
        const size_t segments = page[26];
        size_t at = 27 + segments;
        for (size_t i = 0; i < segments; i++) {
            packet_.append(reinterpret_cast<const char *>(&page[at]), page[27 + i]);
            at += page[27 + i];
            if (page[27 + i] < 255) {
                out->push_back(packet_);
                packet_.clear();
            }
        }
        return true;
    }

  private:
    std::string packet_;  // the bytes of a packet that goes on past the page added last
    bool started_ = false;
    uint32_t next_ = 0;
};

uint32_t little32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + at;
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What a link's identification header tells.
struct Identification {
    int channels = 0;
    uint32_t rate = 0;
    long blockSizes[2] = {0, 0};
};

// The identification header as the library takes it, or false.
bool readIdentification(const std::string &packet, Identification *id) {
    if (packet.size() < 30 || memcmp(packet.data(), "\x01vorbis", 7) != 0) return false;
    if (little32(packet, 7) != 0) return false;
    id->channels = static_cast<unsigned char>(packet[11]);
    id->rate = little32(packet, 12);
    const unsigned char sizes = static_cast<unsigned char>(packet[28]);
    id->blockSizes[0] = 1L << (sizes & 15);
    id->blockSizes[1] = 1L << (sizes >> 4);
    return id->channels > 0 && id->rate > 0 && id->rate <= INT32_MAX && id->blockSizes[0] >= 64 &&
           id->blockSizes[1] >= id->blockSizes[0] && id->blockSizes[1] <= 8192 &&
           (packet[29] & 1) != 0;
}

// The block size of an audio packet, or -1 for a packet that is none.
long blockSize(const std::string &packet, const Identification &id,
               const std::vector<bool> &modes) {
    Bits b(reinterpret_cast<const unsigned char *>(packet.data()), packet.size());
    if (b.read(1) != 0 || b.over()) return -1;
    const uint32_t mode = b.read(bitsFor(static_cast<uint32_t>(modes.size() - 1)));
    if (b.over() || mode >= modes.size()) return -1;
    return id.blockSizes[modes[mode] ? 1 : 0];
}

// The samples of link, as the library counts them: from the first sample of its first page of
// audio to the position of its last page, and its rate; false when a page on the way is not
// what a whole Vorbis stream has there.
bool linkSamples(FILE *f, const OggLink &link, int64_t *samples, uint32_t *rate) {
    std::vector<unsigned char> page;
    off_t at = link.start;
    // The streams that begin the link; the first Vorbis one among them is the link's.
    bool found = false;
    uint32_t serial = 0;
    Packets packets;
    std::vector<std::string> got;
    while (!found) {
        if (at >= link.end || !readOggPage(f, at, &page) || !PageView{page}.first()) return false;
        at += static_cast<off_t>(page.size());
        const size_t body = 27 + page[26];
        if (page.size() >= body + 7 && memcmp(&page[body], "\x01vorbis", 7) == 0) {
            found = true;
            serial = PageView{page}.serial();
            if (!packets.add(page, &got)) return false;
        }
    }
    // Its three headers, then the packets of audio up to the first page after them that tells
    // a position: the samples of the blocks before it, whose sizes the modes tell, less its
    // position give the first sample's.
    Identification id;
    std::vector<bool> modes;
    int64_t counted = 0;
    long lastBlock = -1;
    size_t used = 0;  // the packets of got looked at
    auto take = [&] {
        for (; used < got.size(); used++) {
            const std::string &packet = got[used];
            if (used == 0 && !readIdentification(packet, &id)) return false;
            if (used == 1 && (packet.size() < 7 || memcmp(packet.data(), "\x03vorbis", 7) != 0))
                return false;
            if (used == 2 && (modes = modeFlags(packet, id.channels)).empty()) return false;
            if (used < 3) continue;
            const long size = blockSize(packet, id, modes);
            if (size < 0) continue;
            if (lastBlock != -1) counted += (lastBlock + size) >> 2;
            lastBlock = size;
        }
        return true;
    };
    if (!take()) return false;
    for (;;) {
        // The end of the link, or a stream beginning: no page told a position, and the count
        // stands as it is.
        if (at >= link.end) break;
        if (!readOggPage(f, at, &page)) {
            // Bytes that are no page, or a page cut short by the end of the file: passed over
            // to the next page, as the library passes over them.
            at = oggPageStart(f, at + 1);
            if (at < 0) break;
            continue;
        }
        at += static_cast<off_t>(page.size());
        const PageView v{page};
        if (v.first()) break;
        if (v.serial() != serial) continue;
        const bool afterHeaders = got.size() >= 3;
        if (!packets.add(page, &got) || !take()) return false;
        if (afterHeaders && v.granule() != -1) {
            counted = v.granule() - counted;
            break;
        }
    }
    if (used < 3) return false;
    const int64_t offset = counted > 0 ? counted : 0;
    // The link's last page, which must be of its Vorbis stream.
    if (link.lastPage < 0 || !readOggPage(f, link.lastPage, &page) ||
        PageView{page}.serial() != serial) {
        return false;
    }
    const int64_t end = PageView{page}.granule();
    *samples = end - offset > 0 ? end - offset : 0;
    *rate = id.rate;
    return true;
}

}  // namespace

bool vorbisChainTime(FILE *f, int limit, VorbisTime *out) {
    const std::vector<OggLink> chain = oggChain(f, limit);
    if (chain.empty() || static_cast<int>(chain.size()) > limit) return false;
    VorbisTime time;
    for (const OggLink &link : chain) {
        int64_t samples;
        uint32_t rate;
        if (link.damaged || !linkSamples(f, link, &samples, &rate)) return false;
        time.seconds += static_cast<double>(samples) / rate;
        time.links++;
    }
    *out = time;
    return true;
}
