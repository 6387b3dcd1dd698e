#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace corvala::mux {

// How --extract writes the tracks.
struct ExtractOptions
{
    bool flac = false; // FLAC in place of WAV for LPCM audio
};

// One file written by the extraction.
struct ExtractedTrack
{
    QString fileName;
    double seconds = 0; // how long the track plays; negative when the frames do not tell
    QString format;     // e.g. "LPCM 48 kHz 24 bit 2 channels", "AC-3 48 kHz"
};

// Writes one file per chapter of every title of the disc (a VIDEO_TS folder, the folder above it, or an ISO
// image) into folder, as WAV or FLAC for LPCM audio and as .ac3 or .dts for coded audio, the audio exactly as
// the disc holds it. On a disc of ours whose note on shared 24-bit sample pairs agrees with its chapters
// (paired_start_marker.h) each file is its source track exactly; a note there but not trusted is told to
// noted. Calls written after each file is complete (files appear only complete, under their names).
// Throws MuxError, naming the sector where the disc cannot be read.
QList<ExtractedTrack> extractDisc(const QString &disc, const QString &folder, const ExtractOptions &options,
                                  const std::function<void(const ExtractedTrack &)> &written = {},
                                  const std::function<void(const QString &)> &noted = {});

} // namespace corvala::mux
