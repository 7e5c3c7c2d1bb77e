// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the music list reader: the input is the text of a list file. It is split into the
// tune table as start-up does, the table is written back as a save does, and the written text
// must read back to the same names and lengths, be in the written form already, and give the
// same bytes when written once more. A list that the reader called written form must come back
// byte for byte. A table with room for one record less than the lines keeps the records it
// shares with the whole one.
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support.h"
#include "zinto.h"

namespace {

int memfd = -1;  // where the tables are written: a file in memory, emptied before each write

// The lines of a list text, counted byte by byte as countListLines counts them.
int linesOfText(const char *text, size_t size) {
    size_t lines = 0;
    for (size_t i = 0; i < size; i++) lines += text[i] == '\n';
    if (size == 0 || text[size - 1] != '\n') lines++;
    return static_cast<int>(lines);
}

// One read of a list text: the block that holds the names, exactly the text's bytes (nothing
// may be read past them), and the table.
struct Reading {
    std::vector<char> block;
    std::vector<Tune> table;
    bool writtenForm = false;
};

void readList(const std::string &text, int capacity, Reading *out) {
    out->block.assign(text.begin(), text.end());
    out->table.assign(static_cast<size_t>(capacity), Tune{});
    int read = parseMusicList(out->block.data(), text.size(), out->table.data(), capacity,
                              &out->writtenForm);
    FUZZ_CHECK(read == std::min(capacity, linesOfText(text.data(), text.size())));
    out->table.resize(static_cast<size_t>(read));
    const char *first = out->block.data();
    const char *last = first + text.size();
    for (const Tune &tune : out->table) {
        // Every name lies in the block (an empty one may be anywhere) and holds no line end.
        size_t length = tuneNameLength(tune);
        FUZZ_CHECK(length == 0 || (tune.name >= first && tune.name + length <= last));
        FUZZ_CHECK(memchr(tune.name, '\n', length) == nullptr);
        FUZZ_CHECK(memchr(tune.name, '#', length) == nullptr);
        FUZZ_CHECK(tune.flags == 0);
    }
}

std::string nameOf(const Tune &tune) { return std::string(tune.name, tuneNameLength(tune)); }

bool sameTunes(const Tune *a, const Tune *b, int count) {
    for (int i = 0; i < count; i++) {
        if (nameOf(a[i]) != nameOf(b[i]) || a[i].length != b[i].length) return false;
    }
    return true;
}

std::string written(const std::vector<Tune> &table) {
    FUZZ_CHECK(ftruncate(memfd, 0) == 0 && lseek(memfd, 0, SEEK_SET) == 0);
    FUZZ_CHECK(writeTuneTable(memfd, table.data(), static_cast<int>(table.size()), nullptr));
    off_t size = lseek(memfd, 0, SEEK_CUR);
    FUZZ_CHECK(size >= 0);
    std::string text(static_cast<size_t>(size), '\0');
    FUZZ_CHECK(pread(memfd, &text[0], text.size(), 0) == size);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    memfd = memfd_create("list", MFD_CLOEXEC);
    if (memfd < 0) {
        perror("memfd_create");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const int count = linesOfText(text.data(), text.size());

    Reading first;
    readList(text, count, &first);
    const std::string once = written(first.table);
    if (first.writtenForm) FUZZ_CHECK(once == text);

    Reading again;
    FUZZ_CHECK(linesOfText(once.data(), once.size()) == count);
    readList(once, count, &again);
    FUZZ_CHECK(again.writtenForm);
    FUZZ_CHECK(sameTunes(first.table.data(), again.table.data(), count));
    FUZZ_CHECK(written(again.table) == once);

    // Room for more records than lines: only the lines are taken.
    Reading roomy;
    readList(text, count + 1, &roomy);
    FUZZ_CHECK(roomy.writtenForm == first.writtenForm);
    FUZZ_CHECK(sameTunes(first.table.data(), roomy.table.data(), count));

    // Fewer records than lines: the lines left over make the text differ from the table.
    if (count > 1) {
        Reading shrunk;
        readList(text, count - 1, &shrunk);
        FUZZ_CHECK(!shrunk.writtenForm);
        FUZZ_CHECK(sameTunes(first.table.data(), shrunk.table.data(), count - 1));
    }
    return 0;
}
