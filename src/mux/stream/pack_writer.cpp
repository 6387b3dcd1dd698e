/*
 * Writes pack, PES and padding headers straight to the caller's pointer, without knowing where the
 * pack ends. The caller therefore has to choose payload, stuffing and padding so that together
 * they fill exactly one pack.
 */
#include "mux/stream/pack_writer.h"

#include "mux/stream/ps_muxer.h"

#include <cstring>

namespace corvala::mux {

void putPackHeader(uchar *p, qint64 scr27)
{
    const quint64 base = quint64(scr27 / 300);
    const quint64 ext = quint64(scr27 % 300);
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = 0xBA;
    p[4] = uchar(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
    p[5] = uchar(base >> 20);
    p[6] = uchar(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03));
    p[7] = uchar(base >> 5);
    p[8] = uchar(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03));
    p[9] = uchar(((ext << 1) & 0xFE) | 0x01);
    p[10] = uchar(kMuxRate >> 14);
    p[11] = uchar(kMuxRate >> 6);
    p[12] = uchar(((kMuxRate << 2) & 0xFC) | 0x03);
    p[13] = 0xF8; // no pack stuffing
}

void putTimestamp(uchar *p, int prefix, qint64 ts)
{
    // Keeps 33 bits, so a larger time wraps round.
    const quint64 v = quint64(ts) & 0x1FFFFFFFFULL;
    p[0] = uchar((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = uchar(v >> 22);
    p[2] = uchar(((v >> 14) & 0xFE) | 1);
    p[3] = uchar(v >> 7);
    p[4] = uchar(((v << 1) & 0xFE) | 1);
}

int putPesHeader(uchar *p, uchar streamId, int payload, const qint64 *pts, const qint64 *dts, int stuffing)
{
    const int hdl = (pts ? 5 : 0) + (dts ? 5 : 0) + stuffing;
    // Counts what follows the length field: 2015 payload bytes with both stamps give 3 + 10 + 2015
    // = 2028, and with the first 6 bytes and the 14-byte pack header that makes 2048.
    const int length = 3 + hdl + payload;
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = streamId;
    p[4] = uchar(length >> 8);
    p[5] = uchar(length);
    p[6] = 0x81; // MPEG-2, original
    // A decoding time needs a presentation time beside it, since without pts no flag announces it.
    p[7] = uchar(pts ? (dts ? 0xC0 : 0x80) : 0x00);
    p[8] = uchar(hdl);
    int at = 9;
    if (pts) {
        putTimestamp(p + at, dts ? 3 : 2, *pts);
        at += 5;
    }
    if (dts) {
        putTimestamp(p + at, 1, *dts);
        at += 5;
    }
    std::memset(p + at, 0xFF, size_t(stuffing));
    return at + stuffing;
}

// total includes the six header bytes, so it must be at least 6; smaller gaps are filled by
// putPesHeader's stuffing.
void putPadding(uchar *p, int total)
{
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = 0xBE;
    p[4] = uchar((total - 6) >> 8);
    p[5] = uchar(total - 6);
    std::memset(p + 6, 0xFF, size_t(total - 6));
}

} // namespace corvala::mux
