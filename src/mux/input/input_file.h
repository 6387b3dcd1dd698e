#pragma once

#include "mux/input/result.h"
#include "platform/unique_fd.h"

#include <QString>

namespace corvala::mux {

// Whether path can serve as an input file: a readable regular file; else why not, as a sentence
// ending in a full stop, e.g. "the picture /a/b.bmp is a named pipe (FIFO), not a file." what names the file's role ("the picture", "the file"). Only the path's type is looked
// at, so nothing blocks on a FIFO or reads a device.
Result<Done> checkInputFile(const QString &path, const QString &what);

// Opens path for reading once checkInputFile() has passed, without blocking on a FIFO that was
// put in its place since.
Result<UniqueFd> openInputFile(const QString &path, const QString &what);

} // namespace corvala::mux
