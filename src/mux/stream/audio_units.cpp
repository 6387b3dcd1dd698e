#include "mux/stream/audio_units.h"

#include "mux/stream/lpcm.h"
#include "mux/stream/title_plan.h"

namespace corvala::mux {

AudioUnits audioUnits(const TitlePlan &title)
{
    AudioUnits u;
    if (title.audioKind == TrackAudioKind::Lpcm) {
        u.subStream = 0xA0;
        u.unitBytes = lpcmFrameBytes(title.sampleRate, title.bits, title.channels);
        u.unitTicks = 150;
        u.pieceBytes = lpcmGroupBytes(title.bits, title.channels);
        u.headerBytes = 7;
        u.lpcmFormat = lpcmFormatByte(title.sampleRate, title.bits, title.channels);
        u.streamBytes = (title.totalSamples + title.paddingSamples) * title.channels * title.bits / 8;
        return u;
    }
    u.subStream = title.audioKind == TrackAudioKind::Dts ? 0x88 : 0x80;
    u.unitBytes = title.codedFrameBytes;
    u.unitTicks = int(qint64(title.codedFrameSamples) * 90000 / title.sampleRate);
    u.headerBytes = kCodedAudioHeader;
    u.streamBytes = audioStreamByte(title, title.totalSamples);
    return u;
}

qint64 audioStreamByte(const TitlePlan &title, qint64 sample)
{
    if (title.audioKind != TrackAudioKind::Lpcm)
        return sample / title.codedFrameSamples * title.codedFrameBytes;
    return sample * (title.channels * title.bits / 8);
}

qint64 audioStreamSample(const TitlePlan &title, qint64 byte)
{
    if (title.audioKind != TrackAudioKind::Lpcm)
        return byte / title.codedFrameBytes * title.codedFrameSamples;
    return byte / (title.channels * title.bits / 8);
}

int AudioUnits::putHeader(uchar *p, qint64 from, qint64 payload) const
{
    // The access units that start in this packet; the pointer counts from the pointer's last byte
    // to the first byte of the first of them.
    const qint64 f0 = (from + unitBytes - 1) / unitBytes;
    const qint64 fEnd = (from + payload + unitBytes - 1) / unitBytes;
    const qint64 count = fEnd - f0;
    const int after = headerBytes - 4; // header bytes after the pointer
    const int pointer = count > 0 ? int(after + 1 + f0 * unitBytes - from) : 0;
    p[0] = subStream;
    p[1] = uchar(count);
    p[2] = uchar(pointer >> 8);
    p[3] = uchar(pointer);
    if (!lpcm())
        return headerBytes;
    const qint64 firstUnit = count > 0 ? f0 : from / unitBytes;
    p[4] = uchar(firstUnit % 20); // no emphasis, not muted, frame number in the group of frames
    p[5] = lpcmFormat;
    p[6] = 0x80;                  // no dynamic range control
    return headerBytes;
}

} // namespace corvala::mux
