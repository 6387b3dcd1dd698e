/*
 * Turns design measurements into whole pixels and builds the interface font.
 */
#include "ui/design_layout.h"

namespace corvala {

int px(int twips)
{
    // Dividing by 15.0 keeps the fraction for rounding: 100 twips give 7.
    return qRound(twips / 15.0);
}

QFont uiFont(qreal points, bool bold)
{
    QFont f(QStringLiteral("Liberation Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSizeF(points);
    f.setBold(bold);
    return f;
}

} // namespace corvala
