// The windows with big inputs: the chooser opening a big folder, a big project loaded. Run on a
// display with a screen reader (or any AT-SPI client) attached to measure what its user waits for;
// offscreen it measures the program alone.
#include "fixtures/big_project.h"
#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "model/project_file.h"
#include "ui/file_chooser/aprifile.h"
#include "ui/main_window/velmarch.h"

#include <benchmark/benchmark.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>

using namespace corvala;

namespace {

// Notes the time of the last event the application delivered, other than our own wake-up timer.
class LastEvent : public QObject
{
public:
    QElapsedTimer clock;
    qint64 last = 0;
    QTimer *wake = nullptr;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        Q_UNUSED(event);
        if (watched != wake)
            last = clock.nsecsElapsed();
        return false;
    }
};

// Runs the event loop until nothing has happened for `quiet` ms; gives the time of the last event.
qint64 settle(LastEvent &seen, int quiet = 300)
{
    QTimer wake;
    wake.setInterval(20);
    seen.wake = &wake;
    wake.start();
    while (seen.clock.nsecsElapsed() - seen.last < qint64(quiet) * 1000000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    seen.wake = nullptr;
    return seen.last;
}

struct Folders
{
    test::TempFolder root;
    QString files;   // 20,000 files
    QString folders; // 3,000 folders
    QString small;

    Folders()
    {
        QDir d(root.path());
        d.mkpath(QStringLiteral("files"));
        d.mkpath(QStringLiteral("small"));
        files = d.filePath(QStringLiteral("files"));
        folders = d.filePath(QStringLiteral("folders"));
        small = d.filePath(QStringLiteral("small"));
        for (int i = 0; i < 20000; ++i) {
            QFile f(files + QStringLiteral("/track %1.wav").arg(i, 5, 10, QLatin1Char('0')));
            f.open(QIODevice::WriteOnly);
        }
        for (int i = 0; i < 3000; ++i)
            d.mkpath(QStringLiteral("folders/album %1").arg(i, 4, 10, QLatin1Char('0')));
    }
};

// A project file of `mb` megabytes made of lines of the longest value a line may hold.
QString bigProject(const QString &folder, int mb)
{
    const QString path = folder + QStringLiteral("/big%1.96k").arg(mb);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    const qint64 want = qint64(mb) * 1000000;
    qint64 written = 0;
    for (int line = 1; line <= kProjectLines; ++line) {
        written += f.write(test::projectLine(line, written < want ? QByteArray(kMaxProjectValue, char('a' + line % 26))
                                                                  : QByteArray()));
    }
    return path;
}

void openFolder(benchmark::State &st, bool manyFiles)
{
    static Folders folders;
    test::TempFolder program;
    program.write(QStringLiteral("Muxman.exe"), QByteArray(600000, '\0'));
    test::RecorderHost host;
    Velmarch window(host, program.path());
    window.startup();
    window.show();
    window.seltrack[0]->click();
    auto *chooser = qobject_cast<Aprifile *>(window.chooser.data());
    LastEvent seen;
    seen.clock.start();
    qApp->installEventFilter(&seen);
    settle(seen);
    const QString big = manyFiles ? folders.files : folders.folders;
    for (auto _ : st) {
        const qint64 start = seen.clock.nsecsElapsed();
        chooser->setDirPath(big);
        const qint64 end = std::max(seen.clock.nsecsElapsed(), settle(seen));
        st.SetIterationTime(double(end - start) / 1e9);
        chooser->setDirPath(folders.small);
        settle(seen);
    }
    qApp->removeEventFilter(&seen);
    chooser->cancel();
}

} // namespace

// 20,000 files: until the list is shown and every event it caused has been handled.
static void BM_ChooserManyFiles(benchmark::State &st)
{
    openFolder(st, true);
}
BENCHMARK(BM_ChooserManyFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 3,000 folders.
static void BM_ChooserManyFolders(benchmark::State &st)
{
    openFolder(st, false);
}
BENCHMARK(BM_ChooserManyFolders)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Loading a big project through the chooser's OK, from the click to the repainted window. Reports the
// peak memory growth in file sizes (goal: at most 2).
static void BM_LoadBigProject(benchmark::State &st)
{
    test::TempFolder program;
    program.write(QStringLiteral("Muxman.exe"), QByteArray(600000, '\0'));
    const QString path = bigProject(program.path(), int(st.range(0)));
    const double fileKb = double(QFileInfo(path).size()) / 1024;
    test::RecorderHost host;
    Velmarch window(host, program.path());
    window.startup();
    window.show();
    double growth = 0;
    for (auto _ : st) {
        st.PauseTiming();
        window.newProject();
        window.loadprogetto->click();
        auto *chooser = qobject_cast<Aprifile *>(window.chooser.data());
        chooser->Text1->setText(path);
        test::resetPeakMemory();
        const qint64 before = test::statusKb("VmRSS:");
        st.ResumeTiming();
        chooser->OKCMD->click();
        QCoreApplication::processEvents();
        st.PauseTiming();
        growth = std::max(growth, double(test::statusKb("VmHWM:") - before) / fileKb);
        if (!host.messages.isEmpty())
            st.SkipWithError("the load reported a failure");
        st.ResumeTiming();
    }
    st.counters["peak_growth_x_file"] = growth;
    st.counters["file_MB"] = fileKb * 1024 / 1e6;
}
BENCHMARK(BM_LoadBigProject)->Arg(32)->Arg(320)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
