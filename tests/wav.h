// SPDX-License-Identifier: GPL-2.0-or-later
// WAV files that the tests synthesise for the encoders, of 16-bit PCM: a 440 Hz sine in mono,
// and white noise in stereo, which no encoder packs small.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

// Appends the low bytes bytes of value to w, least significant first.
inline void putLittleEndian(std::string &w, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++) w += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The header of a WAV file of frames sample frames of 16-bit PCM, its data to follow.
inline std::string wavHeader(uint32_t channels, uint32_t rate, uint32_t frames) {
    std::string w = "RIFF";
    putLittleEndian(w, 36 + frames * channels * 2, 4);
    w += "WAVEfmt ";
    putLittleEndian(w, 16, 4);
    putLittleEndian(w, 1, 2);  // PCM
    putLittleEndian(w, channels, 2);
    putLittleEndian(w, rate, 4);
    putLittleEndian(w, rate * channels * 2, 4);
    putLittleEndian(w, channels * 2, 2);
    putLittleEndian(w, 16, 2);
    w += "data";
    putLittleEndian(w, frames * channels * 2, 4);
    return w;
}

inline std::string sineWav(double seconds, uint32_t rate = 44100) {
    const uint32_t samples = static_cast<uint32_t>(seconds * rate);
    std::string w = wavHeader(1, rate, samples);
    for (uint32_t i = 0; i < samples; i++) {
        double v = 8000 * std::sin(2 * M_PI * 440 * i / rate);
        putLittleEndian(w, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    }
    return w;
}

inline std::string noiseWav(uint32_t seconds) {
    const uint32_t rate = 44100, frames = seconds * rate;
    std::string w = wavHeader(2, rate, frames);
    uint32_t x = 1;
    for (uint32_t i = 0; i < frames * 2; i++) putLittleEndian(w, (x = x * 1103515245 + 12345) >> 16, 2);
    return w;
}
