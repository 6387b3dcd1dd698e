#pragma once

#include "fixtures/temp_folder.h"
#include "mux/input/album_plan.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace corvala::test {

// corvala-mux as built with the tests: the helper whose --isolated-call mode reads discs for the check.
QString muxProgram();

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
// A BMP white in its top half and black below, its rows stored top first when topDown.
QByteArray halvesBmp(int width, int height, bool topDown);
// A detailed picture, as hard to compress as a busy photograph: fine stripes, rings and grain.
QByteArray detailedBmp(int width, int height);
// A front-end style subtitle bitmap: black block letters on light grey, frame sized.
QByteArray subtitleBmp(int width, int height);

// Writes an executable file (a stand-in for a tool) into dir; its path.
QString writeProgram(const TempFolder &dir, const QString &name, const QByteArray &script);

// A hand-made closed MPEG-2 GOP: sequence header, GOP header, an I picture and 14 P pictures of fill
// bytes; no encoder involved, so the bytes never depend on ffmpeg's version.
QByteArray handMadeGop(int iBytes, int pBytes, char iFill, char pFill);

// WAV files written into dir as t0.wav, t1.wav... and planned one track each, in order, as the
// engine reads them.
struct WavAlbum
{
    corvala::mux::AlbumPlan plan;
    QList<corvala::mux::TrackAudio> wavs;
    QString error; // why a file could not be read; empty when all were
};
WavAlbum planOfWavs(const TempFolder &dir, bool pal, const QList<QByteArray> &wavFiles);

} // namespace corvala::test
