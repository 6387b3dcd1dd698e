#pragma once

#include "mux/run/disc_run.h"

#include <QWidget>

namespace corvala::mux {

// The disc as a bar: audio, pictures, subtitles and structure, drawn against a dual-layer DVD with
// a mark where a single-layer one ends.
class DiscSizeBar : public QWidget
{
public:
    explicit DiscSizeBar(QWidget *parent = nullptr);
    void setSize(const DiscSize &size);
    const DiscSize &size() const { return m_size; }
    QSize sizeHint() const override;

protected:
    void paintEvent(class QPaintEvent *event) override;

private:
    DiscSize m_size;
};

} // namespace corvala::mux
