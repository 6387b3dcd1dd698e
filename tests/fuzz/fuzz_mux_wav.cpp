// Feeds arbitrary bytes to corvala-mux's WAV chunk walk.
#include "mux/input/wav_source.h"

#include "fuzz_bytes.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const qint64 length = qint64(size);
    const auto readAt = corvala::fuzz::bytesReader(data, length);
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
