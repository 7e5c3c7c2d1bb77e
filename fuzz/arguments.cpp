// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the cut of a player's argument string into words: the input, up to its first NUL, is
// the string. Every word must be one '-' and a run of characters that holds neither '-' nor
// ' ', and the words without their '-' must spell the string with its separators left out.
#include <string>

#include "support.h"
#include "zinto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string arguments(reinterpret_cast<const char *>(data), size);
    std::string letters;
    for (const std::string &word : cutArguments(arguments.c_str())) {
        FUZZ_CHECK(word.size() >= 2 && word[0] == '-');
        FUZZ_CHECK(word.find_first_of("- ", 1) == std::string::npos);
        letters.append(word, 1, std::string::npos);
    }
    std::string expected;
    for (char c : arguments) {
        if (c == '\0') break;
        if (c != ' ' && c != '-') expected += c;
    }
    FUZZ_CHECK(letters == expected);
    return 0;
}
