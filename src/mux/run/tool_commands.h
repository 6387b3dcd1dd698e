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

// The ffmpeg arguments that turn a picture, letterboxed to the frame, into one closed GOP of
// gopLength pictures (an I picture, then P pictures that repeat it) within the rate limits; blur
// softens the picture first (Gaussian sigma in pixels, 0 for none).
QStringList stillGopArguments(const QString &picture, QSize pictureSize, VideoStandard standard, int quantiser,
                              int gopLength, qint64 maxRate, int vbvBits, const QString &output, double blur = 0);

// One picture of a batch: the file, its size and the GOP file to write.
struct StillSource
{
    QString picture;
    QSize size;
    QString output;
};

// The same GOPs for several pictures in one ffmpeg run, each into its own output.
QStringList stillGopsArguments(const QList<StillSource> &pictures, VideoStandard standard, int quantiser, int gopLength,
                               qint64 maxRate, int vbvBits, double blur = 0);

// One step of one picture: its quantiser, blur and the GOP file to write.
struct StillStepOutput
{
    int quantiser = 2;
    double blur = 0;
    QString output;
};

// One picture at several steps in one ffmpeg run, each into its own output: the same GOPs as
// stillGopArguments() gives for each step alone.
QStringList stillStepsArguments(const QString &picture, QSize size, VideoStandard standard,
                                const QList<StillStepOutput> &steps, int gopLength, qint64 maxRate, int vbvBits);

// The ffmpeg arguments that compare the first picture of two MPEG-2 streams; the log's line with
// "average:" gives the PSNR in dB.
QStringList psnrArguments(const QString &lowered, const QString &reference);

} // namespace corvala::mux
