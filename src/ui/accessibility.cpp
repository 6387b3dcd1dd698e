#include "ui/accessibility.h"

#include "ui/file_chooser/drive_list.h"
#include "ui/main_window/subtitle_swatch.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace corvala {

namespace {

// A top-level window of ours: a frame (role Window) or a dialog, named by its caption.
class WindowAccessible : public QAccessibleWidget
{
public:
    explicit WindowAccessible(QWidget *w)
        : QAccessibleWidget(w, w->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window)
    {
    }
};

// The swatch: a button whose press is the double-click.
class SwatchAccessible : public QAccessibleWidget
{
public:
    explicit SwatchAccessible(SubtitleSwatch *swatch)
        : QAccessibleWidget(swatch, QAccessible::Button)
    {
    }

    QStringList actionNames() const override { return {pressAction()}; }
    QString localizedActionDescription(const QString &name) const override
    {
        return name == pressAction() ? QStringLiteral("Next subtitle colour") : QString();
    }
    void doAction(const QString &name) override
    {
        if (name == pressAction() && widget()->isEnabled())
            emit static_cast<SubtitleSwatch *>(widget())->nextColourRequested();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

// The drive list: a combo box named by its accessible name (Qt names a combo box by its current text
// on Linux), its entry as the value, its pop-up list as the one child.
class DriveBoxAccessible : public QAccessibleWidget
{
public:
    explicit DriveBoxAccessible(QComboBox *box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
    }

    QComboBox *box() const { return static_cast<QComboBox *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return box()->currentText();
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = box()->view()->isVisible();
        s.editable = false;
        return s;
    }
    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    void doAction(const QString &name) override
    {
        if (name != showMenuAction() && name != pressAction())
            return;
        if (box()->view()->isVisible())
            box()->hidePopup();
        else
            box()->showPopup();
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
};

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *w = static_cast<QWidget *>(object);
    if (className == QLatin1String(SubtitleSwatch::staticMetaObject.className()))
        return new SwatchAccessible(static_cast<SubtitleSwatch *>(w));
    if (className == QLatin1String(DriveBox::staticMetaObject.className()))
        return new DriveBoxAccessible(static_cast<QComboBox *>(w));
    // Our own window classes; Qt would offer them as a plain client area ("filler").
    if (w->isWindow() && className.startsWith(QLatin1String("corvala::")))
        return new WindowAccessible(w);
    return nullptr;
}

} // namespace

void installAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

} // namespace corvala
