#include "mux/run/disc_run.h"

#include "mux/check/disc_checks.h"
#include "mux/input/audio_format.h"
#include "mux/run/disc_transaction.h"
#include "mux/run/paired_start_writer.h"
#include "mux/stream/lpcm.h"
#include "mux/input/mux_error.h"
#include "mux/stream/ps_muxer.h"
#include "mux/run/side_by_side.h"
#include "mux/run/still_encoder.h"
#include "mux/stream/sub_picture.h"
#include "mux/stream/subtitle_image.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"
#include "platform/unique_fd.h"
#include "platform/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QSaveFile>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

// The IFO and BUP files dvdauthor writes for one title of this many cells and VOBUs.
qint64 ifoBytes(qsizetype cells, qint64 vobus)
{
    // Tables start on 2048-byte sectors, so each is rounded up by itself. With 12 cells and 5000
    // VOBUs the five tables take 1, 1, 1, 10 and 10 sectors; with their header sector and the 3
    // above that makes 27, and IFO plus BUP come to 110592 bytes.
    auto sectors = [](qint64 bytes) { return (bytes + 2047) / 2048; };
    const qint64 videoTs = 1 + 1 + 1; // VMGI, title search pointers, VTS attributes
    const qint64 vts = 1 + sectors(8 + 4 * qint64(cells)) + sectors(8 + 8 + 236 + 24 * qint64(cells)) + sectors(8 + 12 * qint64(cells))
        + sectors(4 + 4 * vobus) + sectors(8 + 4 + 4 * (vobus + 1));
    return 2 * 2048 * (videoTs + vts);
}

// True when no process holds the read end of the pipe whose write end is fd; once so, it stays so.
bool readerGone(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

QString samplesText(qint64 n)
{
    return n == 1 ? QStringLiteral("1 sample") : QStringLiteral("%1 samples").arg(n);
}

// A chapter whose picture cannot arrive in time after the track before, told by the track's timing:
// the later in its video frame a track starts, the less time its picture has.
MuxError chapterTooTight(const TitlePlan &title, const AlbumPlan &plan, int track, qint64 budget, qint64 smallest)
{
    const TitleTrack &tt = title.tracks[track];
    const qint64 perFrame = qint64(title.sampleRate) * title.rate.den;
    auto frameStart = [&](qint64 frame) { return (frame * perFrame + title.rate.num - 1) / title.rate.num; };
    const qint64 into = tt.firstSample - frameStart(tt.chapterFrame);
    const qint64 left = frameStart(tt.chapterFrame + 1) - tt.firstSample;
    const int before = plan.tracks[track - 1].number;
    const QString where = into > 0 ? QStringLiteral("%1 before the end of a video frame").arg(samplesText(left))
                                   : QStringLiteral("with a video frame");
    QString reason = QStringLiteral("the track starts %1, which leaves its picture %2 bytes to arrive after the "
                                    "last audio of track %3, and even the picture's smallest version takes %4 bytes. ")
                         .arg(where).arg(budget).arg(before).arg(smallest);
    if (into > 0)
        reason += QStringLiteral("Make track %1 %2 longer or %3 shorter, so that this track starts with a frame, "
                                 "or give this track a plainer picture.")
                      .arg(before).arg(samplesText(left), samplesText(into));
    else
        reason += QStringLiteral("Give this track a plainer picture.");
    return MuxError(reason, {}, {}, plan.tracks[track].number);
}

const QString kCancelled = QStringLiteral("The build was cancelled; the destination folder was left as it was.");

// QSaveFile puts the file in place only at commit(), so a failed write leaves no half-written file
// under that name.
void writeWorkFile(const QString &path, const QString &text)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit())
        throw MuxError(QStringLiteral("The work file %1 cannot be written.").arg(path));
}

