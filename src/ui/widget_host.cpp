/*
 * Carries out the Host calls through Qt: dialogs, the system beep, processes, the file manager and
 * screen sizes. Each call stands alone, and the one thing kept between them is the fallback parent
 * that message() uses.
 */
#include "ui/widget_host.h"

#include "platform/paths.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QUrl>

namespace corvala {

void WidgetHost::message(const QString &text)
{
    // Over the window in use (the chooser when its OK asked), centred on it; it stays on top after.
    QWidget *over = QApplication::activeWindow();
    // No window of this program is active while another program has the focus; the box then falls
    // back to m_parent, and has no parent if that is null too.
    if (!over || !over->isVisible())
        over = m_parent;
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Corvala"), text, QMessageBox::Ok, over);
    // Plain text keeps a path or name containing angle brackets from being taken for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void WidgetHost::beep()
{
    QApplication::beep();
}

qint64 WidgetHost::startDetached(const QString &program, const QStringList &arguments)
{
    qint64 pid = 0;
    // A failed start gives 0, so callers can tell it from a real process id.
    if (!QProcess::startDetached(program, arguments, QString(), &pid))
        return 0;
    return pid;
}

void WidgetHost::openFolder(const QString &folder)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

void WidgetHost::processEvents()
{
    QApplication::processEvents();
}

void WidgetHost::quit()
{
    QCoreApplication::exit(0);
}

QSize WidgetHost::screenSize() const
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry().size() : QSize(1024, 768);
}

QSize WidgetHost::availableScreenSize() const
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().size() : QSize(1024, 768);
}

bool WidgetHost::toolAvailable(const QString &name) const
{
    return executableOnPath(name);
}

} // namespace corvala
