#pragma once

// input/: the first stage. Reads the muxer script (mux_script), opens and checks the files it names
// (input_file, wav_source) and turns both into the album plan below; also the pieces every later
// stage shares: MuxError, the Result of byte readers and calls run in a child process (isolated_call).

#include "mux/input/disc_fit.h"
#include "mux/input/mux_error.h"
#include "mux/input/mux_script.h"
#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QList>
#include <QSize>
#include <QString>

#include <optional>

namespace corvala::mux {

inline constexpr int kMaxTracks = 99;
// A track needs this many video frames of its own: a cell holds at least one VOBU, and a VOBU
// lasts at least 0.4 s.
inline constexpr int kMinTrackFrames = 10;

// The subtitle of one track, ready to draw.
struct SubtitlePlan
{
    QString bitmap;
    double startSeconds = 0;
    double endSeconds = 0;
    quint32 textRgb = 0xFFFFFF; // 0xRRGGBB
    int originX = 0;
    int originY = 0;
};

// One chapter of the disc, in program-list order.
struct TrackPlan
{
    int number = 0; // 1-based
    QString name;
    TrackAudio audio;
    QString picture;
    QSize pictureSize;
    std::optional<SubtitlePlan> subtitle;
};

// Everything a build needs, checked before anything is written.
struct AlbumPlan
{
    QString projectName;
    QString destination;
    VideoStandard standard = VideoStandard::Pal;
    QList<TrackPlan> tracks;
    qint64 estimatedBytes = 0;

    double totalSeconds() const;
    QSize frameSize() const;
    const TrackAudio &format() const { return tracks.first().audio; }
};

// The album plan, or one clear message saying why there is none.
using PlanCheck = Result<AlbumPlan>;

// Checks the whole script against the files it names: every file present and readable,
// every WAV or FLAC 48/96 kHz stereo 16/24-bit PCM, every Dolby Digital or DTS file 48 kHz within
// the rates DVD-Video carries; one format and one standard for all tracks, at most 99.
PlanCheck checkPlan(const MuxScript &script);

// The colour a subtitle colour code stands for, as 0xRRGGBB: the six codes of the main window,
// otherwise the palette entry of that number; nullopt when neither exists.
std::optional<quint32> subtitleColour(int code, const std::array<int, 16> &palette);

// An upper estimate of the finished disc before its stills are encoded: audio, the stills' share,
// pack overhead.
qint64 estimateDiscBytes(const QList<TrackPlan> &tracks);

// Whether every track is long enough for a chapter of its own; else a message naming the first
// track that is too short and the minimum.
Result<Done> checkTrackLengths(const AlbumPlan &plan);

// A failure in the user's words, naming the track it concerns, e.g. "Track 2 (Fugue): ..." or, for a
// fault found by the check of the disc, "Checking the disc, track 2 (Fugue): ...".
QString failureText(const MuxError &e, const AlbumPlan &plan);

// The shortest track, in seconds, that always gets kMinTrackFrames frames of its own.
double minTrackSeconds(VideoStandard standard);

} // namespace corvala::mux
