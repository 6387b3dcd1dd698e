#pragma once

// image/: the ISO image of a built disc, written by genisoimage and checked against the folder.

#include "mux/run/disc_run.h"

#include <QString>
#include <QStringList>

namespace corvala::mux {

// The program that writes the image; tests point it at a stand-in or at nothing.
struct ImageOptions
{
    QString genisoimage = QStringLiteral("genisoimage");
    QString helper; // the program whose --isolated-call mode reads the image and the disc: corvala-mux
    QStringList inputs; // files of the build, which the image may never replace
};

// Receives the image step's progress, from the thread that runs it.
class ImageObserver
{
public:
    virtual ~ImageObserver() = default;
    virtual void step(const QString &text) { Q_UNUSED(text); }
    // 0 to 1 over writing and checking.
    virtual void progress(double fraction) { Q_UNUSED(fraction); }
};

struct ImageOutcome
{
    bool ok = false;
    bool cancelled = false;
    QString error;          // plain words
    QString tool;           // the tool that failed, if one did
    QStringList toolOutput; // its last output lines
    QStringList checks;     // what the check of the image found right
    QString image;          // absolute path of the image
    QString label;
    qint64 imageBytes = 0;
};

// The volume label for a project name: upper case, only A-Z, 0-9 and '_' (anything else becomes '_'),
// at most 32 characters; "CORVALA" when no letter or digit is left.
QString volumeLabel(const QString &projectName);

// "<project name>.iso", with characters a file name cannot hold replaced by '_'.
QString imageFileName(const QString &projectName);

// Every file a build of plan reads: the script, the WAVs, the pictures and the subtitle bitmaps.
QStringList buildInputs(const AlbumPlan &plan, const QString &scriptPath);

// Why imagePath cannot take the image of the disc in discFolder: an empty name, one of inputs (by name or
// by identity), a place in the disc's folder, something that is not a file, a folder for temporary files
// (TMPDIR) that cannot take the step's links; empty when it can.
QString imageTargetProblem(const QString &imagePath, const QString &discFolder, const QStringList &inputs);

// Writes a DVD-Video UDF bridge image of the disc in discFolder (the folder holding the VIDEO_TS files,
// directly or in a VIDEO_TS folder) with genisoimage, into a temporary file beside imagePath; checks
// it with libdvdread against the folder and renames it into place only then. On any failure or cancel
// no partial file is left and an existing file at imagePath is untouched.
ImageOutcome writeDiscImage(const QString &discFolder, const QString &imagePath, const QString &label,
                            const ImageOptions &options, ImageObserver &observer, RunControl &control);

// The helper's side of the image check's reads: a disc folder or image and the UDF names to find.
inline constexpr char kReadDiscCall[] = "read-disc";
QByteArray readDiscEntry(const QByteArray &request, int sharedFd);

} // namespace corvala::mux
