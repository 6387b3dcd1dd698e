#include "mux/run/disc_run.h"

#include "mux/check/disc_checks.h"
#include "mux/run/disc_transaction.h"
#include "mux/stream/lpcm.h"
#include "mux/input/mux_error.h"
#include "mux/stream/ps_muxer.h"
#include "mux/run/still_encoder.h"
#include "mux/stream/sub_picture.h"
#include "mux/stream/subtitle_image.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"
#include "mux/input/unique_fd.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QSaveFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

const QString kCancelled = QStringLiteral("The build was cancelled; the destination folder was left as it was.");

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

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
            encodeStills();
            encodeSubPictures(out);
            author(out);
            if (m_options.verify)
                verify(out);
            checkCancel();
            const QString from = m_tx->workPath(QStringLiteral("disc/VIDEO_TS"));
            for (const QString &n : QDir(from).entryList(QDir::Files))
                out.discBytes += QFileInfo(from + QLatin1Char('/') + n).size();
            m_tx->commit(from);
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
        m_tx.reset(); // an uncommitted transaction removes its work folder
        return out;
    }

private:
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
        m_observer.progress(index + 1, 0.05, 0.05 * double(index + 1) / m_plan.tracks.size());
    }

    // The title is muxed, then checked, from start to end: each track's bar follows its own samples.
    void reportTitle(double fraction, double base, double span)
    {
        const qint64 sample = qint64(fraction * double(m_title.totalSamples));
        for (int i = m_reportedTrack; i < m_title.tracks.size(); ++i) {
            const TitleTrack &t = m_title.tracks[i];
            const double f = t.samples > 0 ? std::clamp(double(sample - t.firstSample) / double(t.samples), 0.0, 1.0) : 1.0;
            if (f <= 0.0)
                break;
            m_observer.progress(t.number, base + span * f, base + span * fraction);
            if (f >= 1.0)
                m_reportedTrack = i + 1;
        }
    }

    void reportAudio(double fraction) { reportTitle(fraction, 0.05, m_options.verify ? 0.65 : 0.95); }

    void encodeStills()
    {
        const qint64 maxRate = maxVideoRate(m_plan.format());
        QHash<QString, int> encoded; // picture path -> index into m_gops
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TrackPlan &t = m_plan.tracks[i];
            checkCancel();
            const QString key = QFileInfo(t.picture).absoluteFilePath();
            if (!encoded.contains(key)) {
                m_observer.step(QStringLiteral("%1: encoding the picture %2").arg(trackLabel(t.number), t.picture));
                m_gops.append(encodeStillGop(t, m_plan.standard, m_options.ffmpeg, m_tx->workFolder(),
                                             m_control.children(), maxRate));
                checkCancel();
                encoded.insert(key, int(m_gops.size() - 1));
            }
            m_trackGop.append(encoded.value(key));
            reportStill(i);
        }
    }

    // Each subtitle drawn on the frame and encoded as one sub-picture unit; the text colours share
    // the program chain's palette (entry 0 the transparent background, 1 the black outline).
    void encodeSubPictures(DiscRunOutcome &out)
    {
        m_palette.fill(0);
        int nextEntry = 2;
        QHash<quint32, int> entries;
        QHash<QString, QImage> overlays;
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TrackPlan &t = m_plan.tracks[i];
            const TitleTrack &tt = m_title.tracks[i];
            if (tt.subtitleFate == SubtitleFate::LeftOut) {
                out.notes << QStringLiteral("%1: the subtitle starts after the track ends and was left out.")
                                 .arg(trackLabel(t.number));
                continue;
            }
            if (!tt.subtitle)
                continue;
            checkCancel();
            if (tt.subtitleFate == SubtitleFate::Cut)
                out.notes << QStringLiteral("%1: the subtitle runs past the track's end and was cut there.")
                                 .arg(trackLabel(t.number));
            const SubtitlePlan &s = *t.subtitle;
            if (!entries.contains(s.textRgb)) {
                if (nextEntry >= 16)
                    throw MuxError(QStringLiteral("the subtitles use more than 14 colours."), {}, {}, t.number);
                entries.insert(s.textRgb, nextEntry);
                m_palette[size_t(nextEntry++)] = s.textRgb;
            }
            SubPictureColours colours;
            colours.palette = {0, entries.value(s.textRgb), 1, 1};
            // Albums often give every track the same subtitle picture: it is drawn once.
            const QString key = QStringLiteral("%1|%2|%3,%4").arg(QFileInfo(s.bitmap).absoluteFilePath()).arg(s.textRgb)
                                    .arg(s.originX).arg(s.originY);
            auto drawn = overlays.constFind(key);
            if (drawn == overlays.constEnd()) {
                QImageReader reader(s.bitmap, "bmp");
                const QImage bitmap = reader.read();
                if (bitmap.isNull())
                    throw MuxError(QStringLiteral("the subtitle bitmap %1 cannot be read (%2).").arg(s.bitmap, reader.errorString()),
                                   {}, {}, t.number);
                drawn = overlays.insert(key, subtitleOverlay(bitmap, m_plan.frameSize(), s.textRgb, QPoint(s.originX, s.originY)));
            }
            const QImage &overlay = *drawn;
            const QByteArray unit = encodeSubPicture(overlay, s.textRgb, tt.subtitle->end - tt.subtitle->start, colours);
            if (unit.isEmpty()) {
                out.notes << QStringLiteral("%1: the subtitle bitmap shows nothing on the frame and was left out.")
                                 .arg(trackLabel(t.number));
                continue;
            }
            m_subPictures.append(SubPictureUnit{unit, kStartPts + tt.subtitle->start, i});
        }
    }

    int openFifo(const QString &path, ChildProcess &dvdauthor, const QString &log)
    {
        const QByteArray native = QFile::encodeName(path);
        for (;;) {
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                ::fcntl(fd, F_SETPIPE_SZ, 1 << 20); // fewer switches between this program and dvdauthor
                return fd;
            }
            if (errno != ENXIO && errno != EINTR)
                throw MuxError(QStringLiteral("The work pipe %1 cannot be opened (%2).").arg(path, errnoText()));
            checkCancel();
            if (dvdauthor.poll())
                dvdauthorFailed(dvdauthor, log);
            ::usleep(5000);
        }
    }

    [[noreturn]] void dvdauthorFailed(ChildProcess &dvdauthor, const QString &log)
    {
        checkCancel();
        const int status = dvdauthor.wait();
        throw MuxError(QStringLiteral("dvdauthor stopped with exit status %1 before it had read the whole title.").arg(status),
                       QStringLiteral("dvdauthor"), lastLogLines(log));
    }

    void author(DiscRunOutcome &out)
    {
        const QString xmlFile = m_tx->workPath(QStringLiteral("dvdauthor.xml"));
        const QString paletteFile = m_tx->workPath(QStringLiteral("palette.rgb"));
        const QString fifo = m_tx->workPath(QStringLiteral("title.vob"));
        const bool subtitles = !m_subPictures.isEmpty();
        if (subtitles)
            writeWorkFile(paletteFile, paletteFileText(m_palette));
        writeWorkFile(xmlFile, dvdauthorXml(m_title, m_plan.standard, fifo, paletteFile, subtitles));
        if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
            throw MuxError(QStringLiteral("The work pipe %1 cannot be made (%2).").arg(fifo, errnoText()));
        const QString log = m_tx->workPath(QStringLiteral("dvdauthor.log"));
        UniqueFd logFd(::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!logFd.valid())
            throw MuxError(QStringLiteral("The work file %1 cannot be created (%2).").arg(log, errnoText()));
        ChildProcess dvdauthor(m_options.dvdauthor, dvdauthorArguments(m_tx->workPath(QStringLiteral("disc")), xmlFile),
                               m_control.children());
        dvdauthor.start(-1, logFd.get(), logFd.get());
        logFd.reset();
        m_observer.step(QStringLiteral("Multiplexing the title: %1 tracks, %2 s of %3, one chapter per track; "
                                       "dvdauthor authors it as it comes")
                            .arg(m_plan.tracks.size())
                            .arg(m_plan.totalSeconds(), 0, 'f', 1)
                            .arg(m_plan.format().formatText()));

        QList<WavInfo> sources;
        for (const TrackPlan &t : m_plan.tracks)
            sources << t.audio;
        QList<const StillGop *> stills;
        for (int g : m_trackGop)
            stills << &m_gops[g];
        TitleLpcm audio(sources, m_title.bits, m_title.channels);
        MuxStats stats;
        {
            UniqueFd fd(openFifo(fifo, dvdauthor, log));
            FdSink sink(fd.get(), QStringLiteral("the title's stream to dvdauthor"));
            try {
                stats = muxTitle(m_title, stills, audio, m_subPictures, sink, [this](double f) { reportAudio(f); },
                                 m_control.flag());
            } catch (const MuxError &) {
                fd.reset();
                if (dvdauthor.poll())
                    dvdauthorFailed(dvdauthor, log);
                throw;
            }
            // dvdauthor takes a cut-short stream without complaint: every byte was written, or this threw.
        }
        const int status = dvdauthor.wait();
        checkCancel();
        if (status != 0)
            throw MuxError(QStringLiteral("dvdauthor could not author the disc (exit status %1).").arg(status),
                           QStringLiteral("dvdauthor"), lastLogLines(log));
        if (stats.lateUnits > 0)
            throw MuxError(QStringLiteral("The multiplexer could not deliver %1 pictures, audio frames or sub-pictures in time.")
                               .arg(stats.lateUnits));
        m_digests = audio.digests();
        out.spillMs = stats.spillMs;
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
        m_observer.step(QStringLiteral("Checking the disc through libdvdread"));
        m_reportedTrack = 0;
        const CheckReport r = checkDisc(m_tx->workPath(QStringLiteral("disc")), m_plan, m_title, m_control.flag(),
                                        [this](double f) { reportTitle(f, 0.7, 0.3); }, m_digests);
        checkCancel();
        reportTitle(1.0, 0.7, 0.3);
        out.checks = r.checks;
        out.spillMs = r.spillMs;
        out.maxVideoBuffer = r.maxVideoBuffer;
        out.maxAudioBuffer = r.maxAudioBuffer;
        for (const QString &c : r.checks)
            m_observer.step(QStringLiteral("Checked: %1").arg(c));
    }

    const AlbumPlan &m_plan;
    const DiscRunOptions &m_options;
    DiscRunObserver &m_observer;
    RunControl &m_control;
    TitlePlan m_title;
    std::unique_ptr<DiscTransaction> m_tx;
    QList<StillGop> m_gops;
    QList<int> m_trackGop; // per track: index into m_gops
    QList<SubPictureUnit> m_subPictures;
    AudioDigests m_digests; // of the title's LPCM as it was muxed
    std::array<quint32, 16> m_palette{};
    int m_reportedTrack = 0;
};

} // namespace

DiscRunOutcome runDisc(const AlbumPlan &plan, const DiscRunOptions &options, DiscRunObserver &observer, RunControl &control)
{
    // A reader that goes away must show up as a write error, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    Builder b(plan, options, observer, control);
    return b.run();
}

} // namespace corvala::mux
