/*
 * Pairs each isolated call's name with the function that answers it, gathering three modules into
 * one list.
 */
#include "mux/image/isolated_entry_points.h"

#include "mux/check/disc_play.h"
#include "mux/check/ifo_facts.h"
#include "mux/image/iso_image.h"

namespace corvala::mux {

QList<IsolatedEntryPoint> engineEntryPoints()
{
    return {{kIfoFactsCall, ifoFactsEntry}, {kPlayDiscCall, playDiscEntry}, {kReadDiscCall, readDiscEntry}};
}

} // namespace corvala::mux
