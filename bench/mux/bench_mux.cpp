// Wall time of a whole corvala-mux build (stills, sub-pictures, muxing, dvdauthor, the full check)
// against dvdauthor alone on the same title stream, measured side by side in one run, for two
// albums: a long one (4 x 11 min of 96 kHz 24-bit with a detailed picture, about 1.5 GB) and a
// many-track one (99 x 10 s of 48 kHz 16-bit, every track subtitled). Median, min and max of five. Peak memory of this process and of the largest child.
// The files go to CORVALA_BENCH_DIR (default: a temporary folder) and are removed at the end.

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/ps_muxer.h"
#include "mux/run/still_encoder.h"
#include "mux/stream/sub_picture.h"
#include "mux/stream/subtitle_image.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"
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

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace corvala::mux;

namespace {

// Times a whole disc build against dvdauthor alone on the same title, and the multiplexing step by
// itself. makeAlbum writes pictures and WAV files of pseudo-random samples into a temporary folder
// and returns the plan that both benchmarks start from. For the comparison, makeTitleStream turns
// that plan into a finished stream and control file before the loop, which then times dvdauthor
// and runDisc in pairs, each with a closing sync. BM_MuxOnly encodes its still beforehand and
// times muxTitle writing to /dev/null. An album's index in kAlbums is the benchmark argument.
struct Album
{
    int tracks;
    qint64 samples; // per track
    int rate;
    int bits;
    bool subtitles;
};

// The long album holds about 4 x 63,360,000 frames of 6 bytes, 1.52 GB of samples; the other about
// 99 x 480,000 frames of 4 bytes, 190 MB.
const Album kAlbums[] = {
    {4, 96000LL * 660, 96000, 24, false}, // 4 x 11 min, about 1.5 GB
    {99, 48000LL * 10, 48000, 16, true},  // 99 x 10 s
};

QString benchBase()
{
    return qEnvironmentVariableIsSet("CORVALA_BENCH_DIR") ? qEnvironmentVariable("CORVALA_BENCH_DIR") : QDir::tempPath();
}

AlbumPlan makeAlbum(const QString &dir, const Album &a)
{
    // Detailed: gradients, a fine pattern and noise everywhere, hard for the still's encoder.
    QImage picture(720, 576, QImage::Format_RGB32);
    quint32 noise = 7u;
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x) {
            noise = noise * 1664525u + 1013904223u;
            // The top five bits give 0 to 31, so n lies between -16 and 15. Red adds it and green
            // subtracts it, which can leave the byte range: at x = 0 with n = -16 red would be
            // -16, and qRgb would keep just its low byte, 240, without the clamp.
            const int n = int(noise >> 27) - 16;
            picture.setPixel(x, y, qRgb(std::clamp(x * 255 / 720 + n, 0, 255), std::clamp(y * 255 / 576 - n, 0, 255),
                                        ((x ^ y) & 0xFF)));
        }
    picture.save(dir + "/still.bmp", "BMP");
    QImage sub(720, 576, QImage::Format_RGB32);
    sub.fill(qRgb(192, 192, 192));
    for (int y = 340; y < 400; ++y)
        for (int x = 250; x < 470; ++x)
            if ((x / 20) % 2 == 0)
                sub.setPixel(x, y, qRgb(0, 0, 0));
    sub.save(dir + "/sub.bmp", "BMP");

