#include "mux/wav_source.h"

#include "mux/mux_error.h"

#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

QString WavInfo::formatText() const
{
    return QStringLiteral("%1 kHz %2-bit %3")
        .arg(sampleRate / 1000)
        .arg(bits)
        .arg(channels == 2 ? QStringLiteral("stereo") : QStringLiteral("%1 channels").arg(channels));
}

namespace {

qint64 preadAll(int fd, char *buf, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, size_t(n - done), off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += r;
    }
    return done;
}

} // namespace

std::optional<WavInfo> readWavInfo(const QString &path, QString *error)
{
    auto bad = [&](const QString &why) -> std::optional<WavInfo> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bad(errno == ENOENT ? QStringLiteral("the file %1 is missing.").arg(path)
                                   : QStringLiteral("the file %1 cannot be read (%2).")
                                         .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return bad(QStringLiteral("%1 is not a file.").arg(path));
    }
    const qint64 length = st.st_size;
    char head[12];
    if (preadAll(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
        ::close(fd);
        return bad(QStringLiteral("%1 is not a WAV file.").arg(path));
    }
    WavInfo info;
    info.path = path;
    bool haveFmt = false;
    int formatTag = 0, blockAlign = 0;
    qint64 dataSize = -1;
    qint64 pos = 12;
    while (pos + 8 <= length) {
        char ch[8];
        if (preadAll(fd, ch, 8, pos) != 8)
            break;
        const quint32 size = qFromLittleEndian<quint32>(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 16) {
            char f[40] = {};
            const qint64 want = qMin<qint64>(size, 40);
            if (preadAll(fd, f, want, pos + 8) != want)
                break;
            formatTag = qFromLittleEndian<quint16>(f);
            info.channels = qFromLittleEndian<quint16>(f + 2);
            info.sampleRate = int(qFromLittleEndian<quint32>(f + 4));
            blockAlign = qFromLittleEndian<quint16>(f + 12);
            info.bits = qFromLittleEndian<quint16>(f + 14);
            // WAVE_FORMAT_EXTENSIBLE whose sub-format is PCM counts as PCM.
            if (formatTag == 0xFFFE && size >= 40 && qFromLittleEndian<quint16>(f + 24) == 1)
                formatTag = 1;
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            info.dataOffset = pos + 8;
            dataSize = size;
            break;
        }
        pos += 8 + qint64(size) + (size & 1);
    }
    ::close(fd);
    if (!haveFmt || dataSize < 0)
        return bad(QStringLiteral("%1 is not a WAV file: its format or data chunk is missing.").arg(path));
    if (formatTag != 1)
        return bad(QStringLiteral("%1 is not linear PCM.").arg(path));
    if (info.channels != 2)
        return bad(QStringLiteral("%1 has %2 channels; only stereo can go on the disc.").arg(path).arg(info.channels));
    if (info.sampleRate != 48000 && info.sampleRate != 96000)
        return bad(QStringLiteral("%1 is sampled at %2 Hz; only 48 kHz and 96 kHz can go on the disc.")
                       .arg(path).arg(info.sampleRate));
    if (info.bits != 16 && info.bits != 24)
        return bad(QStringLiteral("%1 has %2-bit samples; only 16 and 24 bit can go on the disc.")
                       .arg(path).arg(info.bits));
    if (blockAlign != info.frameBytes())
        return bad(QStringLiteral("%1 has a wrong block alignment (%2).").arg(path).arg(blockAlign));
    if (info.dataOffset + dataSize > length)
        return bad(QStringLiteral("%1 is truncated: its data chunk claims %2 bytes, the file holds %3.")
                       .arg(path).arg(dataSize).arg(length - info.dataOffset));
    if (dataSize % blockAlign != 0)
        return bad(QStringLiteral("%1 ends with an incomplete sample.").arg(path));
    info.frames = dataSize / blockAlign;
    if (info.frames == 0)
        return bad(QStringLiteral("%1 holds no audio.").arg(path));
    return info;
}

int lpcmGroupFrames(int bits)
{
    return bits == 16 ? 1 : 2;
}

int lpcmGroupBytes(int bits, int channels)
{
    return lpcmGroupFrames(bits) * channels * bits / 8;
}

int lpcmFrameBytes(int sampleRate, int bits, int channels)
{
    return sampleRate / 600 * channels * bits / 8;
}

qint64 lpcmBytes(const WavInfo &wav)
{
    const int gf = lpcmGroupFrames(wav.bits);
    const qint64 frames = (wav.frames + gf - 1) / gf * gf;
    return frames * wav.frameBytes();
}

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

LpcmReader::LpcmReader(const WavInfo &wav)
    : m_wav(wav)
    , m_total(lpcmBytes(wav))
{
    m_fd = ::open(QFile::encodeName(wav.path).constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw MuxError(QStringLiteral("The file %1 cannot be read (%2).")
                           .arg(wav.path, QString::fromLocal8Bit(std::strerror(errno))));
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

LpcmReader::~LpcmReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void LpcmReader::refill()
{
    const int group = lpcmGroupBytes(m_wav.bits, m_wav.channels);
    constexpr qint64 kChunk = 1 << 20;
    const qint64 chunk = kChunk / group * group;
    const qint64 wavLeft = m_wav.dataBytes() - m_readWav;
    const qint64 lpcmLeft = m_total - m_pos;
    const qint64 n = qMin(chunk, lpcmLeft);
    m_wavBuf.resize(n);
    const qint64 want = qMin(n, wavLeft);
    if (want > 0) {
        const qint64 got = preadAll(m_fd, m_wavBuf.data(), want, m_wav.dataOffset + m_readWav);
        if (got != want)
            throw MuxError(QStringLiteral("The file %1 could not be read to its end; it may have changed during the build.")
                               .arg(m_wav.path));
        m_readWav += want;
    }
    if (want < n) // the zero frame that completes the last 24-bit group
        std::memset(m_wavBuf.data() + want, 0, size_t(n - want));
    m_buf.resize(n);
    wavToLpcm(m_wavBuf.constData(), m_buf.data(), n / group, m_wav.bits, m_wav.channels);
    m_bufPos = 0;
}

void LpcmReader::read(char *out, qint64 n)
{
    while (n > 0) {
        if (m_bufPos >= m_buf.size())
            refill();
        const qint64 take = qMin<qint64>(n, m_buf.size() - m_bufPos);
        std::memcpy(out, m_buf.constData() + m_bufPos, size_t(take));
        m_bufPos += take;
        m_pos += take;
        out += take;
        n -= take;
    }
}

} // namespace corvala::mux
