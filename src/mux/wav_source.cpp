/*
 * Reads the header of a WAV file and accepts it only if its format suits the disc and its audio
 * data is complete. After opening the file it walks the chunks from offset 12, collecting the
 * format and stopping at the data chunk. The descriptor is closed before the collected values are
 * judged, and each check then returns its own message. The audio itself is not read, only located
 * and measured.
 */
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

// The rate is divided as an integer, so 96000 gives 96 and any fraction of a kHz is dropped.
QString WavInfo::formatText() const
{
    return QStringLiteral("%1 kHz %2-bit %3")
        .arg(sampleRate / 1000)
        .arg(bits)
        .arg(channels == 2 ? QStringLiteral("stereo") : QStringLiteral("%1 channels").arg(channels));
}

namespace {

// Repeats pread() until n bytes are in, since one call may return fewer or be interrupted by a
// signal. Returns a smaller count at the end of the file and -1 on an error, so callers compare
// the result with the count they asked for.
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
    // Callers may pass a null error; the reason is then dropped and only nullopt tells of the
    // failure.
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
    // Checks the opened descriptor, not the path, so the answer concerns the very file that is
    // read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return bad(QStringLiteral("%1 is not a file.").arg(path));
    }
    const qint64 length = st.st_size;
    char head[12];
    // Bytes 4 to 7, the RIFF size, are not used; the limits below come from the real file length.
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
        // A format chunk under 16 bytes is stepped over like an unknown one and later reported as
        // missing.
        if (std::memcmp(ch, "fmt ", 4) == 0 && size >= 16) {
            char f[40] = {};
            // Reads no more than the buffer holds; a longer chunk is still skipped by its full
            // size.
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
            // The walk ends here, so the format chunk must come before the data chunk.
            dataSize = size;
            break;
        }
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14. The 64-bit
        // sum keeps large sizes from wrapping.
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
    // Channels and bits are already limited, so frameBytes() is 4 or 6 here. Equality also makes
    // blockAlign non-zero for the divisions below.
    if (blockAlign != info.frameBytes())
        return bad(QStringLiteral("%1 has a wrong block alignment (%2).").arg(path).arg(blockAlign));
    // Subtracting dataOffset gives the bytes really present after the data chunk's header.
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

} // namespace corvala::mux
