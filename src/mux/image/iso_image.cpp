#include "mux/image/iso_image.h"

#include "mux/check/dvdread_handle.h"
#include "mux/run/disc_transaction.h"
#include "mux/input/isolated_call.h"
#include "mux/input/mux_error.h"
#include "mux/input/result.h"
#include "platform/unique_fd.h"
#include "mux/run/owned_files.h"
#include "mux/run/stop_signals.h"
#include "platform/errors.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStorageInfo>

#include <dvdread/dvd_udf.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace corvala::mux {

namespace {

constexpr qint64 kSector = 2048;
const QString kTool = QStringLiteral("genisoimage");
const QString kLinkPrefix = QStringLiteral("corvala-iso-");
const QString kImagePrefix = QStringLiteral(".corvala-iso-");

// A folder of VIDEO_TS files and their names.
struct DiscFiles
{
    QString folder;
    QStringList names;
};

// The folder that holds the VIDEO_TS files: discFolder itself, or its VIDEO_TS folder.
Result<DiscFiles> videoTsFiles(const QString &discFolder)
{
    auto discFiles = [](const QString &folder) {
        QStringList out;
        for (const QFileInfo &fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
            if (isDiscFileName(fi.fileName()))
                out << fi.fileName();
        return out;
    };
    const QStringList here = discFiles(discFolder);
    if (!here.isEmpty())
        return DiscFiles{discFolder, here};
    for (const QString &sub : QDir(discFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (sub.compare(QLatin1String("VIDEO_TS"), Qt::CaseInsensitive) == 0) {
            const QString folder = discFolder + QLatin1Char('/') + sub;
            const QStringList names = discFiles(folder);
            if (!names.isEmpty())
                return DiscFiles{folder, names};
        }
    }
    return fail(QStringLiteral("%1 holds no DVD-Video files (VIDEO_TS.IFO and the rest).").arg(discFolder));
}

// Title, chapter and cell layout of a disc as lines, to compare two readings of one disc.
QStringList discLayout(dvd_reader_t *dvd, int *titles, int *chapters, int *cells)
{
    QStringList out;
    IfoPtr vmg(ifoOpen(dvd, 0));
    if (!vmg || !vmg->tt_srpt || !vmg->vmgi_mat)
        throw MuxError(QStringLiteral("VIDEO_TS.IFO cannot be read"));
    *titles = vmg->tt_srpt->nr_of_srpts;
    *chapters = 0;
    *cells = 0;
    for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t) {
        const title_info_t &ti = vmg->tt_srpt->title[t];
        out << QStringLiteral("title %1: %2 chapters, title set %3 title %4, %5 angles")
                   .arg(t + 1).arg(ti.nr_of_ptts).arg(ti.title_set_nr).arg(ti.vts_ttn).arg(ti.nr_of_angles);
        *chapters += ti.nr_of_ptts;
    }
    for (int v = 1; v <= vmg->vmgi_mat->vmg_nr_of_title_sets; ++v) {
        IfoPtr vts(ifoOpen(dvd, v));
        if (!vts || !vts->vts_pgcit)
            throw MuxError(QStringLiteral("VTS_%1_0.IFO cannot be read").arg(v, 2, 10, QLatin1Char('0')));
        for (int p = 0; p < vts->vts_pgcit->nr_of_pgci_srp; ++p) {
            const pgc_t *pgc = vts->vts_pgcit->pgci_srp[p].pgc;
            if (!pgc)
                continue;
            out << QStringLiteral("title set %1 program chain %2: %3 programs, %4 cells")
                       .arg(v).arg(p + 1).arg(pgc->nr_of_programs).arg(pgc->nr_of_cells);
            *cells += pgc->nr_of_cells;
            for (int c = 0; c < pgc->nr_of_cells && pgc->cell_playback; ++c) {
                const cell_playback_t &cp = pgc->cell_playback[c];
                out << QStringLiteral("  cell %1: sectors %2-%3").arg(c + 1).arg(cp.first_sector).arg(cp.last_sector);
            }
        }
    }
    return out;
}

struct Extent
{
    quint32 sector = 0;
    quint32 size = 0;
};

// What libdvdread sees of one disc: its layout and, for an image, the label and where UDF puts each file.
struct DiscReading
{
    int titles = 0;
    int chapters = 0;
    int cells = 0;
    QStringList layout;
    QString label;
    QHash<QString, Extent> udf; // by file name; sector 0: not found
};

QByteArray encodeReading(const DiscReading &r)
{
    QStringList lines{QStringLiteral("count\t%1\t%2\t%3").arg(r.titles).arg(r.chapters).arg(r.cells),
                      QStringLiteral("label\t") + QString(r.label).replace(QLatin1Char('\n'), QLatin1Char('?'))};
    for (const QString &l : r.layout)
        lines << QStringLiteral("layout\t") + l;
    for (auto it = r.udf.cbegin(); it != r.udf.cend(); ++it)
        lines << QStringLiteral("file\t%1\t%2\t%3").arg(it.key()).arg(it->sector).arg(it->size);
    return lines.join(QLatin1Char('\n')).toUtf8();
}

DiscReading decodeReading(const QByteArray &bytes)
{
    DiscReading r;
    for (const QString &line : QString::fromUtf8(bytes).split(QLatin1Char('\n'))) {
        const QString kind = line.section(QLatin1Char('\t'), 0, 0), rest = line.section(QLatin1Char('\t'), 1);
        const QStringList f = rest.split(QLatin1Char('\t'));
        if (kind == QLatin1String("count") && f.size() == 3) {
            r.titles = f[0].toInt();
            r.chapters = f[1].toInt();
            r.cells = f[2].toInt();
        } else if (kind == QLatin1String("label")) {
            r.label = rest;
        } else if (kind == QLatin1String("layout")) {
            r.layout << rest;
        } else if (kind == QLatin1String("file") && f.size() == 3) {
            r.udf.insert(f[0], Extent{f[1].toUInt(), f[2].toUInt()});
        }
    }
    return r;
}

// Reads a disc folder or image with libdvdread, in this process: the helper's side of readDisc.
QByteArray readDiscHere(const QString &path, const QStringList &udfNames)
{
    const DvdPtr dvd = openDvd(path);
    if (!dvd)
        throw MuxError(QStringLiteral("libdvdread cannot open it as a DVD"));
    DiscReading r;
    if (!udfNames.isEmpty()) {
        char volume[33] = {};
        if (UDFGetVolumeIdentifier(dvd.get(), volume, sizeof volume) > 0)
            r.label = QString::fromLatin1(volume);
        for (const QString &n : udfNames) {
            uint32_t size = 0;
            const uint32_t sector = UDFFindFile(dvd.get(), QByteArray("/VIDEO_TS/" + n.toLatin1()).constData(), &size);
            r.udf.insert(n, Extent{sector, size});
        }
    }
    r.layout = discLayout(dvd.get(), &r.titles, &r.chapters, &r.cells);
    return encodeReading(r);
}

// Reads a disc folder or image with libdvdread in a process of helper, so that a fault inside the
// library on a damaged IFO cannot end this one. Throws MuxError with what went wrong.
DiscReading readDisc(const QString &helper, const QString &path, const QStringList &udfNames)
{
    IsolatedCall call;
    call.name = kReadDiscCall;
    QDataStream out(&call.request, QIODevice::WriteOnly);
    out << path << udfNames;
    call.timeoutMs = 120000;
    const Result<QByteArray> result = runIsolated(helper, call);
    if (!result)
        throw MuxError(result.error());
    return decodeReading(*result);
}

// How a genisoimage run ended.
struct GenisoimageRun
{
    int status = 0;
    QStringList lastLines;      // its last lines on standard error, without the progress lines
    QByteArray standardOutput;  // empty when it went to outputFd
    bool stalled = false;       // ended for showing no progress
};

// Runs genisoimage, passing its "xx.xx% done" lines to progress. Standard output goes to outputFd, or
// else into the run's standardOutput.
GenisoimageRun runGenisoimage(const QString &program, const QStringList &args, RunControl &control,
                              const std::function<void(double)> &progress, int outputFd = -1)
{
    GenisoimageRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0)
        throw MuxError(QStringLiteral("No pipe for %1 (%2).").arg(program, errnoText(errno)));
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)
        throw MuxError(QStringLiteral("No pipe for %1 (%2).").arg(program, errnoText(errno)));
    UniqueFd errRead(err[0]), errWrite(err[1]);
    // The child's ends block as usual.
    ::fcntl(outWrite.get(), F_SETFL, 0);
    ::fcntl(errWrite.get(), F_SETFL, 0);
    ChildProcess child(program, args, control.children());
    child.start(-1, outputFd >= 0 ? outputFd : outWrite.get(), errWrite.get());
    outWrite.reset();
    errWrite.reset();
    if (outputFd >= 0)
        outRead.reset();

