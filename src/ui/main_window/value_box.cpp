#include "ui/main_window/value_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextLayout>
#include <QValidator>

#include <algorithm>

namespace corvala {

namespace {

// Characters drawn on each side of the caret of a long text; more than any box of the window shows.
constexpr int kAround = 256;

// Runs inside every change of the text, before the line edit lays it out: a long text switches the
// line edit to laying out nothing (NoEcho), and the box draws it itself.
class LengthWatch : public QValidator
{
public:
    explicit LengthWatch(QLineEdit *box)
        : QValidator(box)
        , m_box(box)
    {
    }

    State validate(QString &text, int &) const override
    {
        const auto mode = text.size() > ValueBox::kLaidOut ? QLineEdit::NoEcho : QLineEdit::Normal;
        if (m_box->echoMode() != mode)
            m_box->setEchoMode(mode);
        return Acceptable;
    }

private:
    QLineEdit *m_box;
};

} // namespace

ValueBox::ValueBox(QWidget *parent)
    : QLineEdit(parent)
{
    setValidator(new LengthWatch(this));
}

bool ValueBox::drawnAroundCaret() const
{
    return echoMode() == QLineEdit::NoEcho;
}

void ValueBox::paintEvent(QPaintEvent *event)
{
    if (!drawnAroundCaret()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    const QRect r = style()
                        ->subElementRect(QStyle::SE_LineEditContents, &panel, this)
                        .marginsRemoved(textMargins())
                        .adjusted(2, 1, -2, -1);

    const QString all = text();
    const int caret = cursorPosition();
    const int from = std::max(0, caret - kAround);
    const int to = std::min(int(all.size()), caret + kAround);
    QTextLayout layout(all.mid(from, to - from), font());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    layout.endLayout();

    // The caret stays in view at the right edge at most.
    const qreal caretX = line.cursorToX(caret - from);
    const QPointF origin(r.left() - std::max<qreal>(0, caretX - (r.width() - 1)),
                         r.top() + (r.height() - line.height()) / 2);
    QList<QTextLayout::FormatRange> selection;
    if (hasSelectedText()) {
        const int start = std::max(selectionStart() - from, 0);
        const int end = std::min(selectionEnd() - from, to - from);
        if (end > start) {
            QTextLayout::FormatRange range;
            range.start = start;
            range.length = end - start;
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            selection << range;
        }
    }
    p.setClipRect(r);
    p.setPen(palette().color(QPalette::Text));
    layout.draw(&p, origin, selection);
    if (hasFocus())
        p.drawLine(QLineF(origin.x() + caretX, r.top(), origin.x() + caretX, r.bottom()));
}

} // namespace corvala
