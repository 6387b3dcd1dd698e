#pragma once

#include <QFont>
#include <QString>

namespace corvala {

// Design positions are in twips: 15 twips to a pixel.
int px(int twips);

// The interface font of the windows: a sans-serif face at the design's point size.
QFont uiFont(qreal points, bool bold);

// Names a widget and puts it at its design position (and size, when given).
template <typename W>
W *place(W *w, const QString &name, int left, int top, int width = -1, int height = -1)
{
    w->setObjectName(name);
    if (width >= 0)
        w->setGeometry(px(left), px(top), px(width), px(height));
    else
        w->move(px(left), px(top));
    return w;
}

} // namespace corvala
