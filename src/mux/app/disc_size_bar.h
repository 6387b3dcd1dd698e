#pragma once

#include "mux/run/disc_run.h"

#include <QWidget>

class QLabel;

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

// What the bar's colours and marks mean, as text: a coloured square and "Audio 3210.5 MB" per part
// (subtitles only when the disc has some), then what the whole bar and its line stand for.
class DiscSizeLegend : public QWidget
{
public:
    explicit DiscSizeLegend(QWidget *parent = nullptr);
    void setSize(const DiscSize &size);

private:
    QList<QWidget *> m_swatches;
    QList<QLabel *> m_parts;
    QLabel *m_scale = nullptr;
};

} // namespace corvala::mux
