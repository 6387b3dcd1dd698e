#pragma once

// Where the tracks of a disc of ours share a 24-bit LPCM sample pair, which the disc itself cannot tell.
// It is kept in VIDEO_TS.IFO's provider name (bytes 0x40..0x5F, and the same in VIDEO_TS.BUP), which
// players ignore: "CVL1", the chapter count in two digits, then 100 bits in 25 upper-case hex digits,
// the first digit's high bit first. Bit c-1 says chapter c's first sample frame is the last of chapter
// c-1; bit 99 says the title's last sample frame is a zero that completes its last pair; a NUL ends it.

#include "mux/input/result.h"
#include "mux/stream/title_plan.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace corvala::mux {

inline constexpr int kProviderNameOffset = 0x40;
inline constexpr int kProviderNameBytes = 32;

struct PairedStartMarker
{
    int chapters = 0;
    QList<int> pairedChapters; // 2..99, ascending: their first sample frame belongs to the chapter before
    bool padded = false;       // the title's last sample frame is no track's

    bool operator==(const PairedStartMarker &) const = default;
};

// What the title's layout makes of it.
PairedStartMarker pairedStartMarker(const TitlePlan &title);

// The 32 bytes of the provider name.
QByteArray encodePairedStartMarker(const PairedStartMarker &marker);

// The marker in a provider name; none when the name is not one of ours (another tool wrote it), an
// error telling what is wrong when it begins as ours but does not keep to the form.
Result<std::optional<PairedStartMarker>> decodePairedStartMarker(const QByteArray &providerName);

} // namespace corvala::mux
