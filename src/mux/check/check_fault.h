#pragma once

#include <QString>

namespace corvala::mux {

// A fault found by a check; track 0 when it concerns the whole disc.
struct Fault
{
    QString message;
    int track = 0;
};

[[noreturn]] inline void fault(const QString &message, int track = 0)
{
    throw Fault{message, track};
}

} // namespace corvala::mux
