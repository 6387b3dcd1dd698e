// Feeds arbitrary bytes to corvala-mux's AC-3 and DTS frame walk.
#include "mux/input/coded_audio.h"

#include "fuzz_bytes.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace corvala::mux;
    const qint64 length = qint64(size);
    const auto readAt = corvala::fuzz::bytesReader(data, length);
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
