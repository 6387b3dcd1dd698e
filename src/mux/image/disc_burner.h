#pragma once

// image/: writing a disc image onto a DVD with xorriso, and reading the disc back to check it.

#include "mux/image/iso_image.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvala::mux {

// The program that writes discs; tests point it at a stand-in.
struct BurnOptions
{
    QString xorriso = QStringLiteral("xorriso");
};

// A DVD writer as xorriso lists it.
struct DiscWriter
{
    QString address; // what xorriso takes as a drive, e.g. "/dev/sr0"
    QString name;    // vendor and model, e.g. "HL-DT-ST DVDRAM GH24NSD1"
};

// What is in a writer, from xorriso's "Media current", "Media status" and "Media blocks" lines.
struct MediumState
{
    bool present = false;
    bool blank = false;
    QString kind;             // "DVD+R", "DVD-RW sequential recording", "stdio file, overwriteable"
    QString status;           // "is blank", "is written , is closed"
    qint64 writableBytes = -1; // -1 when xorriso did not tell
};

// The writers in xorriso's "-devices" lines ("0  -dev '/dev/sr0' rwrw-- :  'VENDOR' 'MODEL'").
QList<DiscWriter> parseWriters(const QStringList &lines);
// The medium in xorriso's "-toc" and "-tell_media_space" lines.
MediumState parseMedium(const QStringList &lines);
// The share written, 0 to 1, of one of xorriso's progress lines ("X of Y MB written", "NN% done",
// "sector X of Y"); nullopt for any other line.
std::optional<double> parseBurnProgress(const QString &line);

// Why an image of imageBytes cannot be written onto the medium in device: no disc, a disc that is not
// blank, a CD, or one too small (the padding counted); empty when it can. imageBytes < 0: not known yet,
// only the disc itself is judged. The one rule that the window, the text mode and the burn ask.
QString mediumProblem(const QString &device, const MediumState &medium, qint64 imageBytes);

// Receives a burn's progress, from the thread that runs it.
class BurnObserver
{
public:
    virtual ~BurnObserver() = default;
    virtual void step(const QString &text) { Q_UNUSED(text); }
    // 0 to 1 over writing and reading back; secondsLeft is < 0 while it cannot be told.
    virtual void progress(double fraction, double secondsLeft)
    {
        Q_UNUSED(fraction);
        Q_UNUSED(secondsLeft);
    }
};

struct BurnOutcome
{
    bool ok = false;
    bool cancelled = false;
    bool written = false;   // something was written onto the disc
    QString error;          // plain words
    QString tool;           // the tool that failed, if one did
    QStringList toolOutput; // its last output lines
    QStringList checks;     // what the read-back found right
    QString device;
    qint64 imageBytes = 0;
};

// The writers xorriso finds; empty when there is none. Throws MuxError when xorriso cannot be run.
QList<DiscWriter> findWriters(const BurnOptions &options, RunControl &control);
// The medium in the writer at device. Throws MuxError when the writer cannot be used.
MediumState readMedium(const QString &device, const BurnOptions &options, RunControl &control);

// Writes the image file onto the blank medium at device with xorriso, then reads the disc back through
// the device for exactly the image's size and compares it with the image, byte for byte. Nothing is
// written when the medium is missing, not blank or too small.
BurnOutcome burnImage(const QString &image, const QString &device, const BurnOptions &options, BurnObserver &observer,
                      RunControl &control);

// Makes a checked image of the disc in discFolder in a private folder beside it, burns it as burnImage
// does, and removes the image.
BurnOutcome burnDisc(const QString &discFolder, const QString &label, const QString &device, const BurnOptions &options,
                     const ImageOptions &imageOptions, BurnObserver &observer, RunControl &control);

} // namespace corvala::mux
