/*
 * Builds a DVD-Video folder from a plan: each track's still picture becomes a short MPEG-2 group,
 * which is multiplexed with the track's LPCM audio and fed to dvdauthor through a named pipe.
 * buildDisc() makes a Builder, whose run() takes the stages in a fixed order, because later ones
 * read what earlier ones left in the work folder, m_gops and m_subPackets. The optional check
 * comes before the move to the destination. Failures and cancels travel as exceptions up to run(),
 * which turns them into a BuildOutcome.
 */
#include "mux/disc_builder.h"

#include "mux/lpcm.h"
#include "mux/disc_transaction.h"
#include "mux/disc_verifier.h"
#include "mux/mux_error.h"
#include "mux/ps_muxer.h"
#include "mux/still_video.h"
#include "mux/subtitle_image.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImageReader>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <future>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

constexpr qint64 kMaxIFrame = 160 * 1024;  // well inside the 224 KB video buffer
constexpr int kGopLength = 15;
// 224 * 1024 * 8, in bits because ffmpeg's -bufsize counts bits.
constexpr int kVbvBits = 1835008;          // 224 KB

QString two(int n)
{
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

// author() tests for the leading "Track " to see whether a message already names its track, so the
// two must change together.
QString trackLabel(const TrackPlan &t)
{
    return QStringLiteral("Track %1 (%2)").arg(t.number).arg(t.name);
}

// Escapes the double quote but not the apostrophe, so attributes filled with this must stand in
// double quotes.
QString xmlEscape(const QString &s)
{
    return s.toHtmlEscaped();
}

QString fileArg(const QString &path)
{
    // "file:" keeps ffmpeg from reading a protocol or an option out of the path.
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

// Pixel shape that makes a 720-wide frame 4:3: 720 * 16/15 = 768 against 576 lines, 720 * 8/9 =
// 640 against 480.
QString sarOf(VideoStandard s)
{
    return s == VideoStandard::Pal ? QStringLiteral("16/15") : QStringLiteral("8/9");
}

QString rateOf(VideoStandard s)
{
    return s == VideoStandard::Pal ? QStringLiteral("25") : QStringLiteral("30000/1001");
}

QByteArray readAllOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("The work file %1 cannot be read.").arg(path));
    return f.readAll();
}

// QSaveFile writes to a temporary file and renames it in commit(), so a failed write leaves no
// half-written file under this name.
void writeText(const QString &path, const QString &text)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0 || !f.commit())
        throw MuxError(QStringLiteral("The work file %1 cannot be written.").arg(path));
}

