#pragma once

#include "mux/input/mux_script.h"
#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QString>

namespace corvala::mux {

// What a track's file carries, by its ending: ".flac" FLAC, ".ac3" Dolby Digital, ".dts" DTS,
// anything else a WAV file. WAV and FLAC tracks are both linear PCM on the disc.
enum class TrackAudioKind { Lpcm, DolbyDigital, Dts };
TrackAudioKind trackAudioKind(const QString &path);

// One audio format per disc title: all tracks LPCM, all Dolby Digital or all DTS; else a message
// naming the first track and the first of another kind. Reads no file.
Result<Done> checkOneAudioFormat(const MuxScript &script);

// The format and length of a track's audio, read by the reader its ending picks. Dolby Digital and
// DTS tracks are refused as not supported yet.
Result<WavInfo> readTrackAudio(const QString &path);

} // namespace corvala::mux
