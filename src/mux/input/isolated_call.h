#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace corvala::mux {

// The helper's hidden mode: `<helper> --isolated-call NAME PARENT-PID`, the request on standard input,
// the answer on descriptor 3 and a shared memory file, when there is one, on descriptor 4.
inline constexpr char kIsolatedCallSwitch[] = "--isolated-call";

// One call that reads untrusted bytes, to be run by a helper process.
struct IsolatedCall
{
    QByteArray name;    // the helper's entry point
    QByteArray request; // its input
    int timeoutMs = 0;  // > 0: a helper that takes longer is ended
    // Asked about every 50 ms while the helper runs; false ends it at once and gives "cancelled".
    std::function<bool()> keepGoing;
    int sharedFd = -1; // a memory file that the entry point maps too (its progress), or -1
};

// Runs call in a new process of helper (a program whose main() hands its arguments to
// runIsolatedHelper first: corvala-mux itself, or a test's helper) and returns the entry point's
// bytes, or why there are none (e.g. "crashed (signal 6)", "timed out after 30 s", "failed (bad IFO)"),
// so that a crash, an abort or a double free inside a library reading a damaged disc ends the helper
// instead of this process. The helper is a fresh program, started with no descriptor of this one but
// its standard error: no lock of this process can be held in it. It dies with this process.
Result<QByteArray> runIsolated(const QString &helper, const IsolatedCall &call);

// The helper's side of a call: the request in, the answer out. A std::exception becomes "failed (what)".
using IsolatedEntry = QByteArray (*)(const QByteArray &request, int sharedFd);

struct IsolatedEntryPoint
{
    const char *name;
    IsolatedEntry entry;
};

// For main(), before anything else: when argv asks for an isolated call, runs it from entries and
// returns the exit status; otherwise returns -1.
int runIsolatedHelper(int argc, char **argv, const QList<IsolatedEntryPoint> &entries);

} // namespace corvala::mux