    AlbumPlan plan;
    plan.projectName = QStringLiteral("Benchmark");
    plan.destination = dir + "/disc/Video_ts";
    plan.standard = VideoStandard::Pal;
    // Stereo: 6 bytes for 24-bit and 4 for 16-bit, so block holds one second, 576,000 or 192,000
    // bytes.
    const int frameBytes = 2 * a.bits / 8;
    std::vector<char> block(size_t(frameBytes) * a.rate);
    quint32 seed = 12345u;
    for (int t = 1; t <= a.tracks; ++t) {
        const QString wav = dir + QStringLiteral("/track%1.wav").arg(t);
        QFile out(wav);
        out.open(QIODevice::WriteOnly);
        const qint64 frames = a.samples + t; // odd and even counts
        QByteArray header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0data\0\0\0\0", 44);
        qToLittleEndian<quint32>(quint32(36 + frames * frameBytes), header.data() + 4);
        qToLittleEndian<quint32>(quint32(a.rate), header.data() + 24);
        qToLittleEndian<quint32>(quint32(a.rate * frameBytes), header.data() + 28);
        qToLittleEndian<quint16>(quint16(frameBytes), header.data() + 32);
        qToLittleEndian<quint16>(quint16(a.bits), header.data() + 34);
        qToLittleEndian<quint32>(quint32(frames * frameBytes), header.data() + 40);
        out.write(header);
        for (qint64 done = 0; done < frames;) {
            const qint64 n = std::min<qint64>(a.rate, frames - done);
            for (qint64 i = 0; i < n * frameBytes; ++i) {
                seed = seed * 1664525u + 1013904223u;
                block[size_t(i)] = char(seed >> 24);
            }
            out.write(block.data(), n * frameBytes);
            done += n;
        }
        // Closed here so that the buffered bytes are in the file when readWavInfo opens it.
        out.close();
        TrackPlan tp;
        tp.number = t;
        tp.name = QStringLiteral("Track %1").arg(t);
        tp.audio = *readWavInfo(wav);
        tp.picture = dir + "/still.bmp";
        tp.pictureSize = QSize(720, 576);
        if (a.subtitles) {
            SubtitlePlan s;
            s.bitmap = dir + "/sub.bmp";
            s.startSeconds = 1;
            s.endSeconds = 6;
            s.textRgb = 0xFF8000;
            tp.subtitle = s;
        }
        plan.tracks << tp;
    }
    plan.estimatedBytes = estimateDiscBytes(plan.tracks);
    return plan;
}

