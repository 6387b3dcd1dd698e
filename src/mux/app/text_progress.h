#pragma once

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
#include "mux/image/disc_burner.h"
#include "mux/image/iso_image.h"

#include <QString>
#include <QStringList>

namespace corvala::mux {

// Reads and checks a script file; the error is one clear sentence when the plan is empty.
PlanCheck loadPlan(const QString &scriptPath);

// The plan in a few lines: project, destination, format, one line per track, size estimate.
QStringList planLines(const AlbumPlan &plan);
QString sizeText(qint64 bytes);
QString durationText(double seconds);

// The closing summary of a build: after a good one the plain words (plainSummaryLines), then
// "Details:" and the detail lines; after a failure the detail lines alone.
QStringList summaryLines(const AlbumPlan &plan, const DiscRunOutcome &outcome, double elapsedSeconds);
// What the build did and what the check proved, in the engineer's words.
QStringList detailLines(const AlbumPlan &plan, const DiscRunOutcome &outcome, double elapsedSeconds);

// The closing lines of an image step.
QStringList imageSummaryLines(const ImageOutcome &outcome);

// A line fit for a terminal: control characters become '?', and a line longer than maxChars keeps
// its start and end around a note of how much was left out.
QString terminalLine(const QString &line, int maxChars = 300);

// The closing lines of a burn: "Burned and verified: ..." and what the read-back found, or the fault.
QStringList burnSummaryLines(const BurnOutcome &outcome);

// "Disc: 40% done, about 2:10 left".
QString burnProgressText(double fraction, double secondsLeft);

// Where the text mode writes the disc: the writer given with --burn and the program that writes.
struct BurnRequest
{
    QString device; // empty: no burn
    BurnOptions options;
};

// Runs corvala-mux without a window: one line per step on standard output. With imagePath, writes
// and checks an image of the disc once it is built and verified; with burn.device, then writes the
// disc onto the DVD in that writer and reads it back.
// Returns the exit status: 0 only when the disc (and the image and the burn, if asked for) was made and verified.
int runTextMode(const QString &scriptPath, bool run, const DiscRunOptions &options, const QString &imagePath = {},
                const ImageOptions &imageOptions = {}, const BurnRequest &burn = {});

} // namespace corvala::mux
