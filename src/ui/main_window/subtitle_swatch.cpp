/*
 * Reports a double-click through a signal and changes no colour itself; keyboard focus skips the
 * swatch.
 */
#include "ui/main_window/subtitle_swatch.h"

#include <QMouseEvent>

namespace corvala {

SubtitleSwatch::SubtitleSwatch(QWidget *parent)
    : QLabel(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void SubtitleSwatch::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    emit nextColourRequested();
}

} // namespace corvala
