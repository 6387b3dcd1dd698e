#pragma once

// The headers the scheduler writes into each 2048-byte pack.

#include <QtGlobal>

namespace corvala::mux {

inline constexpr int kPackHeader = 14;
inline constexpr int kPesHeader = 9;  // start code, length, two flag bytes, header data length
inline constexpr int kLpcmHeader = 7; // sub-stream id, frame count, pointer, three format bytes

// The pack header at p with its clock reference (27 MHz).
void putPackHeader(uchar *p, qint64 scr27);
// A 33-bit time stamp of a PES header in its five bytes, with its four-bit prefix.
void putTimestamp(uchar *p, int prefix, qint64 ts);
// Writes the PES header at p; returns its length. stuffing bytes go inside the header.
int putPesHeader(uchar *p, uchar streamId, int payload, const qint64 *pts, const qint64 *dts, int stuffing);
// A padding packet of total bytes at p.
void putPadding(uchar *p, int total);

} // namespace corvala::mux
