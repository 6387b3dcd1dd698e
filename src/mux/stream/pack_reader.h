#pragma once

#include <QString>
#include <QVarLengthArray>

#include "mux/input/result.h"

#include <optional>

namespace corvala::mux {

// One PES packet inside a pack. For private stream 1 the payload starts at the sub-stream byte.
struct PesPacket
{
    int streamId = 0;   // 0xE0 video, 0xBD private stream 1, 0xBE padding, 0xBF private stream 2
    int subStream = -1; // private stream 1: 0xA0 LPCM, 0x20..0x3F sub-picture
    std::optional<qint64> pts; // 90 kHz
    std::optional<qint64> dts;
    int headerOffset = 0; // where the packet starts in the pack
    int payloadOffset = 0; // where its payload starts in the pack
    int payloadSize = 0;
};

// What one 2048-byte program stream pack holds.
struct Pack
{
    qint64 scr = 0; // 27 MHz
    int muxRate = 0; // units of 50 bytes/s
    bool systemHeader = false;
    QVarLengthArray<PesPacket, 4> packets;

    // The navigation pack that opens a VOBU: system header, PCI and DSI.
    bool isNav() const;
};

// The six LPCM header bytes after the sub-stream byte.
struct LpcmHeader
{
    int frames = 0;  // access units that start in this packet
    int pointer = 0; // first access unit, counted from the last pointer byte
    int frameNumber = 0;
    int flags = 0;        // emphasis, mute and the reserved bit above the frame number
    int formatByte = 0;
    int dynamicRange = 0; // 0x80: no dynamic range control
};

// Reads one 2048-byte pack. Fails with a plain phrase when it is malformed:
// no pack header, a packet that overruns the pack, a PES header that overruns its packet.
Result<Pack> readPack(const uchar *p);

// The LPCM header of a private stream 1 packet whose sub-stream is 0xA0.
LpcmHeader readLpcmHeader(const uchar *pack, const PesPacket &packet);
inline constexpr int kLpcmHeaderBytes = 7; // sub-stream byte and six header bytes

} // namespace corvala::mux
