/*
 * Decides from at most the first 54 bytes of a BMP or TGA picture, plus the file's length, whether
 * the picture can be taken. readPictureHeader reads both, picks the format by the file's suffix
 * and hands over to parsePictureHeader. That calls bmpClaim or tgaClaim, which turn the header
 * into a Claim: the two sides and a lower bound for the file's size. The claim is then held
 * against the real length and the side limit, so a Claim alone does not mean that the picture is
 * accepted.
 */
#include "mux/input/picture_header.h"

#include "mux/input/input_file.h"
#include "platform/errors.h"

#include <QFileInfo>
#include <QtEndian>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

constexpr int kBmpFileHeader = 14;
constexpr int kTgaHeader = 18;

// BMP compression codes.
constexpr quint32 kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

struct Claim
{
    qint64 width = 0;
    qint64 height = 0;
    qint64 leastBytes = 0; // the fewest bytes its pixels can take, from the file's start
    bool topDown = false;
};

// The first size test covers the 12-byte info header, whose last field read here ends at byte 26;
// the longer form is taken only when all 54 bytes are there.
Result<Claim> bmpClaim(const QByteArray &h, const QString &unreadable)
{
    if (h.size() < kBmpFileHeader + 16 || !h.startsWith("BM"))
        return fail(unreadable);
    const char *p = h.constData();
    const qint64 pixelsAt = qFromLittleEndian<quint32>(p + 10);
    const quint32 infoSize = qFromLittleEndian<quint32>(p + 14);
    Claim c;
    int bits = 0;
    quint32 compression = kRgb;
    if (infoSize == 12) { // OS/2 BITMAPCOREHEADER: 16-bit sides, bottom-up
        c.width = qFromLittleEndian<quint16>(p + 18);
        c.height = qFromLittleEndian<quint16>(p + 20);
        bits = qFromLittleEndian<quint16>(p + 24);
    } else if (infoSize >= 40 && h.size() >= kBmpFileHeader + 40) {
        c.width = qFromLittleEndian<qint32>(p + 18);
        c.height = qFromLittleEndian<qint32>(p + 22);
        bits = qFromLittleEndian<quint16>(p + 28);
        compression = qFromLittleEndian<quint32>(p + 30);
    } else {
        return fail(unreadable);
    }
    // The height is negated in 64 bits, so even the lowest 32-bit value has a positive
    // counterpart.
    if (c.height < 0) {
        c.height = -c.height;
        c.topDown = true;
    }
    const bool plain = compression == kRgb || compression == kBitFields || compression == kAlphaBitFields;
    // Each run-length code goes with one depth only, and the test below refuses it for a top-down
    // picture.
    const bool rle = (compression == kRle8 && bits == 8) || (compression == kRle4 && bits == 4);
    const bool knownBits = bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (c.width <= 0 || c.height <= 0 || !knownBits || !(plain || rle) || (rle && c.topDown))
        return fail(unreadable);
    // Rows are padded to four bytes; the last row's padding may be missing. A run-length coded
    // picture can skip rows, so only its header is certain.
    const qint64 rowBytes = (c.width * bits + 31) / 32 * 4;
    // For 3 x 2 pixels at 24 bits a row is 72 bits, padded to 12 bytes, and the last row counts 9,
    // so 21 bytes must follow pixelsAt.
    c.leastBytes = pixelsAt + (plain ? rowBytes * (c.height - 1) + (c.width * bits + 7) / 8 : 0);
    return c;
}

