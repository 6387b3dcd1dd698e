#pragma once

#include "mux/stream/pack_reader.h"

#include <QtGlobal>

namespace corvala::mux {

// Holds every pack, system and PES header of the title to what our muxer writes: the pack header's
// markers and mux rate, SCRs rising no faster than that rate lets a player read, the navigation
// pack's system header and PCI and DSI packets, PES flags and stuffing, padding with no end code in
// it. The LPCM header's bytes are TitleScan's, which knows the audio's place.
class StreamHeaders
{
public:
    // audioSubStream: the private stream 1 sub-stream of the title's audio.
    explicit StreamHeaders(int audioSubStream) : m_audioSubStream(audioSubStream) {}
    // A pack of the title, in the stream's order; track names it in a fault.
    void pack(const uchar *p, const Pack &pack, quint32 sector, int track);

private:
    void packHeader(const uchar *p, const Pack &pack, quint32 sector, int track);
    void navPack(const uchar *p, quint32 sector, int track) const;
    void pes(const uchar *p, const PesPacket &pes, quint32 sector, int track) const;

    int m_audioSubStream;
    qint64 m_lastScr = -1;
};

} // namespace corvala::mux
