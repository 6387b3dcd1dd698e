#include "mux/app/disc_size_bar.h"

#include <QPainter>

namespace corvala::mux {

DiscSizeBar::DiscSizeBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("discSize"));
    setAccessibleName(QStringLiteral("Disc size"));
    setMinimumHeight(18);
}

void DiscSizeBar::setSize(const DiscSize &size)
{
    m_size = size;
    auto mb = [](qint64 bytes) { return QString::number(double(bytes) / 1e6, 'f', 1); };
    const QString text = QStringLiteral("Disc %1 MB: audio %2 MB, pictures %3 MB, subtitles %4 MB, structure %5 MB; "
                                        "a single-layer DVD holds 4700.4 MB, a dual-layer one 8543.7 MB.")
                             .arg(mb(size.total()), mb(size.audio), mb(size.pictures), mb(size.subtitles),
                                  mb(size.structure));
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
    const QRect r = rect().adjusted(0, 0, -1, -1);
    p.fillRect(r, palette().base());
    const double scale = double(r.width()) / double(std::max(kDualLayerBytes, m_size.total()));
    double x = r.left();
    const std::pair<qint64, QColor> parts[] = {{m_size.audio, QColor(0x2e, 0x7d, 0x32)},
                                               {m_size.pictures, QColor(0x15, 0x65, 0xc0)},
                                               {m_size.subtitles, QColor(0xef, 0x6c, 0x00)},
                                               {m_size.structure, QColor(0x75, 0x75, 0x75)}};
    for (const auto &[bytes, colour] : parts) {
        const double w = double(bytes) * scale;
        p.fillRect(QRectF(x, r.top(), w, r.height()), colour);
        x += w;
    }
    // Where a single-layer DVD ends.
    const int single = r.left() + int(double(kSingleLayerBytes) * scale);
    p.setPen(QPen(discFit(m_size.total()) != DiscFit::SingleLayer ? Qt::red : palette().text().color(), 2));
    p.drawLine(single, r.top(), single, r.bottom());
    p.setPen(palette().text().color());
    p.drawRect(r);
}

} // namespace corvala::mux
