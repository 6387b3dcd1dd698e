#include "mux/run/still_encoder.h"

#include "mux/input/mux_error.h"
#include "mux/run/child_process.h"
#include "mux/run/side_by_side.h"
#include "mux/run/tool_commands.h"
#include "mux/stream/title_plan.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <sys/socket.h>

namespace corvala::mux {

namespace {

constexpr int kVbvBits = 1835008; // 224 KB
constexpr int kFrameWidthMbs = 45;

QByteArray readWorkFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("The work file %1 cannot be read.").arg(path));
    return f.readAll();
}

// A BMP whose header gives the file's own length: a stream of BMP files can carry it.
bool streamableBmp(const QString &path)
{
    if (QFileInfo(path).suffix().toLower() == QLatin1String("tga"))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = f.read(6);
    return head.size() == 6 && head.startsWith("BM") && qFromLittleEndian<quint32>(head.constData() + 2) == f.size();
}

// A guess at the I picture's bytes at full quality, from the mean difference between neighbouring
// pixels' brightness: about 25 KB and 13 KB for each level of it, for a full frame. Only the first
// round's guesses go by it; 0 when the picture cannot be read here.
double guessFullBytes(const QString &path, VideoStandard standard)
{
    QImage image;
    if (!image.load(path) || image.width() < 2)
        return 0;
    image.convertTo(QImage::Format_Grayscale8);
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const uchar *line = image.constScanLine(y);
        for (int x = 1; x < image.width(); ++x)
            sum += std::abs(int(line[x]) - int(line[x - 1]));
    }
    const double detail = double(sum) / (double(image.width() - 1) * image.height());
    const double frame = standard == VideoStandard::Pal ? 1.0 : 480.0 / 576.0;
    return (25000.0 + 13000.0 * detail) * frame;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    for (qsizetype left = bytes.size(); left > 0;) {
        const ssize_t n = ::send(fd, data, size_t(left), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= n;
    }
    return true;
}

// Sends a whole file in pieces, so that a large picture is never held whole.
bool sendFile(int fd, const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    while (!f.atEnd()) {
        const QByteArray piece = f.read(1 << 20);
        if (piece.isEmpty() || !sendAll(fd, piece))
            return false;
    }
    return true;
}

} // namespace

qint64 maxVideoRate(const TrackAudio &format)
{
    // Video and audio share the 10.08 Mbit/s mux rate; audio packs carry about 2004 of 2048 bytes.
    const double bitRate = format.isLpcm() ? double(format.sampleRate) * format.frameBytes() * 8.0 : format.bitRate;
    const double audioRate = bitRate * 2048.0 / 2004.0;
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
    auto it = m_pictures.find(key);
    if (it == m_pictures.end()) {
        Picture p;
        p.path = t.picture;
        p.size = t.pictureSize;
        p.streamed = streamableBmp(t.picture);
        it = m_pictures.emplace(key, std::move(p)).first;
    }
    return it->second;
}

// One ffmpeg run. A run of several pictures that does not give them all is run again one picture at a
// time, so that a failure names its own track.
void StillEncoder::encodeRun(const Run &run)
{
    const QString base = m_workFolder + QStringLiteral("/still_run%1").arg(++m_runs, 3, 10, QLatin1Char('0'));
    QList<StillOutput> outputs;
    for (auto it = run.steps.constBegin(); it != run.steps.constEnd(); ++it) {
        const StillStep &s = stillSteps()[it.key()];
        outputs << StillOutput{s.quantiser, s.blur, it.value(), base + QStringLiteral("_%1.m2v").arg(it.key())};
    }
    const bool together = run.pictures.size() > 1;
    const QString log = base + QStringLiteral(".log");
    const int status = runFfmpeg(run, outputs, log);
    QString unusable;
    if (status == 0) {
        unusable = keepOutputs(run, outputs);
        if (unusable.isEmpty())
            return;
    }
    if (together) {
        encodeEachAlone(run);
        return;
    }
    if (status != 0)
        throw MuxError(QStringLiteral("ffmpeg failed while encoding its picture (exit status %1).").arg(status),
                       QStringLiteral("ffmpeg"), lastLogLines(log), run.tracks.front());
    throw MuxError(QStringLiteral("ffmpeg wrote a still that cannot be used: %1").arg(unusable), QStringLiteral("ffmpeg"),
                   lastLogLines(log), run.tracks.front());
}

