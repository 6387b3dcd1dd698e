#pragma once

#include "mux/input/result.h"
#include "platform/unique_fd.h"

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

} // namespace corvala::mux