// No signature is looked for: a known type, a nonzero depth and nonzero sides are what passes for
// a TGA here. topDown stays false.
Result<Claim> tgaClaim(const QByteArray &h, const QString &unreadable)
{
    if (h.size() < kTgaHeader)
        return fail(unreadable);
    const char *p = h.constData();
    const int type = uchar(p[2]);
    const int bits = uchar(p[16]);
    if ((type != 1 && type != 2 && type != 3 && type != 9 && type != 10 && type != 11) || bits == 0)
        return fail(unreadable);
    Claim c;
    c.width = qFromLittleEndian<quint16>(p + 12);
    c.height = qFromLittleEndian<quint16>(p + 14);
    if (c.width == 0 || c.height == 0)
        return fail(unreadable);
    const qint64 pixelBytes = (bits + 7) / 8;
    // Number of colour map entries times the entry size rounded up to whole bytes: 256 entries of
    // 24 bits take 768, and a 15-bit entry takes two.
    const qint64 mapBytes = qint64(qFromLittleEndian<quint16>(p + 5)) * ((uchar(p[7]) + 7) / 8);
    const qint64 pixels = c.width * c.height;
    // A run-length packet is one byte and one pixel for up to 128 pixels.
    const qint64 data = type < 9 ? pixels * pixelBytes : (pixels + 127) / 128 * (1 + pixelBytes);
    // For 100 x 100 pixels at 24 bits, data is 30000 bytes when raw, but only 79 packets of 4
    // bytes, 316, when run-length coded. The ID field, whose length is in byte 0, and the map come
    // before it.
    c.leastBytes = kTgaHeader + uchar(p[0]) + mapBytes + data;
    return c;
}

} // namespace

Result<PictureHeader> parsePictureHeader(const QByteArray &head, qint64 fileBytes, bool targa, const QString &path,
                                         const QString &what)
{
    const QString unreadable = targa ? QStringLiteral("%1 %2 cannot be read: it is not a TGA picture.").arg(what, path)
                                     : QStringLiteral("%1 %2 cannot be read: it is not a BMP picture.").arg(what, path);
    const Result<Claim> claim = targa ? tgaClaim(head, unreadable) : bmpClaim(head, unreadable);
    if (!claim)
        return fail(claim.error());
    const Claim &c = *claim;
    // Tested before the side limit, so huge sides in a small file are reported as cut short, not
    // as too large.
    if (c.leastBytes > fileBytes)
        return fail(QStringLiteral("%1 %2 is cut short: its header says %3 x %4 pixels, which take at least %5 bytes, "
                                   "but the file has %6.")
                        .arg(what, path)
                        .arg(c.width)
                        .arg(c.height)
                        .arg(c.leastBytes)
                        .arg(fileBytes));
    if (c.width > kMaxPictureSide || c.height > kMaxPictureSide)
        return fail(QStringLiteral("%1 %2 is %3 x %4 pixels; a picture for the disc can be at most %5 x %5 pixels.")
                        .arg(what, path)
                        .arg(c.width)
                        .arg(c.height)
                        .arg(kMaxPictureSide));
    // Both sides are now between 1 and kMaxPictureSide, so they fit an int.
    return PictureHeader{QSize(int(c.width), int(c.height)), c.topDown};
}

Result<PictureHeader> readPictureHeader(const QString &path, const QString &what)
{
    const Result<UniqueFd> file = openInputFile(path, what);
    if (!file)
        return fail(file.error());
    struct stat st{};
    QByteArray head(kBmpFileHeader + 40, '\0');
    // Stays -1 when fstat fails, so that case shares the error below with a failed read.
    ssize_t n = -1;
    if (::fstat(file->get(), &st) == 0)
        do
            n = ::pread(file->get(), head.data(), size_t(head.size()), 0);
        while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, errnoText()));
    // A file under 54 bytes gives a short read. Cutting head to it lets the size tests in the
    // parsers see the real count instead of the zero filling.
    head.truncate(qsizetype(n));
    // A file with another suffix, or none, is parsed as a BMP, where the BM mark decides.
    const bool targa = QFileInfo(path).suffix().compare(QLatin1String("tga"), Qt::CaseInsensitive) == 0;
    return parsePictureHeader(head, qint64(st.st_size), targa, path, what);
}

} // namespace corvala::mux