// Runs ffmpeg on the run's pictures, streamed to it when there are several; its exit status.
int StillEncoder::runFfmpeg(const Run &run, const QList<StillOutput> &outputs, const QString &log)
{
    const bool together = run.pictures.size() > 1;
    ChildProcess ffmpeg(m_ffmpeg,
                        stillRunArguments(together ? QString() : run.pictures.front()->path, run.pictures.front()->size,
                                          int(run.pictures.size()), m_standard, outputs),
                        m_children);
    ffmpeg.setLog(log);
    if (together) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw MuxError(QStringLiteral("No pipe to ffmpeg could be made: %1").arg(errnoText(errno)));
        UniqueFd ours(pair[0]), theirs(pair[1]);
        ffmpeg.start(theirs.get(), ChildProcess::kToLog, -1);
        theirs.reset();
        // A picture that cannot be read ends the stream short; each is then run alone.
        for (const Picture *p : run.pictures)
            if (!sendFile(ours.get(), p->path))
                break;
    } else {
        ffmpeg.start(-1, ChildProcess::kToLog, -1);
    }
    return ffmpeg.wait();
}

// Takes the GOPs of a run's outputs into the pictures' steps, all or none; why they are unusable, or empty.
QString StillEncoder::keepOutputs(const Run &run, const QList<StillOutput> &outputs)
{
    const int mbRows = (m_standard == VideoStandard::Pal ? 576 : 480) / 16;
    QString unusable;
    QList<std::pair<std::pair<Picture *, int>, StillGop>> made;
    const QList<int> stepOf = run.steps.keys();
    for (int o = 0; o < outputs.size() && unusable.isEmpty(); ++o) {
        const QList<QByteArray> pictures = intraPictures(readWorkFile(outputs[o].file));
        if (pictures.size() != outputs[o].pictures.size()) {
            unusable = QStringLiteral("it gave %1 pictures for %2.").arg(pictures.size()).arg(outputs[o].pictures.size());
            break;
        }
        for (int k = 0; k < pictures.size(); ++k) {
            try {
                QByteArray picture = pictures[k];
                setSequenceLimits(picture, m_maxRate, kVbvBits);
                made.push_back({{run.pictures[outputs[o].pictures[k]], stepOf[o]},
                                StillGop(stillGopStream(picture, kMaxGopFrames, kFrameWidthMbs, mbRows))});
            } catch (const MuxError &e) {
                unusable = e.reason();
                break;
            }
        }
    }
    if (unusable.isEmpty()) {
        std::lock_guard lock(m_lock);
        for (const auto &[which, gop] : made)
            which.first->steps.insert(which.second, gop);
    }
    return unusable;
}

// A shared run again, one run per picture with the steps asked of it.
void StillEncoder::encodeEachAlone(const Run &run)
{
    for (int i = 0; i < run.pictures.size(); ++i) {
        if (m_cancelled && m_cancelled())
            return;
        Run alone{{run.pictures[i]}, {run.tracks[i]}, {}};
        for (auto it = run.steps.constBegin(); it != run.steps.constEnd(); ++it)
            if (it.value().contains(i))
                alone.steps.insert(it.key(), {0});
        encodeRun(alone);
    }
}

// Runs side by side on up to `workers` threads; the failure of the earliest run is told, in the
// tracks' order.
void StillEncoder::encodeRuns(const QList<Run> &runs, int workers)
{
    sideBySide(int(runs.size()), workers, [&](int r) { encodeRun(runs[r]); }, m_cancelled);
}

