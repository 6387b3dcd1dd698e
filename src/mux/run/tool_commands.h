#pragma once

#include "mux/input/mux_script.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <array>

namespace corvala::mux {

struct TitlePlan;

// A text as an XML attribute value: markup and every character outside printable ASCII as a
// character reference. Throws MuxError for control characters that XML cannot carry at all.
QString xmlAttribute(const QString &text);

// "h:mm:ss.ssssss", the time form dvdauthor reads, of a 90 kHz tick count.
QString dvdauthorTime(qint64 ticks);

// dvdauthor's control file: first play starts the one title; one program chain that selects audio
// stream 0 (and shows sub-picture stream 0 when there are subtitles), one VOB, a chapter cell per track.
QString dvdauthorXml(const TitlePlan &title, VideoStandard standard, const QString &vobFile,
                     const QString &paletteFile, bool subtitles);
QStringList dvdauthorArguments(const QString &outputFolder, const QString &xmlFile);

// The sub-picture palette as dvdauthor reads it from a .rgb file: 16 lines of six hex digits.
QString paletteFileText(const std::array<quint32, 16> &rgb);

// One output of a still run: the pictures of the run it takes (by their place in the run), at one
// quantiser and blur (Gaussian sigma in pixels, 0 for none), into one intra-only MPEG-2 file.
struct StillOutput
{
    int quantiser = 2;
    double blur = 0;
    QList<int> pictures;
    QString file;
};

// The ffmpeg arguments that letterbox `count` pictures of one size to the frame and encode each as an
// I picture for every output that takes it, at exactly the output's quantiser: no rate control, which
// would carry one picture's size over to the next. The pictures are read from `picture`, or, when it
// is empty, as a stream of BMP files on standard input.
QStringList stillRunArguments(const QString &picture, QSize pictureSize, int count, VideoStandard standard,
                              const QList<StillOutput> &outputs);

// The ffmpeg arguments that compare two MPEG-2 streams picture by picture; the file statsName, a plain
// name in ffmpeg's working folder, gets a line with "psnr_avg:" for each.
QStringList psnrArguments(const QString &lowered, const QString &reference, const QString &statsName);

// Padding that xorriso writes after the image on the disc (its cdrecord default, said outright).
inline constexpr qint64 kBurnPadBytes = 300 * 1024;

// xorriso's arguments that list the DVD writers ("-devices").
QStringList xorrisoWritersArguments();
// xorriso's arguments that describe the medium in the writer at device ("-toc", "-tell_media_space").
QStringList xorrisoMediumArguments(const QString &device);
// xorriso's arguments that write the image file as it is onto the blank medium at device, in its
// cdrecord personality; nothing blanks a written disc first.
QStringList xorrisoBurnArguments(const QString &device, const QString &image);

} // namespace corvala::mux
