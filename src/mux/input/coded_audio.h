#pragma once

#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QString>

namespace corvala::mux {

// What a Dolby Digital (AC-3) or DTS elementary stream holds, every frame walked: frames that go
// onto the disc as they are, back to back, all of one format.
struct CodedAudioInfo
{
    enum class Coding { DolbyDigital, Dts };

    QString path;
    Coding coding = Coding::DolbyDigital;
    int sampleRate = 0;
    int channelMode = 0;      // acmod (AC-3) or AMODE (DTS)
    bool lfe = false;         // lfeon (AC-3) or LFF not 0 (DTS)
    int channels = 0;         // with the LFE channel
    int bitRate = 0;          // bit/s as the header tells it
    int frameBytes = 0;
    int samplesPerFrame = 0;  // 1536 (AC-3), (NBLKS+1)*32 (DTS)
    qint64 frames = 0;

    qint64 samples() const { return frames * samplesPerFrame; }
    qint64 dataBytes() const { return frames * frameBytes; }
    bool sameFormat(const CodedAudioInfo &o) const
    {
        return coding == o.coding && sampleRate == o.sampleRate && channelMode == o.channelMode && lfe == o.lfe
            && bitRate == o.bitRate && frameBytes == o.frameBytes && samplesPerFrame == o.samplesPerFrame;
    }
    QString formatText() const; // "48 kHz 3/2+LFE 448 kbit/s"
};

// Walks every frame of the .ac3 or .dts file at path and holds it to what DVD-Video carries: 48 kHz,
// AC-3 up to 448 kbit/s, DTS up to 1536 kbit/s, frames that parse, back to back to the end of the file,
// all of one format; AC-3 frames with both checksums right. A path that is not a regular file is
// refused without being opened.
Result<CodedAudioInfo> readCodedAudioInfo(const QString &path, CodedAudioInfo::Coding coding);

// The same walk over any source of length bytes.
Result<CodedAudioInfo> parseCodedAudio(const WavReadAt &readAt, qint64 length, const QString &path,
                                       CodedAudioInfo::Coding coding);

} // namespace corvala::mux
