// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes zinto-mklist's length readers: the input is a file name's extension, a line feed and
// the file. Every kind of music file is measured as the scan measures it, through libvorbisfile,
// libmpg123 or TagLib; the libraries are not instrumented, the readers around them are. A length
// is never negative, and the readers leave no descriptor open.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mklist.h"
#include "support.h"

namespace {

mpg123_handle *mpegReader = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::enterPrivateFolder();
    mpg123_init();
    mpegReader = mklist::newMpegReader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const void *end = memchr(data, '\n', size < 8 ? size : 8);
    if (end == nullptr) return 0;
    const size_t extensionSize = static_cast<size_t>(static_cast<const uint8_t *>(end) - data);
    const std::string name = "tune." + std::string(reinterpret_cast<const char *>(data), extensionSize);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return 0;
    const mklist::Kind kind = mklist::musicKind(name.c_str());
    if (kind == mklist::Kind::None) return 0;
    fuzz::writeFile(name.c_str(), data + extensionSize + 1, size - extensionSize - 1);

    const int freeBefore = fuzz::lowestFreeDescriptor();
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    int seconds = 0;
    if (kind == mklist::Kind::Vorbis) {
        seconds = mklist::vorbisLength(fd, name);
    } else if (kind == mklist::Kind::Mpeg) {
        seconds = mklist::mpegLength(mpegReader, fd);
    } else {
        seconds = mklist::taggedLength(fd, mklist::lowerExtension(name));
    }
    FUZZ_CHECK(seconds >= 0);
    FUZZ_CHECK(fuzz::lowestFreeDescriptor() == freeBefore);
    unlink(name.c_str());
    return 0;
}
