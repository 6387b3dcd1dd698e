// Feeds arbitrary bytes to corvala-mux's script reader.
#include "mux/input/mux_script.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const corvala::mux::ScriptParse parse = corvala::mux::parseScript(bytes);
    if (parse.ok()) {
        // Every program plays a segment that exists.
        for (const auto &program : parse->programs)
            if (program.segment < 0 || program.segment >= parse->segments.size())
                std::abort();
    } else if (parse.error().message.isEmpty()) {
        std::abort();
    }
    return 0;
}