// The finished title stream and dvdauthor's control file, made once by this program's own code.
void makeTitleStream(const AlbumPlan &plan, const QString &work)
{
    ChildRegistry children;
    const TitlePlan title = planTitle(plan);
    // One encode serves the whole title, because makeAlbum gives each track the same picture.
    // stills holds pointers to gop, so gop has to outlive muxTitle.
    const StillGop gop = encodeStillGop(plan.tracks.first(), plan.standard, QStringLiteral("ffmpeg"), work, &children,
                                        maxVideoRate(plan.format()));
    QList<const StillGop *> stills;
    QList<TrackAudio> wavs;
    QList<SubPictureUnit> spus;
    for (int i = 0; i < plan.tracks.size(); ++i) {
        stills << &gop;
        wavs << plan.tracks[i].audio;
        const TitleTrack &t = title.tracks[i];
        // The times come from the planned title, the bitmap and colour from the album, so both
        // lists must keep the same track order. The duration is end minus start, and the start is
        // offset by kStartPts.
        if (t.subtitle) {
            const SubtitlePlan &s = *plan.tracks[i].subtitle;
            const QImage overlay = subtitleOverlay(QImage(s.bitmap), QSize(720, 576), s.textRgb);
            SubPictureColours colours;
            colours.palette = {0, 2, 1, 1};
            spus << SubPictureUnit{encodeSubPicture(overlay, s.textRgb, t.subtitle->end - t.subtitle->start, colours),
                                   kStartPts + t.subtitle->start, i};
        }
    }
    TitleAudio audio(wavs);
    corvala::UniqueFd fd(::open(QFile::encodeName(work + "/title.vob").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    FdSink sink(fd.get(), work + "/title.vob");
    muxTitle(title, stills, audio, spus, sink);
    fd.reset();
    std::array<quint32, 16> palette{};
    // The same colour as textRgb in makeAlbum; the two have to change together.
    palette[2] = 0xFF8000;
    QFile p(work + "/palette.rgb");
    p.open(QIODevice::WriteOnly);
    p.write(paletteFileText(palette).toUtf8());
    p.close();
    QFile x(work + "/dvdauthor.xml");
    x.open(QIODevice::WriteOnly);
    // x is closed by its destructor on return, which also writes out its buffer, so the file is
    // complete before the caller starts dvdauthor.
    x.write(dvdauthorXml(title, plan.standard, work + "/title.vob", work + "/palette.rgb", !spus.isEmpty()).toUtf8());
}

double runTool(const QString &program, const QStringList &args)
{
    QElapsedTimer timer;
    timer.start();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, args);
    // -1 waits without limit; the default of 30 seconds could end the wait while a long album is
    // still being written.
    p.waitForFinished(-1);
    if (p.exitCode() != 0)
        qFatal("%s failed", qPrintable(program));
    return timer.elapsed() / 1000.0;
}

struct Quiet : DiscRunObserver
{
};

double median(std::vector<double> v)
{
    // v is a copy, so the caller's order survives the sort. With five values the median is at
    // index 2; an even count would give the upper of the middle two.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(benchmark::State &state, const char *name, const std::vector<double> &v)
{
    state.counters[std::string(name) + "_median"] = median(v);
    state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
}

// Argument: the album. Each repetition times dvdauthor alone, then the whole build, on the same title.
void BM_BuildAgainstDvdauthor(benchmark::State &state)
{
    const Album &a = kAlbums[state.range(0)];
    QTemporaryDir dir(benchBase() + QStringLiteral("/corvala-bench-mux-XXXXXX"));
    const AlbumPlan plan = makeAlbum(dir.path(), a);
    const QString work = dir.path() + "/alone";
    QDir().mkpath(work);
    makeTitleStream(plan, work);
    runTool(QStringLiteral("sync"), {}); // the album's own writing is not left to the first pair
    std::vector<double> alone, build, ratio;
    for (auto _ : state) {
        // Each pair starts without the output of the one before; both removals lie outside the
        // timed parts.
        QDir(work + "/out").removeRecursively();
        // d includes a sync, as b does below, so neither side gains by leaving data in the page
        // cache.
        const double d = runTool(QStringLiteral("dvdauthor"), {QStringLiteral("-o"), work + "/out", QStringLiteral("-x"),
                                                               work + "/dvdauthor.xml"})
                         + runTool(QStringLiteral("sync"), {});
        QDir(dir.path() + "/disc").removeRecursively();
        Quiet observer;
        RunControl control;
        QElapsedTimer timer;
        timer.start();
        const DiscRunOutcome out = runDisc(plan, DiscRunOptions{.helper = QStringLiteral(CORVALA_MUX_PROGRAM)}, observer, control);
        runTool(QStringLiteral("sync"), {});
        const double b = timer.elapsed() / 1000.0;
        if (!out.ok)
            qFatal("build failed: %s", qPrintable(out.error));
        alone.push_back(d);
        build.push_back(b);
        // Taken pair by pair, so a slow spell of the disk that hits both halves largely cancels
        // out: 12 s against 8 s gives 1.5.
        ratio.push_back(b / d);
        state.SetIterationTime(b);
        state.counters["disc_MB"] = double(out.discBytes) / 1e6;
    }
    report(state, "dvdauthor_alone_s", alone);
    report(state, "build_s", build);
    report(state, "ratio", ratio);
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    // Linux gives ru_maxrss in KiB, hence the 1024. The children's value is that of the largest
    // one waited for, not a sum. Both are peaks since the process started, so album 1 can also
    // show a peak reached with album 0.
    state.counters["peak_MB_self"] = double(self.ru_maxrss) / 1024.0;
    state.counters["peak_MB_largest_child"] = double(kids.ru_maxrss) / 1024.0;
}

// This program's own multiplexing of an album's title (argument: the album), into /dev/null.
void BM_MuxOnly(benchmark::State &state)
{
    QTemporaryDir dir(benchBase() + QStringLiteral("/corvala-bench-mux-XXXXXX"));
    const AlbumPlan plan = makeAlbum(dir.path(), kAlbums[state.range(0)]);
    ChildRegistry children;
    const TitlePlan title = planTitle(plan);
    const StillGop gop = encodeStillGop(plan.tracks.first(), plan.standard, QStringLiteral("ffmpeg"), dir.path(), &children,
                                        maxVideoRate(plan.format()));
    QList<const StillGop *> stills(plan.tracks.size(), &gop);
    QList<TrackAudio> wavs;
    for (const TrackPlan &t : plan.tracks)
        wavs << t.audio;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // Made anew for each pass, because TitleAudio is read in sequence and the next pass has to
        // begin at the first track again.
        TitleAudio audio(wavs);
        corvala::UniqueFd fd(::open("/dev/null", O_WRONLY));
        FdSink sink(fd.get(), QStringLiteral("/dev/null"));
        // The empty list stands where makeTitleStream passes spus, so sub-pictures are left out of
        // this time for album 1 too.
        muxTitle(title, stills, audio, {}, sink);
        fd.reset();
        state.SetIterationTime(timer.elapsed() / 1000.0);
    }
}

// Five iterations in one call instead of five repetitions, so the album is made once and report()
// sees the five pairs together.
BENCHMARK(BM_BuildAgainstDvdauthor)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);
BENCHMARK(BM_MuxOnly)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // Set before the application object, which reads it while being constructed; the benchmark
    // then runs without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
