// The lengths of Ogg Vorbis files, through libvorbisfile, and of the other formats whose
// lengths a file tells about itself (FLAC, Opus, Speex, MP4, WAV, AIFF, WavPack, Monkey's
// Audio, Musepack, TrueAudio, ASF), through TagLib. Every length is floored to whole seconds:
// from the count of sample frames and the rate where the file gives both, otherwise from the
// milliseconds that TagLib works out.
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
#include <taglib/tdebuglistener.h>
#include <taglib/tfilestream.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <iterator>

#include "mklist.h"
#include "zinto.h"

namespace mklist {

namespace {

// TagLib's remarks on damaged files would go to standard error, between the program's
// messages; a damaged file is listed silently with length 0.
class Silence : public TagLib::DebugListener {
  public:
    void printMessage(const TagLib::String &) override {}
};

Silence silence;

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
        {TagLib::Ogg::FLAC::File::isSupported, millisecondsLength<TagLib::Ogg::FLAC::File>},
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

struct Format {
    const char *extension;  // with its dot, in lower case
    int (*length)(TagLib::IOStream *);
};

const Format FORMATS[] = {
    {".aac", millisecondsLength<TagLib::MP4::File>},  // an AAC stream in an MP4 file
    {".aif", framesLength<TagLib::RIFF::AIFF::File>},
    {".aifc", framesLength<TagLib::RIFF::AIFF::File>},
    {".aiff", framesLength<TagLib::RIFF::AIFF::File>},
    {".alac", millisecondsLength<TagLib::MP4::File>},
    {".ape", framesLength<TagLib::APE::File>},
    {".flac", flacLength},
    {".m4a", millisecondsLength<TagLib::MP4::File>},
    {".m4b", millisecondsLength<TagLib::MP4::File>},
    {".mpc", framesLength<TagLib::MPC::File>},
    {".opus", millisecondsLength<TagLib::Ogg::Opus::File>},
    {".spx", millisecondsLength<TagLib::Ogg::Speex::File>},
    {".tta", framesLength<TagLib::TrueAudio::File>},
    {".wav", framesLength<TagLib::RIFF::WAV::File>},
    {".wma", millisecondsLength<TagLib::ASF::File>},
    {".wv", framesLength<TagLib::WavPack::File>},
    {".ogg", oggLength},
    {".oga", oggLength},
};

}  // namespace

int taggedLength(int fd, const std::string &extension) {
    const Format *format = nullptr;
    for (const Format &f : FORMATS) {
        if (extension == f.extension) format = &f;
    }
    if (format == nullptr) {
        close(fd);
        return 0;
    }
    TagLib::setDebugListener(&silence);
    TagLib::FileStream stream(fd, true);  // takes fd, and closes it when it opened it
    if (!stream.isOpen()) {
        close(fd);
        return 0;
    }
    try {
        return format->length(&stream);
    } catch (const std::exception &) {
        return 0;  // a size in the file that no memory holds
    }
}

int vorbisLength(int fd, const std::string &listed) {
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        close(fd);
        return 0;
    }
    OggSource source{f};
    ov_callbacks callbacks{oggSourceRead, oggSourceSeek, oggSourceClose, oggSourceTell};
    OggVorbis_File vf;
    int rc = ov_open_callbacks(&source, &vf, nullptr, 0, callbacks);
    if (rc == OV_ENOTVORBIS) {
        // An Ogg file of another codec under a Vorbis name.
        int again = dup(fileno(f));
        fclose(f);
        return again >= 0 ? taggedLength(again, ".ogg") : 0;
    }
    if (rc != 0) {
        if (source.tooManySeeks) {
            warn(shownName(listed) +
                 ": too many chained streams to measure in good time; listed with length 0");
        }
        fclose(f);  // the library leaves the stream to the caller when it fails
        return 0;
    }
    double seconds = ov_time_total(&vf, -1);
    ov_clear(&vf);  // closes f
    return seconds > 0 && seconds < INT_MAX ? static_cast<int>(seconds) : 0;
}

}  // namespace mklist
