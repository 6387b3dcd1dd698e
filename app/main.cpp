/*
 * Answers --version or --help and exits, or else opens the main window and runs its event loop. A
 * stop signal travels through a pipe: the handler writes one byte, then a notifier in the event
 * loop reads it and closes the window. The handlers go in before the window is built, so an early
 * signal waits in the pipe until the loop runs.
 */
#include "ui/main_window/velmarch.h"
#include "ui/widget_host.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Both ends stay -1 when pipe2 fails; then no handler is installed, the signals keep their former
// action and main makes no notifier.
int closePipe[2] = {-1, -1};

void requestClose(int)
{
    // A signal handler may call only async-signal-safe functions, and write is one. A full pipe
    // loses nothing, as the bytes already in it will close the window.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(closePipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window as the user would, so the working state is saved.
void closeOnSignals()
{
    if (::pipe2(closePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = requestClose;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvala %s\n", CORVALA_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: corvala [--help] [--version]\n"
                        "  Authors audio-only DVD-Video discs with high-resolution sound: opens the main window.\n"
                        "  corvala-mux, beside this program, makes the disc.\n"
                        "  The working state is kept in init.txt in the program folder when that folder can be\n"
                        "  written, else in $XDG_CONFIG_HOME/corvala (by default ~/.config/corvala).\n"
                        "  --help     show this text\n"
                        "  --version  show the version\n");
            return 0;
        }
    }
    closeOnSignals();

    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setApplicationName(QStringLiteral("Corvala"));
    QApplication::setApplicationVersion(QStringLiteral(CORVALA_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.corvala.Corvala"));

    corvala::WidgetHost host;
    corvala::Velmarch window(host, QCoreApplication::applicationDirPath());
    host.setParent(&window);
    window.startup();
    window.show();
    if (closePipe[0] >= 0) {
        auto *notifier = new QSocketNotifier(closePipe[0], QSocketNotifier::Read, &window);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char byte;
            // Empties the pipe so that the notifier does not fire again for the same signals: two
            // quick signals leave two bytes but cause one close. O_NONBLOCK makes the last read
            // fail instead of hanging the window.
            while (::read(closePipe[0], &byte, 1) > 0) {
            }
            window.close();
        });
    }
    return app.exec();
}