    static const QRegularExpression done(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)% done"));
    QByteArray pending;
    auto takeLines = [&](bool all) {
        while (true) {
            qsizetype cut = -1;
            for (qsizetype i = 0; i < pending.size(); ++i)
                if (pending[i] == '\n' || pending[i] == '\r') {
                    cut = i;
                    break;
                }
            if (cut < 0) {
                if (!all || pending.isEmpty())
                    return;
                cut = pending.size();
            }
            const QString line = QString::fromLocal8Bit(pending.left(cut)).trimmed();
            pending.remove(0, cut + 1);
            if (line.isEmpty())
                continue;
            const auto m = done.match(line);
            if (m.hasMatch()) {
                if (progress)
                    progress(qBound(0.0, m.captured(1).toDouble() / 100.0, 1.0));
                continue;
            }
            run.lastLines << line;
            if (run.lastLines.size() > 12)
                run.lastLines.removeFirst();
        }
    };
    // Reads what is there without waiting; false once the pipe is closed.
    auto drain = [&](UniqueFd &fd, bool isError) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n > 0) {
                if (isError) {
                    pending.append(buf, n);
                    takeLines(false);
                    if (pending.size() > 65536) // a line without end: only its end is kept
                        pending.remove(0, pending.size() - 65536);
                } else if (run.standardOutput.size() < 65536) {
                    run.standardOutput.append(buf, n);
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            fd.reset();
            return false;
        }
    };
    // The child's end, not the pipes' end, is what counts: a copy of a pipe may outlive it.
    while (!child.poll()) {
        if (control.cancelled())
            child.kill();
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (outRead.valid() && fds[0].revents)
            drain(outRead, false);
        if (errRead.valid() && fds[1].revents)
            drain(errRead, true);
    }
    if (outRead.valid())
        drain(outRead, false);
    if (errRead.valid())
        drain(errRead, true);
    takeLines(true);
    run.stalled = child.stalled();
    run.status = child.wait();
    return run;
}

