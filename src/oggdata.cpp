// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg Vorbis comment reader. The Vorbis file library is loaded when a tune is read, not
// linked, so the program starts and plays other kinds of files on a system without it.
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dlfcn.h>

// Only the record types and the prototypes are used; the library's static callback tables
// would be unused in this file.
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include "zinto.h"

namespace {

constexpr const char *DEFAULT_VORBIS_LIBRARY = "libvorbisfile.so.3";
const char *vorbisLibrary = DEFAULT_VORBIS_LIBRARY;

// The loader reports its failures as text (dlerror) and no number, so every load or lookup
// failure is reported with this return code.
constexpr int LOADER_FAILURE_RC = -1;

// The library entry points, resolved by name in this order.
struct VorbisFile {
    decltype(&ov_open_callbacks) open;
    decltype(&ov_clear) clear;
    decltype(&ov_comment) comment;
    decltype(&ov_streams) streams;
    decltype(&ov_seekable) seekable;
    decltype(&ov_time_total) timeTotal;
};

// Resolves one entry point of module; a library without it cannot be used at all, so the
// program ends here (status 1) after leaving curses, wherever the tune was started from.
template <typename Fn>
void resolve(void *module, const char *name, Fn *entry) {
    *entry = reinterpret_cast<Fn>(dlsym(module, name));
    if (*entry != nullptr) return;
    leaveCurses();
    fprintf(stderr, "\n Could not find address for %s, rc = %i\n", name, LOADER_FAILURE_RC);
    dlclose(module);
    endProgram(1);
}

// Loads the library and resolves every entry point, or reports the load failure and gives
// false. The module stays loaded for the rest of the run.
bool loadVorbisFile(VorbisFile *vf) {
    void *module = dlopen(vorbisLibrary, RTLD_NOW);
    if (module == nullptr) {
        const char *why = dlerror();
        fprintf(stderr, "\n Could not load vorbis.dll successfully, bad %s, rc = %i\n",
                why != nullptr ? why : vorbisLibrary, LOADER_FAILURE_RC);
        return false;
    }
    resolve(module, "ov_open_callbacks", &vf->open);
    resolve(module, "ov_clear", &vf->clear);
    resolve(module, "ov_comment", &vf->comment);
    resolve(module, "ov_streams", &vf->streams);
    resolve(module, "ov_seekable", &vf->seekable);
    resolve(module, "ov_time_total", &vf->timeTotal);
    return true;
}

// The message of an ov_open failure code, or null for codes that have none.
const char *openFailureText(int code) {
    switch (code) {
        case OV_EREAD: return "OV_EREAD - A read from media returned an error.\n";
        case OV_ENOTVORBIS: return "OV_ENOTVORBIS - Bitstream is not Vorbis data.\n";
        case OV_EVERSION: return "OV_EVERSION - Vorbis version mismatch.\n";
        case OV_EBADHEADER: return "OV_EBADHEADER - Invalid Vorbis bitstream header.\n";
        case OV_EFAULT:
            return "OV_EFAULT - Internal logic fault; indicates a bug or heap/stack corruption.\n";
        default: return nullptr;
    }
}

// Takes the value of comment into field when comment is "KEY=value" or "key=value" with a
// value that is not empty. Other spellings of the key are not read.
void takeComment(const char *comment, const char *upperKey, const char *lowerKey, char *field) {
    size_t keyLength = strlen(upperKey);
    if (strncmp(comment, upperKey, keyLength) != 0 && strncmp(comment, lowerKey, keyLength) != 0)
        return;
    if (comment[keyLength] == '\0') return;
    copyField(field, FIELD_SIZE, comment + keyLength);
}

// Whole seconds of a playing time, cut toward zero; a time that an int cannot hold is clamped.
int wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (seconds <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(seconds);
}

}  // namespace

void setVorbisLibraryForTesting(const char *name) {
    vorbisLibrary = name != nullptr ? name : DEFAULT_VORBIS_LIBRARY;
}

void oggData(const char *filename, SongInfo *info) {
    copyField(info->title, FIELD_SIZE, filename);
    info->artist[0] = '\0';

    FILE *f = openTagFile(filename);
    if (f == nullptr) return;
    VorbisFile lib;
    if (!loadVorbisFile(&lib)) {
        fclose(f);
        return;
    }

    OggVorbis_File vf;
    ov_callbacks callbacks{oggSourceRead, oggSourceSeek, oggSourceClose, oggSourceTell};
    // Most files are measured from a few pages of each stream, and only the first stream's
    // headers are handed to the library, as from a pipe: its seekable open would read every
    // stream's headers and unpack their codebooks.
    VorbisTime time;
    const bool measured = vorbisChainTime(f, OGG_LINK_LIMIT, &time) && fseeko(f, 0, SEEK_SET) == 0;
    OggSource source = measured ? OggSource{f, time.links, 0} : oggSource(f);
    // A chain of more streams than can be walked: the first stream's comments are read as from
    // a pipe, from the start of the file and no further.
    if (measured || source.links > OGG_LINK_LIMIT) callbacks.seek_func = nullptr;
    int rc = lib.open(&source, &vf, nullptr, 0, callbacks);
    if (rc < 0 && source.tooManySeeks && fseeko(f, 0, SEEK_SET) == 0) {
        callbacks.seek_func = nullptr;
        rc = lib.open(&source, &vf, nullptr, 0, callbacks);
    }
    if (rc < 0) {
        fputs("Input does not appear to be an Ogg bitstream.\n", stderr);
        fclose(f);  // the library leaves the stream open when it fails
        fprintf(stderr, "Our return code is %i .\n", rc);
        if (const char *text = openFailureText(rc)) fputs(text, stderr);
        return;
    }

    vorbis_comment *vc = lib.comment(&vf, -1);
    if (vc != nullptr && vc->user_comments != nullptr) {
        // A later comment for the same field replaces an earlier one.
        for (char **c = vc->user_comments; *c != nullptr; c++) {
            takeComment(*c, "TITLE=", "title=", info->title);
            takeComment(*c, "ARTIST=", "artist=", info->artist);
            takeComment(*c, "ALBUM=", "album=", info->album);
            takeComment(*c, "YEAR=", "year=", info->year);
        }
    }

    if (measured) {
        fprintf(stderr, "Input bitstream contained %d logical bitstream section(s).\n", time.links);
        fprintf(stderr, "Total bitstream playing time: %i seconds\n\n", wholeSeconds(time.seconds));
    } else if (lib.seekable(&vf) != 0) {
        fprintf(stderr, "Input bitstream contained %d logical bitstream section(s).\n",
                static_cast<int>(lib.streams(&vf)));
        fprintf(stderr, "Total bitstream playing time: %i seconds\n\n",
                wholeSeconds(lib.timeTotal(&vf, -1)));
    } else {
        fputs("Standard input was not seekable.\nFirst logical bitstream information:\n\n", stderr);
    }
    lib.clear(&vf);  // closes f as well
}
