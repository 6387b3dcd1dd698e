#include "mux/run/still_encoder.h"

#include "mux/run/child_process.h"
#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <thread>

namespace corvala::mux {

namespace {

constexpr int kVbvBits = 1835008; // 224 KB
// Pictures encoded by one ffmpeg run: each costs it a decoder and an encoder (about 15 MB).
constexpr int kBatch = 8;

QByteArray readWorkFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("The work file %1 cannot be read.").arg(path));
    return f.readAll();
}

} // namespace

qint64 maxVideoRate(const WavInfo &format)
{
    // Video and LPCM share the 10.08 Mbit/s mux rate; the LPCM packs carry about 2004 of 2048 bytes.
    const double audioRate = double(format.sampleRate) * format.frameBytes() * 8.0 * 2048.0 / 2004.0;
    return qint64(std::min(9.8e6, 10.08e6 * 0.96 - audioRate));
}

const QList<StillStep> &stillSteps()
{
    static const QList<StillStep> steps = [] {
        QList<StillStep> s;
        for (int q : {2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 19, 22, 26, 31})
            s << StillStep{q, 0};
        for (double blur : {1.0, 2.0, 4.0, 8.0, 16.0})
            s << StillStep{31, blur};
        return s;
    }();
    return steps;
}

StillEncoder::StillEncoder(VideoStandard standard, QString ffmpeg, QString workFolder, ChildRegistry *children,
                           qint64 maxRate)
    : m_standard(standard), m_ffmpeg(std::move(ffmpeg)), m_workFolder(std::move(workFolder)), m_children(children),
      m_maxRate(maxRate)
{
}

StillEncoder::Picture &StillEncoder::pictureOf(const TrackPlan &t)
{
    const QString key = QFileInfo(t.picture).absoluteFilePath();
    // Threads of fitAll() only look pictures up: a const lookup never changes the table.
    if (auto found = std::as_const(m_pictures).constFind(key); found != m_pictures.constEnd())
        return const_cast<Picture &>(*found);
    auto it = m_pictures.find(key);
    if (it == m_pictures.end()) {
        Picture p;
        p.index = int(m_pictures.size()) + 1;
        it = m_pictures.insert(key, p);
    }
    return *it;
}

QString StillEncoder::stepFile(const Picture &p, int step, const QString &suffix) const
{
    return m_workFolder + QStringLiteral("/still_%1_%2%3").arg(p.index, 2, 10, QLatin1Char('0')).arg(step).arg(suffix);
}

const StillGop &StillEncoder::encode(const TrackPlan &t, int step)
{
    Picture &p = pictureOf(t);
    if (auto it = p.steps.constFind(step); it != p.steps.constEnd())
        return *it;
    return *p.steps.insert(step, encodeFile(t, p, step));
}

