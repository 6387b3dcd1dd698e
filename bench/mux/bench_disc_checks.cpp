// Wall time of the disc check on a disc of about 1 GB (4 x 7 minutes of 96 kHz 24-bit audio),
// against reading the same VOB file with plain 4 MiB reads and against `cp` of the disc plus `sync`. The WAVs and the disc go to
// CORVALA_BENCH_DIR (default: a temporary folder) and are removed at the end.

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
#include "mux/check/disc_checks.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/title_plan.h"
#include "platform/unique_fd.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace corvala::mux;

namespace {

// Times the disc check on one generated album and sets it beside two reference times, a plain read
// of the title's VOB files and a cp with sync. The first call of fixture() writes the WAVs, builds
// the disc and computes the audio digests, and the three benchmarks then share that result. The
// two reference benchmarks leave their latest time in the fixture, and BM_CheckDisc divides its
// own time by these, so they have to run before it. Setup stays out of the results because each
// benchmark reports just what its own timer measured.
constexpr int kTracks = 4;
// 40,320,000 frames of 6 bytes are about 242 MB a track, so four tracks give about 968 MB of
// samples.
constexpr qint64 kFramesPerTrack = 96000LL * 420; // 7 minutes

struct Fixture
{
    std::unique_ptr<QTemporaryDir> dir;
    AlbumPlan plan;
    TitlePlan title;
    // Seconds of the latest BM_ReadVobs run, overwritten by each repetition; while it is 0,
    // BM_CheckDisc leaves out the ratio.
    double readSeconds = 0;
    double copySeconds = 0;
    AudioDigests digests; // as the muxer makes them

    QString path(const QString &name) const { return dir->path() + QLatin1Char('/') + name; }
};

Fixture &fixture()
{
    static Fixture f;
    // dir doubles as the mark that the album exists, so later calls return at once. It belongs to
    // a static, so the folder is removed when the program exits normally.
    if (f.dir)
        return f;
    const QString base = qEnvironmentVariableIsSet("CORVALA_BENCH_DIR") ? qEnvironmentVariable("CORVALA_BENCH_DIR")
                                                                          : QDir::tempPath();
    f.dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/corvala-bench-checks-XXXXXX"));
    QImage picture(720, 576, QImage::Format_RGB32);
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x)
            picture.setPixel(x, y, qRgb(x * 255 / 720, y * 255 / 576, (x ^ y) & 0xFF));
    picture.save(f.path("still.bmp"), "BMP");

    f.plan.projectName = QStringLiteral("Benchmark");
    f.plan.destination = f.path("disc/VIDEO_TS");
    f.plan.standard = VideoStandard::Pal;
    std::vector<char> block(6 * 96000); // one second
    // The generator's state runs on through the tracks, so their samples differ, yet each run of
    // the program makes the same bytes. The first step gives 1015568748, whose top byte is 60; the
    // low bits would repeat after a few steps.
    quint32 x = 1;
    for (int t = 1; t <= kTracks; ++t) {
        const QString wav = f.path(QStringLiteral("track%1.wav").arg(t));
        QFile out(wav);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(wav));
        const qint64 frames = kFramesPerTrack + t; // odd and even counts
        // The length is given because the header contains zero bytes, which would otherwise end
        // the string early.
        QByteArray header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\x06\0\x18\0data\0\0\0\0", 44);
        qToLittleEndian<quint32>(quint32(36 + frames * 6), header.data() + 4);
        qToLittleEndian<quint32>(96000, header.data() + 24);
        qToLittleEndian<quint32>(576000, header.data() + 28);
        qToLittleEndian<quint32>(quint32(frames * 6), header.data() + 40);
        out.write(header);
        for (qint64 left = frames * 6; left > 0;) {
            for (char &c : block) {
                x = x * 1664525u + 1013904223u;
                c = char(x >> 24);
            }
            const qint64 n = std::min<qint64>(left, qint64(block.size()));
            out.write(block.data(), n);
            left -= n;
        }
        out.close();
        TrackPlan tp;
        tp.number = t;
        tp.name = QStringLiteral("Movement %1").arg(t);
        tp.picture = f.path("still.bmp");
        tp.pictureSize = QSize(720, 576);
        // Reads the header back from the file, so out has to be closed first for its buffered
        // bytes to be there.
        tp.audio = *readWavInfo(wav);
        f.plan.tracks << tp;
    }
    f.title = planTitle(f.plan);
    DiscRunOptions options;
    options.verify = false;
    DiscRunObserver observer;
    RunControl control;
    const DiscRunOutcome out = runDisc(f.plan, options, observer, control);
    if (!out.ok)
        qFatal("build failed: %s", qPrintable(out.error));
    QList<TrackAudio> sources;
    for (const TrackPlan &t : f.plan.tracks)
        sources << t.audio;
    TitleAudio lpcm(sources);
    std::vector<char> chunk(12 << 16);
    // The digests are fetched after total() bytes have been read in order, so that they cover the
    // whole title. The samples themselves are thrown away.
    for (qint64 left = lpcm.total(); left > 0;) {
        const qint64 n = std::min<qint64>(left, qint64(chunk.size()));
        lpcm.read(chunk.data(), n);
        left -= n;
    }
    f.digests = lpcm.digests();
    return f;
}

