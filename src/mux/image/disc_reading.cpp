/*
 * Reads the structure of a DVD folder or image in two independent ways. With libdvdread it
 * collects layout, label and UDF file positions: readDisc packs a request, runIsolated runs it in
 * a helper process, readDiscEntry unpacks it there, and readDiscHere sends the result back as text
 * lines for decodeReading. With plain reads on a descriptor, iso9660VideoTs walks the ISO 9660
 * directories of an image to find where they put the same files. The encoder and decoder on each
 * side of the process border must change together.
 */
#include "mux/image/disc_reading.h"

#include "mux/image/iso_image.h"

#include "mux/check/dvdread_handle.h"
#include "mux/input/isolated_call.h"
#include "mux/input/mux_error.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <dvdread/dvd_udf.h>

#include <QDataStream>
#include <QIODevice>

#include <cerrno>
#include <unistd.h>

#include <vector>

namespace corvala::mux {

namespace {

constexpr qint64 kSector = 2048;

// Title, chapter and cell layout of a disc as lines, to compare two readings of one disc.
QStringList discLayout(dvd_reader_t *dvd, int *titles, int *chapters, int *cells)
{
    // The lines hold titles first, then program chains and cells in disc order, so two readings
    // can be compared line by line.
    QStringList out;
    // IFO 0 is the disc's own VIDEO_TS.IFO; title sets are opened as 1 and up below. The tables
    // are tested because libdvdread can leave a pointer null.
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
        // One unreadable title set fails the whole reading, as a partial layout could not be
        // compared with a full one.
        if (!vts || !vts->vts_pgcit)
            throw MuxError(QStringLiteral("VTS_%1_0.IFO cannot be read").arg(v, 2, 10, QLatin1Char('0')));
        for (int p = 0; p < vts->vts_pgcit->nr_of_pgci_srp; ++p) {
            const pgc_t *pgc = vts->vts_pgcit->pgci_srp[p].pgc;
            if (!pgc)
                continue;
            out << QStringLiteral("title set %1 program chain %2: %3 programs, %4 cells")
                       .arg(v).arg(p + 1).arg(pgc->nr_of_programs).arg(pgc->nr_of_cells);
            *cells += pgc->nr_of_cells;
            // The chain's cells are counted above even if it has no playback table; the test here
            // only keeps a null table from being read.
            for (int c = 0; c < pgc->nr_of_cells && pgc->cell_playback; ++c) {
                const cell_playback_t &cp = pgc->cell_playback[c];
                out << QStringLiteral("  cell %1: sectors %2-%3").arg(c + 1).arg(cp.first_sector).arg(cp.last_sector);
            }
        }
    }
    return out;
}

// One record per line: a kind, a tab, then its fields. A newline in the label would start a false
// record, so it becomes "?".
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
        // Only the first tab splits off the kind, so a label or layout text may itself hold tabs.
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
            // For example, "file", "VTS_01_0.IFO", "512", "14336" joined by tabs gives Extent{512,
            // 14336}. Records of an unknown kind or with the wrong number of fields are skipped.
            r.udf.insert(f[0], Extent{f[1].toUInt(), f[2].toUInt()});
        }
    }
    return r;
}

quint32 le32(const char *p)
{
    // The uchar casts keep bytes of 0x80 and up from being sign-extended into the higher bits.
    // Bytes 00 08 00 00 give 2048.
    return quint32(uchar(p[0])) | quint32(uchar(p[1])) << 8 | quint32(uchar(p[2])) << 16 | quint32(uchar(p[3])) << 24;
}