// Reads exactly n bytes at offset.
Result<Done> readAt(int fd, char *to, size_t n, qint64 offset)
{
    while (n > 0) {
        const ssize_t r = ::pread(fd, to, n, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return fail(errnoText(errno));
        if (r == 0)
            return fail(QStringLiteral("the file ends early"));
        to += r;
        n -= size_t(r);
        offset += r;
    }
    return Done{};
}

quint32 le32(const char *p)
{
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 | quint32(uchar(p[3])) << 24;
}

// The records of one ISO 9660 directory: name (without ";1") to extent. Throws on a malformed directory.
QHash<QString, Extent> iso9660Directory(int fd, Extent dir)
{
    if (dir.size == 0 || dir.size > 1024 * 1024)
        throw MuxError(QStringLiteral("the ISO 9660 directory has an impossible size"));
    std::vector<char> bytes(dir.size);
    if (!readAt(fd, bytes.data(), bytes.size(), qint64(dir.sector) * kSector))
        throw MuxError(QStringLiteral("the ISO 9660 directory cannot be read"));
    QHash<QString, Extent> out;
    const qint64 end = qint64(bytes.size());
    for (qint64 at = 0; at < end;) {
        const int length = uchar(bytes[size_t(at)]);
        if (length == 0) { // records do not cross a sector: the rest of this one is padding
            at = (at / kSector + 1) * kSector;
            continue;
        }
        if (length < 34 || at + length > end || 33 + uchar(bytes[size_t(at + 32)]) > length)
            throw MuxError(QStringLiteral("the ISO 9660 directory holds a malformed record"));
        const char *r = bytes.data() + at;
        QString name = QString::fromLatin1(r + 33, uchar(r[32]));
        if (name.endsWith(QLatin1String(";1")))
            name.chop(2);
        out.insert(name, Extent{le32(r + 2), le32(r + 10)});
        at += length;
    }
    return out;
}

// Where the ISO 9660 side of the image puts each file of its VIDEO_TS folder.
QHash<QString, Extent> iso9660VideoTs(int fd)
{
    char pvd[kSector];
    if (!readAt(fd, pvd, sizeof pvd, 16 * kSector) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        throw MuxError(QStringLiteral("the image has no ISO 9660 volume descriptor"));
    const QHash<QString, Extent> root = iso9660Directory(fd, Extent{le32(pvd + 156 + 2), le32(pvd + 156 + 10)});
    const auto videoTs = root.constFind(QStringLiteral("VIDEO_TS"));
    if (videoTs == root.cend())
        throw MuxError(QStringLiteral("the ISO 9660 side has no VIDEO_TS folder"));
    return iso9660Directory(fd, *videoTs);
}

class ImageWriter
{
public:
    ImageWriter(const QString &discFolder, const QString &imagePath, const QString &label, const ImageOptions &options,
                ImageObserver &observer, RunControl &control)
        : m_discFolder(QDir::cleanPath(QFileInfo(discFolder).absoluteFilePath())),
          m_image(QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath())), m_label(label), m_options(options),
          m_observer(observer), m_control(control)
    {
    }

    ~ImageWriter() { removeTemporary(); }

    ImageOutcome run()
    {
        ImageOutcome out;
        out.image = m_image;
        out.label = m_label;
        try {
            checkTarget();
            stage();
            const qint64 bytes = measure();
            checkSpace(bytes);
            write();
            check(out);
            place();
            out.imageBytes = QFileInfo(m_image).size();
            out.ok = true;
        } catch (const Cancelled &) {
            out.cancelled = true;
        } catch (const MuxError &e) {
            out.cancelled = m_control.cancelled();
            out.error = e.message();
            out.tool = e.tool();
            out.toolOutput = e.toolOutput();
        }
        m_control.children()->killAll();
        if (out.cancelled)
            out.error = QStringLiteral("Writing the image was cancelled; %1 was left as it was.").arg(m_image);
        removeTemporary();
        return out;
    }

private:
    void checkCancel() const
    {
        if (m_control.cancelled())
            throw Cancelled();
    }

    void checkStalled(bool stalled, const QStringList &lines) const
    {
        if (stalled)
            throw MuxError(stallMessage(kTool), kTool, lines);
    }

    void checkTarget()
    {
        const QString problem = imageTargetProblem(m_image, m_discFolder, m_options.inputs);
        if (!problem.isEmpty())
            throw MuxError(problem);
    }

    // A private folder of links for genisoimage: VIDEO_TS with the disc files and an empty AUDIO_TS.
    void stage()
    {
        Result<DiscFiles> files = videoTsFiles(m_discFolder);
        if (!files)
            throw MuxError(files.error());
        m_videoTs = files->folder;
        m_names = files->names;
        if (!m_names.contains(QLatin1String("VIDEO_TS.IFO"), Qt::CaseInsensitive))
            throw MuxError(QStringLiteral("%1 has no VIDEO_TS.IFO.").arg(m_videoTs));
        // What runs that were killed left: link folders, and an image that had a name but not yet its place.
        const QString folder = QFileInfo(m_image).absolutePath();
        for (const QString &gone : sweepPrivateFolders(QDir::tempPath(), kLinkPrefix) + sweepPrivateFolders(folder, kImagePrefix))
            m_observer.step(QStringLiteral("Removed %1, left by an earlier image step that did not finish.").arg(gone));
        m_folderFd.reset(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_folderFd.valid())
            throw MuxError(QStringLiteral("The folder %1 cannot be opened (%2).").arg(folder, errnoText(errno)));
        m_links = std::make_unique<PrivateFolder>(QDir::tempPath(), kLinkPrefix);
        const QString root = m_links->path() + QStringLiteral("/disc");
        if (!QDir().mkpath(root + QStringLiteral("/VIDEO_TS")) || !QDir().mkpath(root + QStringLiteral("/AUDIO_TS")))
            throw MuxError(QStringLiteral("No work folder can be made in %1.").arg(m_links->path()));
        for (const QString &n : std::as_const(m_names)) {
            // Names go into the image in upper case, as players look for them.
            if (!QFile::link(m_videoTs + QLatin1Char('/') + n, root + QStringLiteral("/VIDEO_TS/") + n.toUpper()))
                throw MuxError(QStringLiteral("No link to %1 can be made in %2.").arg(n, m_links->path()));
        }
        m_root = root;
    }

    QStringList genisoimageArgs(bool measure) const
    {
        QStringList args{QStringLiteral("-dvd-video"), QStringLiteral("-udf"), QStringLiteral("-f"),
                         QStringLiteral("-input-charset"), QStringLiteral("iso8859-1"), QStringLiteral("-V"), m_label};
        if (measure)
            args << QStringLiteral("-quiet") << QStringLiteral("-print-size");
        return args << m_root;
    }

    // The exact image size, from genisoimage's own layout.
    qint64 measure()
    {
        checkCancel();
        m_observer.step(QStringLiteral("Measuring the image of %1").arg(m_videoTs));
        const GenisoimageRun run = runGenisoimage(m_options.genisoimage, genisoimageArgs(true), m_control, {});
        checkCancel();
        checkStalled(run.stalled, run.lastLines);
        bool ok = false;
        const qint64 sectors =
            QString::fromLatin1(run.standardOutput).trimmed().section(QLatin1Char('\n'), -1).trimmed().toLongLong(&ok);
        if (run.status != 0 || !ok || sectors <= 0)
            throw MuxError(QStringLiteral("%1 cannot lay out an image of %2 (exit status %3).").arg(kTool, m_videoTs).arg(run.status),
                           kTool, run.lastLines);
        return sectors * kSector;
    }

    void checkSpace(qint64 bytes)
    {
        const QString folder = QFileInfo(m_image).absolutePath();
        const QStorageInfo storage(folder);
        const qint64 need = bytes + 1024 * 1024;
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < need)
            throw MuxError(QStringLiteral("%1 has %2 MB free; the image needs %3 MB.")
                               .arg(folder)
                               .arg(storage.bytesAvailable() / 1000000)
                               .arg((need + 999999) / 1000000));
    }

    // The image goes into an unnamed file in the target's folder, so that nothing is left behind if the
    // process dies; it gets a name only once it is checked, in a private folder beside the target that
    // the next run on this target removes. Where the file system has no unnamed files, a named file in
    // that private folder stands in.
    void openTemporary()
    {
        const int fd = ::openat(m_folderFd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_temporaryFd.reset(fd);
            // By the process id, not "self": the check reads it from a child process too.
            m_readPath = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
            if (QFileInfo::exists(m_readPath))
                return;
            m_temporaryFd.reset();
        }
        m_beside = std::make_unique<PrivateFolder>(QFileInfo(m_image).absolutePath(), kImagePrefix);
        const int named = ::openat(m_beside->fd(), "image.iso", O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (named < 0)
            throw MuxError(QStringLiteral("No temporary file can be made in %1 (%2).").arg(m_beside->path(), errnoText(errno)));
        m_temporaryFd.reset(named);
        m_readPath = m_beside->path() + QStringLiteral("/image.iso");
    }

    void write()
    {
        checkCancel();
        openTemporary();
        m_observer.step(QStringLiteral("Writing the image %1 (label %2)").arg(m_image, m_label));
        const GenisoimageRun run = runGenisoimage(m_options.genisoimage, genisoimageArgs(false), m_control,
                                                  [&](double f) { m_observer.progress(0.5 * f); }, m_temporaryFd.get());
        checkCancel();
        checkStalled(run.stalled, run.lastLines);
        if (run.status != 0)
            throw MuxError(QStringLiteral("%1 could not write the image (exit status %2).").arg(kTool).arg(run.status), kTool,
                           run.lastLines);
        m_observer.progress(0.5);
    }

    void check(ImageOutcome &out)
    {
        checkCancel();
        m_observer.step(QStringLiteral("Checking the image with libdvdread"));
        QStringList upperNames;
        for (const QString &n : std::as_const(m_names))
            upperNames << n.toUpper();
        DiscReading image, folder;
        try {
            image = readDisc(m_options.helper, m_readPath, upperNames);
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("The image that %1 wrote cannot be read: %2.").arg(kTool, e.message()), kTool);
        }
        checkCancel();
        try {
            folder = readDisc(m_options.helper, m_root, {});
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("The disc in %1 cannot be read for the check: %2.").arg(m_videoTs, e.message()));
        }
        checkCancel();

        // UDF keeps 30 characters of the label; the ISO 9660 side keeps all 32.
        if (image.label != m_label.left(30))
            throw MuxError(QStringLiteral("The image's label is \"%1\", not \"%2\".").arg(image.label, m_label), kTool);
        for (int i = 0; i < std::max(image.layout.size(), folder.layout.size()); ++i) {
            const QString a = image.layout.value(i, QStringLiteral("nothing")), b = folder.layout.value(i, QStringLiteral("nothing"));
            if (a != b)
                throw MuxError(QStringLiteral("The image does not match the folder: the image has %1 where the folder has %2.")
                                   .arg(a.trimmed(), b.trimmed()), kTool);
        }
        out.checks << QStringLiteral("libdvdread opens the image: %1 title(s), %2 chapters, %3 cells, as in the folder.")
                          .arg(image.titles).arg(image.chapters).arg(image.cells);
        out.checks << QStringLiteral("Volume label %1.").arg(m_label);
        compareFiles(image.udf, out);
    }

    // Every VIDEO_TS file where the image's UDF file system puts it, byte for byte against the folder.
    void compareFiles(const QHash<QString, Extent> &udf, ImageOutcome &out)
    {
        const int imageFd = m_temporaryFd.get();
        QHash<QString, Extent> iso9660;
        try {
            iso9660 = iso9660VideoTs(imageFd);
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("In the image, %1.").arg(e.message()), kTool);
        }
        qint64 total = 0, done = 0;
        for (const QString &n : std::as_const(m_names))
            total += QFileInfo(m_videoTs + QLatin1Char('/') + n).size();
        std::vector<char> a(1 << 20), b(1 << 20);
        for (const QString &n : std::as_const(m_names)) {
            const QString upper = n.toUpper();
            const quint32 sector = udf.value(upper).sector, size = udf.value(upper).size;
            const QString path = m_videoTs + QLatin1Char('/') + n;
            const qint64 folderSize = QFileInfo(path).size();
            if (sector == 0)
                throw MuxError(QStringLiteral("The image has no %1.").arg(upper), kTool);
            if (qint64(size) != folderSize)
                throw MuxError(QStringLiteral("%1 has %2 bytes in the image and %3 in the folder.").arg(upper).arg(size).arg(folderSize), kTool);
            // Players read one file system or the other: both must point at the same bytes.
            const Extent iso = iso9660.value(upper);
            if (iso.sector != sector || iso.size != size)
                throw MuxError(QStringLiteral("%1 is not at the same place in the image's ISO 9660 and UDF file systems.").arg(upper),
                               kTool);
            const UniqueFd fileFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
            if (fileFd.get() < 0)
                throw MuxError(QStringLiteral("%1 cannot be read (%2).").arg(path, errnoText(errno)));
            for (qint64 at = 0; at < folderSize;) {
                checkCancel();
                const size_t want = size_t(std::min<qint64>(qint64(a.size()), folderSize - at));
                if (!readAt(imageFd, a.data(), want, qint64(sector) * kSector + at)
                    || !readAt(fileFd.get(), b.data(), want, at))
                    throw MuxError(QStringLiteral("%1 cannot be read back from the image or the folder.").arg(upper));
                if (std::memcmp(a.data(), b.data(), want) != 0)
                    throw MuxError(QStringLiteral("%1 in the image differs from the file in the folder (near byte %2).")
                                       .arg(upper).arg(at), kTool);
                at += qint64(want);
                done += qint64(want);
                m_observer.progress(0.5 + 0.5 * (total > 0 ? double(done) / double(total) : 1.0));
            }
        }
        out.checks << QStringLiteral("All %1 IFO, BUP and VOB files in the image, found alike through UDF and ISO 9660, equal the folder's, byte for byte (%2 bytes).")
                          .arg(m_names.size())
                          .arg(total);
    }

    void place()
    {
        checkCancel();
        const int fd = m_temporaryFd.get();
        if (::fsync(fd) != 0)
            throw MuxError(QStringLiteral("The image cannot be written to disk in %1 (%2).")
                               .arg(QFileInfo(m_image).absolutePath(), errnoText(errno)));
        ::fchmod(fd, 0644);
        if (!m_beside) {
            m_beside = std::make_unique<PrivateFolder>(QFileInfo(m_image).absolutePath(), kImagePrefix);
            const QByteArray from = QFile::encodeName(m_readPath);
            if (::linkat(AT_FDCWD, from.constData(), m_beside->fd(), "image.iso", AT_SYMLINK_FOLLOW) != 0)
                throw MuxError(QStringLiteral("The image cannot be given a name in %1 (%2).")
                                   .arg(QFileInfo(m_image).absolutePath(), errnoText(errno)));
        }
        const QByteArray target = QFile::encodeName(QFileInfo(m_image).fileName());
        if (::renameat(m_beside->fd(), "image.iso", m_folderFd.get(), target.constData()) != 0)
            throw MuxError(QStringLiteral("The image cannot be renamed to %1 (%2).").arg(m_image, errnoText(errno)));
        ::fsync(m_folderFd.get());
        m_observer.progress(1.0);
    }

    void removeTemporary()
    {
        m_temporaryFd.reset();
        m_beside.reset();
        m_links.reset();
    }

    QString m_discFolder;
    QString m_image;
    QString m_label;
    const ImageOptions &m_options;
    ImageObserver &m_observer;
    RunControl &m_control;
    QStringList m_names;
    QString m_videoTs;
    QString m_root;
    UniqueFd m_temporaryFd;
    QString m_readPath; // a path that opens the temporary file
    UniqueFd m_folderFd; // the target's folder
    std::unique_ptr<PrivateFolder> m_links;  // the links genisoimage reads
    std::unique_ptr<PrivateFolder> m_beside; // beside the target: the image with a name, before its rename
};

} // namespace

