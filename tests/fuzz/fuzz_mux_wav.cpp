// Feeds arbitrary bytes to corvala-mux's WAV chunk walk.
#include "mux/input/wav_source.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const qint64 length = qint64(size);
    auto readAt = [&](char *buf, qint64 n, qint64 offset) -> qint64 {
        if (offset < 0 || n < 0 || offset > length)
            std::abort(); // the walk never asks outside the file
        const qint64 take = std::min(n, length - offset);
        std::memcpy(buf, data + offset, size_t(take));
        return take;
    };
    const auto info = corvala::mux::parseWavHeader(readAt, length, QStringLiteral("fuzz.wav"));
    if (info) {
        // What is accepted fits the file and the disc.
        if (info->dataOffset < 12 || info->dataOffset + info->dataBytes() > length || info->frames <= 0 ||
            info->channels != 2 || (info->bits != 16 && info->bits != 24) ||
            (info->sampleRate != 48000 && info->sampleRate != 96000))
            std::abort();
    } else if (info.error().isEmpty()) {
        std::abort();
    }
    return 0;
}
