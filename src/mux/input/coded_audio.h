#pragma once

#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QString>

namespace corvala::mux {

// Walks every frame of the .ac3 or .dts elementary stream at path, frames that go onto the disc as
// they are, and holds it to what DVD-Video carries: 48 kHz, AC-3 up to 448 kbit/s, DTS up to
// 1536 kbit/s, frames that parse, back to back to the end of the file, all of one format; AC-3 frames
// with both checksums right. A path that is not a regular file is
// refused without being opened.
Result<TrackAudio> readCodedAudioInfo(const QString &path, TrackAudio::Coding coding);

// The same walk over any source of length bytes.
Result<TrackAudio> parseCodedAudio(const WavReadAt &readAt, qint64 length, const QString &path,
                                   TrackAudio::Coding coding);

} // namespace corvala::mux
