/*
 * Burns a disc image onto a DVD with xorriso and proves the result by comparing the disc with the
 * image. The free functions turn xorriso's text into writers, medium state and progress, and
 * mediumProblem judges from that state whether a burn may start. Burner runs one burn as open
 * image, check medium, write, read back; each step relies on what the earlier ones left in its
 * shared outcome, image descriptor and clock. burnDisc goes in front of that: it judges the disc,
 * makes an image in a private folder, then hands it to burnImage. Both entry points turn Cancelled
 * and MuxError into fields of the returned outcome.
 */
#include "mux/image/disc_burner.h"

#include "mux/image/xorriso_run.h"
#include "mux/input/mux_error.h"
#include "mux/run/owned_files.h"
#include "mux/run/tool_commands.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace corvala::mux {

namespace {

const QString kTool = QStringLiteral("xorriso");
const QString kBurnPrefix = QStringLiteral(".corvala-burn-");
constexpr qint64 kSector = 2048;
constexpr double kWriteShare = 0.8; // of the progress: writing; the rest is reading back

// A line without the "R:1: " packet prefix that -pkt_output puts before it.
QString unpacked(const QString &line)
{
    // Anchored at the start, so only a leading prefix goes and a line without one is merely
    // trimmed. The prefix has to go first because parseMedium's patterns match from the start of
    // the line.
    static const QRegularExpression packet(QStringLiteral("^[RIM]:\\d+:\\s?"));
    return QString(line).remove(packet).trimmed();
}

// The file behind a drive address: "stdio:" and "mmc:" name the same path.
QString devicePath(const QString &device)
{
    // xorriso accepts these prefixes but open() needs the bare path: "stdio:/dev/sr0" becomes
    // "/dev/sr0". The first match returns, so at most one prefix is removed.
    for (const QLatin1String prefix : {QLatin1String("stdio:"), QLatin1String("mmc:")})
        if (device.startsWith(prefix))
            return device.mid(prefix.size());
    return device;
}

// Megabytes with one decimal, rounded up for what is needed and down for what there is.
QString megabytes(qint64 bytes, bool roundUp)
{
    // Works in tenths of a million bytes. With 4700000001 bytes, rounding up gives 47001 tenths,
    // "4700.1", and rounding down gives 47000, "4700.0", so a disc that is one byte too small
    // never shows the same figure for need and room.
    const qint64 tenths = roundUp ? (bytes + 99999) / 100000 : bytes / 100000;
    return QStringLiteral("%1.%2").arg(tenths / 10).arg(tenths % 10);
}

} // namespace

QList<DiscWriter> parseWriters(const QStringList &lines)
{
    // The [^:]* skips the access flags up to the colon before the vendor. The header's sample line
    // yields address "/dev/sr0" and name "VENDOR MODEL"; lines that don't match are ignored.
    static const QRegularExpression dev(QStringLiteral("-dev\\s+'([^']+)'[^:]*:\\s*'([^']*)'\\s*'([^']*)'"));
    QList<DiscWriter> out;
    for (const QString &line : lines) {
        const auto m = dev.match(unpacked(line));
        if (m.hasMatch())
            out << DiscWriter{m.captured(1), (m.captured(2).trimmed() + QLatin1Char(' ') + m.captured(3).trimmed()).trimmed()};
    }
    return out;
}

