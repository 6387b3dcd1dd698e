#include "create/tag_search.h"

#include "platform/file_io.h"

#include <QByteArray>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace corvala {

namespace {

// First index of tag in data[0, n), or -1: memchr on the first byte, then a compare.
qint64 scan(const char *data, qint64 n, QByteArrayView tag)
{
    const char *p = data;
    const char *const end = data + n - tag.size() + 1; // one past the last possible start
    while (p < end) {
        p = static_cast<const char *>(std::memchr(p, tag.front(), size_t(end - p)));
        if (!p)
            return -1;
        if (std::memcmp(p, tag.constData(), size_t(tag.size())) == 0)
            return p - data;
        ++p;
    }
    return -1;
}

constexpr qint64 kZeroRun = 4096;

// Whether the kZeroRun bytes at p are all zero: the first 8 are, and each byte equals the one
// 8 further on (one memcmp over a single stream).
bool isZeroRun(const char *p)
{
    quint64 first;
    std::memcpy(&first, p, 8);
    return first == 0 && std::memcmp(p, p + 8, kZeroRun - 8) == 0;
}

// Whether the 64 bytes at p are all zero.
bool isZero64(const char *p)
{
    quint64 w[8];
    std::memcpy(w, p, sizeof w);
    return (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0;
}

} // namespace

qint64 findTag(const ByteReader &read, QByteArrayView tag, qint64 first, qint64 last, qint64 blockSize)
{
    const qint64 tagSize = tag.size();
    if (first < 0 || last < first || tagSize == 0)
        return -1;
    blockSize = std::max(blockSize, tagSize);
    QByteArray buffer(std::min(blockSize, last - first + tagSize), Qt::Uninitialized);
    // The block starting at pos covers tag starts pos .. pos + got - tagSize.
    for (qint64 pos = first; pos <= last;) {
        const qint64 want = std::min(blockSize, last - pos + tagSize);
        const qint64 got = read(pos, buffer.data(), want);
        if (got < tagSize)
            return -1;
        const qint64 at = scan(buffer.constData(), got, tag);
        if (at >= 0)
            return pos + at;
        if (got < want)
            return -1; // end of file
        pos += got - (tagSize - 1);
    }
    return -1;
}

qint64 findTag(InputFile &file, QByteArrayView tag, qint64 first, qint64 last)
{
    return findTag([&file](qint64 offset, char *buffer, qint64 n) { return file.readAt(offset, buffer, n); },
                   tag, first, last);
}

qint64 findDataChunk(const ByteReader &read, qint64 length, qint64 first, qint64 last, qint64 blockSize)
{
    char head[12];
    if (length < qint64(sizeof head) || read(0, head, sizeof head) != qint64(sizeof head)
        || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return findTag(read, "data", first, last, blockSize);

    constexpr qint64 kChunkHeader = 8;
    blockSize = std::max(blockSize, kChunkHeader);
    QByteArray buffer(std::min(blockSize, length), Qt::Uninitialized);
    quint32 dataId;
    std::memcpy(&dataId, "data", 4);
    for (qint64 pos = 12; pos + kChunkHeader <= length;) {
        // One block from pos; every chunk header that lies whole inside it is walked here.
        const qint64 got = read(pos, buffer.data(), std::min<qint64>(buffer.size(), length - pos));
        if (got < kChunkHeader)
            return -1;
        const char *const base = buffer.constData();
        qint64 at = 0; // offset in the block of the next chunk header
        while (at + kChunkHeader <= got) {
            // A run of zero bytes walks as empty chunks 8 bytes apart; skip it in large steps.
            while (at + kZeroRun <= got && isZeroRun(base + at))
                at += kZeroRun;
            while (at + 64 <= got && isZero64(base + at))
                at += 64;
            if (at + kChunkHeader > got)
                break; // the next header runs past this block: read on from it
            quint32 id;
            std::memcpy(&id, base + at, 4);
            if (id == dataId)
                return pos + at;
            const qint64 size = qFromLittleEndian<quint32>(base + at + 4);
            at += kChunkHeader + size + (size & 1);
        }
        pos += at;
    }
    return -1;
}

qint64 findDataChunk(InputFile &file, qint64 first, qint64 last)
{
    return findDataChunk([&file](qint64 offset, char *buffer, qint64 n) { return file.readAt(offset, buffer, n); },
                         file.size(), first, last);
}

ByteReader memoryReader(QByteArrayView bytes)
{
    return [bytes](qint64 offset, char *buffer, qint64 n) -> qint64 {
        if (offset >= bytes.size())
            return 0;
        const qint64 got = std::min<qint64>(n, bytes.size() - offset);
        std::memcpy(buffer, bytes.constData() + offset, size_t(got));
        return got;
    };
}

} // namespace corvala