// The records of one ISO 9660 directory: name (without ";1") to extent. Throws on a malformed directory.
QHash<QString, Extent> iso9660Directory(int fd, Extent dir)
{
    // The size comes from the image itself, so it is limited to 1 MiB before memory is allocated
    // for it.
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
            // Jumps to the next sector start: from 1990 to 2048. Each pass moves forward, by this
            // or by at least 34 bytes, so the loop ends.
            at = (at / kSector + 1) * kSector;
            continue;
        }
        // A record has 33 fixed bytes and at least one of name. The order of the tests matters:
        // the name length at byte 32 is read only once the record is known to lie inside the
        // buffer.
        if (length < 34 || at + length > end || 33 + uchar(bytes[size_t(at + 32)]) > length)
            throw MuxError(QStringLiteral("the ISO 9660 directory holds a malformed record"));
        const char *r = bytes.data() + at;
        QString name = QString::fromLatin1(r + 33, uchar(r[32]));
        if (name.endsWith(QLatin1String(";1")))
            name.chop(2);
        // ISO 9660 stores these numbers in both byte orders; offsets 2 and 10 are the
        // little-endian copies of start sector and size. A repeated name keeps its last record.
        out.insert(name, Extent{le32(r + 2), le32(r + 10)});
        at += length;
    }
    return out;
}

} // namespace

// Reads a disc folder or image with libdvdread, in this process: the helper's side of readDisc.
QByteArray readDiscHere(const QString &path, const QStringList &udfNames)
{
    const DvdPtr dvd = openDvd(path);
    if (!dvd)
        throw MuxError(QStringLiteral("libdvdread cannot open it as a DVD"));
    DiscReading r;
    // With no names asked for, label and udf stay empty and only the layout is read.
    if (!udfNames.isEmpty()) {
        char volume[33] = {};
        if (UDFGetVolumeIdentifier(dvd.get(), volume, sizeof volume) > 0)
            r.label = QString::fromLatin1(volume);
        for (const QString &n : udfNames) {
            uint32_t size = 0;
            const uint32_t sector = UDFFindFile(dvd.get(), QByteArray("/VIDEO_TS/" + n.toLatin1()).constData(), &size);
            // A file that UDFFindFile can't find is still entered, with sector 0, so the caller
            // can tell a missing file from one it never asked about.
            r.udf.insert(n, Extent{sector, size});
        }
    }
    r.layout = discLayout(dvd.get(), &r.titles, &r.chapters, &r.cells);
    return encodeReading(r);
}

// Runs in the calling process and touches no libdvdread itself. A failure in the helper, including
// passing the limit of two minutes, comes back as an error result and is thrown as MuxError.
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

// The helper's entry point: it must read the fields in the order in which readDisc streams them,
// path first. A truncated request fails the status test instead of opening an incomplete path.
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

// A short read is an error here, so on success callers can use all n bytes.
Result<Done> readAt(int fd, char *to, size_t n, qint64 offset)
{
    const qint64 got = preadFully(fd, to, qint64(n), offset);
    if (got < 0)
        return fail(errnoText(errno));
    if (got < qint64(n))
        return fail(QStringLiteral("the file ends early"));
    return Done{};
}


QHash<QString, Extent> iso9660VideoTs(int fd)
{
    char pvd[kSector];
    // The first 16 sectors are reserved, so the primary volume descriptor starts at byte 32768;
    // type 1 and "CD001" identify it. The read is tested first, so the buffer isn't examined
    // unless it was filled.
    if (!readAt(fd, pvd, sizeof pvd, 16 * kSector) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        throw MuxError(QStringLiteral("the image has no ISO 9660 volume descriptor"));
    // The root directory's own record is embedded at byte 156 of the descriptor, with the same
    // field offsets as in iso9660Directory.
    const QHash<QString, Extent> root = iso9660Directory(fd, Extent{le32(pvd + 156 + 2), le32(pvd + 156 + 10)});
    const auto videoTs = root.constFind(QStringLiteral("VIDEO_TS"));
    if (videoTs == root.cend())
        throw MuxError(QStringLiteral("the ISO 9660 side has no VIDEO_TS folder"));
    return iso9660Directory(fd, *videoTs);
}

} // namespace corvala::mux
