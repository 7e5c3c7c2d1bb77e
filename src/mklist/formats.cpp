// SPDX-License-Identifier: GPL-2.0-or-later
// The lengths of Ogg Vorbis files, from their pages where they settle them and otherwise
// through libvorbisfile, and of the other formats whose
// lengths a file tells about itself (FLAC, Opus, Speex, MP4, WAV, AIFF, WavPack, Monkey's
// Audio, Musepack, TrueAudio, ASF), through TagLib, or from their audio (datalengths.cpp)
// where that tells more truly than the header. Every length is floored to whole seconds:
// from the count of sample frames and the rate where the file gives both, otherwise from the
// milliseconds that TagLib works out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/asffile.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <vector>

#include "mklist.h"
#include "core.h"

namespace mklist {

namespace {

// A read-only TagLib stream over an open file (closed with the stream), read in blocks with
// pread and kept in memory: TagLib reads the headers in many small pieces, seeking before each,
// which through a stream of the C library cost some forty system calls a file. Here a file of
// up to a block costs one read, a larger one a read for each part of it that TagLib looks at
// (its start and its end, mostly); a read larger than a block, a picture say, goes to the file
// directly.
class BlockStream : public TagLib::IOStream {
  public:
    explicit BlockStream(int fd) : fd_(fd) {
        struct stat st;
        size_ = fstat(fd, &st) == 0 && st.st_size > 0 ? st.st_size : 0;
        // Only the blocks that TagLib looks at are read: the system's read ahead would fetch
        // some hundreds of KiB after the first block of a file that is not in the cache.
        if (size_ > BLOCK) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    ~BlockStream() override { close(fd_); }

    TagLib::FileName name() const override { return ""; }
    TagLib::ByteVector readBlock(unsigned long length) override {
        TagLib::ByteVector out;
        if (position_ >= size_ || length == 0) return out;
        // TagLib asks for up to the end, at times with a length that underflowed.
        length = std::min(length, static_cast<unsigned long>(size_ - position_));
        if (length > BLOCK) {
            // Never more than a byte vector holds: in a file of more than 4 GiB a read up to
            // the end would overrun a buffer sized by the length cut to 32 bits.
            length = std::min(length, static_cast<unsigned long>(MAX_READ));
            out.resize(static_cast<unsigned int>(length));
            size_t got = 0;
            while (got < length) {
                const ssize_t n = pread(fd_, out.data() + got, length - got,
                                        position_ + static_cast<long>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            out.resize(static_cast<unsigned int>(got));
            position_ += static_cast<long>(got);
            return out;
        }
        while (length > 0) {
            const Block *block = blockAt(position_);
            if (block == nullptr) break;
            const long at = position_ - block->start;
            const long n = std::min<long>(static_cast<long>(length),
                                          static_cast<long>(block->bytes.size()) - at);
            if (n <= 0) break;
            out.append(TagLib::ByteVector(block->bytes.data() + at, static_cast<unsigned int>(n)));
            position_ += n;
            length -= static_cast<unsigned long>(n);
        }
        return out;
    }
    void writeBlock(const TagLib::ByteVector &) override {}
    void insert(const TagLib::ByteVector &, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        const long from = p == Beginning ? 0 : p == Current ? position_ : size_;
        position_ = std::max(0L, from + offset);
    }
    long tell() const override { return position_; }
    long length() override { return size_; }
    void truncate(long) override {}

  private:
    // What a read fetches: the headers at the start of most files, or the tags and the last
    // page at the end.
    static constexpr long BLOCK = 16 * 1024;
    // A FLAC metadata block's largest size; a length never depends on a larger piece (a tag
    // cut short loses frames, not the stream's header).
    static constexpr long MAX_READ = 16L << 20;
    struct Block {
        long start = -1;
        std::vector<char> bytes;
    };

    // The block that holds offset, read when it is not kept already (in place of the block used
    // least recently); null when the file cannot be read there. A block starts at a multiple of
    // BLOCK, but the last one ends at the end of the file: TagLib reads the end backwards, a
    // little at a time, from a search for the last page or the tags.
    const Block *blockAt(long offset) {
        for (size_t i = 0; i < std::size(blocks_); i++) {
            const Block &block = blocks_[i];
            if (block.start >= 0 && offset >= block.start &&
                offset < block.start + static_cast<long>(block.bytes.size())) {
                std::rotate(blocks_, blocks_ + i, blocks_ + i + 1);  // now the first
                return &blocks_[0];
            }
        }
        long start = offset - offset % BLOCK;
        if (start + BLOCK > size_) start = std::max(0L, std::min(start, size_ - BLOCK));
        std::rotate(blocks_, blocks_ + std::size(blocks_) - 1, blocks_ + std::size(blocks_));
        Block &block = blocks_[0];
        block.bytes.resize(static_cast<size_t>(BLOCK));
        ssize_t n;
        do {
            n = pread(fd_, block.bytes.data(), block.bytes.size(), start);
        } while (n < 0 && errno == EINTR);
        if (n <= 0 || start + n <= offset) {
            block.start = -1;
            return nullptr;
        }
        block.bytes.resize(static_cast<size_t>(n));
        block.start = start;
        return &block;
    }

    int fd_;
    long size_;
    long position_ = 0;
    Block blocks_[4];  // the one used last first
};

// Whole seconds of count sample frames at rate; 0 for a rate of 0.
int framesToSeconds(unsigned long long count, int rate) {
    if (rate <= 0) return 0;
    unsigned long long seconds = count / static_cast<unsigned long long>(rate);
    return seconds < INT_MAX ? static_cast<int>(seconds) : 0;
}

int millisecondsToSeconds(int ms) { return ms > 0 ? ms / 1000 : 0; }

// The length of a file of type File read from stream: 0 when TagLib does not take it as one.
template <class File>
int framesLength(TagLib::IOStream *stream) {
    File file(stream);
    auto *p = file.audioProperties();
    return file.isValid() && p != nullptr ? framesToSeconds(p->sampleFrames(), p->sampleRate())
                                          : 0;
}

template <class File>
int millisecondsLength(TagLib::IOStream *stream) {
    File file(stream);
    auto *p = file.audioProperties();
    return file.isValid() && p != nullptr ? millisecondsToSeconds(p->lengthInMilliseconds()) : 0;
}

// Musepack streams of version 7 and 8 begin with a mark of their own; TagLib takes anything else
// for an older stream, whose header any data can pass for (an empty file was read as 27 hours).
// A count of frames that wrapped below 0 is TagLib's sum on a stream of no frames.
int mpcLength(TagLib::IOStream *stream) {
    TagLib::MPC::File file(stream);
    auto *p = file.audioProperties();
    if (!file.isValid() || p == nullptr || p->mpcVersion() < 7 || p->sampleFrames() > INT_MAX) {
        return 0;
    }
    return framesToSeconds(p->sampleFrames(), p->sampleRate());
}

int flacLength(TagLib::IOStream *stream) {
    TagLib::FLAC::File file(stream, TagLib::ID3v2::FrameFactory::instance());
    auto *p = file.audioProperties();
    return file.isValid() && p != nullptr ? framesToSeconds(p->sampleFrames(), p->sampleRate())
                                          : 0;
}

// An Ogg file that holds no Vorbis stream: Opus, FLAC or Speex, whichever it begins with.
int oggLength(TagLib::IOStream *stream) {
    using Reader = int (*)(TagLib::IOStream *);
    const std::pair<bool (*)(TagLib::IOStream *), Reader> kinds[] = {
        {TagLib::Ogg::Opus::File::isSupported, millisecondsLength<TagLib::Ogg::Opus::File>},
        {TagLib::Ogg::FLAC::File::isSupported, framesLength<TagLib::Ogg::FLAC::File>},
        {TagLib::Ogg::Speex::File::isSupported, millisecondsLength<TagLib::Ogg::Speex::File>},
    };
    for (const auto &[isKind, reader] : kinds) {
        stream->seek(0);
        if (isKind(stream)) {
            stream->seek(0);
            return reader(stream);
        }
    }
    return 0;
}

// A box of an MP4 file: its type and where its content lies in the file.
struct Box {
    TagLib::ByteVector type;
    long long content, end;
};

// The boxes that follow one another from from to to in stream (a damaged one ends them), or the
// first of them of type alone.
std::vector<Box> boxesIn(TagLib::IOStream *stream, long long from, long long to,
                         const char *type = nullptr) {
    std::vector<Box> found;
    for (long long at = from; at + 8 <= to;) {
        stream->seek(at);
        const TagLib::ByteVector head = stream->readBlock(16);
        if (head.size() < 8) break;
        unsigned long long size = head.toUInt(0U, true);
        long long header = 8;
        if (size == 1 && head.size() == 16) {  // a 64-bit size follows the type
            size = static_cast<unsigned long long>(head.toLongLong(8U, true));
            header = 16;
        } else if (size == 0) {  // the box runs to the end
            size = static_cast<unsigned long long>(to - at);
        }
        if (size < static_cast<unsigned long long>(header) ||
            size > static_cast<unsigned long long>(to - at)) {
            break;
        }
        const Box box{head.mid(4, 4), at + header, at + static_cast<long long>(size)};
        if (type == nullptr || box.type == type) found.push_back(box);
        if (type != nullptr && !found.empty()) break;
        at = box.end;
    }
    return found;
}

// The first box of type in the content of within, in found: false when there is none.
bool findBox(TagLib::IOStream *stream, const Box &within, const char *type, Box *found) {
    std::vector<Box> boxes = boxesIn(stream, within.content, within.end, type);
    if (boxes.empty()) return false;
    *found = boxes.front();
    return true;
}

// Whole seconds of the first sound track of an MP4 file as its edit list cuts it, or -1 when it
// has none. An encoder of AAC puts a frame of priming before the music and pads the last frame,
// which the track's own length counts and the edit list leaves out, as the players do.
long long editedSeconds(TagLib::IOStream *stream) {
    const Box file{TagLib::ByteVector(), 0, stream->length()};
    Box moov, mvhd;
    if (!findBox(stream, file, "moov", &moov) || !findBox(stream, moov, "mvhd", &mvhd)) return -1;
    stream->seek(mvhd.content);
    const TagLib::ByteVector header = stream->readBlock(24);
    if (header.size() < 24) return -1;
    const unsigned int timescale = header.toUInt(header[0] == 1 ? 20U : 12U, true);
    if (timescale == 0) return -1;
    for (const Box &trak : boxesIn(stream, moov.content, moov.end)) {
        Box mdia, hdlr, edts, elst;
        if (trak.type != "trak" || !findBox(stream, trak, "mdia", &mdia) ||
            !findBox(stream, mdia, "hdlr", &hdlr)) {
            continue;
        }
        stream->seek(hdlr.content + 8);
        if (stream->readBlock(4) != "soun") continue;
        if (!findBox(stream, trak, "edts", &edts) || !findBox(stream, edts, "elst", &elst)) {
            return -1;
        }
        stream->seek(elst.content);
        const TagLib::ByteVector list = stream->readBlock(
            static_cast<unsigned int>(std::min<long long>(elst.end - elst.content, 1 << 20)));
        if (list.size() < 8) return -1;
        const bool wide = list[0] == 1;  // 64-bit durations and times
        const unsigned int entry = wide ? 20 : 12;
        unsigned long long units = 0;
        for (unsigned int at = 8; at + entry <= list.size(); at += entry) {
            const long long start = wide ? list.toLongLong(at + 8, true)
                                         : static_cast<int>(list.toUInt(at + 4, true));
            // An empty edit (start -1) shifts the music in time and decodes to nothing.
            if (start == -1) continue;
            units += wide ? static_cast<unsigned long long>(list.toLongLong(at, true))
                          : list.toUInt(at, true);
        }
        // A fragmented file may list one edit of no duration, which stands for the whole.
        return units > 0 ? static_cast<long long>(units / timescale) : -1;
    }
    return -1;
}

int mp4Length(TagLib::IOStream *stream) {
    TagLib::MP4::File file(stream);
    auto *p = file.audioProperties();
    if (!file.isValid() || p == nullptr) return 0;
    const long long edited = editedSeconds(stream);
    if (edited >= 0) return edited < INT_MAX ? static_cast<int>(edited) : 0;
    return millisecondsToSeconds(p->lengthInMilliseconds());
}

struct Format {
    const char *extension;  // with its dot, in lower case
    int (*length)(TagLib::IOStream *);
    // The length from the audio there, tried first; null when only the header tells it.
    LengthCheck (*fromData)(const ReadAt &read, long long size);
    // The fewest bytes a second of the format takes at any bit rate it allows (silence, most
    // often), by which a header's length is checked against the size of the file.
    long long leastBytesPerSecond;
};

const Format FORMATS[] = {
    {".aac", mp4Length, nullptr, 8},  // an AAC stream in an MP4 file
    {".aif", framesLength<TagLib::RIFF::AIFF::File>, pcmLength, 1},
    {".aifc", framesLength<TagLib::RIFF::AIFF::File>, pcmLength, 1},
    {".aiff", framesLength<TagLib::RIFF::AIFF::File>, pcmLength, 1},
    {".alac", mp4Length, nullptr, 8},
    {".ape", framesLength<TagLib::APE::File>, monkeysAudioLength, 4},
    {".flac", flacLength, flacLengthByFrames, 1},
    {".m4a", mp4Length, nullptr, 8},
    {".m4b", mp4Length, nullptr, 8},
    {".mpc", mpcLength, musepackLength, 16},
    {".opus", millisecondsLength<TagLib::Ogg::Opus::File>, nullptr, 8},
    {".spx", millisecondsLength<TagLib::Ogg::Speex::File>, nullptr, 8},
    {".tta", framesLength<TagLib::TrueAudio::File>, trueAudioLength, 4},
    {".wav", framesLength<TagLib::RIFF::WAV::File>, pcmLength, 1},
    {".wma", millisecondsLength<TagLib::ASF::File>, wmaLength, 500},
    {".wv", framesLength<TagLib::WavPack::File>, wavpackLength, 16},
    {".ogg", oggLength, oggFlacLength, 1},
    {".oga", oggLength, oggFlacLength, 1},
};

}  // namespace

int taggedLength(int fd, const std::string &extension) { return taggedLength(fd, extension, ""); }

int taggedLength(int fd, const std::string &extension, const std::string &listed) {
    const Format *format = nullptr;
    for (const Format &f : FORMATS) {
        if (extension == f.extension) format = &f;
    }
    if (format == nullptr) {
        close(fd);
        return 0;
    }
    BlockStream stream(fd);
    const long long size = stream.length();
    int seconds = -1;
    if (format->fromData != nullptr) {
        const ReadAt read = [&stream](long long at, size_t n) {
            stream.seek(static_cast<long>(at), TagLib::IOStream::Beginning);
            const TagLib::ByteVector got = stream.readBlock(static_cast<unsigned long>(n));
            return std::string(got.data(), got.size());
        };
        const LengthCheck check = format->fromData(read, size);
        if (check.rate > 0 && check.unmeasurable) {
            if (!listed.empty()) {
                warn(shownName(listed) + ": cut short inside its audio, where its length cannot "
                                         "be told to the second; listed with length 0");
            }
            return 0;
        }
        if (check.rate > 0 && check.samples >= 0) {
            seconds = framesToSeconds(static_cast<unsigned long long>(check.samples),
                                      static_cast<int>(check.rate));
        }
        stream.seek(0, TagLib::IOStream::Beginning);
    }
    if (seconds < 0) seconds = format->length(&stream);
    if (lengthFits(seconds, size, format->leastBytesPerSecond)) return seconds;
    if (!listed.empty()) {
        warn(shownName(listed) + ": its header gives a length of " + std::to_string(seconds) +
             " s, more than its " + std::to_string(size) + " bytes can hold; listed with length 0");
    }
    return 0;
}

int vorbisLength(int fd, const std::string &listed) {
    // Most files are measured by their ends, without the library's costly open.
    const int quick = vorbisLengthFromEnds(fd);
    if (quick >= 0) {
        close(fd);
        return quick;
    }
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    // A chain, most often: measured from a few pages of each stream, as the tag reader
    // measures it.
    VorbisTime time;
    if (vorbisChainTime(f, OGG_LINK_LIMIT, &time)) {
        fclose(f);
        return time.seconds > 0 && time.seconds < INT_MAX ? static_cast<int>(time.seconds) : 0;
    }
    OggSource source = oggSource(f);
    if (source.links > OGG_LINK_LIMIT) {
        warn(shownName(listed) + ": more than " + std::to_string(OGG_LINK_LIMIT) +
             " chained streams, too many to measure; listed with length 0");
        fclose(f);
        return 0;
    }
    ov_callbacks callbacks{oggSourceRead, oggSourceSeek, oggSourceClose, oggSourceTell};
    OggVorbis_File vf;
    int rc = ov_open_callbacks(&source, &vf, nullptr, 0, callbacks);
    if (rc == OV_ENOTVORBIS) {
        // An Ogg file of another codec under a Vorbis name.
        int again = dup(fileno(f));
        fclose(f);
        return again >= 0 ? taggedLength(again, ".ogg", listed) : 0;
    }
    if (rc != 0) {
        if (source.tooManySeeks) {
            warn(shownName(listed) + ": its chained streams take too long to measure; listed " +
                 "with length 0");
        }
        fclose(f);  // the library leaves the stream to the caller when it fails
        return 0;
    }
    double seconds = ov_time_total(&vf, -1);
    ov_clear(&vf);  // closes f
    return seconds > 0 && seconds < INT_MAX ? static_cast<int>(seconds) : 0;
}

}  // namespace mklist
