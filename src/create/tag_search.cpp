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
    qint64 bufStart = 0, bufLen = 0; // the bytes of the file held in buffer
    for (qint64 pos = 12; pos + kChunkHeader <= length;) {
        if (pos < bufStart || pos + kChunkHeader > bufStart + bufLen) {
            bufStart = pos;
            bufLen = read(pos, buffer.data(), std::min<qint64>(buffer.size(), length - pos));
            if (bufLen < kChunkHeader)
                return -1;
        }
        const char *h = buffer.constData() + (pos - bufStart);
        if (std::memcmp(h, "data", 4) == 0)
            return pos;
        const qint64 size = qFromLittleEndian<quint32>(h + 4);
        pos += kChunkHeader + size + (size & 1);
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
