#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace corvala::mux {

// Format and length of a track's linear PCM: the data chunk of a WAV file, or a FLAC file's stream
// decoded (frames from its STREAMINFO).
struct WavInfo
{
    enum class Coding { Wav, Flac };

    QString path;
    int sampleRate = 0;
    int bits = 0;
    int channels = 0;
    qint64 dataOffset = 0; // first audio byte
    qint64 frames = 0;     // sample frames (one sample per channel)
    Coding coding = Coding::Wav;
    std::array<quint8, 16> md5{}; // FLAC: the MD5 signature of the decoded audio; all zero when it has none

    int frameBytes() const { return channels * bits / 8; }
    qint64 dataBytes() const { return frames * frameBytes(); }
    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0.0; }
    bool sameFormat(const WavInfo &o) const
    {
        return sampleRate == o.sampleRate && bits == o.bits && channels == o.channels;
    }
    QString formatText() const; // "96 kHz 24-bit stereo"
    bool isFlac() const { return coding == Coding::Flac; }
    bool hasSignature() const { return md5 != std::array<quint8, 16>{}; }
};

// Reads the RIFF header of path; a failure says why in a plain sentence.
// Accepts only what DVD LPCM carries here: 48 or 96 kHz, stereo, 16 or 24 bit, linear PCM, also as
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format and all bits of each sample valid. A path that is
// not a regular file (a folder, FIFO, device) is refused without being opened.
Result<WavInfo> readWavInfo(const QString &path);

// Reads n bytes at offset into buf; returns the count read (short at the end), -1 on an error.
using WavReadAt = std::function<qint64(char *buf, qint64 n, qint64 offset)>;

// The chunk walk of readWavInfo over any source of length bytes: it steps from chunk to chunk by
// their sizes and stops at the first chunk whose name is not printable ASCII.
Result<WavInfo> parseWavHeader(const WavReadAt &readAt, qint64 length, const QString &path);

} // namespace corvala::mux