QString volumeLabel(const QString &projectName)
{
    const QString upper = projectName.trimmed().toUpper();
    QString label;
    bool any = false;
    for (const QChar c : upper) {
        if (label.size() == 32)
            break;
        if (c.isLowSurrogate())
            continue; // one '_' for a character outside the BMP
        const bool letterOrDigit = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        any = any || letterOrDigit;
        label += letterOrDigit ? c : QLatin1Char('_');
    }
    return any ? label : QStringLiteral("CORVALA");
}

QString imageFileName(const QString &projectName)
{
    QString name = projectName.trimmed();
    for (QChar &c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("disc"));
    return name.left(200) + QStringLiteral(".iso");
}

QStringList buildInputs(const AlbumPlan &plan, const QString &scriptPath)
{
    QStringList out;
    if (!scriptPath.isEmpty())
        out << scriptPath;
    for (const TrackPlan &t : plan.tracks) {
        out << t.audio.path << t.picture;
        if (t.subtitle)
            out << t.subtitle->bitmap;
    }
    out.removeDuplicates();
    return out;
}

QString imageTargetProblem(const QString &imagePath, const QString &discFolder, const QStringList &inputs)
{
    if (imagePath.isEmpty())
        return QStringLiteral("No image file name was given.");
    const QString image = QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath());
    const QFileInfo target(image);
    if (imagePath.endsWith(QLatin1Char('/')) || target.fileName().isEmpty())
        return QStringLiteral("No image file name was given.");
    if (target.exists() && !target.isFile())
        return QStringLiteral("%1 exists and is not a file.").arg(image);
    const QString folder = target.absolutePath();
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("The folder %1 does not exist.").arg(folder);
    // Inside the disc's folder the image would join the disc (or replace one of its files).
    QString disc = QFileInfo(discFolder).canonicalFilePath();
    if (disc.isEmpty()) // not made yet
        disc = QDir::cleanPath(QFileInfo(discFolder).absoluteFilePath());
    const QString where = QFileInfo(folder).canonicalFilePath();
    if (!disc.isEmpty() && (where == disc || where.startsWith(disc + QLatin1Char('/'))))
        return QStringLiteral("%1 lies in the disc's folder %2; choose a place outside it for the image.").arg(image, disc);
    struct stat targetStat{};
    const bool exists = ::stat(QFile::encodeName(image).constData(), &targetStat) == 0;
    for (const QString &input : inputs) {
        struct stat st{};
        const bool same = QDir::cleanPath(QFileInfo(input).absoluteFilePath()) == image
                          || (exists && ::stat(QFile::encodeName(input).constData(), &st) == 0
                              && st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino);
        if (same)
            return QStringLiteral("%1 is %2, a file this build reads; choose another name for the image.").arg(image, input);
    }
    return {};
}

ImageOutcome writeDiscImage(const QString &discFolder, const QString &imagePath, const QString &label,
                            const ImageOptions &options, ImageObserver &observer, RunControl &control)
{
    ImageWriter w(discFolder, imagePath, label, options, observer, control);
    return w.run();
}

QByteArray readDiscEntry(const QByteArray &request, int sharedFd)
{
    Q_UNUSED(sharedFd);
    QDataStream in(request);
    QString path;
    QStringList udfNames;
    in >> path >> udfNames;
    if (in.status() != QDataStream::Ok)
        throw MuxError(QStringLiteral("the request to read the disc cannot be read"));
    return readDiscHere(path, udfNames);
}

} // namespace corvala::mux