class Builder
{
public:
    Builder(const AlbumPlan &plan, const DiscRunOptions &options, DiscRunObserver &observer, RunControl &control)
        : m_plan(plan), m_options(options), m_observer(observer), m_control(control)
    {
    }
    ~Builder()
    {
        // Reached with the thread running when an exception that run() does not catch passes
        // through. Destroying a joinable std::thread would end the process; the children are
        // killed first so that the join need not wait for their work.
        if (m_measuring.joinable()) {
            m_control.children()->killAll();
            m_measuring.join();
        }
    }

    DiscRunOutcome run()
    {
        DiscRunOutcome out;
        out.destination = QDir::cleanPath(QFileInfo(m_plan.destination).absoluteFilePath());
        try {
            if (const Result<Done> lengths = checkTrackLengths(m_plan); !lengths)
                throw MuxError(lengths.error());
            m_title = planTitle(m_plan);
            m_tx = std::make_unique<DiscTransaction>(m_plan.destination, m_plan.estimatedBytes,
                                                     [this](const QString &line) { m_observer.step(line); });
            encodeStillsAndSubtitles(out);
            planSize(out);
            author(out);
            writePairedStartMarker(m_tx->workPath(QStringLiteral("disc/VIDEO_TS")), m_title);
            measureStills(out);
            if (m_options.verify)
                verify(out);
            checkCancel();
            const QString from = m_tx->workPath(QStringLiteral("disc/VIDEO_TS"));
            for (const QString &n : m_tx->commit(from))
                out.discBytes += QFileInfo(out.destination + QLatin1Char('/') + n).size();
            out.ok = true;
        } catch (const Cancelled &) {
            out.cancelled = true;
            out.error = kCancelled;
        } catch (const MuxError &e) {
            if (m_control.cancelled()) {
                out.cancelled = true;
                out.error = kCancelled;
            } else {
                out.error = failureText(e, m_plan);
                out.tool = e.tool();
                out.toolOutput = e.toolOutput();
            }
        }
        m_control.children()->killAll();
        if (m_measuring.joinable())
            m_measuring.join();
        m_tx.reset(); // an uncommitted transaction removes its work folder
        return out;
    }

private:
    // number counts from 1, while the tracks are indexed from 0.
    QString trackLabel(int number) const
    {
        return QStringLiteral("Track %1 (%2)").arg(number).arg(m_plan.tracks[number - 1].name);
    }

    void checkCancel() const
    {
        if (m_control.cancelled())
            throw Cancelled();
    }

    // Stills take the first 5% of every track's bar; muxing the rest, or up to 70% before the check.
    void reportStill(int index)
    {
        // With 10 tracks, index 3 sets track 4's own bar to 5% and the whole to 0.05 * 4 / 10 =
        // 2%.
        m_observer.progress(index + 1, 0.05, 0.05 * double(index + 1) / m_plan.tracks.size());
    }

    // The title is muxed, then checked, from start to end: each track's bar follows its own samples.
    void reportTitle(double fraction, double base, double span)
    {
        // Example: two tracks of 1000 samples, fraction 0.75, base 0.05 and span 0.65. Sample 1500
        // is reached, so track 1 is full at 0.70, track 2 is half way at 0.375, and the whole
        // stands at 0.5375.
        const qint64 sample = qint64(fraction * double(m_title.totalSamples));
        for (int i = m_reportedTrack; i < m_title.tracks.size(); ++i) {
            const TitleTrack &t = m_title.tracks[i];
            // A track without samples counts as finished, which also avoids dividing by zero.
            const double f = t.samples > 0 ? std::clamp(double(sample - t.firstSample) / double(t.samples), 0.0, 1.0) : 1.0;
            if (f <= 0.0)
                break;
            m_observer.progress(t.number, base + span * f, base + span * fraction);
            // A finished track is not reported again; later calls start at the one after it.
            if (f >= 1.0)
                m_reportedTrack = i + 1;
        }
    }

