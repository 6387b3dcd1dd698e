/*
 * Compares a byte count with both capacities, smaller first; an exact match fits.
 */
#include "mux/input/disc_fit.h"

namespace corvala::mux {

DiscFit discFit(qint64 bytes)
{
    if (bytes <= kSingleLayerBytes)
        return DiscFit::SingleLayer;
    return bytes <= kDualLayerBytes ? DiscFit::DualLayer : DiscFit::None;
}

} // namespace corvala::mux
