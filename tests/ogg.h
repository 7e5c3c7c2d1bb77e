// A chained Ogg file that the tests make from one small Ogg file: count copies of it one after
// another, each a stream of its own. Streams that share a serial number would be taken for one,
// so each copy gets its own, and the checksum of every page is made anew.
#pragma once

#include <cstdint>
#include <string>

inline uint32_t oggChecksum(const std::string &page) {
    uint32_t crc = 0;
    for (unsigned char byte : page) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; bit++) crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// The chain, or "" when link is not a sequence of whole Ogg pages.
inline std::string chainedOgg(const std::string &link, int count) {
    std::string chain;
    chain.reserve(link.size() * static_cast<size_t>(count));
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
            const uint32_t serial = 1000 + static_cast<uint32_t>(copy);
            for (int i = 0; i < 4; i++) {
                page[14 + i] = static_cast<char>(serial >> (8 * i) & 0xFF);
                page[22 + i] = '\0';
            }
            const uint32_t crc = oggChecksum(page);
            for (int i = 0; i < 4; i++) page[22 + i] = static_cast<char>(crc >> (8 * i) & 0xFF);
            chain += page;
            at += length;
        }
    }
    return chain;
}
