// SPDX-License-Identifier: GPL-2.0-or-later
// A WAV file that the tests synthesise for the encoders: mono, 16-bit PCM, a 440 Hz sine.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

inline std::string sineWav(double seconds, uint32_t rate = 44100) {
    const uint32_t samples = static_cast<uint32_t>(seconds * rate);
    std::string w;
    auto put = [&w](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; i++) w += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    w += "RIFF";
    put(36 + samples * 2, 4);
    w += "WAVEfmt ";
    put(16, 4);
    put(1, 2);  // PCM
    put(1, 2);  // mono
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    w += "data";
    put(samples * 2, 4);
    for (uint32_t i = 0; i < samples; i++) {
        double v = 8000 * std::sin(2 * M_PI * 440 * i / rate);
        put(static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    }
    return w;
}