namespace {

// The step after `step` for a picture too big by `over`: ahead about in proportion while the quantiser
// can still grow, else the next one.
int stepAfter(int step, double over)
{
    const QList<StillStep> &steps = stillSteps();
    int next = step + 1;
    const double aim = steps[step].quantiser * std::pow(over, 0.8);
    while (next + 1 < steps.size() && steps[next].blur == 0 && steps[next].quantiser < aim)
        ++next;
    return next;
}

} // namespace

void StillEncoder::Wants::add(Picture *p, int track, int step)
{
    if (step >= stillSteps().size() || p->steps.contains(step))
        return;
    auto it = of.find(p);
    if (it == of.end()) {
        order << p;
        it = of.insert(p, {track, {}});
    }
    if (!it->second.contains(step))
        it->second << step;
}

// Lowers the goals' pictures together, round by round. Each round walks every goal on through the
// steps already encoded, then encodes in shared runs the step each goal is waiting for, and, when
// no more pictures than workers wait, for a picture being lowered also every step up to the one
// its last excess points to.
void StillEncoder::search(QList<Goal> &goals, int workers)
{
    for (;;) {
        Wants wants;
        const QList<Goal *> lowering = walkGoals(goals, wants);
        if (wants.order.isEmpty() || (m_cancelled && m_cancelled()))
            return;
        // With a core to spare, guesses cost little time. With more pictures than cores they would cost time.
        if (wants.order.size() <= workers)
            addGuesses(goals, lowering, wants);
        encodeRuns(planRuns(wants, workers), workers);
    }
}

// Walks each goal on through the steps already encoded: to its result, or to the step it waits for,
// which goes into wants. Returns the goals waiting after an excess.
QList<StillEncoder::Goal *> StillEncoder::walkGoals(QList<Goal> &goals, Wants &wants)
{
    const FrameRate rate = FrameRate::of(m_standard);
    const QList<StillStep> &steps = stillSteps();
    QList<Goal *> lowering;
    for (Goal &g : goals) {
        Picture *p = &pictureOf(*g.track);
        while (g.result < 0) {
            if (g.step >= steps.size() && g.mayFail) {
                g.result = int(steps.size());
                break;
            }
            if (g.step >= steps.size())
                throw MuxError(QStringLiteral("the picture %1 cannot be encoded small enough for the disc.")
                                   .arg(g.track->picture),
                               QStringLiteral("ffmpeg"), {}, g.track->number);
            const auto found = p->steps.constFind(g.step);
            if (found == p->steps.constEnd()) {
                wants.add(p, g.track->number, g.step);
                if (g.lastOver > 1.0)
                    lowering << &g;
                break;
            }
            const StillGop &gop = *found;
            const double gopRate = double(gop.totalSize()) * 8.0 * rate.num / rate.den / gop.pictures();
            const double over = std::max(double(gop.iFrameSize()) / double(g.iLimit), gopRate / double(m_maxRate));
            if (over <= 1.0) {
                g.result = g.step;
                break;
            }
            g.lastOver = over;
            g.step = stepAfter(g.step, over);
        }
    }
    return lowering;
}

// Guessed steps beside the awaited ones: every step up to the one the last excess points to.
void StillEncoder::addGuesses(QList<Goal> &goals, const QList<Goal *> &lowering, Wants &wants)
{
    const FrameRate rate = FrameRate::of(m_standard);
    for (Goal *g : lowering)
        for (int s = g->step + 1, last = stepAfter(g->step, g->lastOver); s <= last; ++s)
            wants.add(&pictureOf(*g->track), g->track->number, s);
    // A picture not yet encoded that looks far too busy for full quality also gets, beside it,
    // the steps the second round would guess from the excess it is likely to have.
    for (Goal &g : goals) {
        Picture &p = pictureOf(*g.track);
        if (g.result >= 0 || g.step != 0 || !p.steps.isEmpty())
            continue;
        const double bytes = guessFullBytes(p.path, m_standard);
        const double over = std::max(bytes / double(g.iLimit),
                                     bytes * 8.0 * rate.num / rate.den / kMaxGopFrames / double(m_maxRate));
        if (over < 2.0)
            continue;
        const int first = stepAfter(0, over);
        for (int s = first, last = stepAfter(first, over); s <= last; ++s)
            wants.add(&p, g.track->number, s);
    }
}

