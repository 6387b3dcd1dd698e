#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace corvala::mux {

class RunControl;

// How a run of xorriso ended.
struct XorrisoRun
{
    int status = 0;
    QStringList lines;     // everything it said, progress lines aside
    QStringList lastLines; // the last 12 of them
    bool stalled = false;  // ended for showing no progress
};

// Runs xorriso with its standard output and error into an unnamed file that is read as it grows, each
// line handed to onLine; returns at its end. A line for which onLine returns true is progress: it is
// kept out of the lines. The file is a regular one, so xorriso's progress lines count as its useful work
// for the stall watch, as does what it writes to a pseudo-drive. Cancelling ends it at once.
XorrisoRun runXorriso(const QString &program, const QStringList &arguments, RunControl &control,
                      const std::function<bool(const QString &)> &onLine = {});

} // namespace corvala::mux
