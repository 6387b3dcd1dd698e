// Feeds arbitrary bytes to the init.txt record reader; a decoded state must encode back to 82,324 bytes.
#include "model/state_file.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto state = corvala::decodeState(bytes)) {
        const QByteArray again = corvala::encodeState(*state);
        if (again.size() != corvala::kStateFileSize)
            std::abort();
    }
    return 0;
}