// Pictures of one size that a BMP stream can carry share runs, one per worker; others run alone.
QList<StillEncoder::Run> StillEncoder::planRuns(const Wants &wants, int workers)
{
    QList<Run> runs;
    QList<QList<Picture *>> groups;
    for (Picture *p : wants.order) {
        auto same = std::find_if(groups.begin(), groups.end(), [&](const QList<Picture *> &g) {
            return p->streamed && g.front()->streamed && g.front()->size == p->size;
        });
        if (same == groups.end())
            groups << QList<Picture *>{p};
        else
            *same << p;
    }
    for (const QList<Picture *> &group : std::as_const(groups)) {
        if (group.size() == 1 && workers > 1 && wants.of[group.front()].second.size() > 1) {
            // One picture at several steps: its steps in turn to each worker.
            const auto &[track, wantedSteps] = wants.of[group.front()];
            for (int part = 0; part < workers; ++part) {
                Run run{{group.front()}, {track}, {}};
                for (qsizetype i = part; i < wantedSteps.size(); i += workers)
                    run.steps[wantedSteps[i]] = {0};
                if (!run.steps.isEmpty())
                    runs << run;
            }
            continue;
        }
        const int parts = std::min<int>(workers, int(group.size()));
        for (int part = 0; part < parts; ++part) {
            Run run;
            for (qsizetype i = group.size() * part / parts; i < group.size() * (part + 1) / parts; ++i) {
                Picture *p = group[i];
                for (int step : wants.of[p].second)
                    run.steps[step] << int(run.pictures.size());
                run.pictures << p;
                run.tracks << wants.of[p].first;
            }
            runs << run;
        }
    }
    return runs;
}

QList<int> StillEncoder::fitAll(const QList<TrackPlan> &tracks, int workers, const std::function<bool()> &cancelled)
{
    m_cancelled = cancelled;
    QList<Goal> goals;
    QHash<QString, int> goalOf;
    for (const TrackPlan &t : tracks) {
        const QString key = QFileInfo(t.picture).absoluteFilePath();
        if (!goalOf.contains(key)) {
            goalOf.insert(key, int(goals.size()));
            goals << Goal{&t, kMaxIFrame, 0};
            pictureOf(t);
        }
    }
    search(goals, workers);
    m_cancelled = {};
    QList<int> out;
    for (const TrackPlan &t : tracks)
        out << std::max(0, goals[goalOf.value(QFileInfo(t.picture).absoluteFilePath())].result);
    return out;
}

int StillEncoder::fit(const TrackPlan &t, qint64 iBudget, int from)
{
    return *fitOne(t, iBudget, from, false);
}

std::optional<int> StillEncoder::tryFit(const TrackPlan &t, qint64 iBudget, int from)
{
    return fitOne(t, iBudget, from, true);
}

std::optional<int> StillEncoder::fitOne(const TrackPlan &t, qint64 iBudget, int from, bool mayFail)
{
    Goal g{&t, std::min(iBudget, kMaxIFrame), from};
    g.mayFail = mayFail;
    // Searched on from a step that is too big for the budget: its excess guides the first guesses.
    const Picture &p = pictureOf(t);
    if (auto before = p.steps.constFind(from - 1); before != p.steps.constEnd())
        g.lastOver = double(before->iFrameSize()) / double(g.iLimit);
    QList<Goal> goals{g};
    search(goals, 2);
    const int step = goals.front().result;
    return step < stillSteps().size() ? std::optional<int>(step) : std::nullopt;
}

