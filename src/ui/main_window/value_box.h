#pragma once

#include <QLineEdit>

namespace corvala {

// A text box for values of any length. Laying out a whole text of a megabyte takes the line edit
// seconds and tens of megabytes, so a text longer than kLaidOut characters is drawn around the caret
// only. The box's text is always the whole value.
class ValueBox : public QLineEdit
{
    Q_OBJECT
public:
    explicit ValueBox(QWidget *parent = nullptr);

    static constexpr qsizetype kLaidOut = 4096;

    // True while the text is too long to be laid out whole.
    bool drawnAroundCaret() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace corvala
