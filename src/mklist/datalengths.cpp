// SPDX-License-Identifier: GPL-2.0-or-later
// Lengths measured from the audio a file holds rather than from what its header says: the last
// frame of a FLAC stream, the last page of an Ogg one, the data chunk of a WAV or AIFF file as
// far as the file goes, the last block of a WavPack file, the frames of a TrueAudio or Monkey's
// Audio file and the packets of a Musepack one that are there. A header that was damaged, or a
// file that was cut short, then gets the length of the audio that a decoder plays from it; a cut
// that leaves that length unsure by a second or more gets none.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "mklist.h"

namespace mklist {

namespace {

uint32_t le32(const std::string &b, size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
           static_cast<unsigned char>(b[at + 2]) << 16 |
           uint32_t{static_cast<unsigned char>(b[at + 3])} << 24;
}
uint32_t le16(const std::string &b, size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t be32(const std::string &b, size_t at) {
    return uint32_t{static_cast<unsigned char>(b[at])} << 24 |
           static_cast<unsigned char>(b[at + 1]) << 16 |
           static_cast<unsigned char>(b[at + 2]) << 8 | static_cast<unsigned char>(b[at + 3]);
}
uint32_t be16(const std::string &b, size_t at) {
    return static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
}

// How far back from the end the last frame, page or block is looked for: the tail is read in
// growing pieces up to this, enough for the largest frame of any usual stream.
constexpr long long TAIL_FIRST = 16 << 10;
constexpr long long TAIL_MOST = 1 << 20;

// Calls found(tail, offset of tail) on ever larger tails of the file until it returns true or
// the tail holds the file or TAIL_MOST; true when it did.
template <class Found>
bool searchTail(const ReadAt &read, long long size, Found found) {
    for (long long want = TAIL_FIRST;; want *= 4) {
        const long long from = std::max(0LL, size - want);
        const std::string tail = read(from, static_cast<size_t>(size - from));
        if (found(tail, from)) return true;
        if (from == 0 || want >= TAIL_MOST) return false;
    }
}

// What the STREAMINFO block of a FLAC stream says.
struct StreamInfo {
    uint32_t maxBlock = 0;
    uint32_t rate = 0;
    uint32_t bits = 0;         // per sample
    unsigned long long total = 0;  // sample frames; 0 when the encoder did not know them
};

// The STREAMINFO block whose 34 bytes start at at in b.
bool readStreamInfo(const std::string &b, size_t at, StreamInfo *out) {
    if (b.size() < at + 34) return false;
    out->maxBlock = be16(b, at + 2);
    const uint32_t word = be32(b, at + 10);
    out->rate = word >> 12;
    out->bits = (word >> 4 & 31) + 1;
    out->total = (static_cast<unsigned long long>(word & 15) << 32) | be32(b, at + 14);
    return out->rate > 0;
}

uint8_t crc8(const unsigned char *p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint8_t>(crc & 0x80 ? crc << 1 ^ 7 : crc << 1);
    }
    return crc;
}

// The sample frames up to the end of the FLAC frame whose header starts at p (end: the end of
// the bytes there), when those bytes are a frame header of the stream info describes, its
// checksum right, with the frame's samples in *blockSize; -1 otherwise.
long long flacFrameEnd(const unsigned char *p, const unsigned char *end, const StreamInfo &info,
                       long long *blockSize) {
    if (end - p < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return -1;
    const bool variable = (p[1] & 1) != 0;
    const int blockCode = p[2] >> 4, rateCode = p[2] & 15;
    const int channels = p[3] >> 4, bitsCode = p[3] >> 1 & 7;
    if (blockCode == 0 || rateCode == 15 || channels > 10 || bitsCode == 3 || (p[3] & 1) != 0) {
        return -1;
    }
    static const uint32_t BITS[] = {0, 8, 12, 0, 16, 20, 24, 32};
    if (bitsCode != 0 && BITS[bitsCode] != info.bits) return -1;
    // The frame or first sample number, coded as UTF-8 codes its characters, of up to 36 bits.
    const unsigned char *q = p + 4;
    unsigned long long number = *q;
    int more = 0;
    if (number >= 0x80) {
        if ((number & 0xC0) != 0xC0) return -1;
        while (more < 6 && (number & (0x40 >> more)) != 0) more++;
        number &= 0x3F >> more;
    }
    q++;
    for (int i = 0; i < more; i++, q++) {
        if (q >= end || (*q & 0xC0) != 0x80) return -1;
        number = number << 6 | (*q & 0x3F);
    }
    uint32_t block;
    if (blockCode == 1) {
        block = 192;
    } else if (blockCode <= 5) {
        block = 576u << (blockCode - 2);
    } else if (blockCode == 6) {
        if (end - q < 1) return -1;
        block = *q++ + 1u;
    } else if (blockCode == 7) {
        if (end - q < 2) return -1;
        block = (q[0] << 8 | q[1]) + 1u;
        q += 2;
    } else {
        block = 256u << (blockCode - 8);
    }
    q += rateCode == 12 ? 1 : rateCode == 13 || rateCode == 14 ? 2 : 0;
    if (q >= end || crc8(p, static_cast<size_t>(q - p)) != *q) return -1;
    *blockSize = block;
    if (variable) return static_cast<long long>(number) + block;
    const uint32_t step = info.maxBlock >= 16 ? info.maxBlock : block;
    return static_cast<long long>(number) * step + block;
}

}  // namespace

long long afterId3v2(const ReadAt &read) {
    long long at = 0;
    for (int tags = 0; tags < 8; tags++) {
        const std::string h = read(at, 10);
        if (h.size() < 10 || h.compare(0, 3, "ID3") != 0 || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) {
            break;
        }
        // A footer of ten bytes follows the tag when its flag is set.
        at += 10 + (static_cast<long long>(h[6]) << 21 | h[7] << 14 | h[8] << 7 | h[9]) +
              ((h[5] & 0x10) != 0 ? 10 : 0);
    }
    return at;
}

LengthCheck flacLengthByFrames(const ReadAt &read, long long size) {
    LengthCheck out;
    const long long start = afterId3v2(read);
    const std::string head = read(start, 42);
    StreamInfo info;
    if (head.size() < 42 || head.compare(0, 4, "fLaC") != 0 || (head[4] & 0x7F) != 0 ||
        !readStreamInfo(head, 8, &info)) {
        return out;
    }
    out.rate = info.rate;
    out.header = static_cast<long long>(info.total);
    searchTail(read, size, [&](const std::string &tail, long long from) {
        const auto *p = reinterpret_cast<const unsigned char *>(tail.data());
        const auto *end = p + tail.size();
        // The last frame header whose checksum holds and whose frame follows another's: one
        // checksum of eight bits alone passes one header in 256 that the audio's bytes make.
        const long long first = std::max(0LL, start + 42 - from);
        std::vector<std::pair<long long, long long>> later;  // the first and end samples
        for (long long i = static_cast<long long>(tail.size()) - 6; i >= first; i--) {
            long long block = 0;
            const long long samples = flacFrameEnd(p + i, end, info, &block);
            if (samples <= 0) continue;
            for (const auto &[firstSample, endSample] : later) {
                if (firstSample == samples) {
                    out.data = endSample;
                    return true;
                }
            }
            if (later.size() < 64) later.emplace_back(samples - block, samples);
        }
        return false;
    });
    // A frame of the stream holds at most a block; more apart than that, the header is wrong.
    const long long slack = std::max<long long>(info.maxBlock, 4608);
    out.samples = out.data >= 0 && (out.header == 0 || std::llabs(out.header - out.data) > slack)
                      ? out.data
                      : out.header;
    return out;
}

LengthCheck oggFlacLength(const ReadAt &read, long long size) {
    LengthCheck out;
    // The first page holds the first packet whole: "\x7F" "FLAC", the mapping's version and
    // header count, then "fLaC" and the STREAMINFO block.
    const std::string head = read(0, 27 + 255 + 51);
    if (head.size() < 28 || head.compare(0, 4, "OggS") != 0) return out;
    const size_t body = 27 + static_cast<unsigned char>(head[26]);
    StreamInfo info;
    if (head.size() < body + 51 || head.compare(body, 5, "\x7F" "FLAC") != 0 ||
        head.compare(body + 9, 4, "fLaC") != 0 || !readStreamInfo(head, body + 17, &info)) {
        return out;
    }
    const uint32_t serial = le32(head, 14);
    out.rate = info.rate;
    out.header = static_cast<long long>(info.total);
    searchTail(read, size, [&](const std::string &tail, long long) {
        for (size_t at = tail.rfind("OggS"); at != std::string::npos;
             at = at == 0 ? std::string::npos : tail.rfind("OggS", at - 1)) {
            if (at + 27 > tail.size() || tail[at + 4] != 0 || le32(tail, at + 14) != serial) {
                continue;
            }
            // A page cut short ends no packet.
            const size_t segments = static_cast<unsigned char>(tail[at + 26]);
            size_t end = at + 27 + segments;
            for (size_t i = 0; i < segments && at + 27 + i < tail.size(); i++) {
                end += static_cast<unsigned char>(tail[at + 27 + i]);
            }
            if (end > tail.size()) continue;
            const long long granule =
                static_cast<long long>(static_cast<unsigned long long>(le32(tail, at + 10)) << 32 |
                                       le32(tail, at + 6));
            if (granule < 0) continue;  // a page on which no packet ends
            out.data = granule;
            return true;
        }
        return false;
    });
    out.samples = out.data >= 0 ? out.data : out.header;
    return out;
}

LengthCheck pcmLength(const ReadAt &read, long long size) {
    LengthCheck out;
    const std::string head = read(0, 12);
    if (head.size() < 12) return out;
    const bool aiff = head.compare(0, 4, "FORM") == 0 &&
                      (head.compare(8, 4, "AIFF") == 0 || head.compare(8, 4, "AIFC") == 0);
    if (!aiff && (head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0)) return out;
    uint32_t frameBytes = 0;  // of one sample frame, all channels
    long long dataAt = -1, dataBytes = 0;
    for (long long at = 12; at + 8 <= size && (frameBytes == 0 || dataAt < 0);) {
        const std::string chunk = read(at, 8 + 26);
        if (chunk.size() < 8) break;
        const uint32_t length = aiff ? be32(chunk, 4) : le32(chunk, 4);
        const std::string id = chunk.substr(0, 4);
        if (!aiff && id == "fmt " && chunk.size() >= 8 + 16) {
            const uint32_t tag = le16(chunk, 8);
            // Samples of PCM, of floating point, or either in the extensible form.
            if (tag != 1 && tag != 3 && tag != 0xFFFE) return out;
            out.rate = le32(chunk, 12);
            frameBytes = le16(chunk, 20);
        } else if (aiff && id == "COMM" && chunk.size() >= 8 + 18) {
            if (head.compare(8, 4, "AIFC") == 0 && chunk.size() >= 8 + 22) {
                const std::string kind = chunk.substr(8 + 18, 4);
                if (kind != "NONE" && kind != "sowt" && kind != "twos" && kind != "raw " &&
                    kind != "fl32" && kind != "fl64") {
                    return out;
                }
            }
            const uint32_t channels = be16(chunk, 8), bits = be16(chunk, 14);
            frameBytes = channels * ((bits + 7) / 8);
            out.header = be32(chunk, 10);
            // The rate as an 80-bit floating point number: exponent, then a 64-bit mantissa.
            const int exponent = static_cast<int>(be16(chunk, 16) & 0x7FFF) - 16383 - 63;
            const unsigned long long mantissa =
                static_cast<unsigned long long>(be32(chunk, 18)) << 32 | be32(chunk, 22);
            const double rate = std::ldexp(static_cast<double>(mantissa), exponent);
            out.rate = rate >= 1 && rate < 1e7 ? static_cast<uint32_t>(rate) : 0;
        } else if (id == (aiff ? "SSND" : "data")) {
            const long long skip = aiff && chunk.size() >= 12 ? 8 + be32(chunk, 8) : 0;
            dataAt = at + 8 + skip;
            dataBytes = std::min<long long>(length, size - at - 8) - skip;
        }
        at += 8 + static_cast<long long>(length) + (length & 1);
    }
    if (frameBytes == 0 || out.rate == 0 || dataAt < 0 || dataBytes < 0) return out;
    out.data = dataBytes / frameBytes;
    if (!aiff) out.header = out.data;
    out.samples = aiff ? std::min(out.header, out.data) : out.data;
    return out;
}

LengthCheck wavpackLength(const ReadAt &read, long long size) {
    LengthCheck out;
    const std::string head = read(0, 32);
    if (head.size() < 32 || head.compare(0, 4, "wvpk") != 0) return out;
    static const uint32_t RATES[] = {6000,  8000,  9600,  11025, 12000, 16000,  22050, 24000,
                                     32000, 44100, 48000, 64000, 88200, 96000, 192000};
    const uint32_t rateIndex = le32(head, 24) >> 23 & 15;
    if (rateIndex == 15) return out;  // a rate of its own, in the metadata
    out.rate = RATES[rateIndex];
    const uint32_t total = le32(head, 12);
    if (total != 0xFFFFFFFF) out.header = total;
    searchTail(read, size, [&](const std::string &tail, long long from) {
        for (size_t at = tail.rfind("wvpk"); at != std::string::npos;
             at = at == 0 ? std::string::npos : tail.rfind("wvpk", at - 1)) {
            if (at + 32 > tail.size()) continue;
            const uint32_t version = le16(tail, at + 8), samples = le32(tail, at + 20);
            if (version < 0x402 || version > 0x410 || samples == 0) continue;
            // A block cut short holds none of its samples.
            const bool whole = from + static_cast<long long>(at) + 8 + le32(tail, at + 4) <= size;
            out.data = static_cast<long long>(le32(tail, at + 16)) + (whole ? samples : 0);
            return true;
        }
        return false;
    });
    out.samples = out.data >= 0 && (out.header < 0 || out.data < out.header) ? out.data
                                                                              : out.header;
    return out;
}

LengthCheck trueAudioLength(const ReadAt &read, long long size) {
    LengthCheck out;
    const long long start = afterId3v2(read);
    const std::string head = read(start, 22);
    if (head.size() < 22 || head.compare(0, 4, "TTA1") != 0) return out;
    out.rate = le32(head, 10);
    out.header = le32(head, 14);
    if (out.rate == 0) return out;
    // A frame holds 256/245 of a second; the seek table gives the bytes of each.
    const long long frameSamples = out.rate * 256LL / 245;
    const long long frames = (out.header + frameSamples - 1) / frameSamples;
    if (frames <= 0 || frames > (size - start) / 4) return out;
    const std::string table = read(start + 22, static_cast<size_t>(frames * 4));
    long long at = start + 22 + frames * 4 + 4, whole = 0;
    for (long long i = 0; i + 4 <= static_cast<long long>(table.size()); i += 4) {
        at += le32(table, static_cast<size_t>(i));
        if (at > size) break;
        whole++;
    }
    out.data = std::min(out.header, whole * frameSamples);
    out.samples = out.data;
    return out;
}

namespace {

// How a Musepack packet's head (a key of two capital letters, then the packet's size, its head
// included) reads: whole, cut short by the end of the bytes, or no head at all.
enum class Head { Whole, Short, Bad };

// A number of Musepack's: bytes of seven bits, the highest first, each but the last with its top
// bit set. Read from b at *at, which it moves past it.
Head mpcNumber(const std::string &b, size_t *at, unsigned long long *value) {
    *value = 0;
    for (int i = 0; i < 8; i++, ++*at) {
        if (*at >= b.size()) return Head::Short;
        const unsigned char c = static_cast<unsigned char>(b[*at]);
        *value = *value << 7 | (c & 0x7F);
        if ((c & 0x80) == 0) {
            ++*at;
            return Head::Whole;
        }
    }
    return Head::Bad;
}

// The packet whose head starts b: its key, its size, and the bytes of its head.
Head mpcPacket(const std::string &b, std::string *key, long long *size, size_t *head) {
    for (size_t i = 0; i < 2; i++) {
        if (i >= b.size()) return Head::Short;
        if (b[i] < 'A' || b[i] > 'Z') return Head::Bad;
    }
    size_t at = 2;
    unsigned long long n = 0;
    const Head h = mpcNumber(b, &at, &n);
    if (h != Head::Whole) return h;
    if (n < at || n > static_cast<unsigned long long>(LLONG_MAX)) return Head::Bad;
    *key = b.substr(0, 2);
    *size = static_cast<long long>(n);
    *head = at;
    return Head::Whole;
}

}  // namespace

long long beforeEndTags(const ReadAt &read, long long size) {
    long long end = size;
    if (end >= 128 && read(end - 128, 3) == "TAG") end -= 128;
    const std::string footer = end >= 32 ? read(end - 32, 32) : std::string();
    if (footer.size() == 32 && footer.compare(0, 8, "APETAGEX") == 0) {
        end -= le32(footer, 12) + ((le32(footer, 20) & 0x80000000) != 0 ? 32LL : 0LL);
    }
    return end;
}

LengthCheck musepackLength(const ReadAt &read, long long size) {
    LengthCheck out;
    const long long start = afterId3v2(read);
    // "MPCK", then the stream header packet: a checksum, the stream's version, the samples and
    // the silence at their start, then the rate and the frames of an audio packet.
    const std::string head = read(start, 40);
    std::string key;
    long long bytes = 0;
    size_t at = 0;
    if (head.compare(0, 4, "MPCK") != 0 ||
        mpcPacket(head.substr(4), &key, &bytes, &at) != Head::Whole || key != "SH") {
        return out;
    }
    at += 4 + 4;  // past "MPCK" and the checksum
    unsigned long long total = 0, silence = 0;
    if (at >= head.size() || head[at++] != 8 || mpcNumber(head, &at, &total) != Head::Whole ||
        mpcNumber(head, &at, &silence) != Head::Whole || at + 2 > head.size()) {
        return out;
    }
    static const uint32_t RATES[] = {44100, 48000, 37800, 32000};
    const unsigned int rateIndex = static_cast<unsigned char>(head[at]) >> 5;
    if (rateIndex >= std::size(RATES)) return out;
    out.rate = RATES[rateIndex];
    out.header = total > silence ? static_cast<long long>(total - silence) : 0;
    const long long packetSamples = 1152LL << (2 * (head[at + 1] & 7));
    // A whole stream ends with its stream-end packet, of three bytes.
    if (read(beforeEndTags(read, size) - 3, 3) == "SE\x03") return out;
    long long whole = 0;  // audio packets
    bool partial = false;  // an audio packet cut short
    for (long long pos = start + 4; pos < size;) {
        const Head h = mpcPacket(read(pos, 11), &key, &bytes, &at);
        if (h == Head::Bad) return out;  // damage, not a cut: the header tells more
        if (h == Head::Short || key == "SE") break;
        if (bytes > size - pos) {
            partial = key == "AP";
            break;
        }
        if (key == "AP") whole++;
        pos += bytes;
    }
    if (key == "SE") return out;
    const unsigned long long there = static_cast<unsigned long long>(whole) * packetSamples;
    if (there >= total) return out;  // all the audio is there
    if (partial && std::min<unsigned long long>(packetSamples, total - there) >= out.rate) {
        out.unmeasurable = true;
        return out;
    }
    out.data = there > silence ? static_cast<long long>(there - silence) : 0;
    out.samples = out.data;
    return out;
}

LengthCheck monkeysAudioLength(const ReadAt &read, long long size) {
    LengthCheck out;
    const long long start = afterId3v2(read);
    // The descriptor: the sizes of the parts that follow it (itself, the header, the seek table,
    // the WAV header, the frames in two halves of 32 bits); then the header.
    const std::string d = read(start, 52);
    if (d.size() < 52 || d.compare(0, 4, "MAC ") != 0 || le16(d, 4) < 3980) return out;
    const long long tableAt = start + le32(d, 8) + le32(d, 12), tableBytes = le32(d, 16);
    const long long first = tableAt + tableBytes + le32(d, 20);
    const long long end = first + (le32(d, 24) | static_cast<long long>(le32(d, 28)) << 32);
    const std::string h = read(start + le32(d, 8), 24);
    if (h.size() < 24 || le32(h, 20) == 0 || le32(h, 12) == 0 || le32(h, 4) == 0) return out;
    const long long perFrame = le32(h, 4), finalBlocks = le32(h, 8), frames = le32(h, 12);
    out.rate = le32(h, 20);
    out.header = (frames - 1) * perFrame + finalBlocks;
    if (size >= end) return out;
    const auto unsure = [&out] {
        out.unmeasurable = true;
        return out;
    };
    if (size <= first) {  // no frame began
        out.data = out.samples = 0;
        return out;
    }
    // Each frame's start, from the start of the descriptor. A frame is read in whole words of
    // 32 bits from the first frame's start, and so may end some bytes past the next one's start.
    if (frames * 4 > tableBytes) return unsure();  // no table that tells every frame's start
    const std::string table = read(tableAt, static_cast<size_t>(frames * 4));
    if (table.size() != static_cast<size_t>(frames * 4)) return unsure();
    std::vector<long long> ends;  // of each frame
    for (long long i = 0, previous = first; i < frames; i++) {
        const long long at = start + le32(table, static_cast<size_t>(i * 4));
        if ((i == 0 && at != first) || at < previous || at > end) return unsure();
        if (i > 0) ends.push_back(std::min(end, first + (at - first + 3) / 4 * 4));
        previous = at;
    }
    ends.push_back(end);
    const long long whole = std::upper_bound(ends.begin(), ends.end(), size) - ends.begin();
    const bool partial = size > (whole == 0 ? first : ends[static_cast<size_t>(whole - 1)]);
    if (partial && (whole + 1 < frames ? perFrame : finalBlocks) >= out.rate) return unsure();
    out.data = out.samples = whole * perFrame;
    return out;
}

LengthCheck wmaLength(const ReadAt &read, long long size) {
    LengthCheck out;
    static const char HEADER[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
    static const char PROPERTIES[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
    const std::string head = read(0, 30);
    if (head.size() < 30 || head.compare(0, 16, HEADER, 16) != 0) return out;
    const long long headerEnd = le32(head, 16) | static_cast<long long>(le32(head, 20)) << 32;
    if (headerEnd <= 30 || headerEnd > size) return out;
    unsigned long long packets = 0, duration = 0, preroll = 0;
    uint32_t packetSize = 0;
    for (long long at = 30; at + 24 <= headerEnd;) {
        const std::string object = read(at, 24 + 76);
        if (object.size() < 24) break;
        const long long length = le32(object, 16) | static_cast<long long>(le32(object, 20)) << 32;
        if (length < 24) break;
        if (object.compare(0, 16, PROPERTIES, 16) == 0 && object.size() >= 24 + 76) {
            auto q = [&](size_t i) {
                return static_cast<unsigned long long>(le32(object, i + 4)) << 32 | le32(object, i);
            };
            packets = q(24 + 32);
            duration = q(24 + 40);  // in units of 100 ns
            preroll = q(24 + 56);   // in ms
            const uint32_t least = le32(object, 24 + 68), most = le32(object, 24 + 72);
            packetSize = least == most ? least : 0;
        }
        at += length;
    }
    if (packets == 0 || packetSize == 0 || duration / 10000 <= preroll) return out;
    // The packets follow the data object's header of 50 bytes, each of the same size.
    out.rate = 1000;
    out.header = static_cast<long long>(duration / 10000 - preroll);
    const long long there = std::max(0LL, size - headerEnd - 50) / packetSize;
    out.data = there >= static_cast<long long>(packets)
                   ? out.header
                   : static_cast<long long>(static_cast<double>(out.header) * there / packets);
    out.samples = out.data;
    return out;
}

bool lengthFits(long long seconds, long long bytes, long long leastBytesPerSecond) {
    return seconds <= 0 || bytes / leastBytesPerSecond >= seconds;
}

}  // namespace mklist
