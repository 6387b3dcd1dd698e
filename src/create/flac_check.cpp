/*
 * Reads a FLAC track's format from the head of the file, without decoding audio. checkflac gets it
 * through readStreamInfo and parseStreamInfo and stores it in the model's slot, where the build
 * compares tracks. Nothing is cached: audioSize reads the file again for the script.
 */
#include "create/flac_check.h"

#include "model/project_model.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/host.h"

#include <QtEndian>

#include <memory>

namespace corvala {

std::optional<FlacStreamInfo> parseStreamInfo(QByteArrayView head)
{
    // The size test comes first, so the fixed offsets read below stay inside head.
    if (head.size() < kFlacHeadBytes || head.first(4) != QByteArrayView("fLaC"))
        return std::nullopt;
    const auto *b = reinterpret_cast<const uchar *>(head.data());
    // Block header: last-block flag and 7-bit type, then a 24-bit length.
    if ((b[4] & 0x7F) != 0 || (quint32(b[5]) << 16 | quint32(b[6]) << 8 | b[7]) != 34)
        return std::nullopt;
    // After the block and frame size limits (10 bytes): 20 bits of sample rate, 3 of channels - 1,
    // 5 of bits per sample - 1, 36 of total samples.
    const quint64 packed = qFromBigEndian<quint64>(b + 18);
    FlacStreamInfo info;
    // The shift by 44 leaves the top 20 of 64 bits.
    info.sampleRate = qint32(packed >> 44);
    info.channels = qint16(((packed >> 41) & 0x7) + 1);
    info.bits = qint16(((packed >> 36) & 0x1F) + 1);
    info.totalSamples = qint64(packed & 0xFFFFFFFFFull);
    // In FLAC a total of 0 means unknown length, from which audioBytes() could give no size.
    if (info.sampleRate == 0 || info.totalSamples == 0)
        return std::nullopt;
    return info;
}

std::optional<FlacStreamInfo> readStreamInfo(const QString &path)
{
    const std::unique_ptr<InputFile> file = openIfPresent(path);
    if (!file)
        return std::nullopt;
    char head[kFlacHeadBytes];
    const qint64 got = file->readAt(0, head, kFlacHeadBytes);
    // Passing got makes a short read fail the size test.
    return parseStreamInfo(QByteArrayView(head, got));
}

bool isFlacPath(const QString &path)
{
    return path.right(5).toLower() == QLatin1String(".flac");
}

bool checkflac(ProjectModel &model, int slot, Host &host)
{
    const QString &path = model.slottrack[slot];
    const std::optional<FlacStreamInfo> info = readStreamInfo(path);
    if (!info) {
        host.beep();
        host.message(path + QStringLiteral(" : invalid wav file"));
        return false;
    }
    model.slotrate[slot] = info->sampleRate;
    // Two channels of 24 bits give 2 * 24 / 8 = 6, which formatLines matches at 48000 Hz.
    model.slotalign[slot] = info->blockAlign();
    return true;
}

} // namespace corvala
