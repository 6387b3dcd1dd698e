#pragma once

#include <QImage>
#include <QPoint>
#include <QSize>

namespace corvala::mux {

// Turns a subtitle bitmap (dark text on a uniform background) into the frame-sized picture the
// sub-picture encoder takes: text pixels in textRgb, a thin black outline around them, everything
// else transparent.
// A pixel is text when it is nearer to black than to the background, the colour of the top-left pixel.
QImage subtitleOverlay(const QImage &bitmap, QSize frame, quint32 textRgb, QPoint origin = {});

} // namespace corvala::mux
