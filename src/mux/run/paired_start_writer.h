#pragma once

#include "mux/stream/title_plan.h"

#include <QString>

namespace corvala::mux {

// Writes where the title's tracks share a 24-bit sample pair into the provider name of VIDEO_TS.IFO and
// VIDEO_TS.BUP in the folder videoTs (paired_start_marker.h), once dvdauthor has written them. Throws
// MuxError.
void writePairedStartMarker(const QString &videoTs, const TitlePlan &title);

} // namespace corvala::mux
