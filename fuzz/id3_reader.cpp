// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the ID3v1 reader. The whole input is a music file for mp3Data, whose fields must end
// inside their 260 bytes, hold at most the tag field's width, and be the file name and empty
// texts when the file has no tag; no descriptor may stay open. The input's first byte also picks
// the width of one field for removespaces (odd: 30, even: 4) and the bytes after it are the
// field: its text must be a prefix of the field, no longer than the width, without a CR.
#include <algorithm>
#include <vector>

#include "support.h"
#include "zinto.h"

namespace {

constexpr const char *TUNE = "tune.mp3";
constexpr size_t TAG_SIZE = 128;

void fuzzField(const uint8_t *data, size_t size) {
    if (size == 0) return;
    const int width = (data[0] & 1) != 0 ? 30 : 4;
    // Exactly width bytes, as in a tag, so that a read past the field is caught; a short input
    // is padded with NUL bytes as a tag field is.
    std::vector<char> field(static_cast<size_t>(width), '\0');
    memcpy(field.data(), data + 1, std::min(size - 1, field.size()));
    const char *text = removespaces(field.data(), width);
    size_t length = strnlen(text, 256);
    FUZZ_CHECK(length <= static_cast<size_t>(width));
    FUZZ_CHECK(memchr(text, '\r', length) == nullptr);
    FUZZ_CHECK(memcmp(text, field.data(), length) == 0);
}

bool hasTag(const uint8_t *data, size_t size) {
    return size >= TAG_SIZE && memcmp(data + size - TAG_SIZE, "TAG", 3) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterPrivateFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzField(data, size);

    const SongInfo info = fuzz::readTags(mp3Data, TUNE, data, size);
    if (hasTag(data, size)) {
        FUZZ_CHECK(strlen(info.title) <= 30 && strlen(info.artist) <= 30);
        FUZZ_CHECK(strlen(info.album) <= 30 && strlen(info.year) <= 4);
    } else {
        FUZZ_CHECK(strcmp(info.title, TUNE) == 0);
        FUZZ_CHECK(info.artist[0] == '\0' && info.album[0] == '\0' && info.year[0] == '\0');
    }
    return 0;
}
