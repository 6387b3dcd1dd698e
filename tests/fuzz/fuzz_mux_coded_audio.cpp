// Feeds arbitrary bytes to corvala-mux's AC-3 and DTS frame walk.
#include "mux/input/coded_audio.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace corvala::mux;
    const qint64 length = qint64(size);
    auto readAt = [=](char *buf, qint64 n, qint64 offset) -> qint64 {
        if (offset < 0 || n < 0 || offset > length)
            std::abort(); // the walk never asks outside the file
        const qint64 take = std::min(n, length - offset);
        std::memcpy(buf, data + offset, size_t(take));
        return take;
    };
    for (const auto coding : {TrackAudio::Coding::DolbyDigital, TrackAudio::Coding::Dts}) {
        const Result<TrackAudio> info = parseCodedAudio(readAt, length, QStringLiteral("fuzz"), coding);
        if (!info) {
            if (info.error().isEmpty())
                std::abort();
            continue;
        }
        // What is accepted is whole frames of one format, filling the file, that the disc carries.
        const int most = coding == TrackAudio::Coding::Dts ? 1536000 : 448000;
        if (info->coding != coding || info->codedFrames() <= 0 || info->codedFrameBytes <= 0 || info->dataBytes() != length
            || info->sampleRate != 48000 || info->bitRate <= 0 || info->bitRate > most || info->channels <= 0
            || info->codedFrameSamples <= 0)
            std::abort();
    }
    return 0;
}
