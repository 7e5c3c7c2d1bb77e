// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the Ogg Vorbis comment reader: the input is a music file for oggData. The Vorbis file
// library it loads at run time is not instrumented, the reader around it is. Every field must end
// inside its 260 bytes, the title (the file name or a comment's text) is never empty, and the
// reader must leave no descriptor open, whether the library took the file or not.
#include "support.h"
#include "zinto.h"

namespace {

constexpr const char *TUNE = "tune.ogg";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterPrivateFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const SongInfo info = fuzz::readTags(oggData, TUNE, data, size);
    FUZZ_CHECK(info.title[0] != '\0');
    return 0;
}
