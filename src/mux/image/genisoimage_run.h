#pragma once

#include "mux/run/disc_run.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace corvala::mux {

// How a genisoimage run ended.
struct GenisoimageRun
{
    int status = 0;
    QStringList lastLines;      // its last lines on standard error, without the progress lines
    QByteArray standardOutput;  // empty when it went to the output file
    bool stalled = false;       // ended for showing no progress
    bool overflowed = false;    // ended for writing more than the output's limit
    int writeError = 0;         // errno of a failed write into the output file
};

// Where the image goes: a file that takes at most limit bytes.
struct ImageOutput
{
    int fd = -1;
    qint64 limit = 0;
    qint64 written = 0;
};

// Runs genisoimage, passing its "xx.xx% done" lines to progress. Standard output goes into output when
// one is given, and the run is ended once it passes the output's limit; else into the run's
// standardOutput.
GenisoimageRun runGenisoimage(const QString &program, const QStringList &args, RunControl &control,
                              const std::function<void(double)> &progress, ImageOutput *output = nullptr);

} // namespace corvala::mux
