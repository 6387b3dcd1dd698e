#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace corvala::mux {

// Format and data chunk of a PCM WAV file.
struct WavInfo
{
    QString path;
    int sampleRate = 0;
    int bits = 0;
    int channels = 0;
    qint64 dataOffset = 0; // first audio byte
    qint64 frames = 0;     // sample frames (one sample per channel)

    int frameBytes() const { return channels * bits / 8; }
    qint64 dataBytes() const { return frames * frameBytes(); }
    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0.0; }
    bool sameFormat(const WavInfo &o) const
    {
        return sampleRate == o.sampleRate && bits == o.bits && channels == o.channels;
    }
    QString formatText() const; // "96 kHz 24-bit stereo"
};

// Reads the RIFF header of path. On failure returns nullopt and sets error to a plain sentence.
// Accepts only what DVD LPCM carries here: 48 or 96 kHz, stereo, 16 or 24 bit, linear PCM.
std::optional<WavInfo> readWavInfo(const QString &path, QString *error);

} // namespace corvala::mux
