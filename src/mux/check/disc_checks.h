#pragma once

// check/: a written disc held to the album plan. Here the backups against their IFOs; then, in one
// helper process (disc_play): the IFO facts, every IFO field (ifo_tables, with field_list's fields a
// player ignores), the walk as a player through libdvdnav (disc_walk, block_taker), every pack it
// plays (title_scan, stream_headers) and every navigation pack against where things really are
// (navigation and its families).

#include "mux/check/ifo_facts.h"
#include "mux/input/album_plan.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/title_plan.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace corvala::mux {

// What the check of a disc found right, with the figures it measured.
struct CheckReport
{
    QStringList checks; // one sentence per check that passed
    QList<double> spillMs; // per boundary: audio of track n-1 inside cell n, n = 2..tracks
    double maxVideoBuffer = 0; // peak decoder buffer fill as a fraction of its limit
    double maxAudioBuffer = 0;
};

// Proves what the build summary claims about a finished disc (the folder holding VIDEO_TS, or
// VIDEO_TS itself): IFO equal to BUP, the title's layout, cell flags and attributes through
// libdvdread, all before the walk; then plays the disc as a player does (see playDisc), which reads
// the disc once: every pack of the title in cell order (headers, LPCM packets, the continuous audio
// against the sources or the digests when given, video frames and clock, chapter points,
// sub-pictures inside their tracks, decoder buffers) and every navigation pack. progress gets the
// fraction of the title read; libdvdread and libdvdnav read the disc in one process of helper
// (see runIsolated); cancel is polled. The first fault is thrown as a MuxError found by the
// check, naming its track when one is concerned (failureText() words it).
CheckReport checkDisc(const QString &helper, const QString &discFolder, const AlbumPlan &plan, const TitlePlan &title,
                      const std::atomic<bool> *cancel = nullptr, const std::function<void(double)> &progress = {},
                      const std::optional<AudioDigests> &digests = std::nullopt);

} // namespace corvala::mux
