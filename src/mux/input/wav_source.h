#pragma once

#include "mux/input/result.h"
#include "mux/input/track_audio.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace corvala::mux {

// Reads the RIFF header of path; a failure says why in a plain sentence.
// Accepts only what DVD LPCM carries here: 48 or 96 kHz, stereo, 16 or 24 bit, linear PCM, also as
// WAVE_FORMAT_EXTENSIBLE with the PCM sub-format and all bits of each sample valid. A path that is
// not a regular file (a folder, FIFO, device) is refused without being opened.
Result<TrackAudio> readWavInfo(const QString &path);

// Reads n bytes at offset into buf; returns the count read (short at the end), -1 on an error.
using WavReadAt = std::function<qint64(char *buf, qint64 n, qint64 offset)>;

// The chunk walk of readWavInfo over any source of length bytes: it steps from chunk to chunk by
// their sizes and stops at the first chunk whose name is not printable ASCII.
Result<TrackAudio> parseWavHeader(const WavReadAt &readAt, qint64 length, const QString &path);

} // namespace corvala::mux
