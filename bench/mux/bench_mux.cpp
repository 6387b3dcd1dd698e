// Wall time of a whole corvala-mux build (muxing, dvdauthor, verification) on about 1 GB of
// 96 kHz 24-bit WAV, against copying the same WAVs with cp and against dvdauthor alone on the
// finished program streams. Peak memory of this process and of the largest child is reported.
// The WAVs go to CORVALA_BENCH_DIR (default: a temporary folder) and are removed at the end.

#include "mux/build_plan.h"
#include "mux/disc_builder.h"
#include "mux/ps_muxer.h"
#include "mux/still_video.h"
#include "mux/subtitle_image.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace corvala::mux;

namespace {

constexpr int kTracks = 4;
constexpr qint64 kFramesPerTrack = 96000LL * 434; // 4 x 250 MB: about 1 GB, 29 minutes

struct Fixture
{
    std::unique_ptr<QTemporaryDir> dir;
    BuildPlan plan;
    double dvdauthorSeconds = 0;
    double cpSeconds = 0;

    QString path(const QString &name) const { return dir->path() + QLatin1Char('/') + name; }
};

Fixture &fixture()
{
    static Fixture f;
    if (f.dir)
        return f;
    const QString base = qEnvironmentVariableIsSet("CORVALA_BENCH_DIR") ? qEnvironmentVariable("CORVALA_BENCH_DIR")
                                                                          : QDir::tempPath();
    f.dir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/corvala-bench-mux-XXXXXX"));
    QImage picture(720, 576, QImage::Format_RGB32);
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x)
            picture.setPixel(x, y, qRgb(x * 255 / 720, y * 255 / 576, (x ^ y) & 0xFF));
    picture.save(f.path("still.bmp"), "BMP");
    QImage sub(720, 576, QImage::Format_RGB32);
    sub.fill(qRgb(192, 192, 192));
    for (int y = 340; y < 400; ++y)
        for (int x = 250; x < 470; ++x)
            if ((x / 20) % 2 == 0)
                sub.setPixel(x, y, qRgb(0, 0, 0));
    sub.save(f.path("subpict1.bmp"), "BMP");

    f.plan.projectName = QStringLiteral("Benchmark");
    f.plan.destination = f.path("disc/Video_ts");
    f.plan.standard = VideoStandard::Pal;
    std::vector<char> block(6 * 96000); // one second
    for (int t = 1; t <= kTracks; ++t) {
        const QString wav = f.path(QStringLiteral("track%1.wav").arg(t));
        QFile out(wav);
        out.open(QIODevice::WriteOnly);
        const qint64 frames = kFramesPerTrack + t; // odd and even counts
        QByteArray header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\x06\0\x18\0data\0\0\0\0", 44);
        qToLittleEndian<quint32>(quint32(36 + frames * 6), header.data() + 4);
        qToLittleEndian<quint32>(96000, header.data() + 24);
        qToLittleEndian<quint32>(576000, header.data() + 28);
        qToLittleEndian<quint32>(quint32(frames * 6), header.data() + 40);
        out.write(header);
        quint32 seed = 12345u * t;
        for (qint64 done = 0; done < frames;) {
            const qint64 n = std::min<qint64>(96000, frames - done);
            for (qint64 i = 0; i < n * 6; ++i) {
                seed = seed * 1664525u + 1013904223u;
                block[size_t(i)] = char(seed >> 24);
            }
            out.write(block.data(), n * 6);
            done += n;
        }
        out.close();
        QString why;
        TrackPlan tp;
        tp.number = t;
        tp.name = QStringLiteral("Track %1").arg(t);
        tp.audio = *readWavInfo(wav, &why);
        tp.picture = f.path("still.bmp");
        tp.pictureSize = QSize(720, 576);
        if (t == 1) {
            SubtitlePlan s;
            s.bitmap = f.path("subpict1.bmp");
            s.startSeconds = 1;
            s.endSeconds = 6;
            s.textRgb = 0xFF8000;
            tp.subtitle = s;
        }
        f.plan.tracks << tp;
    }
    f.plan.estimatedBytes = estimateDiscBytes(f.plan.tracks);
    return f;
}

double run(const QString &program, const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    p.waitForFinished(-1);
    if (p.exitCode() != 0)
        qFatal("%s failed", qPrintable(program));
    return timer.elapsed() / 1000.0;
}

void BM_CopyWavs(benchmark::State &state)
{
    Fixture &f = fixture();
    for (auto _ : state) {
        QDir(f.path("copy")).removeRecursively();
        QDir().mkpath(f.path("copy"));
        QStringList args;
        for (const TrackPlan &t : f.plan.tracks)
            args << t.audio.path;
        args << f.path("copy");
        const double s = run(QStringLiteral("cp"), args) + run(QStringLiteral("sync"), {});
        f.cpSeconds = s;
        state.SetIterationTime(s);
    }
    QDir(f.path("copy")).removeRecursively();
}

