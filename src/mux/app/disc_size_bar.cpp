/*
 * Draws how an album's bytes fill a DVD: a bar of coloured parts, and a legend that gives the
 * figures in words. Both widgets take a DiscSize through their own setSize and share one part
 * table, so colours and order agree between them. Neither tells the other, so their owner has to
 * pass the same size to both. The bar stores the size and asks for a repaint, while the legend
 * rewrites its labels at once.
 */
#include "mux/app/disc_size_bar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <array>

namespace corvala::mux {

namespace {

// The bar's parts in the order drawn: the legend's words and object name, and the colour.
struct Part
{
    const char *name;
    const char *object;
    QColor colour;
    bool onlyWhenPresent; // a disc without subtitles has no part for them
};
const Part kParts[] = {{"Audio", "legendAudio", QColor(0x2e, 0x7d, 0x32), false},
                       {"Pictures", "legendPictures", QColor(0x15, 0x65, 0xc0), false},
                       {"Subtitles", "legendSubtitles", QColor(0xef, 0x6c, 0x00), true},
                       {"Structure (navigation and index)", "legendStructure", QColor(0x75, 0x75, 0x75), false}};

// Same order as kParts: the bar and the legend pair the two by index, so a part added or moved in
// one must be added or moved in the other.
std::array<qint64, 4> partBytes(const DiscSize &size)
{
    return {size.audio, size.pictures, size.subtitles, size.structure};
}

QString mb(qint64 bytes)
{
    // Megabytes of 1,000,000 bytes with one decimal: 1,260,000 bytes give "1.3".
    return QString::number(double(bytes) / 1e6, 'f', 1);
}

// The bar's line turns red when the disc is larger than a single-layer DVD.
QColor singleLayerMark(const DiscSize &size, const QPalette &palette)
{
    return discFit(size.total()) != DiscFit::SingleLayer ? QColor(Qt::red) : palette.text().color();
}

} // namespace

DiscSizeBar::DiscSizeBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("discSize"));
    setAccessibleName(QStringLiteral("Disc size"));
    setMinimumHeight(18);
}

void DiscSizeBar::setSize(const DiscSize &size)
{
    m_size = size;
    const QString text = QStringLiteral("Disc %1 MB: audio %2 MB, pictures %3 MB, subtitles %4 MB, structure %5 MB; "
                                        "a single-layer DVD holds 4700.4 MB, a dual-layer one 8543.7 MB.")
                             .arg(mb(size.total()), mb(size.audio), mb(size.pictures), mb(size.subtitles),
                                  mb(size.structure));
    // The bar is painted without words, so its figures are given in the tooltip and, for screen
    // readers, in the description.
    setToolTip(text);
    setAccessibleDescription(text);
    update();
}

QSize DiscSizeBar::sizeHint() const
{
    return {400, 18};
}

void DiscSizeBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // One pixel less each way, because drawRect with a one-pixel pen covers one column and one row
    // more than the rectangle's size.
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.fillRect(r, palette().base());
    // The full width stands for a dual-layer DVD, or for the disc itself when that is larger; the
    // maximum also keeps the divisor above zero for an empty disc. In a widget 400 pixels wide 399
    // are used, and the single-layer mark falls 399 * 4700.4 / 8543.7 pixels in, cut to 219.
    const double scale = double(r.width()) / double(std::max(kDualLayerBytes, m_size.total()));
    double x = r.left();
    const std::array<qint64, 4> bytes = partBytes(m_size);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Widths and positions stay fractional, so rounding errors do not add up from part to
        // part.
        const double w = double(bytes[i]) * scale;
        p.fillRect(QRectF(x, r.top(), w, r.height()), kParts[i].colour);
        x += w;
    }
    // Where a single-layer DVD ends.
    const int single = r.left() + int(double(kSingleLayerBytes) * scale);
    p.setPen(QPen(singleLayerMark(m_size, palette()), 2));
    p.drawLine(single, r.top(), single, r.bottom());
    // The pen is set anew, or the frame would take the mark's double width and perhaps its red.
    p.setPen(palette().text().color());
    p.drawRect(r);
}

DiscSizeLegend::DiscSizeLegend(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("discSizeLegend"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *row = new QHBoxLayout;
    for (const Part &part : kParts) {
        auto *swatch = new QWidget(this);
        swatch->setObjectName(QLatin1String(part.object) + QStringLiteral("Colour"));
        swatch->setFixedSize(12, 12);
        swatch->setAutoFillBackground(true);
        QPalette pal = swatch->palette();
        pal.setColor(QPalette::Window, part.colour);
        swatch->setPalette(pal);
        auto *label = new QLabel(this);
        label->setTextFormat(Qt::PlainText);
        label->setObjectName(QLatin1String(part.object));
        row->addWidget(swatch);
        row->addWidget(label);
        row->addSpacing(12);
        // Both lists grow in the order of kParts, which setSize relies on when it uses one index
        // for all three.
        m_swatches << swatch;
        m_parts << label;
    }
    row->addStretch(1);
    layout->addLayout(row);
    m_scale = new QLabel(this);
    m_scale->setTextFormat(Qt::PlainText);
    m_scale->setObjectName(QStringLiteral("legendScale"));
    m_scale->setWordWrap(true);
    layout->addWidget(m_scale);
}

void DiscSizeLegend::setSize(const DiscSize &size)
{
    const std::array<qint64, 4> bytes = partBytes(size);
    for (int i = 0; i < m_parts.size(); ++i) {
        m_parts[i]->setText(QStringLiteral("%1 %2 MB").arg(QLatin1String(kParts[i].name), mb(bytes[size_t(i)])));
        // With 0 bytes of subtitles their label and swatch are both hidden; the other parts stay
        // and read "0.0 MB".
        const bool shown = bytes[size_t(i)] > 0 || !kParts[i].onlyWhenPresent;
        m_parts[i]->setVisible(shown);
        m_swatches[i]->setVisible(shown);
    }
    // Same limit as the scale in paintEvent: a disc of exactly kDualLayerBytes still fills a
    // dual-layer bar.
    QString scale = size.total() <= kDualLayerBytes
                        ? QStringLiteral("The whole bar is a dual-layer DVD (8543.7 MB)")
                        : QStringLiteral("The whole bar is this disc, larger than a dual-layer DVD (8543.7 MB)");
    scale += QStringLiteral("; the upright line marks where a single-layer DVD ends (4700.4 MB).");
    if (discFit(size.total()) != DiscFit::SingleLayer)
        scale += QStringLiteral(" The line is red: the disc is larger than a single-layer DVD.");
    m_scale->setText(scale);
}

} // namespace corvala::mux
