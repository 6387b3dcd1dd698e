#pragma once

// How the title's audio goes into private stream 1: linear PCM in access units of 1/600 s carried in
// whole sample groups (sub-stream 0xA0, a 7-byte header), Dolby Digital (0x80) and DTS (0x88) frames
// as they are (a 4-byte header), each frame an access unit.

#include <QtGlobal>

namespace corvala::mux {

struct TitlePlan;

inline constexpr int kCodedAudioHeader = 4; // sub-stream id, frame count, pointer

struct AudioUnits
{
    quint8 subStream = 0xA0;
    int unitBytes = 0;   // one access unit
    int unitTicks = 0;   // its length at 90 kHz
    int pieceBytes = 1;  // a packet carries whole pieces (LPCM sample groups), fewer only where a chapter starts
    int headerBytes = 0; // the sub-stream header after the PES header
    quint8 lpcmFormat = 0;   // LPCM: word length, sampling frequency, channels
    qint64 streamBytes = 0;  // the title's whole audio stream

    bool lpcm() const { return subStream == 0xA0; }
    // Writes the sub-stream header at p for a packet carrying payload bytes from byte `from` of the
    // stream: the access units that start in it and where the first starts. Returns its length.
    int putHeader(uchar *p, qint64 from, qint64 payload) const;
};

AudioUnits audioUnits(const TitlePlan &title);

// The byte of the title's audio stream where a sample frame starts (LPCM), or the coded frame that
// holds it; and the first sample frame of the LPCM sample frame or coded frame that holds a byte.
qint64 audioStreamByte(const TitlePlan &title, qint64 sample);
qint64 audioStreamSample(const TitlePlan &title, qint64 byte);

} // namespace corvala::mux
