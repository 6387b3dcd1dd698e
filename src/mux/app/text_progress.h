#pragma once

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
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

// The closing summary of a build.
QStringList summaryLines(const AlbumPlan &plan, const DiscRunOutcome &outcome, double elapsedSeconds);

// The closing lines of an image step.
QStringList imageSummaryLines(const ImageOutcome &outcome);

// A line fit for a terminal: control characters become '?', and a line longer than maxChars keeps
// its start and end around a note of how much was left out.
QString terminalLine(const QString &line, int maxChars = 300);

// Runs corvala-mux without a window: one line per step on standard output. With imagePath, writes
// and checks an image of the disc once it is built and verified.
// Returns the exit status: 0 only when the disc (and the image, if asked for) was made and verified.
int runTextMode(const QString &scriptPath, bool run, const DiscRunOptions &options, const QString &imagePath = {},
                const ImageOptions &imageOptions = {});

} // namespace corvala::mux
