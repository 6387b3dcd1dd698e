#include "mux/run/disc_run.h"
#include "mux/run/stop_signals.h"
#include "mux/app/progress_window.h"
#include "mux/app/text_progress.h"

#include <QApplication>
#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void usage(std::FILE *to = stderr)
{
    std::fputs("usage: corvala-mux <script> [-run] [--text] [--iso FILE] [--burn DEVICE]\n"
               "       corvala-mux --help | --version\n"
               "  Builds the DVD-Video files that the muxer script describes.\n"
               "  -run        build at once (otherwise the plan is shown and the window waits for Build)\n"
               "  --text      no window: one progress line per step on standard output\n"
               "  --iso FILE  once the disc is built and verified, write and check a DVD image of it in FILE\n"
               "  --burn DEVICE  then write the disc onto the blank DVD in the writer DEVICE (e.g. /dev/sr0)\n"
               "              with xorriso and read it back to check it\n",
               to);
}

bool noDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return true;
    return platform.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char *argv[])
{
    std::signal(SIGPIPE, SIG_IGN);
    corvala::mux::installStopSignalHandlers();
    bool run = false, text = false;
    const char *script = nullptr;
    const char *image = nullptr;
    const char *burn = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-run") == 0 || std::strcmp(argv[i], "--run") == 0)
            run = true;
        else if (std::strcmp(argv[i], "--iso") == 0) {
            if (i + 1 >= argc || image) {
                usage();
                return 64;
            }
            image = argv[++i];
        } else if (std::strcmp(argv[i], "--burn") == 0) {
            if (i + 1 >= argc || burn || !*argv[i + 1]) {
                usage();
                return 64;
            }
            burn = argv[++i];
        }
        else if (std::strcmp(argv[i], "--text") == 0)
            text = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvala-mux %s\n", CORVALA_VERSION);
            return 0;
        } else if (!script)
            script = argv[i];
        else {
            usage();
            return 64;
        }
    }
    if (!script) {
        usage();
        return 64;
    }
    corvala::mux::DiscRunOptions options;
    if (image && !*image) {
        std::fputs("corvala-mux: --iso needs the name of the image file.\n", stderr);
        usage();
        return 64;
    }
    const QString imagePath = image ? QString::fromLocal8Bit(image) : QString();
    if (text || noDisplay()) {
        QCoreApplication app(argc, argv);
        corvala::mux::BurnRequest burnRequest;
        if (burn)
            burnRequest.device = QString::fromLocal8Bit(burn);
        const int status = corvala::mux::runTextMode(QString::fromLocal8Bit(script), run, options, imagePath, {}, burnRequest);
        if (corvala::mux::stopRequested())
            corvala::mux::waitForStop(); // the stop's exit status and message, not this run's
        return status;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvala-mux"));
    corvala::mux::ProgressWindow window(corvala::mux::loadPlan(QString::fromLocal8Bit(script)), options);
    if (image)
        window.setImageTarget(imagePath);
    if (burn)
        window.setBurnTarget(QString::fromLocal8Bit(burn));
    // Started with -run, as "&Create" starts it, the window leaves the keyboard focus where it is: on the
    // front end's message box that says the build was launched.
    window.setAttribute(Qt::WA_ShowWithoutActivating, run);
    window.show();
    if (run)
        QMetaObject::invokeMethod(&window, &corvala::mux::ProgressWindow::startRun, Qt::QueuedConnection);
    app.exec();
    if (corvala::mux::stopRequested())
        corvala::mux::waitForStop();
    return window.exitStatus();
}
