#pragma once

#include <QLabel>

namespace corvala {

// A row's subtitle colour swatch. A double-click or a screen reader's press asks for the next colour;
// it takes no focus, so Tab passes it by.
class SubtitleSwatch : public QLabel
{
    Q_OBJECT
public:
    explicit SubtitleSwatch(QWidget *parent);

signals:
    void nextColourRequested();

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

} // namespace corvala
