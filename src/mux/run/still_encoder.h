#pragma once

#include "mux/input/album_plan.h"
#include "mux/stream/still_video.h"

#include <QHash>
#include <QMap>

#include <functional>
#include <vector>

namespace corvala::mux {

class ChildRegistry;

// The highest video rate that leaves room for the LPCM audio of this format in the mux rate.
qint64 maxVideoRate(const WavInfo &format);

// What the stills of a disc may cost together by default: 0.5 Mbit/s, about a tenth of 96/24 audio.
inline constexpr qint64 kStillShareRate = 500000;
// The largest I picture of any still, well inside the video buffer.
inline constexpr qint64 kMaxIFrame = 160 * 1024;

// One step of a still's quality: the quantiser, then a blur once the quantiser is at its coarsest.
struct StillStep
{
    int quantiser = 2;
    double blur = 0;
};

// The steps in which a still's quality is lowered, full quality first.
const QList<StillStep> &stillSteps();

// Encodes the pictures of one album with ffmpeg, each picture at each step at most once, as one
// closed, interlaced-coded GOP of kMaxGopFrames pictures (an I picture and skipped P pictures).
class StillEncoder
{
public:
    StillEncoder(VideoStandard standard, QString ffmpeg, QString workFolder, ChildRegistry *children, qint64 maxRate);

    // Fits every distinct picture of the tracks to the rate and the video buffer, on `workers` threads
    // side by side, the first step of several pictures in one ffmpeg run; returns the step of each
    // track's picture. With fewer pictures than workers, a picture being lowered has its likely next
    // step encoded on the free worker, here and in later fit() calls. cancelled is polled between
    // pictures.
    QList<int> fitAll(const QList<TrackPlan> &tracks, int workers, const std::function<bool()> &cancelled = {});

    // The best step, from step `from` on, at which the track's picture fits the rate and an I picture of
    // at most iBudget bytes. Throws MuxError naming the track and ffmpeg when none does.
    int fit(const TrackPlan &track, qint64 iBudget, int from = 0);
    // The GOP of the track's picture at a step that fit() has encoded.
    const StillGop &gop(const TrackPlan &track, int step) const;
    // PSNR in dB of the track's picture at a step against full quality (step 0); encodes step 0 if need be.
    // fitAll() works it out for each picture it lowers.
    double psnr(const TrackPlan &track, int step);

private:
    struct Picture
    {
        int index = 0;
        QMap<int, StillGop> steps;
        QMap<int, double> psnr; // by step
    };
    Picture &pictureOf(const TrackPlan &track);
    QString stepFile(const Picture &p, int step, const QString &suffix) const;
    const StillGop &encode(const TrackPlan &track, int step);
    StillGop encodeFile(const TrackPlan &track, const Picture &p, int step) const;
    void encodeTogether(const QList<TrackPlan> &tracks, const std::vector<int> &which, int step);

    VideoStandard m_standard;
    QString m_ffmpeg;
    QString m_workFolder;
    ChildRegistry *m_children;
    qint64 m_maxRate;
    bool m_spareCore = false; // while a picture is lowered, its likely next step is encoded beside it
    QHash<QString, Picture> m_pictures; // by the picture's absolute path
};

// The track's picture at the best quality that fits the rate and the video buffer.
StillGop encodeStillGop(const TrackPlan &track, VideoStandard standard, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children, qint64 maxRate);

} // namespace corvala::mux
