// Feeds arbitrary bytes to the init.txt record reader; a decoded state encodes to 82,324 bytes that
// decode to the same state again.
#include "model/state_file.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool same(const corvala::SavedState &a, const corvala::SavedState &b)
{
    return a.seldrive == b.seldrive && a.seldir == b.seldir && a.selfile == b.selfile && a.nome == b.nome
        && a.provider == b.provider && a.slottrack == b.slottrack && a.slotimage == b.slotimage
        && a.slotsubtitle == b.slotsubtitle && a.slotcolour == b.slotcolour && a.pal == b.pal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    if (const auto state = corvala::decodeState(bytes)) {
        const QByteArray again = corvala::encodeState(*state);
        if (again.size() != corvala::kStateFileSize)
            std::abort();
        const auto back = corvala::decodeState(again);
        if (!back || !same(*back, *state))
            std::abort();
    }
    return 0;
}
