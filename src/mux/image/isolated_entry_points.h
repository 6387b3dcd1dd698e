#pragma once

#include "mux/input/isolated_call.h"

#include <QList>

namespace corvala::mux {

// Every isolated call of the engine, for corvala-mux's --isolated-call mode: the check's reads of the
// IFOs and its play of the disc, the image check's reads.
QList<IsolatedEntryPoint> engineEntryPoints();

} // namespace corvala::mux
