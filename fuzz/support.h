// SPDX-License-Identifier: GPL-2.0-or-later
// What the fuzz targets share: the check that stops a run, a private working folder for the
// readers that take a file name, and the checks on fixed text fields and open descriptors.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zinto.h"

// A broken property is a crash that libFuzzer records with the input that caused it.
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) {   \
            __builtin_trap(); \
        }                     \
    } while (0)

namespace fuzz {

// Makes a fresh folder under $TMPDIR (or /tmp) and enters it, once, at start-up: the readers
// that open files by a relative name ("zinto.ini") then read the files the target writes.
inline void enterPrivateFolder() {
    const char *tmp = getenv("TMPDIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/zinto-fuzz-XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
    if (mkdtemp(path) == nullptr || chdir(path) != 0) {
        perror("cannot make the fuzz folder");
        exit(1);
    }
}

// Replaces the file name in the working folder with exactly data[0..size).
inline void writeFile(const char *name, const uint8_t *data, size_t size) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        FUZZ_CHECK(n > 0);
        data += n;
        size -= static_cast<size_t>(n);
    }
    FUZZ_CHECK(close(fd) == 0);
}

// True when a fixed text field of the program's records ends with a NUL inside its size.
inline bool terminated(const char *field, size_t size) {
    return memchr(field, '\0', size) != nullptr;
}

// The lowest free descriptor: the same before and after a reader when it left nothing open.
inline int lowestFreeDescriptor() {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return fd;
}

// Runs a tag reader on a file of the working folder that holds data[0..size), as the song
// information lookup does: the fields hold old text, album and year emptied by the caller. The
// reader must leave no descriptor open and every field ended inside its size.
inline SongInfo readTags(void (*reader)(const char *, SongInfo *), const char *name,
                         const uint8_t *data, size_t size) {
    writeFile(name, data, size);
    SongInfo info;
    memset(&info, 0x5a, sizeof info);
    info.album[0] = info.year[0] = '\0';
    const int freeBefore = lowestFreeDescriptor();
    reader(name, &info);
    FUZZ_CHECK(lowestFreeDescriptor() == freeBefore);
    for (const char *field : {info.title, info.artist, info.album, info.year}) {
        FUZZ_CHECK(terminated(field, FIELD_SIZE));
    }
    return info;
}

}  // namespace fuzz
