#pragma once

#include "mux/input/audio_source.h"
#include "mux/input/wav_source.h"
#include "mux/stream/audio_digest.h"

#include <QByteArray>
#include <QList>

#include <memory>

namespace corvala::mux {

// DVD LPCM sample group: 2 sample frames for 24 bit, 1 for 16 bit.
int lpcmGroupBytes(int bits, int channels);
int lpcmGroupFrames(int bits);
// Bytes of one LPCM access unit (1/600 s).
int lpcmFrameBytes(int sampleRate, int bits, int channels);
// Second byte of the LPCM header: word length, sampling frequency and channel count.
quint8 lpcmFormatByte(int sampleRate, int bits, int channels);

// Converts whole groups of little-endian WAV frames to DVD LPCM order (big-endian;
// for 24 bit the upper 16 bits of both frames first, then their low bytes), and back.
void wavToLpcm(const char *wav, char *lpcm, qint64 groups, int bits, int channels);
void lpcmToWav(const char *lpcm, char *wav, qint64 groups, int bits, int channels);

// Reads the audio of several tracks of one format back to back (WAV data chunks as they lie, FLAC
// files decoded to little-endian sample frames, Dolby Digital and DTS frames as they lie) as one
// stream; nothing inserted or lost at the joins. The next track's source is made while one is read, so a FLAC is decoded ahead of its turn.
// Throws MuxError.
class ConcatenatedAudio
{
public:
    explicit ConcatenatedAudio(const QList<TrackAudio> &tracks,
                               const FlacDecoding &decoding = FlacDecoding::forThisMachine());
    ~ConcatenatedAudio();
    ConcatenatedAudio(const ConcatenatedAudio &) = delete;
    ConcatenatedAudio &operator=(const ConcatenatedAudio &) = delete;

    qint64 totalBytes() const { return m_total; }
    qint64 position() const { return m_pos; }
    // Copies up to n bytes; returns how many (0 at the end).
    qint64 read(char *out, qint64 n);

private:
    void openTrack(int i);

    QList<TrackAudio> m_tracks;
    FlacDecoding m_decoding;
    qint64 m_total = 0;
    qint64 m_pos = 0;
    int m_track = -1;
    std::unique_ptr<AudioSource> m_source;
    std::unique_ptr<AudioSource> m_ahead; // of the track after m_track
    qint64 m_trackLeft = 0;
};

// The title's audio stream: the tracks back to back, as LPCM in DVD order with the last group
// completed by zero samples, or as the Dolby Digital or DTS frames of the files. Reads ahead in
// large blocks.
class TitleAudio
{
public:
    explicit TitleAudio(const QList<TrackAudio> &tracks);

    qint64 total() const { return m_total; }
    qint64 position() const { return m_pos; }
    qint64 paddingBytes() const { return m_total - m_source.totalBytes(); }
    // Copies the next n bytes (for LPCM a multiple of the group size) into out.
    void read(char *out, qint64 n);
    // Digests of the stream made so far, for the disc check to compare with what a player plays.
    AudioDigests digests() const { return m_digest.result(); }

private:
    void refill();

    ConcatenatedAudio m_source;
    bool m_lpcm;
    int m_bits;
    int m_channels;
    int m_group; // bytes read and converted as one: an LPCM sample group, else 1
    qint64 m_total = 0;
    qint64 m_pos = 0;
    QByteArray m_wavBuf;
    QByteArray m_buf;
    qsizetype m_bufPos = 0;
    AudioDigest m_digest;
};

} // namespace corvala::mux
