#pragma once

#include <QtGlobal>

namespace corvala::mux {

// What a recordable DVD holds: DVD-R and DVD+R, and the dual-layer DVD-R DL and DVD+R DL.
inline constexpr qint64 kSingleLayerBytes = 4700372992LL;
inline constexpr qint64 kDualLayerBytes = 8543666176LL;

enum class DiscFit { SingleLayer, DualLayer, None };

// The smallest DVD that holds a disc of this many bytes; the one rule of the window, the text mode
// and the run.
DiscFit discFit(qint64 bytes);

} // namespace corvala::mux