StillGop StillEncoder::encodeFile(const TrackPlan &t, const Picture &p, int step) const
{
    const StillStep &s = stillSteps()[step];
    const QString gopFile = stepFile(p, step, QStringLiteral(".m2v"));
    const QString log = stepFile(p, step, QStringLiteral(".log"));
    const int status = runTool(m_ffmpeg, stillGopArguments(t.picture, t.pictureSize, m_standard, s.quantiser, kMaxGopFrames,
                                                           m_maxRate, kVbvBits, gopFile, s.blur),
                               log, m_children);
    if (status != 0)
        throw MuxError(QStringLiteral("ffmpeg failed while encoding its picture (exit status %1).").arg(status),
                       QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
    try {
        return StillGop(readWorkFile(gopFile));
    } catch (const MuxError &e) {
        throw MuxError(QStringLiteral("ffmpeg wrote a still that cannot be used: %1").arg(e.reason()),
                       QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
    }
}

// The step of several tracks' pictures in one ffmpeg run. A picture the run does not give is left to
// encode(), which runs it alone and tells its own failure.
void StillEncoder::encodeTogether(const QList<TrackPlan> &tracks, const std::vector<int> &which, int step)
{
    if (which.size() < 2)
        return;
    const StillStep &s = stillSteps()[step];
    QList<StillSource> sources;
    for (int i : which) {
        const TrackPlan &t = tracks[i];
        sources << StillSource{t.picture, t.pictureSize, stepFile(pictureOf(t), step, QStringLiteral(".m2v"))};
    }
    const QString log = stepFile(pictureOf(tracks[which.front()]), step, QStringLiteral("_batch.log"));
    const int status = runTool(m_ffmpeg,
                               stillGopsArguments(sources, m_standard, s.quantiser, kMaxGopFrames, m_maxRate, kVbvBits, s.blur),
                               log, m_children);
    if (status != 0)
        return;
    for (int k = 0; k < int(which.size()); ++k) {
        Picture &p = pictureOf(tracks[which[size_t(k)]]);
        QFile f(sources[k].output);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        try {
            p.steps.insert(step, StillGop(f.readAll()));
        } catch (const MuxError &) {
            // encode() runs this one alone.
        }
    }
}

int StillEncoder::fit(const TrackPlan &t, qint64 iBudget, int from)
{
    const FrameRate rate = FrameRate::of(m_standard);
    const qint64 iLimit = std::min(iBudget, kMaxIFrame);
    const QList<StillStep> &steps = stillSteps();
    // Too big by `over`: skip ahead about in proportion while the quantiser can still grow, else one step.
    auto after = [&](int step, double over) {
        int next = step + 1;
        const double aim = steps[step].quantiser * std::pow(over, 0.8);
        while (next + 1 < steps.size() && steps[next].blur == 0 && steps[next].quantiser < aim)
            ++next;
        return next;
    };
    double lastOver = 0;
    for (int step = from; step < steps.size();) {
        // Past step 0 the picture is being lowered: guess the step after this one as if it were as
        // much too big as the last, and encode it beside this one. A guess that fails is dropped;
        // encode() tells the failure if the search comes to that step.
        Picture &p = pictureOf(t);
        const int guess = lastOver > 1.0 ? after(step, lastOver) : -1;
        std::optional<StillGop> guessed;
        std::thread beside;
        if (m_spareCore && guess > step && guess < steps.size() && !p.steps.contains(step) && !p.steps.contains(guess))
            beside = std::thread([&] {
                try {
                    guessed = encodeFile(t, p, guess);
                } catch (const MuxError &) {
                }
            });
        const StillGop *encoded = nullptr;
        try {
            encoded = &encode(t, step);
        } catch (...) {
            if (beside.joinable())
                beside.join();
            throw;
        }
        if (beside.joinable()) {
            beside.join();
            if (guessed)
                p.steps.insert(guess, *guessed);
        }
        const StillGop &gop = *encoded;
        if (gop.pictures() != kMaxGopFrames)
            break;
        const double gopRate = double(gop.totalSize()) * 8.0 * rate.num / rate.den / gop.pictures();
        const double over = std::max(double(gop.iFrameSize()) / double(iLimit), gopRate / double(m_maxRate));
        if (over <= 1.0)
            return step;
        lastOver = over;
        step = after(step, over);
    }
    throw MuxError(QStringLiteral("the picture %1 cannot be encoded small enough for the disc.").arg(t.picture),
                   QStringLiteral("ffmpeg"), {}, t.number);
}

QList<int> StillEncoder::fitAll(const QList<TrackPlan> &tracks, int workers, const std::function<bool()> &cancelled)
{
    std::vector<int> first; // per distinct picture, its first track
    QHash<QString, int> index;
    for (int i = 0; i < tracks.size(); ++i) {
        const QString key = QFileInfo(tracks[i].picture).absoluteFilePath();
        if (!index.contains(key)) {
            index.insert(key, int(first.size()));
            first.push_back(i);
            pictureOf(tracks[i]);
        }
    }
    m_spareCore = int(first.size()) < workers;
    std::vector<int> steps(first.size(), 0);
    std::atomic<int> next{0};
    // Each picture's failure, so that the first track's is told whichever thread failed first.
    std::vector<std::exception_ptr> failures(first.size());
    std::atomic<bool> failed{false};
    // A thread takes a batch of pictures: their first step in one ffmpeg run, then each fitted alone.
    const int batches = (int(first.size()) + kBatch - 1) / kBatch;
    auto work = [&] {
        for (int b; !failed && (b = next++) < batches;) {
            if (cancelled && cancelled())
                return;
            const int from = b * kBatch, to = std::min(from + kBatch, int(first.size()));
            encodeTogether(tracks, std::vector<int>(first.begin() + from, first.begin() + to), 0);
            for (int p = from; p < to && !failed; ++p) {
                if (cancelled && cancelled())
                    return;
                try {
                    const TrackPlan &t = tracks[first[size_t(p)]];
                    steps[size_t(p)] = fit(t, kMaxIFrame);
                    if (steps[size_t(p)] > 0)
                        psnr(t, steps[size_t(p)]);
                } catch (...) {
                    failures[size_t(p)] = std::current_exception();
                    failed = true;
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < std::min<int>(workers, batches); ++w)
        threads.emplace_back(work);
    work();
    for (std::thread &t : threads)
        t.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    QList<int> out;
    for (const TrackPlan &t : tracks)
        out << steps[size_t(index.value(QFileInfo(t.picture).absoluteFilePath()))];
    return out;
}

const StillGop &StillEncoder::gop(const TrackPlan &t, int step) const
{
    return *m_pictures.constFind(QFileInfo(t.picture).absoluteFilePath())->steps.constFind(step);
}

double StillEncoder::psnr(const TrackPlan &t, int step)
{
    Picture &p = pictureOf(t);
    if (auto known = p.psnr.constFind(step); known != p.psnr.constEnd())
        return *known;
    encode(t, 0);
    encode(t, step);
    const QString log = stepFile(p, step, QStringLiteral("_psnr.log"));
    const int status = runTool(m_ffmpeg,
                               psnrArguments(stepFile(p, step, QStringLiteral(".m2v")), stepFile(p, 0, QStringLiteral(".m2v"))),
                               log, m_children);
    QFile f(log);
    if (status != 0 || !f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("ffmpeg could not compare its picture with the picture at full quality "
                                      "(exit status %1).").arg(status),
                       QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
    static const QRegularExpression average(QStringLiteral("PSNR .*average:([0-9.]+|inf)"));
    const auto m = average.match(QString::fromLocal8Bit(f.readAll()));
    if (!m.hasMatch())
        throw MuxError(QStringLiteral("ffmpeg did not say how far its picture is from the picture at full quality."),
                       QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
    const double db = m.captured(1) == QLatin1String("inf") ? INFINITY : m.captured(1).toDouble();
    p.psnr.insert(step, db);
    return db;
}

StillGop encodeStillGop(const TrackPlan &t, VideoStandard standard, const QString &ffmpeg, const QString &workFolder,
                        ChildRegistry *children, qint64 maxRate)
{
    StillEncoder encoder(standard, ffmpeg, workFolder, children, maxRate);
    return encoder.gop(t, encoder.fit(t, kMaxIFrame));
}

} // namespace corvala::mux
