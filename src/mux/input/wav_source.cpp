#include "mux/input/wav_source.h"

#include "mux/input/input_file.h"
#include "mux/input/mux_error.h"
#include "platform/file_io.h"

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


Result<WavInfo> parseWavHeader(const WavReadAt &readAt, qint64 length, const QString &path)
{
    auto bad = [](const QString &why) { return fail(why); };
    char head[12];
    if (length < 12 || readAt(head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return bad(QStringLiteral("%1 is not a WAV file.").arg(path));
    WavInfo info;
    info.path = path;
    bool haveFmt = false;
    int formatTag = 0, blockAlign = 0;
    quint32 sampleRate = 0; // the field as it is: it may not fit an int
    qint64 dataSize = -1;
    // Chunk headers are read through a window of the file, so a run of small chunks costs one read.
    constexpr qint64 kWindow = 64 * 1024;
    QByteArray window;
    qint64 windowStart = 0;
    auto bytesAt = [&](qint64 pos, qint64 n) -> const char * {
        if (pos >= windowStart && pos + n <= windowStart + window.size())
            return window.constData() + (pos - windowStart);
        window.resize(qMin(kWindow, length - pos));
        const qint64 got = readAt(window.data(), window.size(), pos);
        window.resize(qMax<qint64>(0, got));
        windowStart = pos;
        return window.size() >= n ? window.constData() : nullptr;
    };
    qint64 pos = 12;
    while (pos + 8 <= length) {
        const char *ch = bytesAt(pos, 8);
        if (!ch)
            break;
        for (int i = 0; i < 4; ++i)
            if (uchar(ch[i]) < 0x20 || uchar(ch[i]) > 0x7E)
                return bad(QStringLiteral("%1 is not a WAV file: the chunk at byte %2 has no valid name.").arg(path).arg(pos));
        const quint32 size = qFromLittleEndian<quint32>(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0 && !haveFmt) {
            if (size < 16)
                return bad(QStringLiteral("%1 is not a WAV file: its format chunk is too short.").arg(path));
            char f[40] = {};
            const qint64 want = qMin<qint64>(size, 40);
            if (readAt(f, want, pos + 8) != want)
                break;
            formatTag = qFromLittleEndian<quint16>(f);
            info.channels = qFromLittleEndian<quint16>(f + 2);
            sampleRate = qFromLittleEndian<quint32>(f + 4);
            blockAlign = qFromLittleEndian<quint16>(f + 12);
            info.bits = qFromLittleEndian<quint16>(f + 14);
            if (formatTag == 0xFFFE) {
                // WAVE_FORMAT_EXTENSIBLE: PCM when its sub-format GUID is KSDATAFORMAT_SUBTYPE_PCM.
                static const unsigned char pcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                          0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
                if (size < 40 || qFromLittleEndian<quint16>(f + 16) < 22)
                    return bad(QStringLiteral("%1 is not a WAV file: its extensible format chunk is too short.").arg(path));
                if (std::memcmp(f + 24, pcmGuid, 16) != 0)
                    return bad(QStringLiteral("%1 is not linear PCM.").arg(path));
                const int validBits = qFromLittleEndian<quint16>(f + 18);
                if (validBits != info.bits)
                    return bad(QStringLiteral("%1 has %2 valid bits in %3-bit samples; only samples that use all their "
                                              "bits can go on the disc.")
                                   .arg(path).arg(validBits).arg(info.bits));
                formatTag = 1;
            }
            haveFmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            info.dataOffset = pos + 8;
            dataSize = size;
            break;
        }
        pos += 8 + qint64(size) + (size & 1);
    }
    if (!haveFmt || dataSize < 0)
        return bad(QStringLiteral("%1 is not a WAV file: its format or data chunk is missing.").arg(path));
    if (formatTag != 1)
        return bad(QStringLiteral("%1 is not linear PCM.").arg(path));
    if (info.channels != 2)
        return bad(QStringLiteral("%1 has %2 channels; only stereo can go on the disc.").arg(path).arg(info.channels));
    if (sampleRate != 48000 && sampleRate != 96000)
        return bad(QStringLiteral("%1 is sampled at %2 Hz; only 48 kHz and 96 kHz can go on the disc.")
                       .arg(path).arg(sampleRate));
    info.sampleRate = int(sampleRate);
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

Result<WavInfo> readWavInfo(const QString &path)
{
    const Result<UniqueFd> file = openInputFile(path, QStringLiteral("the file"));
    if (!file)
        return fail(file.error());
    const int fd = file->get();
    struct stat st{};
    ::fstat(fd, &st);
    return parseWavHeader([fd](char *buf, qint64 n, qint64 offset) { return preadFully(fd, buf, n, offset); },
                          st.st_size, path);
}

} // namespace corvala::mux
