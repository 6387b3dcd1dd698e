/*
 * Finds the audio data in a WAV file and checks that the disc can take its format. readWavInfo
 * opens the file and passes a reader and the length to parseWavHeader, which tests the RIFF header
 * and then runs two steps in order. walkChunks gathers raw fields into a TrackAudio and a
 * ChunkFields, with takeFormatChunk decoding the format chunk; checkedInfo then judges them and
 * works out the frame count. Until checkedInfo has passed, the TrackAudio has no sample rate or
 * frame count, and its other format fields are unchecked.
 */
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


namespace {

// What the chunk walk found besides the fields TrackAudio holds.
struct ChunkFields
{
    bool haveFmt = false;
    int formatTag = 0;
    int blockAlign = 0;
    quint32 sampleRate = 0; // the field as it is: it may not fit an int
    // -1 until a data chunk is met, which keeps a missing chunk apart from an empty one.
    qint64 dataSize = -1;
};

// The fields of a format chunk of size bytes, its first (up to) 40 in f.
Result<Done> takeFormatChunk(const char *f, quint32 size, const QString &path, TrackAudio &info, ChunkFields &fields)
{
    // These reads need 16 bytes and the extensible branch needs 40. The caller has checked size
    // for the first and passes a zero-filled buffer of 40 bytes, so a short chunk cannot lead past
    // its end.
    fields.formatTag = qFromLittleEndian<quint16>(f);
    info.channels = qFromLittleEndian<quint16>(f + 2);
    fields.sampleRate = qFromLittleEndian<quint32>(f + 4);
    fields.blockAlign = qFromLittleEndian<quint16>(f + 12);
    info.bits = qFromLittleEndian<quint16>(f + 14);
    if (fields.formatTag == 0xFFFE) {
        // WAVE_FORMAT_EXTENSIBLE: PCM when its sub-format GUID is KSDATAFORMAT_SUBTYPE_PCM.
        static const unsigned char pcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (size < 40 || qFromLittleEndian<quint16>(f + 16) < 22)
            return fail(QStringLiteral("%1 is not a WAV file: its extensible format chunk is too short.").arg(path));
        if (std::memcmp(f + 24, pcmGuid, 16) != 0)
            return fail(QStringLiteral("%1 is not linear PCM.").arg(path));
        const int validBits = qFromLittleEndian<quint16>(f + 18);
        if (validBits != info.bits)
            return fail(QStringLiteral("%1 has %2 valid bits in %3-bit samples; only samples that use all their "
                                       "bits can go on the disc.")
                            .arg(path).arg(validBits).arg(info.bits));
        // Rewritten as plain PCM so that checkedInfo has one tag to test. Other tags pass through
        // here and are refused there.
        fields.formatTag = 1;
    }
    fields.haveFmt = true;
    return Done{};
}

// Steps from chunk to chunk after the RIFF header up to "data"; the first format chunk is taken.
Result<Done> walkChunks(const WavReadAt &readAt, qint64 length, const QString &path, TrackAudio &info,
                        ChunkFields &fields)
{
    ReadWindow window(readAt, length); // chunk headers
    qint64 pos = 12;
    // A tail too short for a chunk header ends the walk without an error, and so do the failed
    // reads below. The fields not reached keep their defaults, and checkedInfo reports the missing
    // chunk.
    while (pos + 8 <= length) {
        const char *ch = window.bytesAt(pos, 8);
        if (!ch)
            break;
        // A name outside printable ASCII means pos is not at a chunk, so its size would lead
        // nowhere useful.
        for (int i = 0; i < 4; ++i)
            if (uchar(ch[i]) < 0x20 || uchar(ch[i]) > 0x7E)
                return fail(QStringLiteral("%1 is not a WAV file: the chunk at byte %2 has no valid name.").arg(path).arg(pos));
        const quint32 size = qFromLittleEndian<quint32>(ch + 4);
        // Further format chunks are stepped over like unknown ones.
        if (std::memcmp(ch, "fmt ", 4) == 0 && !fields.haveFmt) {
            if (size < 16)
                return fail(QStringLiteral("%1 is not a WAV file: its format chunk is too short.").arg(path));
            char f[40] = {};
            const qint64 want = qMin<qint64>(size, 40);
            if (readAt(f, want, pos + 8) != want)
                break;
            if (const Result<Done> taken = takeFormatChunk(f, size, path, info, fields); !taken)
                return taken;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            // The walk ends here, so a format chunk counts only when it comes before the data. The
            // size is still just a claim; checkedInfo compares it with the file's length.
            info.dataOffset = pos + 8;
            fields.dataSize = size;
            break;
        }
        // An odd-sized chunk is followed by a pad byte: one of 5 bytes at 12 puts the next at 12 +
        // 8 + 5 + 1 = 26. The sum is 64-bit because size alone can come close to 4 GiB.
        pos += 8 + qint64(size) + (size & 1);
    }
    return Done{};
}

// The format the disc takes, and a data chunk that the file holds whole.
Result<TrackAudio> checkedInfo(TrackAudio info, const ChunkFields &fields, qint64 length, const QString &path)
{
    const qint64 dataSize = fields.dataSize;
    const int blockAlign = fields.blockAlign;
    if (!fields.haveFmt || dataSize < 0)
        return fail(QStringLiteral("%1 is not a WAV file: its format or data chunk is missing.").arg(path));
    if (fields.formatTag != 1)
        return fail(QStringLiteral("%1 is not linear PCM.").arg(path));
    if (info.channels != 2)
        return fail(QStringLiteral("%1 has %2 channels; only stereo can go on the disc.").arg(path).arg(info.channels));
    if (fields.sampleRate != 48000 && fields.sampleRate != 96000)
        return fail(QStringLiteral("%1 is sampled at %2 Hz; only 48 kHz and 96 kHz can go on the disc.")
                        .arg(path).arg(fields.sampleRate));
    // Fits an int, now that only two rates are left.
    info.sampleRate = int(fields.sampleRate);
    if (info.bits != 16 && info.bits != 24)
        return fail(QStringLiteral("%1 has %2-bit samples; only 16 and 24 bit can go on the disc.")
                        .arg(path).arg(info.bits));
    // With two channels of 16 or 24 bits this leaves 4 or 6, so the remainder and the division
    // below never have a zero divisor.
    if (blockAlign != info.frameBytes())
        return fail(QStringLiteral("%1 has a wrong block alignment (%2).").arg(path).arg(blockAlign));
    if (info.dataOffset + dataSize > length)
        return fail(QStringLiteral("%1 is truncated: its data chunk claims %2 bytes, the file holds %3.")
                        .arg(path).arg(dataSize).arg(length - info.dataOffset));
    if (dataSize % blockAlign != 0)
        return fail(QStringLiteral("%1 ends with an incomplete sample.").arg(path));
    // At 24 bits, 600 data bytes in frames of 6 make 100 frames.
    info.frames = dataSize / blockAlign;
    if (info.frames == 0)
        return fail(QStringLiteral("%1 holds no audio.").arg(path));
    return info;
}

} // namespace

Result<TrackAudio> parseWavHeader(const WavReadAt &readAt, qint64 length, const QString &path)
{
    char head[12];
    // The order of the tests matters: head is uninitialised until readAt has filled all 12 bytes.
    // The size field in bytes 4 to 7 is not used; the walk is bounded by length instead.
    if (length < 12 || readAt(head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return fail(QStringLiteral("%1 is not a WAV file.").arg(path));
    TrackAudio info;
    info.path = path;
    ChunkFields fields;
    if (const Result<Done> walked = walkChunks(readAt, length, path, info, fields); !walked)
        return fail(walked.error());
    return checkedInfo(std::move(info), fields, length, path);
}

Result<TrackAudio> readWavInfo(const QString &path)
{
    const Result<OpenedInput> file = openInputFileWithLength(path, QStringLiteral("the file"));
    if (!file)
        return fail(file.error());
    // The reader works on the descriptor held by file, so parsing has to finish before this
    // function returns.
    return parseWavHeader(fileReader(file->fd.get()), file->length, path);
}

} // namespace corvala::mux
