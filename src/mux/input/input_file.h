#pragma once

#include <QString>

namespace corvala::mux {

// Why path cannot serve as an input file, as a sentence ending in a full stop, e.g.
// "the picture /a/b.bmp is a named pipe (FIFO), not a file."; empty when it is a readable regular
// file. what names the file's role ("the picture", "the file"). Only the path's type is looked
// at, so nothing blocks on a FIFO or reads a device.
QString inputFileProblem(const QString &path, const QString &what);

// Opens path for reading once inputFileProblem() has passed, without blocking on a FIFO that was
// put in its place since; -1 with problem set otherwise.
int openInputFile(const QString &path, const QString &what, QString *problem);

} // namespace corvala::mux
