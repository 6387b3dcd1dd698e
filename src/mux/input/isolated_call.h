#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace corvala::mux {

// Runs fn in a forked child process and returns its bytes, or why there are none (e.g. "crashed
// (signal 6)", "timed out after 30 s", "failed (bad IFO)"), so that a crash, an abort or a double
// free inside fn (or a library it calls) becomes an error here instead of ending this process.
// fn runs in a copy of this process that has only the calling thread: it may use memory, libc and
// C libraries such as libdvdread, not locks or event loops of other threads. A std::exception from
// fn becomes "failed (what)". timeoutMs > 0 ends a child that takes longer. The child dies with
// this process. keepGoing, when given, is asked about every 50 ms while the child runs; false ends
// the child at once and gives "cancelled".
Result<QByteArray> runIsolated(const std::function<QByteArray()> &fn, int timeoutMs = 0,
                               const std::function<bool()> &keepGoing = {});

} // namespace corvala::mux
