#pragma once

#include "mux/build_plan.h"
#include "mux/disc_builder.h"

#include <QString>
#include <QStringList>

namespace corvala::mux {

// Reads and checks a script file; the error is one clear sentence when the plan is empty.
PlanCheck loadPlan(const QString &scriptPath);

// The plan in a few lines: project, destination, format, one line per track, size estimate.
QStringList planLines(const BuildPlan &plan);
QString sizeText(qint64 bytes);
QString durationText(double seconds);

// The closing summary of a build.
QStringList summaryLines(const BuildPlan &plan, const BuildOutcome &outcome, double elapsedSeconds);

// Runs corvala-mux without a window: one line per step on standard output.
// Returns the exit status: 0 only when the disc was built and verified.
int runTextMode(const QString &scriptPath, bool run, const BuildOptions &options);

} // namespace corvala::mux
