#pragma once

#include "mux/input/mux_error.h"

namespace corvala::mux {

// Throws a fault found by a check; track 0 when it concerns the whole disc.
[[noreturn]] inline void fault(const QString &message, int track = 0)
{
    throw MuxError::foundByCheck(message, track);
}

} // namespace corvala::mux
