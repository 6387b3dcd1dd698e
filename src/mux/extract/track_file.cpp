/*
 * Writes extracted audio to disc, each track under a temporary name until it is complete. dvdToInt
 * unpacks the DVD's grouped LPCM bytes into signed integers, which a track from pcmTrackFile takes
 * through put() and stores as WAV or FLAC; coded audio passes through CodedTrackFile unchanged.
 * All of them write through a PendingFile, whose commit() gives the file its final name and whose
 * destructor removes it if that did not happen. So finish() has to be the last call on a track,
 * and a track dropped without it leaves no file.
 */
#include "mux/extract/track_file.h"

#include "mux/input/mux_error.h"

#include <QFile>

#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

// Reads errno as the failed call left it, so no other system call may come between the two.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Lowest byte first, cutting off what lies above the given count: 0x0102 in two bytes becomes 02
// 01. Negative samples cast to quint32 keep their two's complement bytes this way.
void putLe(char *p, quint32 v, int bytes)
{
    for (int b = 0; b < bytes; ++b)
        p[b] = char(v >> (8 * b));
}

// A canonical 44-byte PCM WAV header; 20-bit samples travel in 24-bit words.
QByteArray wavHeader(const PcmFormat &f, qint64 dataBytes)
{
    // At 48000 Hz, 24 bit and 2 channels a frame takes 6 bytes and a second 288000.
    const int container = f.bits == 16 ? 2 : 3;
    QByteArray h(44, '\0');
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, so it is the other 36 header bytes plus the
    // data.
    putLe(h.data() + 4, quint32(36 + dataBytes), 4);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    putLe(h.data() + 16, 16, 4);
    putLe(h.data() + 20, 1, 2);
    putLe(h.data() + 22, quint32(f.channels), 2);
    putLe(h.data() + 24, quint32(f.sampleRate), 4);
    putLe(h.data() + 28, quint32(f.sampleRate * f.channels * container), 4);
    putLe(h.data() + 32, quint32(f.channels * container), 2);
    putLe(h.data() + 34, quint32(container * 8), 2);
    std::memcpy(h.data() + 36, "data", 4);
    putLe(h.data() + 40, quint32(dataBytes), 4);
    return h;
}

class PcmTrack : public PcmTrackFile
{
public:
    PcmTrack(const QString &folder, const QString &name, const PcmFormat &format) : m_file(folder, name), m_format(format) {}

protected:
    PendingFile m_file;
    PcmFormat m_format;
};

class WavTrack : public PcmTrack
{
public:
    WavTrack(const QString &folder, const QString &name, const PcmFormat &format) : PcmTrack(folder, name, format)
    {
        // Holds the place of the header, with a data length of 0, until finish() knows the real
        // one.
        const QByteArray h = wavHeader(format, 0);
        m_file.write(h.constData(), h.size());
    }
    void finish() override
    {
        const qint64 data = m_file.size() - 44;
        // The RIFF size field is 32 bits wide and has to hold the data plus 36.
        if (data > 0xFFFFFFFFLL - 36)
            throw MuxError(QStringLiteral("the track is too long for a WAV file (over 4 GiB); write FLAC instead"));
        // Must come before commit(), which closes the descriptor.
        m_file.writeAt(0, wavHeader(m_format, data));
        m_file.commit();
    }

    void put(const qint32 *samples, qint64 frames) override
    {
        const int bytes = m_format.bits == 16 ? 2 : 3;
        // Moves a 20-bit sample to the top of its 24-bit word: 0x12345 becomes 0x123450, stored as
        // 50 34 12.
        const int shift = m_format.bits == 20 ? 4 : 0;
        const qint64 n = frames * m_format.channels;
        m_out.resize(n * bytes);
        for (qint64 i = 0; i < n; ++i)
            putLe(m_out.data() + i * bytes, quint32(samples[i]) << shift, bytes);
        m_file.write(m_out.constData(), m_out.size());
    }

private:
    QByteArray m_out;
};

