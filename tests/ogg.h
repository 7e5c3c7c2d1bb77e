// SPDX-License-Identifier: GPL-2.0-or-later
// A chained Ogg file that the tests make from one small Ogg file: count copies of it one after
// another, each a stream of its own. Streams that share a serial number would be taken for one,
// so each copy gets its own, and the checksum of every page is made anew.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "wav.h"

inline uint32_t oggChecksum(const std::string &page) {
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; bit++) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// count copies of link one after another, each page changed by change(page, copy) and given
// its checksum anew; "" when link is not a sequence of whole Ogg pages.
inline std::string rewrittenPages(const std::string &link, int count,
                                  const std::function<void(std::string &, int)> &change) {
    std::string out;
    out.reserve(link.size() * static_cast<size_t>(count));
    for (int copy = 0; copy < count; copy++) {
        for (size_t at = 0; at < link.size();) {
            if (link.compare(at, 4, "OggS") != 0 || at + 27 > link.size()) return "";
            const size_t segments = static_cast<unsigned char>(link[at + 26]);
            size_t length = 27 + segments;
            for (size_t i = 0; i < segments && at + 27 + i < link.size(); i++) {
                length += static_cast<unsigned char>(link[at + 27 + i]);
            }
            if (at + length > link.size()) return "";
            std::string page = link.substr(at, length);
            change(page, copy);
            for (int i = 0; i < 4; i++) page[22 + i] = '\0';
            const uint32_t crc = oggChecksum(page);
            for (int i = 0; i < 4; i++) page[22 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
            out += page;
            at += length;
        }
    }
    return out;
}

// The chain, or "" when link is not a sequence of whole Ogg pages.
inline std::string chainedOgg(const std::string &link, int count) {
    return rewrittenPages(link, count, [](std::string &page, int copy) {
        const uint32_t serial = 1000 + static_cast<uint32_t>(copy);
        for (int i = 0; i < 4; i++) page[14 + i] = static_cast<char>(serial >> (8 * i) & 0xFF);
    });
}

// The stream with the position of every page after its headers moved on by samples: a stream
// whose first sample comes that far after the start, as one cut out of a longer stream.
inline std::string movedOn(const std::string &stream, int64_t samples) {
    return rewrittenPages(stream, 1, [samples](std::string &page, int) {
        int64_t position = 0;
        for (int i = 7; i >= 0; i--)
            position = position << 8 | static_cast<unsigned char>(page[6 + i]);
        if (position <= 0) return;
        position += samples;
        for (int i = 0; i < 8; i++) page[6 + i] = static_cast<char>(position >> (8 * i) & 0xFF);
    });
}

// The pages of pages (whole Ogg pages) hidden in the bodies of pages that a reader checking the
// checksums drops, and one that does not check them takes whole: each holds as many whole pages
// as fit in its 65,025 bytes, and the next begins where they end.
inline std::string hiddenInPages(const std::string &pages) {
    std::string out;
    for (size_t at = 0; at < pages.size();) {
        size_t end = at;
        for (;;) {
            const size_t segments = static_cast<unsigned char>(pages[end + 26]);
            size_t length = 27 + segments;
            for (size_t i = 0; i < segments; i++) {
                length += static_cast<unsigned char>(pages[end + 27 + i]);
            }
            if (end + length - at > 255 * 255) break;
            end += length;
            if (end >= pages.size()) break;
        }
        if (end == at) return "";  // a page too large to hide
        const size_t body = end - at;
        std::string header = "OggS";
        header += std::string(22, '\0');  // version, flags, position, serial, number, checksum 0
        header[14] = 7;                   // a serial number of its own
        const size_t segments = (body + 254) / 255;
        header += static_cast<char>(segments);
        for (size_t i = 0; i < segments; i++) {
            header += static_cast<char>(i + 1 < segments ? 255 : body - 255 * (segments - 1));
        }
        out += header + pages.substr(at, body);
        at = end;
    }
    return out;
}


// Bytes that this process has read so far, as the kernel counts them (rchar of /proc/self/io);
// -1 when it cannot tell.
inline long long bytesReadSoFar() {
    FILE *io = fopen("/proc/self/io", "r");
    if (io == nullptr) return -1;
    long long rchar = -1;
    if (fscanf(io, "rchar: %lld", &rchar) != 1) rchar = -1;
    fclose(io);
    return rchar;
}

// A chain of 15 streams of some 2.4 MB each, as a recording of a radio station holds them: 48 s
// of white noise that oggenc packs at its highest quality, in dir, chained. The file's path, or
// "" when it cannot be made.
inline std::string fifteenStreamChain(const std::string &dir) {
    const std::string wav = dir + "/noise.wav", link = dir + "/noise.ogg";
    const std::string w = noiseWav(48);
    FILE *out = fopen(wav.c_str(), "wb");
    if (out == nullptr) return "";
    const bool written = fwrite(w.data(), 1, w.size(), out) == w.size();
    if (fclose(out) != 0 || !written ||
        std::system(("oggenc -Q -q 10 -o '" + link + "' '" + wav + "'").c_str()) != 0) {
        return "";
    }
    std::string bytes;
    if (FILE *in = fopen(link.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) bytes.append(buf, n);
        fclose(in);
    }
    const std::string chain = chainedOgg(bytes, 15), path = dir + "/chain.ogg";
    out = fopen(path.c_str(), "wb");
    if (out == nullptr || chain.empty()) return "";
    const bool whole = fwrite(chain.data(), 1, chain.size(), out) == chain.size();
    return fclose(out) == 0 && whole ? path : "";
}
