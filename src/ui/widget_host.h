/*
 * Declares the Host that talks to the real desktop, with a replaceable parent window for its
 * message boxes.
 */
#pragma once

#include "platform/host.h"

class QWidget;

namespace corvala {

// The Host of the running program: message boxes, beep, processes, file manager.
class WidgetHost : public Host
{
public:
    explicit WidgetHost(QWidget *parent = nullptr) : m_parent(parent) {}
    void setParent(QWidget *parent) { m_parent = parent; }

    void message(const QString &text) override;
    void beep() override;
    qint64 startDetached(const QString &program, const QStringList &arguments) override;
    void openFolder(const QString &folder) override;
    void processEvents() override;
    void quit() override;
    QSize screenSize() const override;
    QSize availableScreenSize() const override;
    bool toolAvailable(const QString &name) const override;

private:
    // Not owned and not tracked: message() reads it when no visible window is active, so it must
    // be null or still alive then.
    QWidget *m_parent;
};

} // namespace corvala
