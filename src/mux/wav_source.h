#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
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
// Accepts only what DVD LPCM carries here: 48 or 96 kHz, stereo, 16 or 24 bit, linear PCM, also as
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format and all bits of each sample valid. A path that is
// not a regular file (a folder, FIFO, device) is refused without being opened.
std::optional<WavInfo> readWavInfo(const QString &path, QString *error);

// Reads n bytes at offset into buf; returns the count read (short at the end), -1 on an error.
using WavReadAt = std::function<qint64(char *buf, qint64 n, qint64 offset)>;

// The chunk walk of readWavInfo over any source of length bytes: it steps from chunk to chunk by
// their sizes and stops at the first chunk whose name is not printable ASCII.
std::optional<WavInfo> parseWavHeader(const WavReadAt &readAt, qint64 length, const QString &path, QString *error);

// DVD LPCM sample group: 2 sample frames for 24 bit, 1 for 16 bit.
int lpcmGroupBytes(int bits, int channels);
int lpcmGroupFrames(int bits);
// Bytes of one LPCM access unit (1/600 s).
int lpcmFrameBytes(int sampleRate, int bits, int channels);
// LPCM payload length of a track: a 24-bit track with an odd frame count gets one zero frame.
qint64 lpcmBytes(const WavInfo &wav);
// Second byte of the LPCM header: word length, sampling frequency and channel count.
quint8 lpcmFormatByte(int sampleRate, int bits, int channels);

// Converts whole groups of little-endian WAV frames to DVD LPCM order (big-endian;
// for 24 bit the upper 16 bits of both frames first, then their low bytes).
void wavToLpcm(const char *wav, char *lpcm, qint64 groups, int bits, int channels);

// Sequential reader that yields a track's LPCM bytes, zero padding included.
class LpcmReader
{
public:
    explicit LpcmReader(const WavInfo &wav);
    ~LpcmReader();
    LpcmReader(const LpcmReader &) = delete;
    LpcmReader &operator=(const LpcmReader &) = delete;

    qint64 total() const { return m_total; }
    qint64 position() const { return m_pos; }
    // Copies the next n bytes (n a multiple of the group size) into out; throws on read errors.
    void read(char *out, qint64 n);

private:
    void refill();

    WavInfo m_wav;
    int m_fd = -1;
    qint64 m_total = 0;
    qint64 m_pos = 0;       // LPCM bytes handed out
    qint64 m_readWav = 0;   // WAV data bytes read so far
    QByteArray m_wavBuf;
    QByteArray m_buf;       // converted bytes not yet handed out
    qsizetype m_bufPos = 0;
};

} // namespace corvala::mux
