/*
 * Turns a command line into one of three jobs: copying a disc back into files, a build with text
 * progress, or a build shown in a window. main first lets an isolated helper process do its work
 * and leave, then sets up the signals, and only then parses the options into one Arguments value
 * that the later steps read. The Qt application object is created after the job is chosen, because
 * its type depends on it. A refused command line ends with status 64, a failed extraction with 1.
 */
#include "mux/extract/disc_extract.h"
#include "mux/image/isolated_entry_points.h"
#include "mux/input/mux_error.h"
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
#include <optional>

namespace {

// Standard error is the default, for a command line that is refused; --help passes standard
// output, so the text can be piped.
void usage(std::FILE *to = stderr)
{
    std::fputs("usage: corvala-mux <script> [-run] [--text] [--iso FILE] [--burn DEVICE]\n"
               "       corvala-mux --extract DISC FOLDER [--flac]\n"
               "       corvala-mux --help | --version\n"
               "  Builds the DVD-Video files that the muxer script describes.\n"
               "  -run        build at once (otherwise the plan is shown and the window waits for Build)\n"
               "  --text      no window: one progress line per step on standard output\n"
               "  --iso FILE  once the disc is built and verified, write and check a DVD image of it in FILE\n"
               "  --burn DEVICE  then write the disc onto the blank DVD in the writer DEVICE (e.g. /dev/sr0)\n"
               "              with xorriso and read it back to check it\n"
               "  --extract DISC FOLDER  read a DVD-Video disc (a VIDEO_TS folder, the folder above it, or an ISO\n"
               "              image) back into FOLDER: one file per chapter, \"01 Title.wav\", .ac3 or .dts,\n"
               "              the audio exactly as the disc holds it\n"
               "  --flac      with --extract: FLAC files in place of WAV\n",
               to);
}

// Minutes are not carried into hours: 3725.5 s gives 3725500 ms, shown as "62:05.500". A negative
// length means it is not known.
QString timeText(double seconds)
{
    if (seconds < 0)
        return QStringLiteral("length unknown");
    // Rounding comes before the split, so that a carry reaches every part: 59.9996 s becomes 60000
    // ms and prints as "1:00.000", never with 60 in the seconds place.
    const qint64 ms = qRound64(seconds * 1000);
    return QStringLiteral("%1:%2.%3").arg(ms / 60000).arg(ms / 1000 % 60, 2, 10, QLatin1Char('0')).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// --extract DISC FOLDER [--flac]: each file as it is written, and how long it plays.
int runExtract(const char *disc, const char *folder, bool flac)
{
    corvala::mux::ExtractOptions options;
    options.flac = flac;
    // Declared outside the try block, so the catch can still report how many files the callback
    // had counted before the error.
    int written = 0;
    const QString out = QString::fromLocal8Bit(folder);
    try {
        corvala::mux::extractDisc(QString::fromLocal8Bit(disc), out, options, [&](const corvala::mux::ExtractedTrack &t) {
            std::printf("Wrote %s: %s, %s.\n", qPrintable(t.fileName), qPrintable(timeText(t.seconds)), qPrintable(t.format));
            // Into a pipe or a file, stdio would hold the lines back in its buffer; flushing shows
            // each one as soon as its track is done.
            std::fflush(stdout);
            ++written;
        }, [](const QString &note) {
            std::printf("Note: %s.\n", qPrintable(note));
            std::fflush(stdout);
        });
    } catch (const corvala::mux::MuxError &e) {
        std::fprintf(stderr, "corvala-mux: %s.\n", qPrintable(e.reason()));
        std::fprintf(stderr, "corvala-mux: stopped after %d complete file%s; the file being written was removed.\n",
                     written, written == 1 ? "" : "s");
        return 1;
    }
    std::printf("%d file%s in %s.\n", written, written == 1 ? "" : "s", qPrintable(out));
    return 0;
}

// A platform named in QT_QPA_PLATFORM decides alone: "offscreen" and "minimal" count as no
// display, also with parameters after the name, and any other name counts as one. Only when it is
// empty do the X11 and Wayland variables matter, and one of them is enough.
bool noDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.startsWith("offscreen") || platform.startsWith("minimal"))
        return true;
    return platform.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// What the command line asks for.
struct Arguments
{
    bool run = false, text = false, flac = false;
    // These point into argv and own nothing. Null means the option was not given, which differs
    // from an empty string.
    const char *script = nullptr;
    const char *extract = nullptr;
    const char *extractTo = nullptr;
    const char *image = nullptr;
    const char *burn = nullptr;
};

// Reads the options into a; the exit status when they end the program (usage, help, version).
std::optional<int> parseArguments(int argc, char *argv[], Arguments &a)
{
    // Options may come in any order. A word that matches none of them is taken as the script, and
    // a second such word is refused.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-run") == 0 || std::strcmp(argv[i], "--run") == 0)
            a.run = true;
        else if (std::strcmp(argv[i], "--iso") == 0) {
            // A repeated --iso is refused. An empty name passes here, unlike with --burn, because
            // main answers it with a message of its own.
            if (i + 1 >= argc || a.image) {
                usage();
                return 64;
            }
            a.image = argv[++i];
        } else if (std::strcmp(argv[i], "--burn") == 0) {
            if (i + 1 >= argc || a.burn || !*argv[i + 1]) {
                usage();
                return 64;
            }
            a.burn = argv[++i];
        }
        else if (std::strcmp(argv[i], "--extract") == 0) {
            // Both values must follow: with argc 4, --extract at index 1 passes (3 < 4), at index
            // 2 it does not.
            if (i + 2 >= argc || a.extract || !*argv[i + 1] || !*argv[i + 2]) {
                usage();
                return 64;
            }
            a.extract = argv[++i];
            a.extractTo = argv[++i];
        } else if (std::strcmp(argv[i], "--flac") == 0)
            a.flac = true;
        else if (std::strcmp(argv[i], "--text") == 0)
            a.text = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("corvala-mux %s\n", CORVALA_VERSION);
            return 0;
        } else if (!a.script)
            a.script = argv[i];
        else {
            usage();
            return 64;
        }
    }
    // No status means carry on. Which options go together is left to main, since that is known
    // only after the last one is read.
    return std::nullopt;
}

