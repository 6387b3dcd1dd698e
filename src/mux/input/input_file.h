#pragma once

#include "mux/input/result.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace corvala::mux {

// Whether path can serve as an input file: a readable regular file; else why not, as a sentence
// ending in a full stop, e.g. "the picture /a/b.bmp is a named pipe (FIFO), not a file." what names the file's role ("the picture", "the file"). Only the path's type is looked
// at, so nothing blocks on a FIFO or reads a device.
Result<Done> checkInputFile(const QString &path, const QString &what);

// Opens path for reading once checkInputFile() has passed, without blocking on a FIFO that was
// put in its place since.
Result<UniqueFd> openInputFile(const QString &path, const QString &what);

// An input file opened as openInputFile() opens it, with its length when opened.
struct OpenedInput
{
    UniqueFd fd;
    qint64 length = 0;
};
Result<OpenedInput> openInputFileWithLength(const QString &path, const QString &what);

// A reader over the open file fd: pread until n bytes or the end, -1 on an error.
std::function<qint64(char *buf, qint64 n, qint64 offset)> fileReader(int fd);

// A source's bytes through a 64 KiB window, so that a walk of small steps (chunk or frame headers)
// costs one read per window.
class ReadWindow
{
public:
    using ReadAt = std::function<qint64(char *buf, qint64 n, qint64 offset)>;
    ReadWindow(const ReadAt &readAt, qint64 length) : m_readAt(readAt), m_length(length) {}

    // n bytes (at most the window's size) at pos, or null when the source holds fewer or cannot be
    // read there.
    const char *bytesAt(qint64 pos, qint64 n);

private:
    static constexpr qint64 kWindow = 64 * 1024;
    const ReadAt &m_readAt;
    qint64 m_length;
    QByteArray m_window;
    qint64 m_start = 0;
};

} // namespace corvala::mux
