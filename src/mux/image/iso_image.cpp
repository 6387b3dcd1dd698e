/*
 * Builds an ISO image from a folder of DVD-Video files and puts it at the target path once it has
 * been compared with that folder. A one-shot writer stages upper-case links to the disc files, has
 * genisoimage measure and then write the image from those links into a temporary file, reads that
 * file back, and finally renames it into place. Each step relies on what earlier ones left in the
 * members, such as the file names, the link folder and the open temporary file, so the order is
 * fixed. Steps report failure by throwing, and the run turns that into fields of its outcome. The
 * functions at the end derive a label and a file name from a project name, and judge a target path
 * beforehand.
 */
#include "mux/image/iso_image.h"

#include "mux/image/disc_reading.h"
#include "mux/image/genisoimage_run.h"
#include "mux/run/disc_transaction.h"
#include "mux/input/mux_error.h"
#include "mux/input/result.h"
#include "platform/unique_fd.h"
#include "mux/run/owned_files.h"
#include "mux/run/stop_signals.h"
#include "platform/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStorageInfo>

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

// The unit of genisoimage's printed size and of the extents read back from the image; byte offsets
// are sector times this.
constexpr qint64 kSector = 2048;
const QString kTool = QStringLiteral("genisoimage");
// Both prefixes serve to make the private folders and to sweep up old ones, so folders made under
// a former prefix would no longer be found by the sweep.
const QString kLinkPrefix = QStringLiteral("corvala-iso-");
const QString kImagePrefix = QStringLiteral(".corvala-iso-");

// A folder of VIDEO_TS files and their names.
struct DiscFiles
{
    QString folder;
    // Spelled as in the folder, in name order; code that deals with the links or the image
    // converts them to upper case.
    QStringList names;
};