// Rounds to hundredths of a second before splitting, so a carry reaches the seconds and minutes:
// 61.237 gives 6124 and thus 00:01:01.24.
QString spuTime(double seconds)
{
    const qint64 cs = qint64(seconds * 100.0 + 0.5);
    return QStringLiteral("%1:%2:%3.%4")
        .arg(cs / 360000, 2, 10, QLatin1Char('0'))
        .arg(cs / 6000 % 60, 2, 10, QLatin1Char('0'))
        .arg(cs / 100 % 60, 2, 10, QLatin1Char('0'))
        .arg(cs % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

// Bits per second left for the picture. With 48 kHz audio in 4-byte frames, the audio takes
// 1536000 * 2048 / 2004, about 1.57 Mbit/s, and 9.68 - 1.57 leaves about 8.11 Mbit/s.
qint64 maxVideoRate(const WavInfo &format)
{
    // Video and LPCM share the 10.08 Mbit/s mux rate; the LPCM packs carry about 2004 of 2048 bytes.
    const double audioRate = double(format.sampleRate) * format.frameBytes() * 8.0 * 2048.0 / 2004.0;
    return qint64(std::min(9.8e6, 10.08e6 * 0.96 - audioRate));
}

StillGop encodeStillGop(const TrackPlan &t, VideoStandard standard, const QString &ffmpeg, const QString &workFolder,
                        ChildRegistry *children, qint64 maxRate)
{
    const FrameRate rate = FrameRate::of(standard);
    const QString base = workFolder + QStringLiteral("/still_%1").arg(two(t.number));
    const QString iFile = base + QStringLiteral("_i.m2v");
    const QString gopFile = base + QStringLiteral(".m2v");
    const QString log = workFolder + QStringLiteral("/ffmpeg_%1.log").arg(two(t.number));
    // Both passes write the same log, which runTool() truncates at each start, so the quoted lines
    // come from the run that failed.
    auto run = [&](const QStringList &args, const QString &doing) {
        const int status = runTool(ffmpeg, args, log, children);
        if (status != 0)
            throw MuxError(QStringLiteral("%1: ffmpeg failed while %2 (exit status %3).").arg(trackLabel(t), doing).arg(status),
                           QStringLiteral("ffmpeg"), lastLogLines(log));
    };
    int q = 2;
    for (;;) {
        run(stillEncodeArguments(t.picture, t.pictureSize, standard, q, iFile), QStringLiteral("encoding its picture"));
        const qint64 iSize = QFileInfo(iFile).size();
        if (iSize > kMaxIFrame && q < 31) {
            q = std::min<int>(31, int(std::ceil(q * double(iSize) / double(kMaxIFrame * 9 / 10))));
            continue;
        }
        const QStringList args{
            QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("mpegvideo"), QStringLiteral("-i"), fileArg(iFile),
            QStringLiteral("-vf"),
            QStringLiteral("loop=loop=-1:size=1,trim=end_frame=%1,setsar=%2").arg(kGopLength).arg(sarOf(standard)),
            QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-q:v"), QString::number(q),
            QStringLiteral("-g"), QString::number(kGopLength), QStringLiteral("-bf"), QStringLiteral("0"),
            QStringLiteral("-sc_threshold"), QStringLiteral("1000000000"), QStringLiteral("-flags"), QStringLiteral("+cgop"),
            QStringLiteral("-maxrate"), QString::number(maxRate), QStringLiteral("-bufsize"), QString::number(kVbvBits),
            QStringLiteral("-aspect"), QStringLiteral("4:3"), QStringLiteral("-f"), QStringLiteral("mpeg2video"),
            fileArg(gopFile)};
        run(args, QStringLiteral("repeating its picture"));
        StillGop gop(readAllOf(gopFile));
        // Average bit rate of the group when it is played in a loop: 500000 bytes in 15 pictures
        // at 25 a second make about 6.67 Mbit/s.
        const double gopRate = double(gop.totalSize()) * 8.0 * rate.num / rate.den / gop.pictures();
        // The second pass takes its input from the first, so a retry starts again from the source
        // picture with the coarser q.
        if ((gop.iFrameSize() > kMaxIFrame || gopRate > double(maxRate)) && q < 31) {
            q = std::min(31, q * 2);
            continue;
        }
        if (gop.pictures() != kGopLength || gop.iFrameSize() > kMaxIFrame || gopRate > double(maxRate))
            throw MuxError(QStringLiteral("%1: the picture %2 cannot be encoded small enough for the disc.")
                               .arg(trackLabel(t), t.picture),
                           QStringLiteral("ffmpeg"));
        return gop;
    }
}

// Describes one title with one program chain, holding the segments as vobs in list order. A single
// audio element, taken from plan.format(), stands for the whole title, so the tracks must share
// one LPCM format.
QString dvdauthorXml(const BuildPlan &plan, const QStringList &segmentFiles)
{
    const bool pal = plan.standard == VideoStandard::Pal;
    const WavInfo &fmt = plan.format();
    const QString video = QStringLiteral("<video format=\"%1\" aspect=\"4:3\"/>").arg(pal ? "pal" : "ntsc");
    // The sub-picture stream is declared for the title as a whole, so one subtitled track is
    // enough to need it.
    bool subtitles = false;
    for (const TrackPlan &t : plan.tracks)
        subtitles = subtitles || t.subtitle.has_value();
    // arg() replaces both %1 marks at once, giving the menus and the titles the same video
    // element.
    QString x = QStringLiteral("<dvdauthor>\n <vmgm>\n  <fpc>jump title 1;</fpc>\n  <menus>%1</menus>\n </vmgm>\n"
                               " <titleset>\n  <titles>\n   %1\n")
                    .arg(video);
    x += QStringLiteral("   <audio format=\"pcm\" samplerate=\"%1khz\" quant=\"%2bps\" channels=\"%3\"/>\n")
             .arg(fmt.sampleRate / 1000)
             .arg(fmt.bits)
             .arg(fmt.channels);
    if (subtitles)
        x += QStringLiteral("   <subpicture/>\n");
    x += QStringLiteral("   <pgc>\n");
    // Stream 0 selected and shown, so the forced subtitles appear with no choice by the viewer.
    if (subtitles)
        x += QStringLiteral("    <pre>subtitle=64;</pre>\n");
    for (const QString &f : segmentFiles)
        x += QStringLiteral("    <vob file=\"%1\"/>\n").arg(xmlEscape(f));
    x += QStringLiteral("   </pgc>\n  </titles>\n </titleset>\n</dvdauthor>\n");
    return x;
}

namespace {

class Builder
{
public:
    // Keeps references to all four arguments, so they must outlive the Builder. m_done has one
    // slot per track.
    Builder(const BuildPlan &plan, const BuildOptions &options, BuildObserver &observer, BuildControl &control)
        : m_plan(plan), m_options(options), m_observer(observer), m_control(control)
    {
        for (const TrackPlan &t : plan.tracks)
            m_totalAudio += lpcmBytes(t.audio);
        m_done.fill(0.0, plan.tracks.size());
    }

    BuildOutcome run()
    {
        BuildOutcome out;
        // Set before the try block so that a failed or cancelled outcome names its destination
        // too.
        out.destination = QDir::cleanPath(QFileInfo(m_plan.destination).absoluteFilePath());
        try {
            prepareWorkFolder(out.destination);
            encodeStills();
            author();
            // Checking before the move means that a disc that fails the check does not reach the
            // destination.
            if (m_options.verify)
                verify(out);
            moveIntoPlace(out);
            out.ok = true;
        } catch (const Cancelled &) {
            out.cancelled = true;
            out.error = QStringLiteral("The build was cancelled; the destination folder was left as it was.");
        } catch (const MuxError &e) {
            // A cancel kills the running tools, so it can first show up as a tool's failure; the
            // flag tells the two apart.
            if (m_control.cancelled()) {
                out.cancelled = true;
                out.error = QStringLiteral("The build was cancelled; the destination folder was left as it was.");
            } else {
                out.error = e.message();
                out.tool = e.tool();
                out.toolOutput = e.toolOutput();
            }
        }
        m_control.children()->killAll();
        if (!out.ok)
            cleanUp();
        return out;
    }

private:
    void checkCancel() const
    {
        if (m_control.cancelled())
            throw Cancelled();
    }

    void report(int track, double fraction)
    {
        // Track numbers must run from 1 in list order, as they index m_done here and m_plan.tracks
        // below.
        m_done[track - 1] = fraction;
        double overall = 0;
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            // Tracks weigh by their audio bytes. With 300 MB finished and 100 MB at 0.2, the
            // overall value is 0.75 * 1 + 0.25 * 0.2 = 0.8.
            const double weight = m_totalAudio > 0 ? double(lpcmBytes(m_plan.tracks[i].audio)) / double(m_totalAudio) : 0.0;
            overall += weight * m_done[i];
        }
        m_observer.progress(track, fraction, overall);
    }

    // Must come first: work() and the later stages dereference m_tx.
    void prepareWorkFolder(const QString &destination)
    {
        m_tx = std::make_unique<DiscTransaction>(destination, m_plan.estimatedBytes,
                                                 [this](const QString &line) { m_observer.step(line); });
    }

    QString work(const QString &name) const { return m_tx->workPath(name); }

    void encodeStills()
    {
        const qint64 maxRate = maxVideoRate(m_plan.format());
        // Tracks that show the same picture share one encode. m_gops still gets an entry per
        // track, because author() indexes it in step with m_plan.tracks.
        QHash<QString, int> encoded; // picture path -> index into m_gops
        for (const TrackPlan &t : m_plan.tracks) {
            checkCancel();
            const QString key = QFileInfo(t.picture).absoluteFilePath();
            if (encoded.contains(key)) {
                m_gops.append(m_gops[encoded.value(key)]);
            } else {
                m_observer.step(QStringLiteral("%1: encoding the picture %2").arg(trackLabel(t), t.picture));
                m_gops.append(encodeStillGop(t, m_plan.standard, m_options.ffmpeg, m_tx->workFolder(), m_control.children(),
                                             maxRate));
                checkCancel();
                encoded.insert(key, int(m_gops.size() - 1));
            }
            if (t.subtitle)
                prepareSubtitle(t, m_gops.last());
            // 0.05 is the encoding share of a track's progress; muxTrack() continues from the same
            // figure.
            report(t.number, 0.05);
        }
    }

    // Draws the bitmap into a frame-sized overlay, lets spumux encode it and stores the resulting
    // packs for muxTrack(). It needs the track's finished group, since the stream given to spumux
    // must contain video.
    void prepareSubtitle(const TrackPlan &t, const StillGop &gop)
    {
        const SubtitlePlan &s = *t.subtitle;
        QImageReader reader(s.bitmap, "bmp");
        const QImage bitmap = reader.read();
        if (bitmap.isNull())
            throw MuxError(QStringLiteral("%1: the subtitle bitmap %2 cannot be read (%3).")
                               .arg(trackLabel(t), s.bitmap, reader.errorString()));
        const QImage overlay = subtitleOverlay(bitmap, m_plan.frameSize(), s.textRgb, QPoint(s.originX, s.originY));
        const QString png = work(QStringLiteral("subtitle_%1.png").arg(two(t.number)));
        if (!overlay.save(png, "PNG"))
            throw MuxError(QStringLiteral("%1: the subtitle picture cannot be written.").arg(trackLabel(t)));
        const QString xml =
            QStringLiteral("<subpictures format=\"%1\">\n <stream>\n  <spu start=\"%2\" end=\"%3\" image=\"%4\" force=\"yes\" />\n"
                           " </stream>\n</subpictures>\n")
                .arg(m_plan.standard == VideoStandard::Pal ? QStringLiteral("PAL") : QStringLiteral("NTSC"),
                     spuTime(s.startSeconds), spuTime(s.endSeconds), xmlEscape(png));
        const QString xmlFile = work(QStringLiteral("subtitle_%1.xml").arg(two(t.number)));
        writeText(xmlFile, xml);

        // spumux encodes the subtitle into a short stream of the track's first seconds; its sub-picture
        // packs are then sent at the same times in the whole track's stream.
        const FrameRate rate = FrameRate::of(m_plan.standard);
        WavInfo probe = t.audio;
        // Two seconds beyond the subtitle's end, or the whole track if that is shorter. A subtitle
        // ending at 5 s with 48 kHz audio gives 7 * 48000 = 336000 frames.
        probe.frames = std::min<qint64>(t.audio.frames, qint64((s.endSeconds + 2.0) * t.audio.sampleRate));
        const QString probeFile = work(QStringLiteral("subtitle_%1_in.mpg").arg(two(t.number)));
        const QString probeOut = work(QStringLiteral("subtitle_%1_out.mpg").arg(two(t.number)));
        {
            const int fd = ::open(QFile::encodeName(probeFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                throw MuxError(QStringLiteral("The work file %1 cannot be created.").arg(probeFile));
            FdSink sink(fd, probeFile);
            try {
                // At least one picture, even when the audio is shorter than a picture's duration.
                muxSegment(gop, std::max<qint64>(1, rate.framesFor(probe.frames, probe.sampleRate)), rate, probe, sink);
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
        }
        const QString log = work(QStringLiteral("spumux_%1.log").arg(two(t.number)));
        const int in = ::open(QFile::encodeName(probeFile).constData(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(QFile::encodeName(probeOut).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int logFd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Stream 0 is the one that the pre command in dvdauthorXml() selects.
        ChildProcess spumux(m_options.spumux, {QStringLiteral("-m"), QStringLiteral("dvd"), QStringLiteral("-s"), QStringLiteral("0"), xmlFile},
                            m_control.children());
        try {
            spumux.start(in, out, logFd);
        } catch (...) {
            ::close(in);
            ::close(out);
            ::close(logFd);
            throw;
        }
        ::close(in);
        ::close(out);
        ::close(logFd);
        const int status = spumux.wait();
        // Looked at before the exit status, because a cancel kills spumux and its status 137 would
        // read as a failure of the tool.
        checkCancel();
        if (status != 0)
            throw MuxError(QStringLiteral("%1: spumux failed encoding the subtitle (exit status %2).").arg(trackLabel(t)).arg(status),
                           QStringLiteral("spumux"), lastLogLines(log));
        const QList<ExtraPack> packs = subPicturePacks(readAllOf(probeOut));
        // Packs containing "dvdauthor-data" carry spumux's own data and do not count as a picture.
        // Finding no picture is an error only if the subtitle starts before the audio ends; a
        // later one has nothing to show.
        bool hasSpu = false;
        for (const ExtraPack &p : packs)
            hasSpu = hasSpu || !p.pack.contains("dvdauthor-data");
        if (!hasSpu && s.startSeconds < t.audio.seconds())
            throw MuxError(QStringLiteral("%1: spumux wrote no sub-picture for the subtitle.").arg(trackLabel(t)),
                           QStringLiteral("spumux"), lastLogLines(log));
        m_subPackets[t.number] = packs;
    }

    // A blocking open would wait for a reader that may never come. Opened non-blocking, a pipe
    // without a reader fails with ENXIO, so the loop can look for a cancel or an ended dvdauthor
    // every 5 ms.
    int openFifo(const QString &path, ChildProcess &dvdauthor, const QString &log)
    {
        const QByteArray native = QFile::encodeName(path);
        for (;;) {
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            // With a reader present, blocking mode is restored, so a full pipe makes the writer
            // wait for dvdauthor and does not fail with EAGAIN.
            if (fd >= 0) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            if (errno != ENXIO && errno != EINTR)
                throw MuxError(QStringLiteral("The work pipe %1 cannot be opened (%2).")
                                   .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
            checkCancel();
            if (dvdauthor.poll())
                dvdauthorFailed(dvdauthor, log);
            ::usleep(5000);
        }
    }

    // Callers have seen poll() return true, so wait() gives the stored status at once. The cancel
    // check comes first because a cancel also ends dvdauthor.
    [[noreturn]] void dvdauthorFailed(ChildProcess &dvdauthor, const QString &log)
    {
        checkCancel();
        const int status = dvdauthor.wait();
        throw MuxError(QStringLiteral("dvdauthor stopped with exit status %1 before it had read every track.").arg(status),
                       QStringLiteral("dvdauthor"), lastLogLines(log));
    }

    void author()
    {
        const QString xmlFile = work(QStringLiteral("dvdauthor.xml"));
        QStringList segments;
        for (const TrackPlan &t : m_plan.tracks)
            segments << work(QStringLiteral("segment_%1.vob").arg(two(t.number)));
        writeText(xmlFile, dvdauthorXml(m_plan, segments));
        // The segments are pipes, so the multiplexed streams go straight to dvdauthor without a
        // copy on disk. They must exist before dvdauthor starts and opens them by name.
        for (const TrackPlan &t : m_plan.tracks) {
            const QString fifo = work(QStringLiteral("segment_%1.vob").arg(two(t.number)));
            if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
                throw MuxError(QStringLiteral("The work pipe %1 cannot be made (%2).")
                                   .arg(fifo, QString::fromLocal8Bit(std::strerror(errno))));
        }
        const QString log = work(QStringLiteral("dvdauthor.log"));
        const int logFd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (logFd < 0)
            throw MuxError(QStringLiteral("The work file %1 cannot be created.").arg(log));
        // Lives until the end of this method, so an exception during multiplexing makes its
        // destructor kill and reap dvdauthor.
        ChildProcess dvdauthor(m_options.dvdauthor, {QStringLiteral("-o"), work(QStringLiteral("disc")), QStringLiteral("-x"), xmlFile},
                               m_control.children());
        try {
            dvdauthor.start(-1, logFd, logFd);
        } catch (...) {
            ::close(logFd);
            throw;
        }
        ::close(logFd);
        m_observer.step(QStringLiteral("Authoring the disc with dvdauthor"));
        if (m_options.verify) // hashed beside the muxing, for the check at the end
            m_sourceHashes = std::async(std::launch::async, [this] {
                // A cancel is noticed between tracks; those left get an empty hash, which keeps
                // one entry per track.
                QList<QByteArray> out;
                for (const TrackPlan &t : m_plan.tracks)
                    out << (m_control.cancelled() ? QByteArray() : sourceAudioMd5(t.audio));
                return out;
            });

        const FrameRate rate = FrameRate::of(m_plan.standard);
        // Same order as the vob elements. dvdauthor reads them one after another, so writing in
        // another order would leave both sides waiting.
        for (int i = 0; i < m_plan.tracks.size(); ++i) {
            const TrackPlan &t = m_plan.tracks[i];
            checkCancel();
            m_observer.step(QStringLiteral("%1: multiplexing %2 s of %3%4")
                                .arg(trackLabel(t))
                                .arg(t.audio.seconds(), 0, 'f', 1)
                                .arg(t.audio.formatText(), t.subtitle ? QStringLiteral(", subtitle added by spumux") : QString()));
            const int fifo = openFifo(work(QStringLiteral("segment_%1.vob").arg(two(t.number))), dvdauthor, log);
            try {
                muxTrack(t, m_gops[i], rate, fifo, dvdauthor, log);
            } catch (const MuxError &e) {
                // Adds the track's name to messages that lack one. Errors from a tool pass
                // unchanged, as a new MuxError here would lose their tool and output.
                if (e.tool().isEmpty() && !e.message().startsWith(QStringLiteral("Track ")))
                    throw MuxError(QStringLiteral("%1: %2").arg(trackLabel(t), e.message()));
                throw;
            }
        }
        // Closing the last pipe ends dvdauthor's input; it finishes its files before it exits, so
        // the disc is complete only after this wait.
        const int status = dvdauthor.wait();
        checkCancel();
        if (status != 0)
            throw MuxError(QStringLiteral("dvdauthor could not author the disc (exit status %1).").arg(status),
                           QStringLiteral("dvdauthor"), lastLogLines(log));
    }

    void muxTrack(const TrackPlan &t, const StillGop &gop, const FrameRate &rate, int fifo, ChildProcess &dvdauthor,
                  const QString &authorLog)
    {
        // With a check to follow, multiplexing ends at 0.05 + 0.65 = 0.7, where verify() takes
        // over; otherwise at 0.05 + 0.95 = 1.
        const double base = 0.05, span = m_options.verify ? 0.65 : 0.95;
        auto progress = [&](double f) { report(t.number, base + span * f); };
        const qint64 frames = std::max<qint64>(1, rate.framesFor(t.audio.frames, t.audio.sampleRate));
        FdSink sink(fifo, QStringLiteral("%1's stream to dvdauthor").arg(trackLabel(t)));
        try {
            // value() gives an empty list for a track without a subtitle.
            checkStats(t, muxSegment(gop, frames, rate, t.audio, sink, progress, m_control.flag(), m_subPackets.value(t.number)));
        } catch (const MuxError &) {
            ::close(fifo);
            // If dvdauthor has died, the write error is just the broken pipe; its exit status and
            // log tell the cause, so they are reported in its place.
            if (dvdauthor.poll())
                dvdauthorFailed(dvdauthor, authorLog);
            throw;
        } catch (...) {
            ::close(fifo);
            throw;
        }
        // dvdauthor takes a cut-short stream without complaint: every byte was written, or this threw.
        ::close(fifo);
    }

    void checkStats(const TrackPlan &t, const MuxStats &stats)
    {
        // A single late unit fails the build, even when the whole stream was written.
        if (stats.lateUnits > 0)
            throw MuxError(QStringLiteral("%1: the multiplexer could not deliver %2 pictures or audio frames in time.")
                               .arg(trackLabel(t))
                               .arg(stats.lateUnits));
    }

    void verify(BuildOutcome &out)
    {
        m_observer.step(QStringLiteral("Checking the disc with libdvdread and ffmpeg"));
        // get() blocks until the hashing task is done, rethrows what it threw and empties the
        // future, so this can run once per build.
        const QList<QByteArray> hashes = m_sourceHashes.valid() ? m_sourceHashes.get() : QList<QByteArray>();
        const VerifyReport r = verifyDisc(work(QStringLiteral("disc")), m_plan, m_options.ffmpeg, m_tx->workFolder(),
                                          m_control.children(), m_control.flag(), [&](int track, double f) {
                                              report(track, 0.7 + 0.3 * f);
                                          }, hashes);
        checkCancel();
        if (!r.ok)
            throw MuxError(r.failure);
        out.checks = r.checks;
        for (const QString &c : r.checks)
            m_observer.step(QStringLiteral("Checked: %1").arg(c));
    }

    void moveIntoPlace(BuildOutcome &out)
    {
        // The last point at which this class looks for a cancel before the destination is changed.
        checkCancel();
        const QString from = work(QStringLiteral("disc/VIDEO_TS"));
        // Added up before commit(), while the files are still in the work folder.
        for (const QString &n : QDir(from).entryList(QDir::Files))
            out.discBytes += QFileInfo(from + QLatin1Char('/') + n).size();
        out.files = m_tx->commit(from);
    }

    void cleanUp() { m_tx.reset(); }

    const BuildPlan &m_plan;
    const BuildOptions &m_options;
    BuildObserver &m_observer;
    BuildControl &m_control;
    std::unique_ptr<DiscTransaction> m_tx;
    QList<StillGop> m_gops;
    QHash<int, QList<ExtraPack>> m_subPackets; // by track number
    // A future from std::async waits for its task when destroyed, so after a failure the Builder
    // does not go away while the task still uses it.
    std::future<QList<QByteArray>> m_sourceHashes;
    QList<double> m_done;
    qint64 m_totalAudio = 0;
};

} // namespace

QStringList stillEncodeArguments(const QString &picture, QSize size, VideoStandard standard, int quantiser,
                                 const QString &output)
{
    const int fw = 720, fh = standard == VideoStandard::Pal ? 576 : 480;
    int w = fw, h = fh;
    // A picture of exactly the frame size is taken as made for the disc's pixels and fills the
    // frame, as does one of unknown size; other sizes count as having square pixels.
    if (size != QSize(fw, fh) && size.width() > 0 && size.height() > 0) {
        // Letterbox: keep the picture's own shape (square pixels) inside the 4:3 frame.
        const double aspect = double(size.width()) / size.height();
        // In PAL, 1920x1080 becomes 720x432 and 600x600 becomes 540x576. Sizes are rounded to even
        // numbers because yuv420p stores colour at half resolution.
        if (aspect > 4.0 / 3.0)
            h = std::max(2, int(std::lround(fh * (4.0 / 3.0) / aspect / 2.0)) * 2);
        else
            w = std::max(2, int(std::lround(fw * aspect / (4.0 / 3.0) / 2.0)) * 2);
    }
    // Centres the picture with offsets rounded down to even for the same reason: a margin of 89
    // becomes 88.
    const int x = (fw - w) / 2 / 2 * 2, y = (fh - h) / 2 / 2 * 2;
    const QString filter = QStringLiteral("scale=%1:%2:flags=lanczos,pad=%3:%4:%5:%6:black,setsar=%7,format=yuv420p")
                               .arg(w).arg(h).arg(fw).arg(fh).arg(x).arg(y).arg(sarOf(standard));
    // The suffix alone decides: tga in either case means Targa, anything else is decoded as BMP.
    const QString decoder = QFileInfo(picture).suffix().toLower() == QLatin1String("tga") ? QStringLiteral("targa")
                                                                                         : QStringLiteral("bmp");
    return {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("image2"), QStringLiteral("-pattern_type"),
            QStringLiteral("none"), QStringLiteral("-framerate"), rateOf(standard), QStringLiteral("-c:v"), decoder,
            QStringLiteral("-i"), fileArg(picture), QStringLiteral("-vf"), filter, QStringLiteral("-c:v"),
            QStringLiteral("mpeg2video"), QStringLiteral("-q:v"), QString::number(quantiser), QStringLiteral("-g"),
            QStringLiteral("1"), QStringLiteral("-bf"), QStringLiteral("0"), QStringLiteral("-aspect"), QStringLiteral("4:3"),
            QStringLiteral("-f"), QStringLiteral("mpeg2video"), fileArg(output)};
}

// The signal setting is process-wide and remains after the return; ChildProcess::start() gives
// children the default back.
BuildOutcome buildDisc(const BuildPlan &plan, const BuildOptions &options, BuildObserver &observer, BuildControl &control)
{
    // A reader that goes away must show up as a write error, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    Builder b(plan, options, observer, control);
    return b.run();
}

} // namespace corvala::mux
