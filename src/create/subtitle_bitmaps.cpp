/*
 * Turns the subtitles of a build into bitmap files, one per track. The longest text fixes a single
 * font size for all of them; each text is then placed by arithmetic, drawn on a grey frame,
 * reduced to exactly two colours, encoded by hand as a BMP and written under the name the script
 * refers to. The size and position formulas assume a fixed-pitch font at 96 dpi, so font,
 * resolution and formulas have to change together.
 */
#include "create/subtitle_bitmaps.h"

#include "create/muxman_script.h"
#include "model/project_model.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QtEndian>

#include <cmath>
#include <limits>

namespace corvala {

namespace {

// 96 dpi: points convert to pixels as F x 96 / 72.
constexpr int kDotsPerMeter = 3780;
// A 14-byte file header plus the 40-byte info header; the pixels start right after it.
constexpr int kBmpHeader = 54;

void put16(QByteArray &b, quint16 v)
{
    char c[2];
    qToLittleEndian<quint16>(v, c);
    b.append(c, 2);
}

void put32(QByteArray &b, quint32 v)
{
    char c[4];
    qToLittleEndian<quint32>(v, c);
    b.append(c, 4);
}

} // namespace

int longestSubtitle(const ProjectModel &model, int trackcount)
{
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    qsizetype longest = 0;
    for (int s = 0; s < trackcount; ++s)
        longest = std::max(longest, model.slotsubtitle[s].size());
    return int(std::min<qsizetype>(longest, std::numeric_limits<int>::max()));
}

int subtitleFontSize(int longest)
{
    // M x 8 is worked in 16 bits.
    if (longest > std::numeric_limits<qint16>::max() / 8)
        throw RuntimeError(errcode::Overflow);
    // Equals 750 / M: 30 characters give 25 points, 40 give 18.75 and so 18. With no text the
    // floating-point division yields infinity, which the upper limit turns into 50.
    float size = float(600.0 / double(longest * 8) * 10.0);
    if (size < 10)
        size = 10;
    if (size > 50)
        size = 50;
    return int(size);
}

// A character is taken as 0.8 x F pixels wide, so half the line is 0.4 x F x length. At 25 points,
// 30 characters span 600 pixels and start at 360 - 300 = 60. Beyond 90 characters at 10 points the
// result is negative.
int subtitleX(int fontSize, int length)
{
    // 0.4 x F x L has a fraction of a fifth, so rounding never meets a tie.
    return 360 - int(std::lround(double(fontSize) * 2.0 * double(length) / 5.0));
}

float subtitleY(int fontSize, int frameHeight)
{
    // For 25 points, PAL gives 384 - 10 = 374 and NTSC 320 - 10 = 310.
    return float(double(frameHeight) / 1.5 - double(fontSize) / 10.0 * 8.0 / 2.0);
}

QString subtitleFontFamily()
{
    // Looked up once per process. Both families share the same character width, which subtitleX
    // relies on.
    static const QString family = QFontDatabase::families().contains(QStringLiteral("Courier New"))
                                      ? QStringLiteral("Courier New")
                                      : QStringLiteral("Liberation Mono");
    return family;
}

QImage renderSubtitle(const QString &text, int fontSize, int frameHeight)
{
    QImage image(kFrameWidth, frameHeight, QImage::Format_RGB888);
    // Set before painting, because the painter and the metrics convert points to pixels with the
    // image's resolution.
    image.setDotsPerMeterX(kDotsPerMeter);
    image.setDotsPerMeterY(kDotsPerMeter);
    image.fill(kSubtitleBackground);
    if (text.isEmpty())
        return image;

    QFont font(subtitleFontFamily());
    font.setBold(true);
    font.setPointSize(fontSize);
    font.setStyleStrategy(QFont::NoAntialias);
    QRect drawn;
    {
        // The inner block ends the painter before the pixels are edited directly below.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::TextAntialiasing, false);
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setFont(font);
        painter.setPen(kSubtitleText);
        const QFontMetricsF metrics(painter.font(), &image);
        // drawText expects the baseline while subtitleY gives the top edge, hence the added
        // ascent.
        const QPointF baseline(subtitleX(fontSize, int(text.size())), subtitleY(fontSize, frameHeight) + metrics.ascent());
        painter.drawText(baseline, text);
        drawn = metrics.boundingRect(text).translated(baseline).toAlignedRect().adjusted(-4, -4, 4, 4);
    }
    // Only the two colours may remain; the rest of the frame is untouched background.
    drawn &= image.rect();
    const QRgb ink = kSubtitleText.rgb();
    const QRgb paper = kSubtitleBackground.rgb();
    // Clipping keeps the scan lines in range; if the text lies wholly outside the frame, the
    // rectangle is empty and no row is visited.
    for (int row = drawn.top(); row <= drawn.bottom(); ++row) {
        uchar *p = image.scanLine(row) + 3 * drawn.left();
        for (int col = drawn.left(); col <= drawn.right(); ++col, p += 3) {
            const QRgb c = qRgb(p[0], p[1], p[2]);
            if (c == paper || c == ink)
                continue;
            // 96 is half of the background's 192, so a blended pixel goes to the nearer colour:
            // grey 90 becomes black, grey 100 background.
            const QRgb to = qGray(c) < 96 ? ink : paper;
            p[0] = uchar(qRed(to));
            p[1] = uchar(qGreen(to));
            p[2] = uchar(qBlue(to));
        }
    }
    return image;
}

QByteArray encodeBmp24(const QImage &source)
{
    const QImage image = source.format() == QImage::Format_RGB888 ? source
                                                                  : source.convertToFormat(QImage::Format_RGB888);
    const int w = image.width();
    const int h = image.height();
    // BMP rows are padded to a multiple of 4 bytes: 720 pixels need 2160 and no padding, 5 pixels
    // need 15 and take 16.
    const int rowBytes = (w * 3 + 3) & ~3;
    const quint32 pixelBytes = quint32(rowBytes) * quint32(h);
    QByteArray b;
    b.reserve(kBmpHeader + qsizetype(pixelBytes));
    b.append("BM", 2);
    put32(b, kBmpHeader + pixelBytes);
    put32(b, 0);
    put32(b, kBmpHeader);
    put32(b, 40); // BITMAPINFOHEADER
    put32(b, quint32(w));
    put32(b, quint32(h)); // positive: rows stored bottom-up
    put16(b, 1);
    put16(b, 24);
    put32(b, 0); // BI_RGB
    put32(b, pixelBytes);
    put32(b, quint32(image.dotsPerMeterX()));
    put32(b, quint32(image.dotsPerMeterY()));
    put32(b, 0);
    put32(b, 0);
    // Reused for all rows; the loop writes only the first 3 x w bytes, so the padding stays zero.
    QByteArray row(rowBytes, '\0');
    for (int y = h - 1; y >= 0; --y) {
        const uchar *src = image.constScanLine(y);
        char *dst = row.data();
        for (int x = 0; x < w; ++x) {
            // The image stores red, green, blue, and the file wants blue first.
            dst[3 * x] = char(src[3 * x + 2]);
            dst[3 * x + 1] = char(src[3 * x + 1]);
            dst[3 * x + 2] = char(src[3 * x]);
        }
        b.append(row);
    }
    return b;
}

void saveSubtitleBitmaps(const ProjectModel &model, int trackcount, const QString &muxmanFolder, int frameHeight)
{
    // Computed before the first write, so a text that is too long throws without leaving any new
    // file. Empty subtitles still get a plain frame, though the script does not mention it.
    const int fontSize = subtitleFontSize(longestSubtitle(model, trackcount));
    for (int s = 0; s < trackcount; ++s)
        writeFileAtomic(bitmapPath(muxmanFolder, s + 1),
                        encodeBmp24(renderSubtitle(model.slotsubtitle[s], fontSize, frameHeight)));
}

} // namespace corvala
