/*
 * Takes one 2048-byte sector apart into its clock, mux rate and a list of packets. The packets
 * hold offsets into the sector rather than copies, so the caller must keep its bytes to reach a
 * payload or to call readLpcmHeader. Malformed input comes back as a failed Result.
 */
#include "mux/stream/pack_reader.h"

namespace corvala::mux {

namespace {

constexpr int kPack = 2048;

// Joins 33 bits split 3, 15 and 15 around marker bits, dropping prefix and markers unchecked: 21
// 00 05 BF 21 (hex) gives 65536 + 24448 + 16 = 90000.
qint64 readTimestamp(const uchar *p)
{
    return (qint64(p[0] & 0x0E) << 29) | (qint64(p[1]) << 22) | (qint64(p[2] & 0xFE) << 14) | (qint64(p[3]) << 7)
           | (p[4] >> 1);
}

Failed<QString> failed(const char *what)
{
    return fail(QString::fromLatin1(what));
}

} // namespace

bool Pack::isNav() const
{
    int privateTwo = 0;
    for (const PesPacket &p : packets)
        privateTwo += p.streamId == 0xBF;
    return systemHeader && privateTwo == 2;
}

Result<Pack> readPack(const uchar *p)
{
    // The top two bits 01 of byte 4 tell an MPEG-2 pack from an MPEG-1 one.
    if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40)
        return failed("a sector without an MPEG-2 pack header");
    Pack pack;
    // The 90 kHz base lies in pieces between marker bits; the extension counts the 27 MHz ticks
    // within one base tick, hence the factor 300.
    const qint64 base = (qint64(p[4] & 0x38) << 27) | (qint64(p[4] & 3) << 28) | (qint64(p[5]) << 20)
                        | (qint64(p[6] & 0xF8) << 12) | (qint64(p[6] & 3) << 13) | (qint64(p[7]) << 5) | (p[8] >> 3);
    const int ext = ((p[8] & 3) << 7) | (p[9] >> 1);
    pack.scr = base * 300 + ext;
    pack.muxRate = (p[10] << 14) | (p[11] << 6) | (p[12] >> 2);
    int at = 14 + (p[13] & 7);
    // Fewer than six bytes cannot hold a packet's start code and length, so such a tail ends the
    // loop unread.
    while (at + 6 <= kPack) {
        if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
            return failed("bytes that are not a packet inside a pack");
        const int id = p[at + 3];
        const int len = (p[at + 4] << 8) | p[at + 5];
        const int end = at + 6 + len;
        if (end > kPack)
            return failed("a packet that overruns its pack");
        if (id == 0xBB) {
            pack.systemHeader = true;
            at = end;
            continue;
        }
        PesPacket pes;
        pes.streamId = id;
        pes.headerOffset = at;
        pes.payloadOffset = at + 6;
        // Only these streams carry the flag bytes and optional fields; for others, such as
        // padding, the payload follows the length directly.
        if (id == 0xE0 || id == 0xBD || (id >= 0xC0 && id <= 0xDF)) {
            if (len < 3 || (p[at + 6] & 0xC0) != 0x80)
                return failed("a PES packet without an MPEG-2 header");
            const int flags = p[at + 7];
            const int hdl = p[at + 8];
            pes.payloadOffset = at + 9 + hdl;
            if (pes.payloadOffset > end)
                return failed("a PES header that overruns its packet");
            // A stamp that is flagged but does not fit in the header data stays unset.
            if ((flags & 0x80) && hdl >= 5)
                pes.pts = readTimestamp(p + at + 9);
            if ((flags & 0xC0) == 0xC0 && hdl >= 10)
                pes.dts = readTimestamp(p + at + 14);
            if (id == 0xBD && pes.payloadOffset < end)
                pes.subStream = p[pes.payloadOffset];
        }
        pes.payloadSize = end - pes.payloadOffset;
        pack.packets.append(pes);
        at = end;
    }
    return pack;
}

LpcmHeader readLpcmHeader(const uchar *pack, const PesPacket &packet)
{
    const uchar *d = pack + packet.payloadOffset;
    // A payload too short for the header gives all zeros, not a failure.
    if (packet.payloadSize < kLpcmHeaderBytes)
        return {};
    return LpcmHeader{d[1], (d[2] << 8) | d[3], d[4] & 0x1F, d[4] & 0xE0, d[5], d[6]};
}

} // namespace corvala::mux
