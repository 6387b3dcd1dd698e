#pragma once

#include <QSize>
#include <QString>
#include <QStringList>

namespace corvala {

// Everything a command does to the outside world; the window owns the real one, tests pass a recorder.
class Host
{
public:
    virtual ~Host() = default;
    // Modal message box, OK button only, no icon, title "Corvala".
    virtual void message(const QString &text) = 0;
    virtual void beep() = 0;
    // Starts a program detached; returns its process id, 0 when it could not start.
    virtual qint64 startDetached(const QString &program, const QStringList &arguments) = 0;
    virtual void openFolder(const QString &folder) = 0;
    // Lets pending window events run.
    virtual void processEvents() = 0;
    // Ends the program at once, without the shut-down step.
    virtual void quit() = 0;
    virtual QSize screenSize() const = 0;
    // The part of the screen a window may take: without panels and docks.
    virtual QSize availableScreenSize() const = 0;
    // True when a tool of this name can be started from PATH.
    virtual bool toolAvailable(const QString &name) const = 0;
};

} // namespace corvala