// dvdauthor alone on the finished streams: segments muxed (and the subtitle added) beforehand.
void BM_DvdauthorAlone(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString work = f.path("streams");
    QDir().mkpath(work);
    QStringList segments;
    ChildRegistry children;
    for (const TrackPlan &t : f.plan.tracks) {
        const StillGop gop = encodeStillGop(t, f.plan.standard, QStringLiteral("ffmpeg"), work, &children,
                                            maxVideoRate(t.audio));
        const QString seg = work + QStringLiteral("/segment_%1.vob").arg(t.number);
        const int fd = ::open(QFile::encodeName(seg).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        FdSink sink(fd, seg);
        const FrameRate rate = FrameRate::of(f.plan.standard);
        muxSegment(gop, rate.framesFor(t.audio.frames, t.audio.sampleRate), rate, t.audio, sink);
        ::close(fd);
        if (t.subtitle) {
            subtitleOverlay(QImage(t.subtitle->bitmap), QSize(720, 576), t.subtitle->textRgb).save(work + "/sub.png");
            QFile x(work + "/sub.xml");
            x.open(QIODevice::WriteOnly);
            x.write(QStringLiteral("<subpictures format=\"PAL\"><stream><spu start=\"00:00:01.00\" end=\"00:00:06.00\" "
                                   "image=\"%1/sub.png\" force=\"yes\"/></stream></subpictures>\n")
                        .arg(work)
                        .toUtf8());
            x.close();
            QProcess p;
            p.setStandardInputFile(seg);
            p.setStandardOutputFile(seg + ".sub");
            p.setStandardErrorFile(QProcess::nullDevice());
            p.start(QStringLiteral("spumux"), {QStringLiteral("-m"), QStringLiteral("dvd"), work + "/sub.xml"});
            p.waitForFinished(-1);
            QFile::remove(seg);
            QFile::rename(seg + ".sub", seg);
        }
        segments << seg;
    }
    QFile xml(work + "/dvdauthor.xml");
    xml.open(QIODevice::WriteOnly);
    xml.write(dvdauthorXml(f.plan, segments).toUtf8());
    xml.close();
    for (auto _ : state) {
        QDir(work + "/out").removeRecursively();
        const double s = run(QStringLiteral("dvdauthor"), {QStringLiteral("-o"), work + "/out", QStringLiteral("-x"),
                                                           work + "/dvdauthor.xml"})
                         + run(QStringLiteral("sync"), {});
        f.dvdauthorSeconds = s;
        state.SetIterationTime(s);
    }
    QDir(work).removeRecursively();
}

// This program's own multiplexing of all tracks, into /dev/null.
void BM_MuxOnly(benchmark::State &state)
{
    Fixture &f = fixture();
    ChildRegistry children;
    QTemporaryDir work;
    QList<StillGop> gops;
    for (const TrackPlan &t : f.plan.tracks)
        gops << encodeStillGop(t, f.plan.standard, QStringLiteral("ffmpeg"), work.path(), &children, maxVideoRate(t.audio));
    const FrameRate rate = FrameRate::of(f.plan.standard);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int fd = ::open("/dev/null", O_WRONLY);
        FdSink sink(fd, QStringLiteral("/dev/null"));
        for (int i = 0; i < f.plan.tracks.size(); ++i) {
            const WavInfo &w = f.plan.tracks[i].audio;
            muxSegment(gops[i], rate.framesFor(w.frames, w.sampleRate), rate, w, sink);
        }
        ::close(fd);
        state.SetIterationTime(timer.elapsed() / 1000.0);
    }
}

struct Quiet : BuildObserver
{
};

void BM_CorvalaMuxBuild(benchmark::State &state)
{
    Fixture &f = fixture();
    const bool verify = state.range(0) != 0;
    for (auto _ : state) {
        QDir(f.path("disc")).removeRecursively();
        Quiet observer;
        BuildControl control;
        QElapsedTimer timer;
        timer.start();
        BuildOptions options;
        options.verify = verify;
        const BuildOutcome out = buildDisc(f.plan, options, observer, control);
        run(QStringLiteral("sync"), {});
        const double s = timer.elapsed() / 1000.0;
        if (!out.ok)
            qFatal("build failed: %s", qPrintable(out.error));
        state.SetIterationTime(s);
        state.counters["disc_MB"] = double(out.discBytes) / 1e6;
        if (f.dvdauthorSeconds > 0)
            state.counters["x_dvdauthor_alone"] = s / f.dvdauthorSeconds;
        if (f.cpSeconds > 0)
            state.counters["x_cp"] = s / f.cpSeconds;
    }
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    state.counters["peak_MB_self"] = double(self.ru_maxrss) / 1024.0;
    state.counters["peak_MB_largest_child"] = double(kids.ru_maxrss) / 1024.0;
    QDir(f.path("disc")).removeRecursively();
}

BENCHMARK(BM_CopyWavs)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DvdauthorAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_MuxOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
// Argument 1: the whole build with its check; 0: without the check.
BENCHMARK(BM_CorvalaMuxBuild)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
