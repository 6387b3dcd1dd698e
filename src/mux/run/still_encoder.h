#pragma once

#include "mux/input/album_plan.h"
#include "mux/stream/still_video.h"

#include <QHash>
#include <QMap>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace corvala::mux {

class ChildRegistry;
struct StillOutput;

// The highest video rate that leaves room for the LPCM audio of this format in the mux rate.
qint64 maxVideoRate(const TrackAudio &format);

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
// closed, interlaced-coded GOP of kMaxGopFrames pictures: ffmpeg's I picture, then P pictures that
// repeat it. Pictures of one size share ffmpeg runs; a run encodes each of its pictures at every
// step asked of it, so a search lowers all pictures together, a few likely steps at a time.
class StillEncoder
{
public:
    StillEncoder(VideoStandard standard, QString ffmpeg, QString workFolder, ChildRegistry *children, qint64 maxRate);

    // Fits every distinct picture of the tracks to the rate and the video buffer, with up to `workers`
    // ffmpeg runs side by side; returns the step of each track's picture. cancelled is polled between
    // runs; when it says so, the steps are not all fitted.
    QList<int> fitAll(const QList<TrackPlan> &tracks, int workers, const std::function<bool()> &cancelled = {});

    // The best step, from step `from` on, at which the track's picture fits the rate and an I picture of
    // at most iBudget bytes. Throws MuxError naming the track and ffmpeg when none does.
    int fit(const TrackPlan &track, qint64 iBudget, int from = 0);
    // The same, or nullopt when no step from `from` on is small enough; the smallest is then encoded.
    std::optional<int> tryFit(const TrackPlan &track, qint64 iBudget, int from = 0);
    // The GOP of the track's picture at a step that fit() has encoded.
    const StillGop &gop(const TrackPlan &track, int step) const;
    // PSNR in dB of the track's picture at a step against full quality (step 0); encodes step 0 if need be.
    double psnr(const TrackPlan &track, int step);
    // Works out the PSNR of several tracks' pictures at their steps in one ffmpeg run.
    void measure(const QList<std::pair<const TrackPlan *, int>> &pictures);

private:
    struct Picture
    {
        QString path;
        QSize size;
        bool streamed = false; // a BMP whose header gives its length: it may share a run
        QMap<int, StillGop> steps;
        QMap<int, double> psnr; // by step
    };
    struct Goal
    {
        const TrackPlan *track;
        qint64 iLimit;
        int step;
        double lastOver = 0;
        int result = -1;      // stillSteps().size() when no step fits and the goal may fail
        bool mayFail = false; // else no step fitting throws
    };
    struct Run
    {
        QList<Picture *> pictures;
        QList<int> tracks;        // the track each picture's failure names
        QMap<int, QList<int>> steps; // step -> the run's pictures it takes
    };

    Picture &pictureOf(const TrackPlan &track);
    std::optional<int> fitOne(const TrackPlan &track, qint64 iBudget, int from, bool mayFail);
    // The steps one round of a search asks for, by picture in the order first asked.
    struct Wants
    {
        QList<Picture *> order;
        QHash<Picture *, std::pair<int, QList<int>>> of; // track, steps
        void add(Picture *p, int track, int step);
    };

    void search(QList<Goal> &goals, int workers);
    QList<Goal *> walkGoals(QList<Goal> &goals, Wants &wants);
    void addGuesses(QList<Goal> &goals, const QList<Goal *> &lowering, Wants &wants);
    static QList<Run> planRuns(const Wants &wants, int workers);
    void encodeRuns(const QList<Run> &runs, int workers);
    void encodeRun(const Run &run);
    int runFfmpeg(const Run &run, const QList<StillOutput> &outputs, const QString &log);
    QString keepOutputs(const Run &run, const QList<StillOutput> &outputs);
    void encodeEachAlone(const Run &run);

    VideoStandard m_standard;
    QString m_ffmpeg;
    QString m_workFolder;
    ChildRegistry *m_children;
    qint64 m_maxRate;
    std::atomic<int> m_runs{0};
    std::function<bool()> m_cancelled; // while fitAll() runs
    std::mutex m_lock; // guards the pictures' steps while runs go side by side
    std::map<QString, Picture> m_pictures; // by the picture's absolute path; a picture stays where it is
};

// The track's picture at the best quality that fits the rate and the video buffer.
StillGop encodeStillGop(const TrackPlan &track, VideoStandard standard, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children, qint64 maxRate);

} // namespace corvala::mux