    void reportAudio(double fraction)
    {
        // Also read on the watchdog's thread, through sourceBeingRead(), when dvdauthor has
        // stalled.
        m_audioFraction.store(fraction);
        reportTitle(fraction, 0.05, m_options.verify ? 0.65 : 0.95);
    }

    // The subtitles are drawn while ffmpeg encodes the stills. A failure of the stills is told first.
    void encodeStillsAndSubtitles(DiscRunOutcome &out)
    {
        // The thread writes its notes to an outcome of its own. They are appended once the stills
        // are done, so the two never share a list and the note positions kept in m_measured stay
        // right.
        DiscRunOutcome subtitles;
        std::exception_ptr subtitlesFailed;
        std::thread beside([&] {
            try {
                encodeSubPictures(subtitles);
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is carried
                // over and thrown again after the join.
                subtitlesFailed = std::current_exception();
            }
        });
        try {
            encodeStills(out);
        } catch (...) {
            // The thread uses this function's locals and must be joined before they go. A failure
            // it stored meanwhile is dropped in favour of the stills' own.
            beside.join();
            throw;
        }
        beside.join();
        if (subtitlesFailed)
            std::rethrow_exception(subtitlesFailed);
        out.notes += subtitles.notes;
    }

    // Each distinct picture at the best quality within the pictures' share of the disc; a track whose
    // chapter cannot take that picture in time after the track before opens with a softer one. How
    // far each lowered picture is from full quality is measured beside the muxing, for its note.
    void encodeStills(DiscRunOutcome &out)
    {
        const qint64 maxRate = std::min(maxVideoRate(m_plan.format()), kStillShareRate);
        m_stills = std::make_unique<StillEncoder>(m_plan.standard, m_options.ffmpeg, m_tx->workFolder(),
                                                  m_control.children(), maxRate);
        StillEncoder &encoder = *m_stills;
        m_observer.step(QStringLiteral("Stills: encoding the pictures, two at a time"));
        const QList<int> fullSteps = encoder.fitAll(m_plan.tracks, 2, [this] { return m_control.cancelled(); });
        checkCancel();
        QSet<QString> told;
        // The note's text up to the PSNR, which measureStills() adds.
        auto lowered = [&](QString text, const TrackPlan &t, int step, const LoweredPicture &plain) {
            const StillStep &s = stillSteps()[step];
            text += QStringLiteral("quantiser %1").arg(s.quantiser);
            if (s.blur > 0)
                text += QStringLiteral(" and a blur of %1 pixels").arg(s.blur);
            m_measured.append(Measured{int(out.notes.size()), int(out.lowered.size()), text, &t, step});
            out.notes << QString();
            out.lowered << plain;
        };
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TrackPlan &t = m_plan.tracks[i];
            checkCancel();
            const QString key = QFileInfo(t.picture).absoluteFilePath();
            const int full = fullSteps[i];
            if (!told.contains(key)) {
                told.insert(key);
                LoweredPicture shown; // by every track showing this picture
                for (const TrackPlan &u : m_plan.tracks)
                    if (QFileInfo(u.picture).absoluteFilePath() == key)
                        shown.tracks << u.number;
                if (full > 0)
                    lowered(QStringLiteral("%1: the picture %2 was lowered to fit the pictures' share of the disc "
                                           "(%3 kbit/s): ")
                                .arg(trackLabel(t.number), t.picture).arg(maxRate / 1000),
                            t, full, shown);
            }
            StillGop gop = encoder.gop(t, full);
            const qint64 budget = chapterPictureBudget(m_title, i);
            if (gop.iFrameSize() > budget) {
                const std::optional<int> fits = encoder.tryFit(t, budget, full + 1);
                if (!fits)
                    throw chapterTooTight(m_title, m_plan, i, budget,
                                          encoder.gop(t, int(stillSteps().size()) - 1).iFrameSize());
                const int opening = *fits;
                gop.setOpening(encoder.gop(t, opening));
                const double seconds = m_title.rate.seconds(m_title.gops[firstGop(i)].frames);
                lowered(QStringLiteral("%1: the chapter opens with a softer picture for its first %2 s, so that it "
                                       "arrives in time after the last sample of the track before: ")
                            .arg(trackLabel(t.number))
                            .arg(seconds, 0, 'f', 1),
                        t, opening, LoweredPicture{{t.number}, seconds, 0});
            }
            checkCancel();
            m_gops.append(gop);
            reportStill(i);
        }
        if (m_measured.isEmpty())
            return;
        m_measuring = std::thread([this] {
            try {
                QList<std::pair<const TrackPlan *, int>> which;
                for (const Measured &m : std::as_const(m_measured))
                    which.push_back({m.track, m.step});
                m_stills->measure(which);
            } catch (...) {
                m_measureFailure = std::current_exception();
            }
        });
    }

    // Waits for the PSNR of the lowered pictures and completes their notes.
    void measureStills(DiscRunOutcome &out)
    {
        if (m_measuring.joinable())
            m_measuring.join();
        if (m_measureFailure)
            std::rethrow_exception(std::exchange(m_measureFailure, nullptr));
        for (const Measured &m : std::as_const(m_measured)) {
            const double psnr = m_stills->psnr(*m.track, m.step);
            out.notes[m.note] = m.text + QStringLiteral(", PSNR %1 dB against full quality.").arg(psnr, 0, 'f', 1);
            out.lowered[m.lowered].psnr = psnr;
        }
        m_measured.clear();
    }

    // track is an index from 0. The title must hold at least one GOP for it, as the search has no
    // other end.
    qsizetype firstGop(int track) const
    {
        qsizetype g = 0;
        while (m_title.gops[g].track != track)
            ++g;
        return g;
    }

    // The track whose subtitle brings a colour the colour table has no room for.
    int lastColourTrack() const
    {
        QList<quint32> seen;
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            if (!m_title.tracks[i].subtitle || seen.contains(m_plan.tracks[i].subtitle->textRgb))
                continue;
            seen << m_plan.tracks[i].subtitle->textRgb;
            if (seen.size() > 14)
                return m_plan.tracks[i].number;
        }
        return 0;
    }

    // Each subtitle drawn on the frame and encoded as one sub-picture unit; the text colours share
    // the program chain's palette (entry 0 the transparent background, 1 the black outline).
    void encodeSubPictures(DiscRunOutcome &out)
    {
        if (m_title.subtitleColours > 14)
            throw MuxError(QStringLiteral("the subtitles use more than 14 colours."), {}, {}, lastColourTrack());
        // Albums often give every track the same subtitle picture: it is drawn once for all of its
        // tracks. Pictures are drawn and encoded two at a time, each let go once its units are made.
        auto overlayKey = [](const SubtitlePlan &s) {
            return QStringLiteral("%1|%2|%3,%4").arg(QFileInfo(s.bitmap).absoluteFilePath()).arg(s.textRgb)
                .arg(s.originX).arg(s.originY);
        };
        QList<QList<int>> groups; // tracks by overlay, in the order of their first track
        QHash<QString, int> groupOf;
        std::vector<SubPictureColours> colours(size_t(m_plan.tracks.size()));
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TrackPlan &t = m_plan.tracks[i];
            const TitleTrack &tt = m_title.tracks[i];
            if (tt.subtitleFate == SubtitleFate::LeftOut) {
                const bool after = t.subtitle->startSeconds * t.audio.sampleRate >= double(t.audio.frames);
                out.notes << QStringLiteral("%1: the subtitle starts %2 and was left out.")
                                 .arg(trackLabel(t.number), after ? QStringLiteral("after the track ends")
                                                                  : QStringLiteral("too near the track's end to be shown"));
                continue;
            }
            if (!tt.subtitle)
                continue;
            if (tt.subtitleFate == SubtitleFate::Cut)
                out.notes << QStringLiteral("%1: the subtitle runs past the track's end and was cut there.")
                                 .arg(trackLabel(t.number));
            const SubtitlePlan &s = *t.subtitle;
            const auto entry = std::find(m_title.palette.begin() + 2, m_title.palette.end(), s.textRgb);
            colours[size_t(i)].palette = {0, int(entry - m_title.palette.begin()), 1, 1};
            const QString key = overlayKey(s);
            auto g = groupOf.constFind(key);
            if (g == groupOf.constEnd()) {
                g = groupOf.insert(key, int(groups.size()));
                groups.append(QList<int>());
            }
            groups[*g] << i;
        }
        std::vector<QByteArray> units(size_t(m_plan.tracks.size()));
        sideBySide(
            int(groups.size()), 2,
            [&](int g) {
                const int first = groups[g].front();
                const SubtitlePlan &s = *m_plan.tracks[first].subtitle;
                QImageReader reader(s.bitmap, "bmp");
                const QImage bitmap = reader.read();
                if (bitmap.isNull())
                    throw MuxError(QStringLiteral("the subtitle bitmap %1 cannot be read (%2).").arg(s.bitmap, reader.errorString()),
                                   {}, {}, m_plan.tracks[first].number);
                const QImage overlay = subtitleOverlay(bitmap, m_plan.frameSize(), s.textRgb, QPoint(s.originX, s.originY));
                for (int i : std::as_const(groups[g])) {
                    const SubtitleSpan &shown = *m_title.tracks[i].subtitle;
                    units[size_t(i)] = encodeSubPicture(overlay, s.textRgb, shown.end - shown.start, colours[size_t(i)]);
                }
            },
            [this] { return m_control.cancelled(); });
        checkCancel();
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TitleTrack &tt = m_title.tracks[i];
            if (!tt.subtitle || tt.subtitleFate == SubtitleFate::LeftOut)
                continue;
            if (units[size_t(i)].isEmpty()) {
                out.notes << QStringLiteral("%1: the subtitle bitmap shows nothing on the frame and was left out.")
                                 .arg(trackLabel(m_plan.tracks[i].number));
                // The disc and its check go without it.
                m_title.tracks[i].subtitle.reset();
                m_title.tracks[i].subtitleFate = SubtitleFate::LeftOut;
                continue;
            }
            m_subPictures.append(SubPictureUnit{units[size_t(i)], kStartPts + tt.subtitle->start, i});
        }
    }

    // The title's packs counted as the muxer will send them, and the IFO files dvdauthor adds; told
    // before the long work, and checked against the free space.
    void planSize(DiscRunOutcome &out)
    {
        checkCancel();
        QList<const StillGop *> stills;
        for (const StillGop &g : m_gops)
            stills << &g;
        const MuxStats count = countTitle(m_title, stills, m_subPictures, m_control.flag());
        DiscSize &size = out.planned;
        size.audio = count.audioPacks * kPackSize;
        size.pictures = count.videoPacks * kPackSize;
        size.subtitles = count.subPicturePacks * kPackSize;
        size.structure = count.navPacks * kPackSize + ifoBytes(m_title.tracks.size(), count.navPacks);
        const qint64 total = size.total();
        m_observer.plannedSize(size);
        for (const QString &line : plannedSizeSteps(size))
            m_observer.step(line);
        const QStorageInfo storage(m_tx->workFolder());
        const qint64 need = total + DiscTransaction::spaceMargin(total, storage.isValid() ? storage.blockSize() : 0);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < need)
            throw MuxError(QStringLiteral("%1 has %2 MB free; this disc needs about %3 MB.")
                               .arg(m_tx->destination())
                               .arg(storage.bytesAvailable() / 1000000)
                               .arg((need + 999999) / 1000000));
    }

    // The WAV file the title's audio has reached, from the muxer's progress.
    QString sourceBeingRead() const
    {
        // Runs on the watchdog's thread, which is why the progress is an atomic. With tracks
        // starting at samples 0, 1000 and 2000, sample 1500 stops at index 1 and names track 2.
        const qint64 sample = qint64(m_audioFraction.load() * double(m_title.totalSamples));
        int i = 0;
        while (i + 1 < m_title.tracks.size() && m_title.tracks[i + 1].firstSample <= sample)
            ++i;
        return i < m_plan.tracks.size() ? QStringLiteral("the file %1 of %2").arg(m_plan.tracks[i].audio.path, trackLabel(i + 1))
                                         : QStringLiteral("the sources");
    }

    // dvdauthor ended before the disc was authored: told by its exit status and its last lines, however the
    // end was noticed (the pipe to it broken, or its status once the whole title was in the pipe).
    [[noreturn]] void dvdauthorEnded(ChildProcess &dvdauthor, const QString &log)
    {
        checkCancel();
        const int status = dvdauthor.wait();
        checkCancel();
        if (dvdauthor.stalled() && dvdauthor.waitedForUs())
            throw MuxError(dvdauthor.stallReason());
        throw MuxError(QStringLiteral("dvdauthor could not author the disc (exit status %1).").arg(status),
                       QStringLiteral("dvdauthor"), lastLogLines(log));
    }

    void author(DiscRunOutcome &out)
    {
        const QString xmlFile = m_tx->workPath(QStringLiteral("dvdauthor.xml"));
        const QString paletteFile = m_tx->workPath(QStringLiteral("palette.rgb"));
        const bool subtitles = !m_subPictures.isEmpty();
        if (subtitles)
            writeWorkFile(paletteFile, paletteFileText(m_title.palette));
        // The title goes to dvdauthor's standard input.
        writeWorkFile(xmlFile, dvdauthorXml(m_title, m_plan.standard, QStringLiteral("-"), paletteFile, subtitles));
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            throw MuxError(QStringLiteral("No pipe to dvdauthor can be made (%1).").arg(errnoText()));
        UniqueFd feedRead(pipe[0]), fd(pipe[1]);
        ::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20); // fewer switches between this program and dvdauthor
        const QString log = m_tx->workPath(QStringLiteral("dvdauthor.log"));
        ChildProcess dvdauthor(m_options.dvdauthor, dvdauthorArguments(m_tx->workPath(QStringLiteral("disc")), xmlFile),
                               m_control.children());
        dvdauthor.setLog(log);
        // dvdauthor reads its input 2 KiB at a time through a stdio buffer the size of a page; a buffer of
        // the pipe's size takes as much in one read as the pipe holds.
        dvdauthor.setLauncher({QStringLiteral("stdbuf"), QStringLiteral("-i1M")});
        dvdauthor.start(feedRead.get(), ChildProcess::kToLog, -1);
        feedRead.reset();
        m_observer.step(QStringLiteral("Multiplexing the title: %1 tracks, %2 s of %3, one chapter per track; "
                                       "dvdauthor authors it as it comes")
                            .arg(m_plan.tracks.size())
                            .arg(m_plan.totalSeconds(), 0, 'f', 1)
                            .arg(m_plan.format().formatText()));

        QList<TrackAudio> sources;
        for (const TrackPlan &t : m_plan.tracks)
            sources << t.audio;
        QList<const StillGop *> stills;
        for (const StillGop &g : m_gops)
            stills << &g;
        TitleAudio audio(sources);
        MuxStats stats;
        {
            // dvdauthor waiting on an empty pipe waits for the WAV being read.
            dvdauthor.setFeed(fd.get(), [this] { return QStringLiteral("Reading %1").arg(sourceBeingRead()); });
            FdSink sink(fd.get(), QStringLiteral("the title's stream to dvdauthor"));
            try {
                stats = muxTitle(m_title, stills, audio, m_subPictures, sink, [this](double f) { reportAudio(f); },
                                 m_control.flag());
            } catch (const MuxError &) {
                // No reader left: dvdauthor has closed its input, so it is ending; its end is the fault.
                const bool ended = readerGone(fd.get());
                dvdauthor.setFeed(-1, {});
                fd.reset();
                if (ended)
                    dvdauthorEnded(dvdauthor, log);
                throw; // our own failure; dvdauthor is ended with its group
            }
            // dvdauthor takes a cut-short stream without complaint: every byte was written, or this threw.
        }
        dvdauthor.setFeed(-1, {});
        fd.reset(); // the title's end
        if (dvdauthor.wait() != 0)
            dvdauthorEnded(dvdauthor, log);
        checkCancel();
        if (stats.lateUnits > 0)
            throw MuxError(QStringLiteral("The multiplexer could not deliver %1 pictures, audio frames or sub-pictures in time.")
                               .arg(stats.lateUnits));
        m_digests = audio.digests();
        out.notes += unsignedFlacNotes(m_plan);
        out.spillMs = stats.spillMs;
        out.pairedStarts = pairedStartTracks(m_title);
        out.maxVideoBuffer = double(stats.maxVideoBuffer) / kVideoBuffer;
        out.maxAudioBuffer = double(stats.maxAudioBuffer) / kAudioBuffer;
        if (m_title.paddingSamples > 0)
            out.notes << QStringLiteral("The title's last 24-bit sample pair was completed with %1 zero sample%2 "
                                        "after the last track.")
                             .arg(m_title.paddingSamples)
                             .arg(m_title.paddingSamples == 1 ? QString() : QStringLiteral("s"));
    }

    void verify(DiscRunOutcome &out)
    {
        m_observer.step(QStringLiteral("Checking the disc through libdvdread and playing it as a player does"));
        m_reportedTrack = 0;
        const CheckReport r = checkDisc(m_options.helper, m_tx->workPath(QStringLiteral("disc")), m_plan, m_title,
                                        m_control.flag(), [this](double f) { reportTitle(f, 0.7, 0.3); }, m_digests);
        checkCancel();
        reportTitle(1.0, 0.7, 0.3);
        out.checks = r.checks;
        if (const QString flac = flacProofText(m_plan); !flac.isEmpty())
            out.checks << flac;
        out.spillMs = r.spillMs;
        out.maxVideoBuffer = r.maxVideoBuffer;
        out.maxAudioBuffer = r.maxAudioBuffer;
        for (const QString &c : std::as_const(out.checks))
            m_observer.step(QStringLiteral("Checked: %1").arg(c));
    }

    const AlbumPlan &m_plan;
    const DiscRunOptions &m_options;
    DiscRunObserver &m_observer;
    RunControl &m_control;
    TitlePlan m_title;
    std::unique_ptr<DiscTransaction> m_tx;
    QList<StillGop> m_gops; // per track
    std::unique_ptr<StillEncoder> m_stills;
    // A lowered picture's note, waiting for its PSNR.
    struct Measured
    {
        int note;
        int lowered;
        QString text;
        // Points into the plan's track list, which is held by const reference and outlives the
        // thread that uses it.
        const TrackPlan *track;
        int step;
    };
    QList<Measured> m_measured;
    std::thread m_measuring; // owns m_stills while it runs
    std::exception_ptr m_measureFailure;
    QList<SubPictureUnit> m_subPictures;
    AudioDigests m_digests; // of the title's LPCM as it was muxed
    // Index of the first track whose bar is not yet full.
    int m_reportedTrack = 0;
    std::atomic<double> m_audioFraction{0.0};
};

} // namespace

// Ignoring SIGPIPE applies to the whole process and stays so after the return; ChildProcess::start
// gives each child the default back.
DiscRunOutcome runDisc(const AlbumPlan &plan, const DiscRunOptions &options, DiscRunObserver &observer, RunControl &control)
{
    // A reader that goes away must show up as a write error, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    Builder b(plan, options, observer, control);
    return b.run();
}

} // namespace corvala::mux
