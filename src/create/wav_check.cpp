/*
 * Decides whether a WAV file may serve as a slot's track, by reading its header through a
 * ByteReader and testing the fields in a fixed order until one fails. checkwave() opens the slot's
 * file and checkWaveBytes() wraps a byte array; both hand over to checkWaveSource(), which fills
 * the caller's WavHeader as it goes. A rejected file comes back as a result with a message
 * fragment, while short reads and offsets beyond 32 bits throw RuntimeError. checkwave() then
 * copies the rate and block align into the model and reports a rejection through host.
 */
#include "create/wav_check.h"

#include "model/project_model.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/host.h"

#include <QtEndian>

#include <limits>
#include <memory>

namespace corvala {

namespace {

// Bytes of "data" and the 32-bit size after it.
constexpr qint64 kDataHeader = 8;
// Fewest bytes from the first audio byte to the end of the file.
constexpr qint64 kMinAudio = 2000;
// The search starts one byte before the tag's offset in a plain 44-byte header.
constexpr qint64 kSearchStart = 35;

const QString kShort = QStringLiteral(" : insubstantial file lenght");

// Held as a signed 16-bit value (-2) because formatTag is read as qint16; an unsigned 0xFFFE would
// never compare equal to it.
constexpr qint16 kFormatExtensible = qint16(0xFFFE);
constexpr qint32 kExtensibleFmtSize = 40;
// KSDATAFORMAT_SUBTYPE_PCM as it lies in the file.
const QByteArray kPcmSubFormat = QByteArray::fromHex("0100000000001000800000aa00389b71");

void readExact(const ByteReader &read, qint64 offset, char *buffer, qint64 n)
{
    if (read(offset, buffer, n) != n)
        throw RuntimeError(errcode::PastEnd);
}

WavCheckResult fail(const QString &fragment, bool headerRead)
{
    return {false, fragment, headerRead};
}

// The extension of a 40-byte "fmt " chunk: cbSize at 36, valid bits at 38, channel mask at 40,
// sub-format GUID at 44.
bool readExtensible(const ByteReader &read, WavHeader &h)
{
    // The 24 bytes cover offsets 36 to 59, the end of a 40-byte chunk whose body starts at 20.
    // cbSize must be at least 22: 2 for valid bits, 4 for the mask, 16 for the GUID.
    char ext[24];
    if (read(36, ext, sizeof ext) != qint64(sizeof ext) || qFromLittleEndian<qint16>(ext) < 22)
        return false;
    h.validBits = qFromLittleEndian<qint16>(ext + 2);
    h.subFormat = QByteArray(ext + 8, 16);
    return true;
}

} // namespace

WavCheckResult checkWaveSource(const ByteReader &read, qint64 length, WavHeader &h, bool acceptExtensible)
{
    // Below 40 bytes the range is empty (length 39 gives last = 34, under 35), so an empty file
    // ends here with h untouched.
    const qint64 tagAt = findDataChunk(read, length, kSearchStart, length - 5);
    if (tagAt < 0)
        return fail(kShort, false);

    const qint64 firstAudio = tagAt + kDataHeader;
    if (firstAudio > std::numeric_limits<qint32>::max())
        throw RuntimeError(errcode::Overflow);
    h.dataoffset = qint32(firstAudio);
    // With the tag at 36, audio starts at 44 and the file needs at least 2044 bytes. Passing this
    // also means that the 36 header bytes and the 8 tag bytes read below exist.
    if (length < firstAudio + kMinAudio)
        return fail(kShort, false);

    char head[36];
    readExact(read, 0, head, sizeof head);
    h.chunkId = QByteArray(head, 4);
    h.riffSize = qFromLittleEndian<qint32>(head + 4);
    h.formType = QByteArray(head + 8, 4);
    h.fmtId = QByteArray(head + 12, 4);
    h.fmtSize = qFromLittleEndian<qint32>(head + 16);
    h.formatTag = qFromLittleEndian<qint16>(head + 20);
    h.channels = qFromLittleEndian<qint16>(head + 22);
    h.sampleRate = qFromLittleEndian<qint32>(head + 24);
    h.byteRate = qFromLittleEndian<qint32>(head + 28);
    h.blockAlign = qFromLittleEndian<qint16>(head + 32);
    h.bitsPerSample = qFromLittleEndian<qint16>(head + 34);
    char data[kDataHeader];
    readExact(read, tagAt, data, sizeof data);
    h.dataTag = QByteArray(data, 4);
    h.dataSize = qFromLittleEndian<qint32>(data + 4);
    // Cleared because h may still hold the previous file's extension, and readExtensible() runs
    // only for some files.
    h.validBits = 0;
    h.subFormat.clear();
    // The order matters: readExtensible() must succeed before subFormat and validBits are
    // compared. A 24-bit container with 20 valid bits is refused.
    const bool extensiblePcm = acceptExtensible && h.fmtSize == kExtensibleFmtSize
                               && h.formatTag == kFormatExtensible && readExtensible(read, h)
                               && h.subFormat == kPcmSubFormat && h.validBits == h.bitsPerSample;

    // From here on headerRead is true, so even a rejected file has its rate and align recorded.
    // The first failing test picks the message.
    if (h.chunkId != "RIFF")
        return fail(QStringLiteral(" : wrong preample (RIFF)"), true);
    if (h.formType != "WAVE")
        return fail(QStringLiteral(" : wrong preample (WAVE)"), true);
    if (h.fmtId != "fmt ")
        return fail(QStringLiteral(" : wrong preample (fmt )"), true);
    if (h.fmtSize != 16 && !extensiblePcm)
        return fail(QStringLiteral(" : not PCM file"), true);
    if (h.formatTag != 1 && !extensiblePcm)
        return fail(QStringLiteral(" : linear quantization required"), true);
    if (h.channels != 2)
        return fail(QStringLiteral(" : not stereo file"), true);
    if (h.sampleRate != 48000 && h.sampleRate != 96000)
        return fail(QStringLiteral(" : not admitted Fs (") + QString::number(h.sampleRate)
                        + QStringLiteral(": only 48k or 96k)"),
                    true);
    // The factor 2 is the channel count, settled above: 48000 / 8 x 2 x 16 = 192000. Working in
    // double keeps odd header values from overflowing.
    if (double(h.sampleRate) / 8.0 * 2.0 * double(h.bitsPerSample) != double(h.byteRate))
        return fail(QStringLiteral(" : header internal dicrepancy"), true);
    // Six bytes are two 24-bit samples, accepted at both rates; four are two 16-bit samples,
    // accepted at 48000 only.
    if (h.blockAlign != 6 && !(h.sampleRate == 48000 && h.blockAlign == 4))
        return fail(QStringLiteral(" : this software admits 16 bit sampling only for Fs=48 kHz"), true);
    // A size field of 2^31 or more reads as negative and passes.
    if (h.dataTag != "data" || qint64(h.dataoffset) + h.dataSize > length)
        return fail(QStringLiteral(" : wrong preample (DATA)"), true);
    return {true, {}, true};
}

WavCheckResult checkWaveBytes(const QByteArray &bytes, WavHeader &header, bool acceptExtensible)
{
    return checkWaveSource(memoryReader(bytes), bytes.size(), header, acceptExtensible);
}

bool checkwave(ProjectModel &model, WavHeader &wavheader, int slot, Host &host)
{
    const QString &path = model.slottrack[slot];
    const bool acceptExtensible = model.muxvariant == 2;
    WavCheckResult result;
    {
        // A missing file counts as an empty one; nothing is created.
        const std::unique_ptr<InputFile> file = openIfPresent(path);
        if (file) {
            InputFile &f = *file;
            result = checkWaveSource([&f](qint64 offset, char *buffer, qint64 n) { return f.readAt(offset, buffer, n); },
                                     f.size(), wavheader, acceptExtensible);
        } else {
            result = checkWaveSource(memoryReader({}), 0, wavheader, acceptExtensible);
        }
        // When the header was not reached, the slot keeps its earlier rate and align.
        if (result.headerRead) {
            model.slotrate[slot] = wavheader.sampleRate;
            model.slotalign[slot] = wavheader.blockAlign;
        }
    } // the file closes here, before the message
    if (result.pass)
        return true;
    host.beep();
    host.message(path + result.fragment);
    return false;
}

} // namespace corvala
