#pragma once

#include <QString>

#include <array>

namespace corvala::mux {

// What a track's audio is on the disc: linear PCM (from a WAV or FLAC file), Dolby Digital or DTS.
enum class TrackAudioKind { Lpcm, DolbyDigital, Dts };

// "LPCM", "Dolby Digital" or "DTS".
QString audioKindName(TrackAudioKind kind);

// Format and length of a track's audio: the data chunk of a WAV file, a FLAC file's stream decoded
// (frames from its STREAMINFO), or the frames of a Dolby Digital (AC-3) or DTS file, which go onto
// the disc as they are.
struct TrackAudio
{
    enum class Coding { Wav, Flac, DolbyDigital, Dts };

    QString path;
    int sampleRate = 0;
    int bits = 0;          // linear PCM only
    int channels = 0;      // with the LFE channel
    qint64 dataOffset = 0; // first audio byte
    qint64 frames = 0;     // sample frames (one sample per channel)
    Coding coding = Coding::Wav;
    std::array<quint8, 16> md5{}; // FLAC: the MD5 signature of the decoded audio; all zero when it has none
    // Dolby Digital and DTS: every coded frame alike.
    int codedFrameBytes = 0;
    int codedFrameSamples = 0; // 1536 (AC-3), (NBLKS+1)*32 (DTS)
    int bitRate = 0;           // bit/s as the header tells it
    int channelMode = 0;       // acmod (AC-3) or AMODE (DTS)
    bool lfe = false;

    TrackAudioKind kind() const
    {
        return coding == Coding::DolbyDigital ? TrackAudioKind::DolbyDigital
               : coding == Coding::Dts        ? TrackAudioKind::Dts
                                              : TrackAudioKind::Lpcm;
    }
    bool isLpcm() const { return kind() == TrackAudioKind::Lpcm; }
    bool isFlac() const { return coding == Coding::Flac; }
    bool hasSignature() const { return md5 != std::array<quint8, 16>{}; }
    // Bytes of one sample frame of linear PCM.
    int frameBytes() const { return channels * bits / 8; }
    qint64 codedFrames() const { return codedFrameSamples > 0 ? frames / codedFrameSamples : 0; }
    // The bytes the disc's audio stream takes from this track.
    qint64 dataBytes() const { return isLpcm() ? frames * frameBytes() : codedFrames() * codedFrameBytes; }
    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0.0; }
    bool sameFormat(const TrackAudio &o) const
    {
        return kind() == o.kind() && sampleRate == o.sampleRate && bits == o.bits && channels == o.channels
            && codedFrameBytes == o.codedFrameBytes && codedFrameSamples == o.codedFrameSamples
            && bitRate == o.bitRate && channelMode == o.channelMode && lfe == o.lfe;
    }
    // "96 kHz 24-bit stereo", "Dolby Digital 48 kHz 3/2+LFE 448 kbit/s"
    QString formatText() const;
};

} // namespace corvala::mux
