#pragma once

#include "mux/input/result.h"

#include <QSize>
#include <QString>

namespace corvala::mux {

// The largest picture side a still is taken from: it is scaled to a 720-pixel frame, and a larger
// picture only costs the encoder memory.
inline constexpr int kMaxPictureSide = 8192;

// What the header of a picture file (.bmp, .dib or .tga) says, checked against the file's length.
struct PictureHeader
{
    QSize size;
    bool topDown = false; // a BMP whose first row is the top one (a negative height)
};

// The header of the picture at path; else why it cannot be taken, as a sentence ending in a full
// stop that starts with what (the file's role) and the path: an unknown format, a header that
// claims more pixels than the file holds, or a side over kMaxPictureSide. Only the header is read.
Result<PictureHeader> readPictureHeader(const QString &path, const QString &what);

// The same over bytes: the first bytes of a file of fileBytes bytes.
Result<PictureHeader> parsePictureHeader(const QByteArray &head, qint64 fileBytes, bool targa, const QString &path,
                                         const QString &what);

} // namespace corvala::mux
