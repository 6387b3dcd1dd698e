#pragma once

#include "mux/check/disc_checks.h"
#include "mux/check/ifo_facts.h"
#include "mux/input/album_plan.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/title_plan.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace corvala::mux {

// What the scan of every pack (TitleScan) found on the blocks the walk read.
struct ScanOutcome
{
    std::optional<MuxError> failure; // its first fault, in the stream's order
    CheckReport report;
};

// What playing a disc as a player does showed.
struct PlayReport
{
    bool ok() const { return !cancelled && !failure; }

    bool cancelled = false;
    // The first thing a player would do wrong, or what stopped the check, as it was thrown.
    std::optional<MuxError> failure;
    QStringList checks; // one sentence per check that passed
    int chapters = 0;   // chapters played through
    qint64 samples = 0; // sample frames a player delivers, padding included
    int vobus = 0;
    // Per chapter: where its chapter key starts the audio, in sample frames from the track's first
    // (below 0: the track before is heard first; above 0: the track's beginning is missed).
    QList<qint64> chapterKeyOffset;
    // With PlayOptions::scanPlan; its fault is kept apart so that the caller can order it after its own
    // checks.
    std::optional<ScanOutcome> scan;
    std::optional<IfoFacts> facts; // with PlayOptions::readFacts
};

struct PlayOptions
{
    // Also scan every pack of the title as the walk reads it, so that the disc is read once.
    const AlbumPlan *scanPlan = nullptr;
    // The scan reads the sources again and compares the audio with them.
    bool compareSources = false;
    // Also read the IFO facts, before the walk.
    bool readFacts = false;
    // Polled while the child plays; a cancel ends it at once.
    const std::atomic<bool> *cancel = nullptr;
    // The fraction of the title's sectors played so far, from the calling thread.
    std::function<void(double)> progress;
};

// Plays the disc folder (holding VIDEO_TS, or VIDEO_TS itself) with libdvdnav in a process of helper
// (see runIsolated), as a player with no key pressed does from first play to the stop, then presses
// every chapter key.
// Checks the program chain, the cell address table, the VOBU address map, the time map and every
// navigation pack against where the VOBUs really are and what title asks for; with digests, the
// audio a player delivers against them. exactChapterStarts: refuse a chapter key that does not
// start with its track's first sample (else the offset is only reported).
PlayReport playDisc(const QString &helper, const QString &discFolder, const TitlePlan &title,
                    const std::optional<AudioDigests> &digests, bool exactChapterStarts, int timeoutMs = 0,
                    const PlayOptions &options = {});

// The helper's side of playDisc.
inline constexpr char kPlayDiscCall[] = "play-disc";
QByteArray playDiscEntry(const QByteArray &request, int sharedFd);

} // namespace corvala::mux
