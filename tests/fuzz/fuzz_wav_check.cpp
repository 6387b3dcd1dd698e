// Feeds arbitrary bytes to the WAV header tests.
#include "create/wav_check.h"

#include "platform/errors.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const bool acceptExtensible : {false, true}) {
        corvala::WavHeader header;
        try {
            const corvala::WavCheckResult result = corvala::checkWaveBytes(bytes, header, acceptExtensible);
            // A pass has no message, a fail always has one.
            if (result.pass == !result.fragment.isEmpty())
                std::abort();
            if (result.pass && (header.channels != 2 || (header.sampleRate != 48000 && header.sampleRate != 96000)))
                std::abort();
            if (result.pass && !acceptExtensible && (header.fmtSize != 16 || header.formatTag != 1))
                std::abort();
        } catch (const corvala::RuntimeError &) {
            // run-time failures are reported by the build
        }
    }
    return 0;
}
