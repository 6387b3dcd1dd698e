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

// Offset of the "data" chunk's header. A file that starts "RIFF" .. "WAVE" is walked chunk by
// chunk from offset 12 (each chunk's size, padded to even), so the word inside metadata never
// counts; any other file is searched byte by byte in [first, last]. -1 when there is none.
// Reads at most about the file's length once, whatever the chunk layout.
qint64 findDataChunk(const ByteReader &read, qint64 length, qint64 first, qint64 last,
                     qint64 blockSize = kSearchBlock);
qint64 findDataChunk(InputFile &file, qint64 first, qint64 last);

// A reader over bytes held in memory.
ByteReader memoryReader(QByteArrayView bytes);

} // namespace corvala
