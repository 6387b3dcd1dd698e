#pragma once

#include "mux/input/album_plan.h"
#include "mux/stream/still_video.h"

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace corvala::mux {

inline constexpr int kMaxGopFrames = 15;

// When a subtitle is shown, in 90 kHz ticks from the title's first frame.
struct SubtitleSpan
{
    qint64 start = 0;
    qint64 end = 0;
};

enum class SubtitleFate { None, Shown, Cut, LeftOut };

// One track's place in the continuous title.
struct TitleTrack
{
    int number = 0;          // 1-based, as in the plan
    qint64 firstSample = 0;  // first sample frame in the title's audio
    qint64 samples = 0;
    qint64 chapterFrame = 0; // the video frame holding the first sample: the chapter point
    qint64 endFrame = 0;     // the next track's chapter frame, or the title's frame count
    SubtitleFate subtitleFate = SubtitleFate::None;
    std::optional<SubtitleSpan> subtitle; // set when Shown or Cut

    qint64 frames() const { return endFrame - chapterFrame; }
};

// A closed GOP of one track's still.
struct TitleGop
{
    qint64 firstFrame = 0;
    int frames = 0;
    int track = 0; // index into TitlePlan::tracks
};

// The whole disc as one title with one clock: where each track's audio, chapter and subtitle fall.
struct TitlePlan
{
    FrameRate rate;
    TrackAudioKind audioKind = TrackAudioKind::Lpcm;
    int sampleRate = 0;
    int bits = 0;              // linear PCM
    int channels = 0;          // with the LFE channel
    int codedFrameBytes = 0;   // Dolby Digital and DTS: every frame alike
    int codedFrameSamples = 0;
    qint64 totalSamples = 0; // the tracks back to back
    qint64 paddingSamples = 0; // zero samples that complete the title's last LPCM group
    qint64 totalFrames = 0;
    QList<TitleTrack> tracks;
    QList<TitleGop> gops;
    // The program chain's colour table as 0xRRGGBB: entry 0 the transparent background, 1 the black
    // outline, then each colour of a shown subtitle in the order of its first track; black elsewhere.
    std::array<quint32, 16> palette{};
    int subtitleColours = 0; // distinct colours of the shown subtitles, also those past the table's 14

    // Presentation time of a frame or of a sample, in 90 kHz ticks from the title's first frame.
    qint64 frameTime(qint64 frame) const { return frame * rate.ticks; }
    qint64 sampleTime(qint64 sample) const { return sample * 90000 / sampleRate; }
    // The frame holding a sample.
    qint64 frameOfSample(qint64 sample) const
    {
        return sample * rate.num / (qint64(sampleRate) * rate.den);
    }
};

// Lays the plan's tracks out as one title. Call only on a plan that tooShort() accepts.
TitlePlan planTitle(const AlbumPlan &plan);

// The tracks (numbers) whose first sample shares a 24-bit LPCM sample pair with the last one of the track
// before: the pair goes with the track, so its cell and its chapter key start with that one sample.
QList<int> pairedStartTracks(const TitlePlan &title);

// What that means for those tracks, e.g. "at tracks 2 and 5 one sample (20.8 µs) of the track before
// comes first, as it shares their first 24-bit sample pair".
QString pairedStartText(const QList<int> &tracks, int sampleRate);

} // namespace corvala::mux