// Picks the four kinds of line it knows out of all the output and overwrites earlier values with
// later ones. Counts are in blocks and become bytes through kSector; a kind of line that never
// appears leaves its default.
MediumState parseMedium(const QStringList &lines)
{
    static const QRegularExpression current(QStringLiteral("^Media current:\\s*(.*)$"));
    static const QRegularExpression status(QStringLiteral("^Media status\\s*:\\s*(.*)$"));
    static const QRegularExpression blocks(QStringLiteral("^Media blocks\\s*:\\s*\\d+\\s+readable\\s*,\\s*(\\d+)\\s+writable"));
    static const QRegularExpression space(QStringLiteral("^Media space\\s*:\\s*(\\d+)\\s*s"));
    MediumState m;
    // Kept apart from writableBytes so that the "Media blocks" figure wins wherever the two lines
    // stand in the output.
    qint64 spaceBytes = -1;
    // The drive is described when acquired and again by -toc: the last word counts.
    for (const QString &raw : lines) {
        const QString line = unpacked(raw);
        if (const auto c = current.match(line); c.hasMatch())
            m.kind = c.captured(1).trimmed();
        else if (const auto s = status.match(line); s.hasMatch())
            m.status = s.captured(1).trimmed();
        else if (const auto b = blocks.match(line); b.hasMatch())
            m.writableBytes = b.captured(1).toLongLong() * kSector;
        else if (const auto f = space.match(line); f.hasMatch())
            spaceBytes = f.captured(1).toLongLong() * kSector;
    }
    // The space line is only a fallback. If neither line came, the value stays -1, which
    // mediumProblem treats as unknown rather than as zero.
    if (m.writableBytes < 0)
        m.writableBytes = spaceBytes;
    // No status line at all counts as no disc, so empty or unexpected output can't lead to a burn.
    m.present = !m.status.isEmpty() && !m.status.contains(QLatin1String("not present"))
                && !m.kind.contains(QLatin1String("not present"));
    m.blank = m.present && m.status.startsWith(QLatin1String("is blank"));
    return m;
}

// Tries the two "X of Y" patterns before the percentage. For example, "300 of 1200 MB written"
// gives 0.25, and "40% done" gives 0.4.
std::optional<double> parseBurnProgress(const QString &line)
{
    static const QRegularExpression written(QStringLiteral("(\\d+)\\s+of\\s+(\\d+)\\s+MB\\s+written"));
    static const QRegularExpression sector(QStringLiteral("sector\\s+(\\d+)\\s+of\\s+(\\d+)"));
    static const QRegularExpression done(QStringLiteral("(\\d+(?:\\.\\d+)?)%\\s+done"));
    const QString text = unpacked(line);
    for (const QRegularExpression *re : {&written, &sector}) {
        const auto m = re->match(text);
        // A total of zero is passed over instead of divided by; the later patterns still get their
        // turn. qBound holds the share at 1 when the count runs past the total.
        if (m.hasMatch() && m.captured(2).toDouble() > 0)
            return qBound(0.0, m.captured(1).toDouble() / m.captured(2).toDouble(), 1.0);
    }
    if (const auto m = done.match(text); m.hasMatch())
        return qBound(0.0, m.captured(1).toDouble() / 100.0, 1.0);
    return std::nullopt;
}

// The first problem found is the one reported, so the order matters: a missing disc is also not
// blank, and a blank CD must be refused as a CD.
QString mediumProblem(const QString &device, const MediumState &medium, qint64 imageBytes)
{
    if (!medium.present)
        return QStringLiteral("There is no disc in the writer %1. Put in a blank DVD and try again; nothing was written.")
            .arg(device);
    if (medium.kind.startsWith(QLatin1String("CD")))
        return QStringLiteral("The disc in %1 is a %2, and DVD players need a DVD. Put in a blank DVD; nothing was written.")
            .arg(device, medium.kind);
    if (!medium.blank)
        return QStringLiteral("The disc in %1 is not blank (it %2). Put in a blank DVD; nothing was written.")
            .arg(device, QString(medium.status).replace(QStringLiteral(" , "), QStringLiteral(", ")));
    if (imageBytes < 0)
        return {};
    if (medium.writableBytes < 0)
        return QStringLiteral("xorriso did not tell how much the disc in %1 holds; nothing was written.").arg(device);
    // The image is rounded up to whole sectors before the padding is added: 5000 bytes take 3
    // sectors, 6144 bytes, plus kBurnPadBytes. A need exactly equal to the writable bytes still
    // fits.
    const qint64 need = (imageBytes + kSector - 1) / kSector * kSector + kBurnPadBytes;
    if (need > medium.writableBytes)
        return QStringLiteral("The album needs %1 MB and the disc in %2 holds %3 MB: it does not fit. Nothing was written.")
            .arg(megabytes(need, true), device, megabytes(medium.writableBytes, false));
    return {};
}