// No window: one progress line per step on standard output.
int runText(int &argc, char *argv[], const Arguments &a, const corvala::mux::DiscRunOptions &options,
            const QString &imagePath)
{
    // Qt keeps a reference to argc for as long as the application object lives, so argc comes in
    // by reference from main and not as a copy.
    QCoreApplication app(argc, argv);
    corvala::mux::BurnRequest burnRequest;
    if (a.burn)
        burnRequest.device = QString::fromLocal8Bit(a.burn);
    const int status = corvala::mux::runTextMode(QString::fromLocal8Bit(a.script), a.run, options, imagePath, {}, burnRequest);
    if (corvala::mux::stopRequested())
        corvala::mux::waitForStop(); // the stop's exit status and message, not this run's
    return status;
}

// Shows the plan in a window and runs the event loop until it ends. The exit status is the
// window's own; what exec() returns is not used.
int runWindow(int &argc, char *argv[], const Arguments &a, const corvala::mux::DiscRunOptions &options,
              const QString &imagePath)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("corvala-mux"));
    corvala::mux::ProgressWindow window(corvala::mux::loadPlan(QString::fromLocal8Bit(a.script)), options);
    if (a.image)
        window.setImageTarget(imagePath);
    if (a.burn)
        window.setBurnTarget(QString::fromLocal8Bit(a.burn));
    // Started with -run, as "&Create" starts it, the window leaves the keyboard focus where it is: on the
    // front end's message box that says the build was launched.
    window.setAttribute(Qt::WA_ShowWithoutActivating, a.run);
    window.show();
    // Queued, so startRun is called from the event loop once exec() is running. The image and burn
    // targets set above are in place by then.
    if (a.run)
        QMetaObject::invokeMethod(&window, &corvala::mux::ProgressWindow::startRun, Qt::QueuedConnection);
    app.exec();
    if (corvala::mux::stopRequested())
        corvala::mux::waitForStop();
    return window.exitStatus();
}

} // namespace

// A negative status from runIsolatedHelper means an ordinary run, which goes on to the signals and
// options below.
int main(int argc, char *argv[])
{
    // A helper process that reads a disc for the check: nothing of the program's own starts in it.
    if (const int status = corvala::mux::runIsolatedHelper(argc, argv, corvala::mux::engineEntryPoints()); status >= 0)
        return status;
    // Writing to a pipe whose reader has gone then fails with an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    corvala::mux::installStopSignalHandlers();
    Arguments a;
    // Tests whether there is a status, not its value: the 0 from --help must end the program too.
    if (const std::optional<int> status = parseArguments(argc, argv, a))
        return *status;
    if (a.extract) {
        // Extraction shares no option with a build except --text, which is let through and changes
        // nothing, as no window opens here.
        if (a.script || a.run || a.image || a.burn) {
            usage();
            return 64;
        }
        QCoreApplication app(argc, argv);
        return runExtract(a.extract, a.extractTo, a.flac);
    }
    // A build needs a script, and --flac belongs to --extract alone.
    if (!a.script || a.flac) {
        usage();
        return 64;
    }
    corvala::mux::DiscRunOptions options;
    // This very program, even should its file be replaced while it runs.
    options.helper = QStringLiteral("/proc/self/exe");
    // Must be caught before imagePath is made: runText receives only the path, where an empty name
    // would look the same as no --iso.
    if (a.image && !*a.image) {
        std::fputs("corvala-mux: --iso needs the name of the image file.\n", stderr);
        usage();
        return 64;
    }
    const QString imagePath = a.image ? QString::fromLocal8Bit(a.image) : QString();
    // Without a display QApplication would abort at startup, so the program falls back to text
    // progress as if --text had been given.
    if (a.text || noDisplay())
        return runText(argc, argv, a, options, imagePath);
    return runWindow(argc, argv, a, options, imagePath);
}
