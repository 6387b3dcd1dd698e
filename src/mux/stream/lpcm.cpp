/*
 * Turns WAV-ordered sample bytes into disc order and back, and presents the tracks as one
 * forward-only stream. TitleAudio hands out bytes from a buffer; once that is used up, it draws up
 * to 1 MiB from ConcatenatedAudio, which moves from track to track, then pads, reorders and
 * digests the block. A source that runs short ends in a MuxError.
 */
#include "mux/stream/lpcm.h"

#include "mux/input/mux_error.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvala::mux {

int lpcmGroupFrames(int bits)
{
    return bits == 16 ? 1 : 2;
}

int lpcmGroupBytes(int bits, int channels)
{
    return lpcmGroupFrames(bits) * channels * bits / 8;
}

// The division by 600 comes first, so the rate must be a multiple of it: 48000 Hz gives 80 sample
// frames, and 24-bit stereo then takes 80 * 2 * 24 / 8 = 480 bytes.
int lpcmFrameBytes(int sampleRate, int bits, int channels)
{
    return sampleRate / 600 * channels * bits / 8;
}

// For example, 96 kHz 24-bit stereo gives 0x80 | 0x10 | 1 = 0x91.
quint8 lpcmFormatByte(int sampleRate, int bits, int channels)
{
    const int quant = bits == 16 ? 0 : bits == 20 ? 1 : 2;
    const int freq = sampleRate == 96000 ? 1 : 0;
    return quint8((quant << 6) | (freq << 4) | ((channels - 1) & 7));
}

void wavToLpcm(const char *wav, char *lpcm, qint64 groups, int bits, int channels)
{
    if (bits == 16) {
        const qint64 samples = groups * channels;
        for (qint64 i = 0; i < samples; ++i) {
            lpcm[2 * i] = wav[2 * i + 1];
            lpcm[2 * i + 1] = wav[2 * i];
        }
        return;
    }
    // 24 bit: a group is two frames; high 16 bits of every sample, then the low bytes.
    const int samples = 2 * channels;
    // A stereo group is 4 samples in 12 bytes: the first sample's bytes 2 and 1 go to 0 and 1, its
    // low byte 0 goes to 8. The two buffers must not overlap, as input is still read after output
    // is written.
    for (qint64 g = 0; g < groups; ++g) {
        const char *in = wav + g * samples * 3;
        char *out = lpcm + g * samples * 3;
        for (int s = 0; s < samples; ++s) {
            out[2 * s] = in[3 * s + 2];
            out[2 * s + 1] = in[3 * s + 1];
            out[2 * samples + s] = in[3 * s];
        }
    }
}

void lpcmToWav(const char *lpcm, char *wav, qint64 groups, int bits, int channels)
{
    if (bits == 16) {
        const qint64 samples = groups * channels;
        for (qint64 i = 0; i < samples; ++i) {
            wav[2 * i] = lpcm[2 * i + 1];
            wav[2 * i + 1] = lpcm[2 * i];
        }
        return;
    }
    const int samples = 2 * channels;
    for (qint64 g = 0; g < groups; ++g) {
        const char *in = lpcm + g * samples * 3;
        char *out = wav + g * samples * 3;
        for (int s = 0; s < samples; ++s) {
            out[3 * s + 2] = in[2 * s];
            out[3 * s + 1] = in[2 * s + 1];
            out[3 * s] = in[2 * samples + s];
        }
    }
}

ConcatenatedAudio::ConcatenatedAudio(const QList<TrackAudio> &tracks, const FlacDecoding &decoding)
    : m_tracks(tracks), m_decoding(decoding)
{
    for (const TrackAudio &w : tracks)
        m_total += w.dataBytes();
}

ConcatenatedAudio::~ConcatenatedAudio() = default;

void ConcatenatedAudio::openTrack(int i)
{
    m_track = i;
    // After the first track, the source is the one the previous call made ahead.
    m_source = m_ahead ? std::move(m_ahead) : makeAudioSource(m_tracks[i], i + 1, m_decoding);
    m_ahead.reset();
    if (i + 1 < m_tracks.size())
        m_ahead = makeAudioSource(m_tracks[i + 1], i + 2, m_decoding);
    m_trackLeft = m_tracks[i].dataBytes();
    // read() asks an empty track for no bytes, so its source is finished here.
    if (m_trackLeft == 0)
        m_source->finish();
}

qint64 ConcatenatedAudio::read(char *out, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        // Also zero before the first read, which is how track 0 gets opened.
        if (m_trackLeft == 0) {
            if (m_track + 1 >= m_tracks.size())
                break;
            openTrack(m_track + 1);
            continue;
        }
        const qint64 got = m_source->read(out + done, std::min(n - done, m_trackLeft));
        if (got <= 0)
            throw MuxError(QStringLiteral("The file %1 ended before its audio was read.").arg(m_tracks[m_track].path),
                           {}, {}, m_track + 1);
        done += got;
        m_trackLeft -= got;
        m_pos += got;
        if (m_trackLeft == 0)
            m_source->finish();
    }
    return done;
}

TitleAudio::TitleAudio(const QList<TrackAudio> &tracks)
    : m_source(tracks)
    , m_lpcm(tracks.isEmpty() || tracks.first().isLpcm())
    , m_bits(tracks.isEmpty() ? 16 : tracks.first().bits)
    , m_channels(tracks.isEmpty() ? 2 : tracks.first().channels)
    , m_group(m_lpcm ? lpcmGroupBytes(m_bits, m_channels) : 1)
    , m_digest([&] {
        QList<qint64> starts; // of the tracks after the first
        qint64 at = 0;
        // Running sums give each track's end; the last is the end of the stream and no cut.
        // Lengths 100, 50 and 30 leave cuts at 100 and 150.
        for (const TrackAudio &t : tracks)
            starts << (at += t.dataBytes());
        if (!starts.isEmpty())
            starts.removeLast();
        return starts;
    }())
{
    // Rounds up to whole groups: 30 bytes of 24-bit stereo (5 frames) become 36.
    m_total = (m_source.totalBytes() + m_group - 1) / m_group * m_group;
}

void TitleAudio::refill()
{
    constexpr qint64 kBlock = 1 << 20;
    // Whole groups only, so that none is split between two conversions.
    const qint64 want = std::min<qint64>(kBlock / m_group * m_group, m_total - m_pos - (m_buf.size() - m_bufPos));
    m_wavBuf.resize(want);
    qint64 got = m_source.read(m_wavBuf.data(), want);
    // The end of the last track: zero samples complete the group.
    std::memset(m_wavBuf.data() + got, 0, size_t(want - got));
    m_buf.resize(want);
    if (m_lpcm)
        wavToLpcm(m_wavBuf.constData(), m_buf.data(), want / m_group, m_bits, m_channels);
    else
        std::memcpy(m_buf.data(), m_wavBuf.constData(), size_t(want));
    // Taken after padding and reordering, so the digests match the bytes handed out, though they
    // run ahead of read() by what is still buffered.
    m_digest.add(m_buf.constData(), want);
    m_bufPos = 0;
}

// n must not exceed what is left of total(), because refill() adds nothing at the end.
void TitleAudio::read(char *out, qint64 n)
{
    while (n > 0) {
        if (m_bufPos == m_buf.size())
            refill();
        const qint64 take = std::min<qint64>(n, m_buf.size() - m_bufPos);
        std::memcpy(out, m_buf.constData() + m_bufPos, size_t(take));
        out += take;
        n -= take;
        m_bufPos += take;
        m_pos += take;
    }
}

} // namespace corvala::mux
