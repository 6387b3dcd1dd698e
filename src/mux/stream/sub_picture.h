#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <array>

namespace corvala::mux {

// Largest sub-picture unit a DVD player's buffer takes.
inline constexpr int kMaxSubPictureUnit = 53220;
// 90 kHz ticks per unit of a display control sequence's delay.
inline constexpr int kSubPictureDelayTicks = 1024;

// The four colours of a sub-picture: palette entries and contrasts (0 transparent .. 15 opaque)
// for background, pattern (text), emphasis 1 (outline) and emphasis 2.
struct SubPictureColours
{
    std::array<int, 4> palette{0, 1, 2, 3};
    std::array<int, 4> contrast{0, 15, 15, 15};
};

// Encodes a DVD sub-picture unit: the smallest rectangle of overlay that holds anything not
// transparent, as 2-bit run-length lines in two fields, shown at once (forced) and hidden after
// durationTicks (90 kHz, rounded down to the display control's 1024-tick units). In overlay,
// transparent pixels are background, pixels of textRgb are pattern and every other opaque pixel
// is emphasis 1. Empty when nothing would be shown.
QByteArray encodeSubPicture(const QImage &overlay, quint32 textRgb, qint64 durationTicks,
                            const SubPictureColours &colours);

// A unit's display control: where it is shown, when and for how long (for the disc check and tests).
// Times are 90 kHz ticks after the unit's presentation time.
struct SubPictureInfo
{
    bool forced = false;
    qint64 startTicks = 0;     // the first sequence that shows it
    qint64 durationTicks = -1; // the first sequence that hides it; -1: never hidden
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::array<int, 4> palette{};
    std::array<int, 4> contrast{};
};

// Reads a unit's display control sequences; fails when malformed or when nothing shows it.
Result<SubPictureInfo> readSubPicture(const QByteArray &unit);

// Decodes a unit's pixels into a width x height image of colour indexes 0..3 (for tests).
QImage decodeSubPicture(const QByteArray &unit);

} // namespace corvala::mux
