/*
 * Separates dark text from its background and redraws it, outlined, on a transparent picture of
 * the frame's size. A first pass marks text pixels in a mask and tracks their box; a second visits
 * only that box, slightly enlarged, and colours each pixel from the mask.
 */
#include "mux/stream/subtitle_image.h"

#include <algorithm>
#include <vector>

namespace corvala::mux {

namespace {

// Squared distance is enough for comparing and stays in integers; its maximum is 3 * 255 * 255 =
// 195075.
int distance2(QRgb a, QRgb b)
{
    const int dr = qRed(a) - qRed(b), dg = qGreen(a) - qGreen(b), db = qBlue(a) - qBlue(b);
    return dr * dr + dg * dg + db * db;
}

} // namespace

QImage subtitleOverlay(const QImage &bitmap, QSize frame, quint32 textRgb, QPoint origin)
{
    const int w = frame.width(), h = frame.height();
    std::vector<uchar> text(size_t(w) * size_t(h), 0);
    int x0 = w, x1 = -1, y0 = h, y1 = -1; // the box of the text pixels
    const QImage src = bitmap.convertToFormat(QImage::Format_RGB32);
    if (!src.isNull()) {
        const QRgb background = src.pixel(0, 0);
        const QRgb black = qRgb(0, 0, 0);
        for (int y = 0; y < src.height(); ++y) {
            const int fy = y + origin.y();
            // Rows shifted outside the frame by origin are clipped, as are columns below.
            if (fy < 0 || fy >= h)
                continue;
            const auto *line = reinterpret_cast<const QRgb *>(src.constScanLine(y));
            for (int x = 0; x < src.width(); ++x) {
                const int fx = x + origin.x();
                if (fx < 0 || fx >= w)
                    continue;
                // Ties go to the background. On white, grey 127 is text and grey 128 is not; on a
                // black background nothing is text. The equality test merely saves the distance
                // computation.
                if (line[x] == background || distance2(line[x], black) >= distance2(line[x], background))
                    continue;
                text[size_t(fy) * w + fx] = 1;
                x0 = std::min(x0, fx);
                x1 = std::max(x1, fx);
                y0 = std::min(y0, fy);
                y1 = std::max(y1, fy);
            }
        }
    }
    QImage out(w, h, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    // Uses exactly textRgb, since the encoder recognises text by equal colour; with black text,
    // the outline would match too.
    const QRgb fill = qRgba(int(textRgb >> 16) & 0xFF, int(textRgb >> 8) & 0xFF, int(textRgb) & 0xFF, 255);
    const QRgb outline = qRgba(0, 0, 0, 255);
    constexpr int kOutline = 2; // pixels around the text
    // Only the text's surroundings can change: the box of the text pixels, grown by the outline.
    if (x1 < 0)
        return out;
    x0 = std::max(0, x0 - kOutline);
    y0 = std::max(0, y0 - kOutline);
    x1 = std::min(w - 1, x1 + kOutline);
    y1 = std::min(h - 1, y1 + kOutline);
    for (int y = y0; y <= y1; ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = x0; x <= x1; ++x) {
            if (text[size_t(y) * w + x]) {
                line[x] = fill;
                continue;
            }
            // Looks for text in the 5 x 5 square around the pixel, corners included, and stops at
            // the first hit. The square can reach past the frame, so each coordinate is checked
            // before the mask is read.
            bool near = false;
            for (int dy = -kOutline; dy <= kOutline && !near; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= h)
                    continue;
                for (int dx = -kOutline; dx <= kOutline; ++dx) {
                    const int xx = x + dx;
                    if (xx >= 0 && xx < w && text[size_t(yy) * w + xx]) {
                        near = true;
                        break;
                    }
                }
            }
            if (near)
                line[x] = outline;
        }
    }
    return out;
}

} // namespace corvala::mux
