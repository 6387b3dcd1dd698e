#include "build/tag_search.h"

#include "platform/file_io.h"

#include <QByteArray>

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