// Feeds libFLAC, which hands its output back through the static callbacks below, with this object
// as their data pointer. A write error is kept in m_error on the way through libFLAC and thrown
// again by put() or finish().
class FlacTrack : public PcmTrack
{
public:
    FlacTrack(const QString &folder, const QString &name, const PcmFormat &format)
        : PcmTrack(folder, name, format), m_encoder(FLAC__stream_encoder_new())
    {
        if (!m_encoder)
            throw MuxError(QStringLiteral("libFLAC cannot make an encoder"));
        // libFLAC accepts these settings only before the encoder is initialised.
        FLAC__stream_encoder_set_channels(m_encoder, unsigned(format.channels));
        FLAC__stream_encoder_set_bits_per_sample(m_encoder, unsigned(format.bits));
        FLAC__stream_encoder_set_sample_rate(m_encoder, unsigned(format.sampleRate));
        FLAC__stream_encoder_set_compression_level(m_encoder, 5); // the MD5 signature is on by default
        // The seek and tell callbacks let libFLAC return to the start at the end and fill in the
        // stream totals and the MD5 signature.
        if (FLAC__stream_encoder_init_stream(m_encoder, writeTo, seekTo, tellAt, nullptr, this)
            != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
            throw MuxError(QStringLiteral("libFLAC cannot start the encoder: %1").arg(state()));
    }
    // m_file belongs to the base class, so it is still alive while the encoder is deleted.
    ~FlacTrack() override { FLAC__stream_encoder_delete(m_encoder); }
    void finish() override
    {
        // Writes the frames still buffered and updates the header through the callbacks, so the
        // commit has to wait for it.
        if (!FLAC__stream_encoder_finish(m_encoder))
            throw MuxError(QStringLiteral("libFLAC cannot complete the file: %1").arg(state()));
        if (!m_error.isEmpty())
            throw MuxError(m_error);
        m_file.commit();
    }
    void put(const qint32 *samples, qint64 frames) override
    {
        // frames counts samples per channel, which is also how libFLAC counts here.
        if (!FLAC__stream_encoder_process_interleaved(m_encoder, samples, unsigned(frames)))
            throw MuxError(m_error.isEmpty() ? QStringLiteral("libFLAC cannot encode: %1").arg(state()) : m_error);
    }

private:
    QString state() const
    {
        return QString::fromLatin1(FLAC__stream_encoder_get_resolved_state_string(m_encoder));
    }
    static FLAC__StreamEncoderWriteStatus writeTo(const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes,
                                                  uint32_t, uint32_t, void *data)
    {
        auto *self = static_cast<FlacTrack *>(data);
        // An exception must not unwind through libFLAC's C code, so it ends here as a status and a
        // saved reason.
        try {
            self->m_file.write(reinterpret_cast<const char *>(buffer), qint64(bytes));
        } catch (const MuxError &e) {
            self->m_error = e.reason();
            return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        }
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    static FLAC__StreamEncoderSeekStatus seekTo(const FLAC__StreamEncoder *, FLAC__uint64 offset, void *data)
    {
        auto *self = static_cast<FlacTrack *>(data);
        // Moves the descriptor's own offset, which is where PendingFile::write() writes next.
        return ::lseek(self->m_file.fd(), off_t(offset), SEEK_SET) < 0 ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                                                                       : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus tellAt(const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *data)
    {
        auto *self = static_cast<FlacTrack *>(data);
        const off_t at = ::lseek(self->m_file.fd(), 0, SEEK_CUR);
        if (at < 0)
            return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        *offset = FLAC__uint64(at);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    FLAC__StreamEncoder *m_encoder;
    QString m_error;
};

} // namespace

PendingFile::PendingFile(const QString &folder, const QString &name) : m_path(folder + QLatin1Char('/') + name)
{
    // The temporary lies in the target folder so that the later rename stays within one file
    // system.
    QByteArray temp = QFile::encodeName(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
    m_fd.reset(::mkstemp(temp.data()));
    if (!m_fd.valid())
        throw MuxError(QStringLiteral("%1 cannot be written: %2").arg(m_path, errnoText()));
    // mkstemp has replaced the X's in temp with the name it chose, so the name is only known now.
    m_temp = QFile::decodeName(temp);
}

PendingFile::~PendingFile()
{
    // Also covers a commit() that failed part way, since m_done is set only after the rename.
    if (!m_done)
        ::unlink(QFile::encodeName(m_temp).constData());
}

void PendingFile::write(const char *data, qint64 n)
{
    // One call may write less than asked, so the loop goes on with the rest; an interrupted call
    // is simply repeated.
    while (n > 0) {
        const ssize_t w = ::write(m_fd.get(), data, size_t(n));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw MuxError(QStringLiteral("%1 cannot be written: %2").arg(m_path, errnoText()));
        data += w;
        n -= w;
        // Keeps the furthest offset reached, not the sum of bytes: after 1000 bytes, going back to
        // rewrite the header leaves the size at 1000.
        m_size = std::max(m_size, qint64(::lseek(m_fd.get(), 0, SEEK_CUR)));
    }
}

void PendingFile::writeAt(qint64 offset, const QByteArray &data)
{
    // pwrite leaves the descriptor's offset alone, and m_size is not touched.
    if (::pwrite(m_fd.get(), data.constData(), size_t(data.size()), off_t(offset)) != data.size())
        throw MuxError(QStringLiteral("%1 cannot be written: %2").arg(m_path, errnoText()));
}

void PendingFile::commit()
{
    // mkstemp creates the file readable by its owner only, hence the fchmod. The fsync comes
    // before the rename so that the final name does not appear ahead of the data, and release()
    // gives up the descriptor so that it is not closed twice.
    if (::fchmod(m_fd.get(), 0644) != 0 || ::fsync(m_fd.get()) != 0 || ::close(m_fd.release()) != 0)
        throw MuxError(QStringLiteral("%1 cannot be written: %2").arg(m_path, errnoText()));
    // Replaces a file that already has the final name.
    if (::rename(QFile::encodeName(m_temp).constData(), QFile::encodeName(m_path).constData()) != 0)
        throw MuxError(QStringLiteral("%1 cannot be written: %2").arg(m_path, errnoText()));
    m_done = true;
}

int dvdGroupFrames(const PcmFormat &format)
{
    return format.bits == 16 ? 1 : 2;
}

int dvdGroupBytes(const PcmFormat &format)
{
    // Two channels give 4 bytes at 16 bit, 10 at 20 bit and 12 at 24 bit. Pairing the frames keeps
    // 20-bit groups in whole bytes even for one channel, with 5.
    return dvdGroupFrames(format) * format.channels * format.bits / 8;
}

void dvdToInt(const uchar *dvd, qint32 *out, qint64 groups, const PcmFormat &format)
{
    const int n = dvdGroupFrames(format) * format.channels; // samples in a group
    const int groupBytes = dvdGroupBytes(format);
    for (qint64 g = 0; g < groups; ++g, dvd += groupBytes, out += n) {
        // The upper 16 bits of every sample first, then the rest: a byte each (24 bit), a nibble each (20 bit).
        for (int s = 0; s < n; ++s)
            out[s] = qint16((dvd[2 * s] << 8) | dvd[2 * s + 1]);
        // The low parts follow the n two-byte upper parts.
        const uchar *low = dvd + 2 * n;
        // The upper part carries the sign and the low part is added unsigned: FF FE with low byte
        // 10 gives -2 * 256 + 16 = -496. At 20 bit, even samples take the upper nibble of a shared
        // byte and odd ones the lower.
        for (int s = 0; s < n && format.bits != 16; ++s)
            out[s] = format.bits == 24 ? out[s] * 256 + low[s] : out[s] * 16 + ((s % 2 ? low[s / 2] : low[s / 2] >> 4) & 0x0F);
    }
}

CodedTrackFile::CodedTrackFile(const QString &folder, const QString &name) : m_file(folder, name) {}

void CodedTrackFile::append(const char *data, qint64 n)
{
    m_file.write(data, n);
}

void CodedTrackFile::finish()
{
    m_file.commit();
}

// The temporary file is created at once, so a folder that cannot be written to throws here, before
// any audio is passed in.
std::unique_ptr<PcmTrackFile> pcmTrackFile(const QString &folder, const QString &name, const PcmFormat &format, bool flac)
{
    if (flac)
        return std::make_unique<FlacTrack>(folder, name, format);
    return std::make_unique<WavTrack>(folder, name, format);
}

} // namespace corvala::mux
