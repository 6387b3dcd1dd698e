#pragma once

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"

#include <QString>
#include <QStringList>

namespace corvala::mux {

// What a listener wants to know first about a built disc, in plain words: that it is ready, its tracks
// and length, its size and the DVD it fits, whether it plays gapless, that the audio is the files',
// and each picture shown softer and how much. Empty when the build failed.
QStringList plainSummaryLines(const AlbumPlan &plan, const DiscRunOutcome &outcome);

// How much softer a lowered picture looks, from its PSNR against full quality: "slightly softer",
// "softer" or "clearly softer".
QString softerText(double psnr);

// "track 3", "tracks 2 and 5", "tracks 1, 4 and 9".
QString tracksText(const QList<int> &tracks);

} // namespace corvala::mux
