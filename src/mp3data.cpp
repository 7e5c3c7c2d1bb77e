// SPDX-License-Identifier: GPL-2.0-or-later
// The ID3v1 tag reader: title, artist, album and year from the last 128 bytes of a file.
#include <cstdio>
#include <cstring>

#include "zinto.h"

namespace {

constexpr int TAG_SIZE = 128;
constexpr int TEXT_WIDTH = 30;  // title, artist and album
constexpr int YEAR_WIDTH = 4;

}  // namespace

char *removespaces(const char *field, int width) {
    static char result[256];
    int n = width;
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof result) - 1) n = static_cast<int>(sizeof result) - 1;

    // The field need not end with a NUL: take at most n bytes, up to its first NUL.
    memset(result, 0, static_cast<size_t>(n) + 1);
    for (int i = 0; i < n && field[i] != '\0'; i++) result[i] = field[i];

    // Some taggers end the text with a carriage return.
    for (int i = 0; i < n; i++) {
        if (result[i] == '\r') result[i] = '\0';
    }

    // Only blanks that run on to the field's last byte are padding; blanks before NUL padding
    // (or before a carriage return) belong to the text.
    for (int i = n - 1; i >= 0 && field[i] == ' '; i--) result[i] = '\0';
    return result;
}

void mp3Data(const char *filename, SongInfo *info) {
    copyField(info->title, FIELD_SIZE, filename);
    info->artist[0] = '\0';
    info->id3v1 = false;

    FILE *f = openTagFile(filename);
    if (f == nullptr) return;
    char tag[TAG_SIZE];
    bool haveTag = fseek(f, -TAG_SIZE, SEEK_END) == 0 && fread(tag, 1, TAG_SIZE, f) == TAG_SIZE &&
                   memcmp(tag, "TAG", 3) == 0;
    fclose(f);

    if (!haveTag) {
        fprintf(stderr, "Not an ID3 TAG: %s\n", filename);
        return;
    }
    // An empty tag field still replaces what was there: a blank title gives an empty title.
    copyField(info->title, FIELD_SIZE, removespaces(tag + 3, TEXT_WIDTH));
    copyField(info->artist, FIELD_SIZE, removespaces(tag + 33, TEXT_WIDTH));
    copyField(info->album, FIELD_SIZE, removespaces(tag + 63, TEXT_WIDTH));
    copyField(info->year, FIELD_SIZE, removespaces(tag + 93, YEAR_WIDTH));
    // The bytes are kept as read; the screen shows them as Latin-1 unless they are UTF-8.
    info->id3v1 = true;
}
