/*
 * Gives screen readers a proper role for this program's windows and a spoken name for progress
 * bars. The factory answers only for top-level widgets of this namespace; for others it returns
 * null, which leaves them to Qt's remaining factories.
 */
#include "mux/app/window_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QProgressBar>

namespace corvala::mux {

namespace {

QAccessibleInterface *factory(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType() || !className.startsWith(QLatin1String("corvala::mux::")))
        return nullptr;
    auto *w = static_cast<QWidget *>(object);
    if (!w->isWindow())
        return nullptr;
    return new QAccessibleWidget(w, w->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window);
}

} // namespace

void installWindowAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

void nameProgressBar(QProgressBar *bar, const QString &what)
{
    auto name = [bar, what] {
        const QString text = what + QStringLiteral(": ") + bar->text();
        // Many values can give the same text; the name is set only when it differs, which spares
        // screen readers repeated change events.
        if (bar->accessibleName() != text)
            bar->setAccessibleName(text);
    };
    name();
    QObject::connect(bar, &QProgressBar::valueChanged, bar, name);
}

} // namespace corvala::mux
