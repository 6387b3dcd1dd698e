#pragma once

#include "mux/input/album_plan.h"
#include "mux/stream/still_video.h"

namespace corvala::mux {

class ChildRegistry;

// The highest video rate that leaves room for the LPCM audio of this format in the mux rate.
qint64 maxVideoRate(const WavInfo &format);

// Encodes a track's picture once with ffmpeg and repeats it into one closed, interlaced-coded
// GOP of kMaxGopFrames pictures (an I picture and skipped P pictures); raises the quantiser until
// the GOP fits the video buffer and the rate. Throws MuxError naming the track and ffmpeg.
StillGop encodeStillGop(const TrackPlan &track, VideoStandard standard, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children, qint64 maxRate);

} // namespace corvala::mux
