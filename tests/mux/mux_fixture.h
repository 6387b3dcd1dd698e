#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace corvala::test {

// One track of a hand-written muxer script.
struct ScriptTrack
{
    QString name;
    QString wav;
    QString picture;
    QString subtitle; // bitmap path; empty: no sub-picture block
    int colour = 4;
};

// A muxer script as the front end writes it: CR LF lines, TAB indents, Windows-1252.
QByteArray muxScript(const QString &destination, bool pal, const QList<ScriptTrack> &tracks,
                     const QString &projectName = QStringLiteral("Recital"));

// A 24-bit BMP of a uniform colour.
QByteArray plainBmp(int width, int height, quint32 rgb);
// A detailed picture, as hard to compress as a busy photograph: fine stripes, rings and grain.
QByteArray detailedBmp(int width, int height);
// A front-end style subtitle bitmap: black block letters on light grey, frame sized.
QByteArray subtitleBmp(int width, int height);

} // namespace corvala::test
