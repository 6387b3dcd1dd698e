#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QImage>
#include <QList>

#include <array>
#include <optional>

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

// Joins a sub-picture stream's packets into whole units, in stream order.
class SubPictureJoiner
{
public:
    // One packet's payload, after its sub-stream byte; a packet with a time stamp starts a unit.
    // True when it completes one: unit() and pts() hold it.
    bool add(const uchar *data, int size, std::optional<qint64> pts);
    const QByteArray &unit() const { return m_unit; }
    qint64 pts() const { return m_pts; }

    // What the last add() dropped: a unit cut short by the next time stamp, or a packet without a
    // time stamp that starts no unit.
    enum class Dropped { Nothing, CutShort, NoTimeStamp };
    Dropped dropped() const { return m_dropped; }

private:
    QByteArray m_bytes;
    QByteArray m_unit;
    qint64 m_pts = 0;
    Dropped m_dropped = Dropped::Nothing;
};

// Decodes a unit's pixels into a width x height image of colour indexes 0..3 (for tests).
QImage decodeSubPicture(const QByteArray &unit);

} // namespace corvala::mux
