#pragma once

#include "mux/input/result.h"

#include <QHash>
#include <QString>
#include <QStringList>

namespace corvala::mux {

struct Extent
{
    quint32 sector = 0;
    quint32 size = 0;
};

// What libdvdread sees of one disc: its layout and, for an image, the label and where UDF puts each file.
struct DiscReading
{
    int titles = 0;
    int chapters = 0;
    int cells = 0;
    QStringList layout;
    QString label;
    QHash<QString, Extent> udf; // by file name; sector 0: not found
    // For an image: where its IFOs put each file, in sectors from VIDEO_TS.IFO (the title's VOBs as one run,
    // under VTS_01_1.VOB).
    QHash<QString, quint32> ifoPlaces;
};

// Reads a disc folder or image with libdvdread in a process of helper (see runIsolated), so that a
// fault inside the library on a damaged IFO cannot end this one; udfNames are looked up in the
// image's UDF VIDEO_TS folder, and the IFOs' places for them are read. Throws MuxError with what went wrong.
DiscReading readDisc(const QString &helper, const QString &path, const QStringList &udfNames);

// Reads exactly n bytes at offset.
Result<Done> readAt(int fd, char *to, size_t n, qint64 offset);

// Where the ISO 9660 side of the image in fd puts each file of its VIDEO_TS folder. Throws MuxError.
QHash<QString, Extent> iso9660VideoTs(int fd);

} // namespace corvala::mux
