/*
 * Gives tests a main window that is already started, with shortcuts to its model, controls and
 * open chooser. Construction creates the program file first, then starts and shows the window, and
 * last empties the recorder, so a test sees only the messages it caused itself.
 */
#pragma once

#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "ui/file_chooser/aprifile.h"
#include "ui/main_window/velmarch.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>

namespace corvala::test {

// A started main window over a temporary program folder with a full-size Muxman.exe (no start-up warnings).
struct WindowFixture
{
    // Members are destroyed in reverse order, so the window goes first, while its host and program
    // folder still exist.
    TempFolder program;
    RecorderHost host;
    std::unique_ptr<Velmarch> window;

    WindowFixture()
    {
        program.write(QStringLiteral("Muxman.exe"), QByteArray(600000, '\0'));
        window = std::make_unique<Velmarch>(host, program.path());
        window->startup();
        window->show();
        host.events.clear();
        host.messages.clear();
    }

    Velmarch &w() { return *window; }
    ProjectModel &model() { return window->model(); }

    template <typename T = QWidget>
    T *find(const QString &name)
    {
        // A missing control ends the whole run through qFatal, so callers can use the result
        // without a null check.
        T *found = window->findChild<T *>(name);
        if (!found)
            qFatal("no control %s", qPrintable(name));
        return found;
    }
    QLineEdit *box(const char *name, int row) { return find<QLineEdit>(QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(row)); }
    void click(const QString &button) { find<QPushButton>(button)->click(); }
    void selectGroup(int g) { find<QRadioButton>(QStringLiteral("Option1_%1").arg(g))->click(); }

    Aprifile *chooser() { return qobject_cast<Aprifile *>(window->chooser.data()); }
    // Lets a closed chooser be deleted.
    static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
};

} // namespace corvala::test