const StillGop &StillEncoder::gop(const TrackPlan &t, int step) const
{
    return *m_pictures.at(QFileInfo(t.picture).absoluteFilePath()).steps.constFind(step);
}

void StillEncoder::measure(const QList<std::pair<const TrackPlan *, int>> &lowered)
{
    QList<std::pair<const TrackPlan *, int>> todo;
    for (const auto &[t, step] : lowered) {
        Picture &p = pictureOf(*t);
        if (p.psnr.contains(step))
            continue;
        for (int s : {0, step})
            if (!p.steps.contains(s))
                encodeRuns({Run{{&p}, {t->number}, {{s, {0}}}}}, 1);
        todo.push_back({t, step});
    }
    if (todo.isEmpty())
        return;
    const FrameRate rate = FrameRate::of(m_standard);
    const QString base = QStringLiteral("still_psnr%1").arg(++m_runs, 3, 10, QLatin1Char('0'));
    QByteArray low, full;
    for (const auto &[t, step] : todo) {
        const Picture &p = pictureOf(*t);
        low += p.steps.constFind(step)->picture(0, 0, rate);
        full += p.steps.constFind(0)->picture(0, 0, rate);
    }
    const QString lowFile = m_workFolder + QLatin1Char('/') + base + QStringLiteral("_low.m2v");
    const QString fullFile = m_workFolder + QLatin1Char('/') + base + QStringLiteral("_full.m2v");
    for (const auto &[file, bytes] : {std::pair{lowFile, low}, std::pair{fullFile, full}}) {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush())
            throw MuxError(QStringLiteral("The work file %1 cannot be written.").arg(file));
    }
    const QString log = m_workFolder + QLatin1Char('/') + base + QStringLiteral(".log");
    const QString stats = base + QStringLiteral("_stats.log");
    int status = -1;
    {
        ChildProcess ffmpeg(m_ffmpeg, psnrArguments(lowFile, fullFile, stats), m_children);
        ffmpeg.setLog(log);
        ffmpeg.start(-1, ChildProcess::kToLog, -1, m_workFolder);
        status = ffmpeg.wait();
    }
    QFile f(m_workFolder + QLatin1Char('/') + stats);
    const int track = todo.front().first->number;
    if (status != 0 || !f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("ffmpeg could not compare its picture with the picture at full quality "
                                      "(exit status %1).").arg(status),
                       QStringLiteral("ffmpeg"), lastLogLines(log), track);
    static const QRegularExpression average(QStringLiteral("psnr_avg:([0-9.]+|inf)"));
    QList<double> db;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const auto m = average.match(QString::fromLatin1(line));
        if (m.hasMatch())
            db << (m.captured(1) == QLatin1String("inf") ? INFINITY : m.captured(1).toDouble());
    }
    if (db.size() != todo.size())
        throw MuxError(QStringLiteral("ffmpeg did not say how far its picture is from the picture at full quality."),
                       QStringLiteral("ffmpeg"), lastLogLines(log), track);
    for (int i = 0; i < todo.size(); ++i)
        pictureOf(*todo[i].first).psnr.insert(todo[i].second, db[i]);
}

double StillEncoder::psnr(const TrackPlan &t, int step)
{
    measure({{&t, step}});
    return pictureOf(t).psnr.value(step);
}

StillGop encodeStillGop(const TrackPlan &t, VideoStandard standard, const QString &ffmpeg, const QString &workFolder,
                        ChildRegistry *children, qint64 maxRate)
{
    StillEncoder encoder(standard, ffmpeg, workFolder, children, maxRate);
    return encoder.gop(t, encoder.fit(t, kMaxIFrame));
}

} // namespace corvala::mux
