#pragma once

#include "fixtures/temp_folder.h"
#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <functional>
#include <optional>

namespace corvala::test {

// One track of an album: its length in sample frames and, if any, its subtitle's times.
struct AlbumTrack
{
    qint64 samples = 0;
    std::optional<std::pair<double, double>> subtitle; // seconds from the track's start
    bool flac = false; // written as a FLAC file (encoded by libFLAC) in place of a WAV file
    std::function<void(QByteArray &)> spoil = {}; // changes the file's bytes before the album is planned
};

// An album cut from one continuous signal (a counter in the left channel, a sine sweep in the
// right), written as one WAV (or FLAC) file per track with a muxer script, and its plan. Plain pictures, or one
// detailed full-frame picture for every track.
struct Album
{
    Album(int sampleRate, int bits, bool pal, const QList<AlbumTrack> &tracks, bool detailed = false);

    // Builds the disc into destination, checked by the builder when verify is set; the outcome's error
    // when it fails.
    QString build(bool verify = false);
    // Copies the built disc into a VIDEO_TS folder inside to, for a test that spoils it.
    QString copyDisc(const TempFolder &to) const;

    TempFolder dir;
    QString destination; // the disc's VIDEO_TS folder once built
    QByteArray signal;   // the tracks back to back, little-endian frames
    corvala::mux::AlbumPlan plan;
    corvala::mux::DiscRunOutcome outcome; // of the last build
    QStringList steps;                    // the last build's steps, as the user sees them
    corvala::mux::DiscSize toldSize;      // the size it told before muxing
    corvala::mux::DiscRunOptions options; // of the builds; build() sets verify
};

} // namespace corvala::test
