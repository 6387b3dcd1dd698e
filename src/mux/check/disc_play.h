#pragma once

#include "mux/stream/audio_digest.h"
#include "mux/stream/title_plan.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace corvala::mux {

// What playing a disc as a player does showed.
struct PlayReport
{
    bool ok = false;
    QString failure;    // the first thing a player would do wrong, in plain words
    int track = 0;      // the track it concerns, 0 for the whole disc
    QStringList checks; // one sentence per check that passed
    int chapters = 0;   // chapters played through
    qint64 samples = 0; // sample frames a player delivers, padding included
    int vobus = 0;
    // Per chapter: where its chapter key starts the audio, in sample frames from the track's first
    // (below 0: the track before is heard first; above 0: the track's beginning is missed).
    QList<qint64> chapterKeyOffset;
};

// Plays the disc folder (holding VIDEO_TS, or VIDEO_TS itself) in a child process with libdvdnav,
// as a player with no key pressed does from first play to the stop, then presses every chapter key.
// Checks the program chain, the cell address table, the VOBU address map, the time map and every
// navigation pack against where the VOBUs really are and what title asks for; with digests, the
// audio a player delivers against them. exactChapterStarts: refuse a chapter key that does not
// start with its track's first sample (else the offset is only reported).
PlayReport playDisc(const QString &discFolder, const TitlePlan &title, const std::optional<AudioDigests> &digests,
                    bool exactChapterStarts, int timeoutMs = 0);

} // namespace corvala::mux
