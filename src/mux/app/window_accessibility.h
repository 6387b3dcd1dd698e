#pragma once

#include <QString>

class QProgressBar;

namespace corvala::mux {

// Makes corvala-mux's own windows known to screen readers as windows named by their caption; Qt
// would offer a plain widget as a client area ("filler"). Safe to call again.
void installWindowAccessibility();

// Names a progress bar for a screen reader as "<what>: <the bar's text>", kept current with its value.
void nameProgressBar(QProgressBar *bar, const QString &what);

} // namespace corvala::mux
