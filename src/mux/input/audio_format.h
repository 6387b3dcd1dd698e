#pragma once

#include "mux/input/mux_script.h"
#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QString>
#include <QStringList>

namespace corvala::mux {

struct AlbumPlan;

// What a track's file carries, by its ending: ".ac3" Dolby Digital, ".dts" DTS, anything else
// (a WAV or ".flac" file) linear PCM.
TrackAudioKind trackAudioKind(const QString &path);

// One audio format per disc title: all tracks LPCM, all Dolby Digital or all DTS; else a message
// naming the first track and the first of another kind. Reads no file.
Result<Done> checkOneAudioFormat(const MuxScript &script);

// The format and length of a track's audio, read by the reader its ending picks.
Result<TrackAudio> readTrackAudio(const QString &path);

// What a verified disc proves of the FLAC tracks with an MD5 signature: the muxed audio is what they
// decode to, held to their signatures, so a disc equal to it equals those masters. Empty without one.
QString flacProofText(const AlbumPlan &plan);

// A note for each FLAC track without a signature.
QStringList unsignedFlacNotes(const AlbumPlan &plan);

} // namespace corvala::mux
