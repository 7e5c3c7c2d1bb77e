// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the zinto.ini reader: the input is the text of the file. Each piece that the loader's
// line buffer takes (up to 1023 bytes, through a line feed) is read by parsePlayerLine, whose
// rows must be well formed; then the text is written to zinto.ini and loaded into the player
// table, which must hold exactly the first ten rows of the pieces whose fields fit a row, each
// field ended inside its 260 bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "zinto.h"

namespace {

constexpr size_t PIECE = 1023;  // what one read of the loader's 1024-byte buffer takes

struct Row {
    std::string extension, program, arguments;
};

bool hasAny(const std::string &s, const char *bytes) { return s.find_first_of(bytes) != s.npos; }

// Reads one piece as the loader does, checks what parsePlayerLine made of it and appends the
// rows the loader must add for it.
void readPiece(const char *piece, std::vector<Row> *rows) {
    PlayerLine line;
    if (!parsePlayerLine(piece, &line)) return;
    const char *start = piece + strspn(piece, " ");
    FUZZ_CHECK(*start != '#');
    FUZZ_CHECK(!line.extensions.empty());
    bool fits = line.program.size() < FIELD_SIZE && line.arguments.size() < FIELD_SIZE;
    for (const std::string &extension : line.extensions) {
        FUZZ_CHECK(!extension.empty() && !hasAny(extension, " ,"));
        for (char c : extension) FUZZ_CHECK(c < 'a' || c > 'z');
        fits = fits && extension.size() < FIELD_SIZE;
    }
    FUZZ_CHECK(!hasAny(line.program, ","));
    FUZZ_CHECK(!hasAny(line.arguments, ",\r\n"));
    if (!fits) return;
    for (const std::string &extension : line.extensions) {
        rows->push_back({extension, line.program, line.arguments});
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterPrivateFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::vector<Row> expected;
    for (size_t at = 0; at < size;) {
        size_t take = std::min(PIECE, size - at);
        const void *newline = memchr(text + at, '\n', take);
        if (newline != nullptr)
            take = static_cast<size_t>(static_cast<const char *>(newline) - (text + at)) + 1;
        const std::string piece(text + at, take);  // the C string ends at a NUL in the piece
        readPiece(piece.c_str(), &expected);
        at += take;
    }

    fuzz::writeFile("zinto.ini", data, size);
    clearPlayerTable();
    memset(players, 0x5a, sizeof players);  // no NUL left over from an earlier run
    loadZintoPlayerList();

    FUZZ_CHECK(playerCount >= 0 && playerCount <= MAX_PLAYERS);
    FUZZ_CHECK(static_cast<size_t>(playerCount) == std::min<size_t>(MAX_PLAYERS, expected.size()));
    for (int i = 0; i < playerCount; i++) {
        const Player &row = players[i];
        FUZZ_CHECK(fuzz::terminated(row.extension, FIELD_SIZE));
        FUZZ_CHECK(fuzz::terminated(row.program, FIELD_SIZE));
        FUZZ_CHECK(fuzz::terminated(row.arguments, FIELD_SIZE));
        FUZZ_CHECK(expected[i].extension == row.extension);
        FUZZ_CHECK(expected[i].program == row.program);
        FUZZ_CHECK(expected[i].arguments == row.arguments);
    }
    return 0;
}
