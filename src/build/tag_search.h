#pragma once

#include <QByteArrayView>

#include <functional>

namespace corvala {

class InputFile;

// Reads up to n bytes at offset into buffer; returns the count (fewer only at the end).
using ByteReader = std::function<qint64(qint64 offset, char *buffer, qint64 n)>;

// Small enough that the scan finds each block still in the CPU cache after the read.
inline constexpr qint64 kSearchBlock = qint64(256) << 10;

// First offset o in [first, last] where the four bytes of tag start, or -1.
// Reads sequentially in blocks of blockSize bytes that overlap by 3, so a tag across
// two blocks is still found.
qint64 findTag(const ByteReader &read, QByteArrayView tag, qint64 first, qint64 last,
               qint64 blockSize = kSearchBlock);
qint64 findTag(InputFile &file, QByteArrayView tag, qint64 first, qint64 last);

// A reader over bytes held in memory.
ByteReader memoryReader(QByteArrayView bytes);

} // namespace corvala