// Any writer found is returned whatever the exit status; the status only matters when the list is
// empty.
QList<DiscWriter> findWriters(const BurnOptions &options, RunControl &control)
{
    const XorrisoRun run = runXorriso(options.xorriso, xorrisoWritersArguments(), control);
    // Tested before the output is looked at, so that a run cut short by the user is reported as
    // cancelled and not as a tool failure or an empty list.
    if (control.cancelled())
        throw Cancelled();
    const QList<DiscWriter> writers = parseWriters(run.lines);
    // Exit status 32 with no list: xorriso found no drive, which is an answer, not a failure.
    if (writers.isEmpty() && run.status != 0 && run.status != 32)
        throw MuxError(QStringLiteral("xorriso could not look for DVD writers (exit status %1).").arg(run.status), kTool,
                       run.lastLines);
    return writers;
}

MediumState readMedium(const QString &device, const BurnOptions &options, RunControl &control)
{
    const XorrisoRun run = runXorriso(options.xorriso, xorrisoMediumArguments(device), control);
    if (control.cancelled())
        throw Cancelled();
    // A stall is told apart from a bad exit status first, because its message says more than the
    // status would.
    if (run.stalled)
        throw MuxError(stallMessage(kTool), kTool, run.lastLines);
    if (run.status != 0)
        throw MuxError(QStringLiteral("The writer %1 cannot be used: xorriso ended with exit status %2.")
                           .arg(device)
                           .arg(run.status),
                       kTool, run.lastLines);
    return parseMedium(run.lines);
}

namespace {

// One burn, used once: run() fills m_out step by step, and the private methods signal failure only
// by throwing.
class Burner
{
public:
    // Options, observer and control are kept as references and must outlive the Burner. The image
    // path is made absolute and clean here, so xorriso and the messages get the same path.
    Burner(const QString &image, const QString &device, const BurnOptions &options, BurnObserver &observer,
           RunControl &control)
        : m_image(QDir::cleanPath(QFileInfo(image).absoluteFilePath())), m_device(device), m_options(options),
          m_observer(observer), m_control(control)
    {
    }

    // Sets ok only after readBack has returned, so a disc that was written but not verified is
    // never reported as a success.
    BurnOutcome run()
    {
        m_out.device = m_device;
        try {
            openImage();
            checkMedium();
            write();
            readBack();
            m_out.ok = true;
        } catch (const Cancelled &) {
            m_out.cancelled = true;
        } catch (const MuxError &e) {
            // An error thrown while a cancel was pending is reported as a cancel; its text is then
            // replaced below, but tool and toolOutput stay.
            m_out.cancelled = m_control.cancelled();
            m_out.error = e.message();
            m_out.tool = e.tool();
            m_out.toolOutput = e.toolOutput();
        }
        // Reached on success, cancel and MuxError alike, so none of these leaves a child process
        // of this control running.
        m_control.children()->killAll();
        // The written flag chooses the message, since a user who stops has to know whether the
        // blank disc was touched.
        if (m_out.cancelled)
            m_out.error = m_out.written
                              ? QStringLiteral("Writing was stopped; the disc in %1 is unfinished and may not play.").arg(m_device)
                              : QStringLiteral("Stopped before anything was written to the disc in %1.").arg(m_device);
        return m_out;
    }

private:
    void checkCancel() const
    {
        if (m_control.cancelled())
            throw Cancelled();
    }