// The floor: the title's VOB files read once with 4 MiB reads.
void BM_ReadVobs(benchmark::State &state)
{
    Fixture &f = fixture();
    std::vector<char> buf(4 << 20);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        qint64 total = 0;
        for (const QString &name : QDir(f.plan.destination).entryList({QStringLiteral("VTS_01_*.VOB")}, QDir::Files)) {
            const corvala::UniqueFd fd(::open(QFile::encodeName(f.plan.destination + QLatin1Char('/') + name).constData(), O_RDONLY));
            for (ssize_t r; (r = ::read(fd.get(), buf.data(), buf.size())) > 0;)
                total += r;
        }
        f.readSeconds = timer.elapsed() / 1000.0;
        state.SetIterationTime(f.readSeconds);
        state.counters["disc_MB"] = double(total) / 1e6;
    }
}

// The yardstick: `cp -r` of the disc folder, then `sync`; the copy is removed untimed.
void BM_CopySync(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString copy = f.path("copy");
    for (auto _ : state) {
        // With the folder still there, cp -r would put the disc inside it instead of creating it.
        // The sync before the timer keeps earlier unwritten data out of the measured one.
        QDir(copy).removeRecursively();
        ::sync();
        QElapsedTimer timer;
        timer.start();
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-r"), f.plan.destination, copy}) != 0
            || QProcess::execute(QStringLiteral("sync"), {}) != 0)
            qFatal("cp or sync failed");
        f.copySeconds = timer.elapsed() / 1000.0;
        state.SetIterationTime(f.copySeconds);
    }
    QDir(copy).removeRecursively();
}

// Arg 0: the audio compared with the sources read again; 1: with the digests made while muxing.
void BM_CheckDisc(benchmark::State &state)
{
    Fixture &f = fixture();
    const bool digests = state.range(0) == 1;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        try {
            checkDisc(QStringLiteral(CORVALA_MUX_PROGRAM), f.plan.destination, f.plan, f.title, nullptr, {}, digests ? std::optional(f.digests) : std::nullopt);
        } catch (const MuxError &e) {
            qFatal("check failed: %s", qPrintable(failureText(e, f.plan)));
        }
        const double s = timer.elapsed() / 1000.0;
        state.SetIterationTime(s);
        // A check of 6 s against a read of 2 s gives 3. The guard avoids a division by zero when a
        // filter has left out BM_ReadVobs.
        if (f.readSeconds > 0)
            state.counters["x_read"] = s / f.readSeconds;
        if (f.copySeconds > 0)
            state.counters["x_cp_sync"] = s / f.copySeconds;
    }
}

double minOf(const std::vector<double> &v)
{
    // v must not be empty, since the end iterator would then be dereferenced; the library passes
    // one value for each repetition.
    return *std::min_element(v.begin(), v.end());
}

double maxOf(const std::vector<double> &v)
{
    return *std::max_element(v.begin(), v.end());
}

// Five runs each; the median, min and max are reported.
BENCHMARK(BM_ReadVobs)->UseManualTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf)->Unit(benchmark::kSecond);
BENCHMARK(BM_CopySync)->UseManualTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf)->Unit(benchmark::kSecond);
// Registered last, because benchmarks run in order of registration by default and the ratios need
// the times of the two above.
BENCHMARK(BM_CheckDisc)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Repetitions(5)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // Has to be set before QGuiApplication is constructed, which picks its platform plugin then;
    // offscreen needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