// The folder that holds the VIDEO_TS files: discFolder itself, or its VIDEO_TS folder.
Result<DiscFiles> videoTsFiles(const QString &discFolder)
{
    // Hidden files count too, but subfolders are not entered.
    auto discFiles = [](const QString &folder) {
        QStringList out;
        for (const QFileInfo &fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
            if (isDiscFileName(fi.fileName()))
                out << fi.fileName();
        return out;
    };
    // Disc files lying directly in the folder win, and a VIDEO_TS folder beside them is then not
    // looked at.
    const QStringList here = discFiles(discFolder);
    if (!here.isEmpty())
        return DiscFiles{discFolder, here};
    for (const QString &sub : QDir(discFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The folder keeps the spelling it has on disk, since the path is built from the entry and
        // not from the constant. A matching folder without disc files is passed over.
        if (sub.compare(QLatin1String("VIDEO_TS"), Qt::CaseInsensitive) == 0) {
            const QString folder = discFolder + QLatin1Char('/') + sub;
            const QStringList names = discFiles(folder);
            if (!names.isEmpty())
                return DiscFiles{folder, names};
        }
    }
    return fail(QStringLiteral("%1 holds no DVD-Video files (VIDEO_TS.IFO and the rest).").arg(discFolder));
}


class ImageWriter
{
public:
    // Makes both paths absolute without touching the disk. Options, observer and control are kept
    // as references and must outlive the writer.
    ImageWriter(const QString &discFolder, const QString &imagePath, const QString &label, const ImageOptions &options,
                ImageObserver &observer, RunControl &control)
        : m_discFolder(QDir::cleanPath(QFileInfo(discFolder).absoluteFilePath())),
          m_image(QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath())), m_label(label), m_options(options),
          m_observer(observer), m_control(control)
    {
    }

    // run() cleans up by itself; this covers an exception it does not catch, such as
    // std::bad_alloc.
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
            write(bytes);
            // Must stay between write() and place(): an image that fails here throws, so an
            // existing file at the target is not replaced by it.
            check(out);
            place();
            out.imageBytes = QFileInfo(m_image).size();
            out.ok = true;
        } catch (const Cancelled &) {
            out.cancelled = true;
        } catch (const MuxError &e) {
            // A cancel can surface as an ordinary tool failure, so the control is asked as well;
            // the outcome then counts as cancelled and the tool's message gives way to the one
            // below.
            out.cancelled = m_control.cancelled();
            out.error = e.message();
            out.tool = e.tool();
            out.toolOutput = e.toolOutput();
        }
        // Children go before the temporary files, as one of them could still be reading the links
        // or writing the image.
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

    // Called after checkCancel() and before the exit status is looked at, so that a cancel comes
    // first and a stall is not reported as a plain failure.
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
        // Tested before anything is created. Case is ignored because the names still have the
        // folder's spelling.
        if (!m_names.contains(QLatin1String("VIDEO_TS.IFO"), Qt::CaseInsensitive))
            throw MuxError(QStringLiteral("%1 has no VIDEO_TS.IFO.").arg(m_videoTs));
        // What runs that were killed left: link folders, and an image that had a name but not yet its place.
        const QString folder = QFileInfo(m_image).absolutePath();
        // Comes before this run makes its own folders, which carry the same prefixes.
        for (const QString &gone : sweepPrivateFolders(QDir::tempPath(), kLinkPrefix) + sweepPrivateFolders(folder, kImagePrefix))
            m_observer.step(QStringLiteral("Removed %1, left by an earlier image step that did not finish.").arg(gone));
        // Held until the end: the unnamed file is made through it and the final rename goes
        // through it, so both reach this very folder even if its path changes meanwhile.
        m_folderFd.reset(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_folderFd.valid())
            throw MuxError(QStringLiteral("The folder %1 cannot be opened (%2).").arg(folder, errnoText(errno)));
        m_links = std::make_unique<PrivateFolder>(QDir::tempPath(), kLinkPrefix);
        // Made through the folder's descriptor: once a stop has removed the folder, nothing makes it again.
        const int links = m_links->fd();
        // Stays invalid if one of the nested steps fails, which lets a single test below cover
        // them all.
        UniqueFd videoTs;
        if (::mkdirat(links, "disc", 0700) == 0) {
            const UniqueFd disc(::openat(links, "disc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (disc.valid() && ::mkdirat(disc.get(), "VIDEO_TS", 0700) == 0 && ::mkdirat(disc.get(), "AUDIO_TS", 0700) == 0)
                videoTs.reset(::openat(disc.get(), "VIDEO_TS", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!videoTs.valid())
            throw MuxError(QStringLiteral("No work folder can be made in %1 (%2).").arg(m_links->path(), errnoText(errno)));
        for (const QString &n : std::as_const(m_names)) {
            // Names go into the image in upper case, as players look for them.
            const QByteArray target = QFile::encodeName(m_videoTs + QLatin1Char('/') + n);
            // Two names that differ only in case, such as vts_01_0.ifo and VTS_01_0.IFO, become
            // the same link name; the second link then fails with EEXIST and ends the run instead
            // of dropping a file.
            if (::symlinkat(target.constData(), videoTs.get(), QFile::encodeName(n.toUpper()).constData()) != 0)
                throw MuxError(QStringLiteral("No link to %1 can be made in %2 (%3).").arg(n, m_links->path(), errnoText(errno)));
        }
        m_root = m_links->path() + QStringLiteral("/disc");
    }

    // Measuring and writing share these arguments so that the measured size holds for the written
    // image; an option that affects the layout has to go into both. "-f" makes genisoimage follow
    // the links, as the image would otherwise not hold the files themselves. With no output file
    // named, the image goes to standard output.
    QStringList genisoimageArgs(bool measure) const
    {
        QStringList args{QStringLiteral("-dvd-video"), QStringLiteral("-udf"), QStringLiteral("-f"),
                         QStringLiteral("-input-charset"), QStringLiteral("iso8859-1"), QStringLiteral("-V"), m_label};
        // Quiet is for measuring alone: the writing run needs the progress lines.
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
        // Takes the last line of the output, so text before the number does no harm. A last line
        // of 1234 gives 1234 * 2048 = 2527232 bytes; empty output fails the conversion and is
        // refused below.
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
        // One MiB on top of the image. The whole image must fit beside a file already at the
        // target, which stays until the rename.
        const qint64 need = bytes + 1024 * 1024;
        // When the free space is unknown the check is passed over, and a full disk shows up as
        // write()'s error. The message rounds free space down and the need up, so the two figures
        // cannot look equal: 5000000 bytes free against 5048576 needed reads as 5 MB and 6 MB.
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
        // O_EXCL must not be added here: with O_TMPFILE it would forbid the linkat() by which
        // place() names the file.
        const int fd = ::openat(m_folderFd.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_temporaryFd.reset(fd);
            // By the process id, not "self": the check reads it from a child process too.
            m_readPath = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd);
            // Without a usable /proc, neither the reading back nor the later link could reach an
            // unnamed file, so it is given up for a named one.
            if (QFileInfo::exists(m_readPath))
                return;
            m_temporaryFd.reset();
        }
        // Being set also tells place() that the file already has a name and needs no link.
        m_beside = std::make_unique<PrivateFolder>(QFileInfo(m_image).absolutePath(), kImagePrefix);
        const int named = ::openat(m_beside->fd(), "image.iso", O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (named < 0)
            throw MuxError(QStringLiteral("No temporary file can be made in %1 (%2).").arg(m_beside->path(), errnoText(errno)));
        m_temporaryFd.reset(named);
        m_readPath = m_beside->path() + QStringLiteral("/image.iso");
    }

    // The image, of the bytes its measure gave at most.
    void write(qint64 bytes)
    {
        checkCancel();
        openTemporary();
        m_observer.step(QStringLiteral("Writing the image %1 (label %2)").arg(m_image, m_label));
        // The measured size is the limit, so output beyond it ends the run.
        ImageOutput output{m_temporaryFd.get(), bytes};
        // Writing fills the first half of the progress range and compareFiles() the second: 0.8 of
        // the write shows as 0.4.
        const GenisoimageRun run = runGenisoimage(m_options.genisoimage, genisoimageArgs(false), m_control,
                                                  [&](double f) { m_observer.progress(0.5 * f); }, &output);
        checkCancel();
        checkStalled(run.stalled, run.lastLines);
        // The particular reasons are tested before the exit status, because a run that was ended
        // early may have a failing status too and would lose its real cause.
        if (run.writeError)
            throw MuxError(QStringLiteral("The image cannot be written into %1 (%2).")
                               .arg(QFileInfo(m_image).absolutePath(), errnoText(run.writeError)));
        if (run.overflowed)
            throw MuxError(QStringLiteral("%1 wrote more than the %2 bytes the image of %3 has, and was ended.")
                               .arg(kTool).arg(bytes).arg(m_videoTs),
                           kTool, run.lastLines);
        if (run.status != 0)
            throw MuxError(QStringLiteral("%1 could not write the image (exit status %2).").arg(kTool).arg(run.status), kTool,
                           run.lastLines);
        m_observer.progress(0.5);
    }

    void check(ImageOutcome &out)
    {
        checkCancel();
        m_observer.step(QStringLiteral("Checking the image with libdvdread"));
        // The image was made from the upper-case links, so its files are looked up by those names.
        QStringList upperNames;
        for (const QString &n : std::as_const(m_names))
            upperNames << n.toUpper();
        DiscReading image, folder;
        try {
            // A failure here is put down to genisoimage, whereas one in reading the folder below
            // names no tool, since the source disc is then at fault.
            image = readDisc(m_options.helper, m_readPath, upperNames);
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("The image that %1 wrote cannot be read: %2.").arg(kTool, e.message()), kTool);
        }
        checkCancel();
        try {
            // Read through the links, so that the same upper-case names are met as in the image.
            folder = readDisc(m_options.helper, m_root, {});
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("The disc in %1 cannot be read for the check: %2.").arg(m_videoTs, e.message()));
        }
        checkCancel();

        // UDF keeps 30 characters of the label; the ISO 9660 side keeps all 32.
        if (image.label != m_label.left(30))
            throw MuxError(QStringLiteral("The image's label is \"%1\", not \"%2\".").arg(image.label, m_label), kTool);
        // Runs to the longer of the two lists, with "nothing" standing in past the end of the
        // shorter. With 5 entries in the image and 4 in the folder, the fifth is compared with
        // "nothing" and reported.
        for (int i = 0; i < std::max(image.layout.size(), folder.layout.size()); ++i) {
            const QString a = image.layout.value(i, QStringLiteral("nothing")), b = folder.layout.value(i, QStringLiteral("nothing"));
            if (a != b)
                throw MuxError(QStringLiteral("The image does not match the folder: the image has %1 where the folder has %2.")
                                   .arg(a.trimmed(), b.trimmed()), kTool);
        }
        out.checks << QStringLiteral("libdvdread opens the image: %1 title(s), %2 chapters, %3 cells, as in the folder.")
                          .arg(image.titles).arg(image.chapters).arg(image.cells);
        out.checks << QStringLiteral("Volume label %1.").arg(m_label);
        // Keep this before comparePlaces(), which takes the extents as already verified.
        compareFiles(image.udf, out);
        comparePlaces(image, out);
    }

    // Each file where the IFOs send a player: sectors from VIDEO_TS.IFO, which the image puts where it likes.
    // compareFiles has shown that both file systems agree and the IFOs are the folder's.
    void comparePlaces(const DiscReading &image, ImageOutcome &out) const
    {
        const quint32 base = image.udf.value(QStringLiteral("VIDEO_TS.IFO")).sector;
        const auto startOf = [&](const QString &name) { return image.udf.value(name).sector; };
        const std::pair<const char *, QString> what[] = {
            {"VIDEO_TS.VOB", QStringLiteral("the disc's menu")},
            {"VIDEO_TS.BUP", QStringLiteral("the backup of the disc's tables")},
            {"VTS_01_0.IFO", QStringLiteral("the title's tables")},
            {"VTS_01_1.VOB", QStringLiteral("the title's audio")},
            {"VTS_01_0.BUP", QStringLiteral("the backup of the title's tables")},
        };
        for (const auto &[file, words] : what) {
            const QString name = QLatin1String(file);
            if (!image.ifoPlaces.contains(name) || !image.udf.contains(name))
                continue; // a file the IFOs do not place, or one the image lacks, is the IFO check's and compareFiles'
            // The IFO places count from the start of VIDEO_TS.IFO: if that file is at sector 300
            // and a place is 40, the file must start at sector 340.
            const quint32 want = base + image.ifoPlaces.value(name);
            if (startOf(name) != want)
                throw MuxError(QStringLiteral("A player would look for %1 at sector %2 of the image, but %3 starts at sector %4.")
                                   .arg(words).arg(want).arg(name).arg(startOf(name)),
                               kTool);
        }
        // The title's VOBs are one run of sectors to a player.
        quint32 next = startOf(QStringLiteral("VTS_01_1.VOB"));
        // The first VOB is compared with its own start and so passes; it serves to set where the
        // second must begin. The run ends at the first missing number.
        for (int i = 1; i <= 9; ++i) {
            const QString name = QStringLiteral("VTS_01_%1.VOB").arg(i);
            if (!image.udf.contains(name))
                break;
            if (startOf(name) != next)
                throw MuxError(QStringLiteral("A player reads the title's audio on from sector %1 of the image, but %2 starts at sector %3.")
                                   .arg(next).arg(name).arg(startOf(name)),
                               kTool);
            // Sizes round up to whole sectors: a VOB of 5000 bytes at sector 1000 takes (5000 +
            // 2047) / 2048 = 3 sectors, so the next must start at 1003. The sum is done in 64 bits
            // because a size near 4 GiB would wrap in 32.
            next += quint32((qint64(image.udf.value(name).size) + kSector - 1) / kSector);
        }
        out.checks << QStringLiteral("Every file in the image starts at the sector its IFOs give: the title's audio at sector %1.")
                          .arg(startOf(QStringLiteral("VTS_01_1.VOB")));
    }

    // Every VIDEO_TS file where the image's UDF file system puts it, byte for byte against the folder.
    void compareFiles(const QHash<QString, Extent> &udf, ImageOutcome &out)
    {
        const int imageFd = m_temporaryFd.get();
        QHash<QString, Extent> iso9660;
        try {
            // Gives the places by the ISO 9660 directory, to be held against the UDF ones for each
            // file.
            iso9660 = iso9660VideoTs(imageFd);
        } catch (const MuxError &e) {
            throw MuxError(QStringLiteral("In the image, %1.").arg(e.message()), kTool);
        }
        qint64 total = 0, done = 0;
        // Summed ahead so that progress follows bytes, not files, whose sizes differ widely.
        for (const QString &n : std::as_const(m_names))
            total += QFileInfo(m_videoTs + QLatin1Char('/') + n).size();
        std::vector<char> a(1 << 20), b(1 << 20);
        for (const QString &n : std::as_const(m_names)) {
            const QString upper = n.toUpper();
            const quint32 sector = udf.value(upper).sector, size = udf.value(upper).size;
            const QString path = m_videoTs + QLatin1Char('/') + n;
            const qint64 folderSize = QFileInfo(path).size();
            // A name missing from the table yields an empty extent. No file can start at sector 0,
            // which belongs to the reserved system area, so zero can stand for missing.
            if (sector == 0)
                throw MuxError(QStringLiteral("The image has no %1.").arg(upper), kTool);
            // Compared in 64 bits: cutting the folder's size to 32 would let a file of 4 GiB and 5
            // bytes pass as one of 5 bytes.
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
            // Reads blocks of at most 1 MiB, the last one shorter: 2500000 bytes go as 1048576,
            // 1048576 and 402848. A cancel is noticed between blocks, and an empty file has none
            // to compare.
            for (qint64 at = 0; at < folderSize;) {
                checkCancel();
                const size_t want = size_t(std::min<qint64>(qint64(a.size()), folderSize - at));
                // The sector is widened before multiplying: sector 3000000 lies at byte
                // 6144000000, beyond 32 bits.
                if (!readAt(imageFd, a.data(), want, qint64(sector) * kSector + at)
                    || !readAt(fileFd.get(), b.data(), want, at))
                    throw MuxError(QStringLiteral("%1 cannot be read back from the image or the folder.").arg(upper));
                // The message gives the start of the block, so the difference may lie up to 1 MiB
                // further on.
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
        // The last point at which a cancel is heeded; from here the image is either put in place
        // or an error is thrown.
        checkCancel();
        const int fd = m_temporaryFd.get();
        // The data must be on disk before the rename, or a crash could leave the target's name on
        // an incomplete image.
        if (::fsync(fd) != 0)
            throw MuxError(QStringLiteral("The image cannot be written to disk in %1 (%2).")
                               .arg(QFileInfo(m_image).absolutePath(), errnoText(errno)));
        ::fchmod(fd, 0644);
        // The unnamed file first gets a name in a private folder, because linkat() cannot replace
        // an existing target while renameat() can.
        if (!m_beside) {
            m_beside = std::make_unique<PrivateFolder>(QFileInfo(m_image).absolutePath(), kImagePrefix);
            const QByteArray from = QFile::encodeName(m_readPath);
            // The /proc path is itself a symbolic link to the open file; AT_SYMLINK_FOLLOW links
            // the file behind it.
            if (::linkat(AT_FDCWD, from.constData(), m_beside->fd(), "image.iso", AT_SYMLINK_FOLLOW) != 0)
                throw MuxError(QStringLiteral("The image cannot be given a name in %1 (%2).")
                                   .arg(QFileInfo(m_image).absolutePath(), errnoText(errno)));
        }
        const QByteArray target = QFile::encodeName(QFileInfo(m_image).fileName());
        // Replaces an existing target in one step, so that others see the old file or the whole
        // new one. If the target is a symbolic link, the link is replaced and the file it points
        // to stays as it was. Syncing the folder afterwards asks for the new name itself to reach
        // the disk.
        if (::renameat(m_beside->fd(), "image.iso", m_folderFd.get(), target.constData()) != 0)
            throw MuxError(QStringLiteral("The image cannot be renamed to %1 (%2).").arg(m_image, errnoText(errno)));
        ::fsync(m_folderFd.get());
        m_observer.progress(1.0);
    }

    // Works at any stage and may run twice. Closing the descriptor frees an unnamed file that was
    // never linked; after a successful place() the image lives on under the target's name.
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
    // The folder above VIDEO_TS and AUDIO_TS, given both to genisoimage and to the folder's side
    // of the check.
    QString m_root;
    // Open from openTemporary() to the end, as an unnamed file exists only while a descriptor
    // holds it.
    UniqueFd m_temporaryFd;
    QString m_readPath; // a path that opens the temporary file
    UniqueFd m_folderFd; // the target's folder
    std::unique_ptr<PrivateFolder> m_links;  // the links genisoimage reads
    std::unique_ptr<PrivateFolder> m_beside; // beside the target: the image with a name, before its rename
};

// Why the folder for temporary files cannot take the image step's links, naming TMPDIR when it
// chose the folder; empty when it can.
QString temporaryFolderProblem()
{
    // Qt gives no path at all for a TMPDIR that does not exist.
    const bool set = !qEnvironmentVariableIsEmpty("TMPDIR");
    // Takes the variable's own text, so that a folder that does not exist can still be named in
    // the message.
    const QString folder = set ? QDir::cleanPath(qEnvironmentVariable("TMPDIR")) : QDir::tempPath();
    const QString named = set ? QStringLiteral("The folder for temporary files %1 (set by TMPDIR)").arg(folder)
                              : QStringLiteral("The folder for temporary files %1").arg(folder);
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("%1 does not exist; make it, or set TMPDIR to a folder that exists.").arg(named);
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder; set TMPDIR to a folder.").arg(named);
    // Making an entry in a folder takes both write and search permission on it.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("%1 cannot be written (%2); set TMPDIR to a folder you can write in.").arg(named, errnoText());
    return {};
}

} // namespace

// Returns 1 to 32 characters out of A to Z, 0 to 9 and '_'. "Été 2024!" becomes "_T__2024_"; the
// fallback is used when no letter or digit is kept.
QString volumeLabel(const QString &projectName)
{
    // Upper case comes before the counting because it can lengthen the text: "Straße" becomes
    // "STRASSE".
    const QString upper = projectName.trimmed().toUpper();
    QString label;
    bool any = false;
    for (const QChar c : upper) {
        if (label.size() == 32)
            break;
        if (c.isLowSurrogate())
            continue; // one '_' for a character outside the BMP
        const bool letterOrDigit = (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        // Looks at kept characters only: a name whose first 32 characters all turn into '_' gets
        // the fallback even if letters follow.
        any = any || letterOrDigit;
        label += letterOrDigit ? c : QLatin1Char('_');
    }
    return any ? label : QStringLiteral("CORVALA");
}

// Makes one path component of the name: "Live/2024" gives "Live_2024.iso".
QString imageFileName(const QString &projectName)
{
    QString name = projectName.trimmed();
    for (QChar &c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    // An empty name becomes "disc.iso", and ".live" becomes "disc.live.iso", which is not a hidden
    // file.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QStringLiteral("disc"));
    // The suffix is added after the cut, so a long name still ends in ".iso".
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
    // Compares text, so two spellings of one path both stay in the list.
    out.removeDuplicates();
    return out;
}

// Returns the first problem found, or an empty string when the image can go there. It changes
// nothing on disk, and the writer asks it again before its first step.
QString imageTargetProblem(const QString &imagePath, const QString &discFolder, const QStringList &inputs)
{
    if (imagePath.isEmpty())
        return QStringLiteral("No image file name was given.");
    const QString image = QDir::cleanPath(QFileInfo(imagePath).absoluteFilePath());
    const QFileInfo target(image);
    // The slash is looked for in the path as given, since cleanPath() has already dropped it from
    // the other.
    if (imagePath.endsWith(QLatin1Char('/')) || target.fileName().isEmpty())
        return QStringLiteral("No image file name was given.");
    // An existing regular file is accepted and will be replaced.
    if (target.exists() && !target.isFile())
        return QStringLiteral("%1 exists and is not a file.").arg(image);
    const QString folder = target.absolutePath();
    if (!QFileInfo(folder).isDir())
        return QStringLiteral("The folder %1 does not exist.").arg(folder);
    if (const QString temporary = temporaryFolderProblem(); !temporary.isEmpty())
        return temporary;
    // Inside the disc's folder the image would join the disc (or replace one of its files).
    QString disc = QFileInfo(discFolder).canonicalFilePath();
    if (disc.isEmpty()) // not made yet
        disc = QDir::cleanPath(QFileInfo(discFolder).absoluteFilePath());
    // Resolved through symbolic links, so a path that leads into the disc's folder by a link is
    // caught too.
    const QString where = QFileInfo(folder).canonicalFilePath();
    // The added slash keeps siblings apart: /a/disc2 does not lie in /a/disc.
    if (!disc.isEmpty() && (where == disc || where.startsWith(disc + QLatin1Char('/'))))
        return QStringLiteral("%1 lies in the disc's folder %2; choose a place outside it for the image.").arg(image, disc);
    struct stat targetStat{};
    const bool exists = ::stat(QFile::encodeName(image).constData(), &targetStat) == 0;
    for (const QString &input : inputs) {
        struct stat st{};
        // Equal paths count even when no such file exists yet; device and inode numbers also find
        // an input reached through a hard or symbolic link.
        const bool same = QDir::cleanPath(QFileInfo(input).absoluteFilePath()) == image
                          || (exists && ::stat(QFile::encodeName(input).constData(), &st) == 0
                              && st.st_dev == targetStat.st_dev && st.st_ino == targetStat.st_ino);
        if (same)
            return QStringLiteral("%1 is %2, a file this build reads; choose another name for the image.").arg(image, input);
    }
    return {};
}

// A MuxError or a cancel comes back in the outcome and is not thrown to the caller.
ImageOutcome writeDiscImage(const QString &discFolder, const QString &imagePath, const QString &label,
                            const ImageOptions &options, ImageObserver &observer, RunControl &control)
{
    ImageWriter w(discFolder, imagePath, label, options, observer, control);
    return w.run();
}

} // namespace corvala::mux