    // Comes first because checkMedium needs imageBytes, and the descriptor stays open for readBack
    // to compare against.
    void openImage()
    {
        m_imageFd.reset(::open(QFile::encodeName(m_image).constData(), O_RDONLY | O_CLOEXEC));
        struct stat st{};
        // An empty file is refused too: readBack's loop would have nothing to compare and would
        // pass.
        if (!m_imageFd.valid() || ::fstat(m_imageFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            throw MuxError(QStringLiteral("The image %1 cannot be read, so nothing was written.").arg(m_image));
        m_out.imageBytes = st.st_size;
    }

    // Asks xorriso about the medium anew, even after burnDisc has looked, because the disc may
    // have been changed since and the image size is now known.
    void checkMedium()
    {
        checkCancel();
        m_observer.step(QStringLiteral("Looking at the disc in %1").arg(m_device));
        const QString problem = mediumProblem(m_device, readMedium(m_device, m_options, m_control), m_out.imageBytes);
        if (!problem.isEmpty())
            throw MuxError(problem);
    }

    void progress(double fraction)
    {
        const double elapsed = m_clock.elapsed() / 1000.0;
        // Assumes the rest goes at the average pace so far: a fraction of 0.25 after 60 s leaves
        // 60 * 0.75 / 0.25 = 180 s. Up to 0.01 the estimate would be too wild, so -1 is sent.
        m_observer.progress(fraction, fraction > 0.01 ? elapsed * (1.0 - fraction) / fraction : -1.0);
    }

    void write()
    {
        checkCancel();
        m_observer.step(QStringLiteral("Writing the disc in %1 (%2 MB); stopping now would leave it unfinished")
                            .arg(m_device, megabytes(m_out.imageBytes, true)));
        // Started once here and not restarted by readBack, so the time estimate covers both
        // phases.
        m_clock.start();
        // Set before xorriso starts: from here on a failure or cancel may leave data on the disc,
        // and the outcome must say so.
        m_out.written = true;
        const XorrisoRun run = runXorriso(m_options.xorriso, xorrisoBurnArguments(m_device, m_image), m_control,
                                          [this](const QString &line) {
                                              // Scales the share to the writing part of the bar,
                                              // so half written shows as 0.4. The return value
                                              // tells runXorriso whether the line was a progress
                                              // line.
                                              const std::optional<double> f = parseBurnProgress(line);
                                              if (f)
                                                  progress(kWriteShare * *f);
                                              return f.has_value();
                                          });
        // Cancel is tested before stall and status, as in readMedium, so a stopped xorriso isn't
        // reported as a failed write.
        checkCancel();
        if (run.stalled)
            throw MuxError(stallMessage(kTool), kTool, run.lastLines);
        if (run.status != 0)
            throw MuxError(QStringLiteral("Writing the disc in %1 failed: xorriso ended with exit status %2.")
                               .arg(m_device)
                               .arg(run.status),
                           kTool, run.lastLines);
    }

    // The disc through the device, for exactly the image's size, against the image.
    void readBack()
    {
        checkCancel();
        m_observer.step(QStringLiteral("Reading the disc in %1 back to check it").arg(m_device));
        // The device is read directly as a file, without xorriso, so the check doesn't depend on
        // the program that wrote the disc.
        const QString path = devicePath(m_device);
        const UniqueFd disc(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        if (!disc.valid())
            throw MuxError(QStringLiteral("The disc in %1 was written but cannot be read back to check it (%2).")
                               .arg(m_device, errnoText(errno)));
        // One buffer for the disc and one for the image, 1 MiB each, so memory use doesn't grow
        // with the image.
        std::vector<char> a(1 << 20), b(1 << 20);
        const qint64 total = m_out.imageBytes;
        for (qint64 at = 0; at < total;) {
            checkCancel();
            // The last piece is cut to the image's end: 2500000 bytes are read as 1048576, 1048576
            // and 402848. The padding after the image is thus not compared.
            const size_t want = size_t(std::min<qint64>(qint64(a.size()), total - at));
            const qint64 got = preadFully(disc.get(), a.data(), qint64(want), at);
            if (got < 0)
                throw MuxError(QStringLiteral("The disc in %1 cannot be read back near byte %2 (%3).")
                                   .arg(m_device).arg(at).arg(errnoText(errno)));
            // A short read without an error means the disc ended, so at + got is the length that
            // could be read.
            if (got < qint64(want))
                throw MuxError(QStringLiteral("The disc in %1 ends after %2 bytes; the image has %3.")
                                   .arg(m_device).arg(at + got).arg(total));
            if (preadFully(m_imageFd.get(), b.data(), qint64(want), at) != qint64(want))
                throw MuxError(QStringLiteral("The image %1 cannot be read near byte %2.").arg(m_image).arg(at));
            // memcmp settles equality quickly; the byte-by-byte search runs only on a mismatch, to
            // give its offset on the disc.
            if (std::memcmp(a.data(), b.data(), want) != 0)
                throw MuxError(QStringLiteral("The disc in %1 differs from the image near byte %2: it is not right.")
                                   .arg(m_device).arg(firstDifference(a.data(), b.data(), want) + at));
            at += qint64(want);
            // Continues where writing stopped, from 0.8 to 1: half read back shows as 0.9.
            progress(kWriteShare + (1.0 - kWriteShare) * double(at) / double(total));
        }
        m_out.checks << QStringLiteral("Read back from %1: all %2 bytes equal the image's.").arg(m_device).arg(total);
    }

    // Returns n if the buffers are equal; readBack calls it only once memcmp has found a
    // difference.
    static qint64 firstDifference(const char *a, const char *b, size_t n)
    {
        size_t i = 0;
        while (i < n && a[i] == b[i])
            ++i;
        return qint64(i);
    }

    QString m_image;
    QString m_device;
    const BurnOptions &m_options;
    BurnObserver &m_observer;
    RunControl &m_control;
    BurnOutcome m_out;
    // Opened in openImage and read in readBack, which use this same descriptor instead of opening
    // the path twice.
    UniqueFd m_imageFd;
    QElapsedTimer m_clock;
};

// The image step's lines as the burn's.
class ImageSteps : public ImageObserver
{
public:
    explicit ImageSteps(BurnObserver &observer) : m_observer(observer) {}
    // Passes on step texts only; BurnObserver::progress gets nothing from this class while the
    // image is made.
    void step(const QString &text) override { m_observer.step(text); }

private:
    BurnObserver &m_observer;
};

} // namespace

// Cancelled and MuxError don't leave this call; callers look at ok, cancelled and error.
BurnOutcome burnImage(const QString &image, const QString &device, const BurnOptions &options, BurnObserver &observer,
                      RunControl &control)
{
    Burner burner(image, device, options, observer, control);
    return burner.run();
}

// Exceptions caught here come from before the burn, since burnImage handles those of its own
// steps. That is why the cancel message can say that nothing was written.
BurnOutcome burnDisc(const QString &discFolder, const QString &label, const QString &device, const BurnOptions &options,
                     const ImageOptions &imageOptions, BurnObserver &observer, RunControl &control)
{
    BurnOutcome out;
    out.device = device;
    try {
        // The disc is looked at before the image is made: no minutes of work for a missing disc.
        observer.step(QStringLiteral("Looking at the disc in %1").arg(device));
        // With -1 for the size, only presence, kind and blankness are judged; whether the image
        // fits is decided later in Burner::checkMedium.
        const QString problem = mediumProblem(device, readMedium(device, options, control), -1);
        if (!problem.isEmpty())
            throw MuxError(problem);
        // cleanPath drops a trailing slash: without it "/a/disc/" would give "/a/disc" as its
        // parent, and the image would be made inside the disc folder instead of beside it.
        const QString parent = QFileInfo(QDir::cleanPath(QFileInfo(discFolder).absoluteFilePath())).absolutePath();
        // Must come before the new folder is made, since both use the same prefix.
        sweepPrivateFolders(parent, kBurnPrefix);
        // Has to live until burnImage has returned, because xorriso and readBack both read the
        // image inside it.
        const PrivateFolder folder(parent, kBurnPrefix);
        ImageSteps steps(observer);
        const ImageOutcome image =
            writeDiscImage(discFolder, folder.path() + QStringLiteral("/disc.iso"), label, imageOptions, steps, control);
        // No burn was started, so written stays false; the image step's cancel flag, tool and
        // output are passed on.
        if (!image.ok) {
            out.cancelled = image.cancelled;
            out.error = QStringLiteral("No image of the disc could be made to write it. %1").arg(image.error);
            out.tool = image.tool;
            out.toolOutput = image.toolOutput;
            return out;
        }
        return burnImage(image.image, device, options, observer, control);
    } catch (const Cancelled &) {
        out.cancelled = true;
        out.error = QStringLiteral("Stopped before anything was written to the disc in %1.").arg(device);
    } catch (const MuxError &e) {
        out.cancelled = control.cancelled();
        out.error = e.message();
        out.tool = e.tool();
        out.toolOutput = e.toolOutput();
    }
    return out;
}

} // namespace corvala::mux
