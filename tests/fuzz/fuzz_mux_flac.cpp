// Feeds arbitrary bytes to corvala-mux's FLAC reader: the header check, then libFLAC's decoding with
// the checks against STREAMINFO and the MD5 signature.
#include "mux/input/flac_source.h"

#include "fuzz_bytes.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace corvala::mux;
    const qint64 length = qint64(size);
    const auto readAt = corvala::fuzz::bytesReader(data, length);
    const Result<TrackAudio> info = parseFlacHeader(readAt, length, QStringLiteral("fuzz.flac"));
    if (!info) {
        if (info.error().isEmpty())
            std::abort();
        return 0;
    }
    if (!info->isFlac() || info->channels != 2 || (info->bits != 16 && info->bits != 24) || info->frames <= 0
        || (info->sampleRate != 48000 && info->sampleRate != 96000))
        std::abort();
    FlacDecoder decoder(readAt, length, *info);
    QByteArray out;
    qint64 total = 0;
    while (true) {
        const Result<qint64> got = decoder.next(out);
        if (!got) {
            if (got.error().isEmpty())
                std::abort();
            return 0;
        }
        // Never more than STREAMINFO tells; exactly that once the stream has ended well.
        total += *got;
        if (total > info->dataBytes() || (*got == 0 && total != info->dataBytes()))
            std::abort();
        if (*got == 0)
            break;
        out.clear(); // only the count matters here
    }
    // A range in the middle, reached by a seek, gives at most its own samples.
    const qint64 first = info->frames / 3, end = info->frames * 2 / 3;
    FlacDecoder ranged(readAt, length, *info);
    ranged.setRange(first, end);
    total = 0;
    for (Result<qint64> got = ranged.next(out); got.ok() && *got > 0; got = ranged.next(out)) {
        total += *got;
        if (total > (end - first) * info->frameBytes())
            std::abort();
        out.clear();
    }
    return 0;
}
