// Whole corvala-mux processes ("<script> -run --text") on albums written to disk as the front end
// writes them:
//  - BM_Pictures: 99 short tracks with one shared picture, then with 99 distinct ones; the
//    wall-time ratio distinct / shared. Argument 0: detailed photographs, which the encoder lowers
//    step by step to fit the pictures' share; 1: plain covers, which fit at full quality.
//  - BM_PeakMemory: 99 subtitled tracks; the muxer's own peak resident memory (VmHWM), and the
//    largest process of the build including ffmpeg and dvdauthor (wait4's maxrss).
//  - BM_FlacAgainstWav: an album of 3 x 10 min of 96/24 music-like audio (1 GB as WAV, tracks a few
//    samples longer than whole LPCM frames, a detailed picture), built and verified from WAV files and
//    from FLAC files of the same audio in turn; the wall-time ratio FLAC / WAV of the whole builds (goal:
//    at most 1.3, median and worst), and the muxer's peak memory with FLAC on that album and on one of
//    3 x 1 min, which must be the same. Argument 0: on every processor; 2: each build pinned to two.
//  - BM_AgainstEarlier: the long album (4 x 14.5 min of 96/24 with a detailed 720 x 576 picture,
//    2.0 GB of audio) and the 99-track subtitled album, built in turn by this corvala-mux and by
//    the one named in CORVALA_MUX_EARLIER (skipped without it); the ratio this / earlier.
// Albums go to CORVALA_BENCH_DIR (default: a temporary folder). With CORVALA_BENCH_DIR set they are
// kept and reused by later runs, so a run can be repeated, or timed from outside, on the same files.
// The last build's text output of each album is kept beside its script as build.log.
// "bench_album --prepare" only writes the albums (into CORVALA_BENCH_DIR) and prints their scripts.

#include "mux_fixture.h"

#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fcntl.h>
#include <sched.h>
#include <memory>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using corvala::test::ScriptTrack;

namespace {

struct AlbumKind
{
    const char *name;
    int tracks;
    double seconds; // per track
    int rate;
    int bits;
    enum Pictures { Shared, Distinct } pictures;
    bool subtitles;
    bool plain = false; // plain covers in place of detailed photographs
    enum Audio { Noise, Music, MusicFlac } audio = Noise;
};

const AlbumKind kShared99{"shared99", 99, 3, 48000, 16, AlbumKind::Shared, false};
const AlbumKind kDistinct99{"distinct99", 99, 3, 48000, 16, AlbumKind::Distinct, false};
const AlbumKind kSharedPlain99{"sharedplain99", 99, 3, 48000, 16, AlbumKind::Shared, false, true};
const AlbumKind kDistinctPlain99{"distinctplain99", 99, 3, 48000, 16, AlbumKind::Distinct, false, true};
const AlbumKind kSubtitled99{"subtitled99", 99, 10, 48000, 16, AlbumKind::Shared, true};
const AlbumKind kLong{"long", 4, 870, 96000, 24, AlbumKind::Shared, false};
const AlbumKind kMusicWav{"musicwav", 3, 600, 96000, 24, AlbumKind::Shared, false, false, AlbumKind::Music};
const AlbumKind kMusicFlac{"musicflac", 3, 600, 96000, 24, AlbumKind::Shared, false, false, AlbumKind::MusicFlac};
const AlbumKind kShortFlac{"shortflac", 3, 60, 96000, 24, AlbumKind::Shared, false, false, AlbumKind::MusicFlac};

// The folder all albums live in: CORVALA_BENCH_DIR, or a temporary one removed at the end.
QString baseDir()
{
    static std::unique_ptr<QTemporaryDir> temp;
    if (qEnvironmentVariableIsSet("CORVALA_BENCH_DIR"))
        return qEnvironmentVariable("CORVALA_BENCH_DIR");
    if (!temp)
        temp = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/corvala-bench-album-XXXXXX"));
    return temp->path();
}

// A busy photograph-like picture, different for each seed: fine stripes, rings and grain.
QImage photo(int seed)
{
    QImage image(720, 576, QImage::Format_RGB32);
    const double cx = 360 + 7 * (seed % 23), cy = 288 + 5 * (seed % 17);
    for (int y = 0; y < 576; ++y)
        for (int x = 0; x < 720; ++x) {
            const quint32 grain = (quint32(x + seed) * 2654435761u ^ quint32(y) * 40503u) >> 27;
            const double r = std::hypot(x - cx, y - cy);
            const int red = int(128 + 100 * std::sin(x * (0.9 + seed * 0.01)) * std::cos(y * 0.35)) + int(grain);
            const int green = int(128 + 110 * std::sin(r * 0.45));
            const int blue = (x / 3 + y / 5 + seed) % 2 ? 200 - int(grain) * 2 : 40 + int(grain) * 3;
            image.setPixel(x, y, qRgb(std::clamp(red, 0, 255), std::clamp(green, 0, 255), std::clamp(blue, 0, 255)));
        }
    return image;
}

// A plain cover: a flat colour by seed with a darker band, as a logo or a title card.
QImage cover(int seed)
{
    QImage image(720, 576, QImage::Format_RGB32);
    image.fill(qRgb(40 + seed * 2 % 200, 90 + seed * 7 % 160, 160 - seed % 150));
    for (int y = 240; y < 330; ++y)
        for (int x = 60; x < 660; ++x)
            image.setPixel(x, y, qRgb(20, 20, 40 + seed % 50));
    return image;
}

// A front-end style subtitle bitmap: black blocks on light grey, placed by the track's number.
QImage subtitle(int track)
{
    QImage image(720, 576, QImage::Format_RGB32);
    image.fill(qRgb(192, 192, 192));
    const int blocks = 2 + track % 7;
    for (int b = 0; b < blocks; ++b)
        for (int y = 360; y < 420; ++y)
            for (int x = 0; x < 40; ++x)
                image.setPixel(120 + b * 60 + x, y, qRgb(0, 0, 0));
    return image;
}

// The 44-byte header of a stereo PCM WAV file of frames sample frames.
QByteArray wavHeader(qint64 frames, int rate, int bits)
{
    const int frameBytes = 2 * bits / 8;
    QByteArray header("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0data\0\0\0\0", 44);
    qToLittleEndian<quint32>(quint32(36 + frames * frameBytes), header.data() + 4);
    qToLittleEndian<quint32>(quint32(rate), header.data() + 24);
    qToLittleEndian<quint32>(quint32(rate * frameBytes), header.data() + 28);
    qToLittleEndian<quint16>(quint16(frameBytes), header.data() + 32);
    qToLittleEndian<quint16>(quint16(bits), header.data() + 34);
    qToLittleEndian<quint32>(quint32(frames * frameBytes), header.data() + 40);
    return header;
}

void writeWav(const QString &path, qint64 frames, int rate, int bits, quint32 seed)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    const int frameBytes = 2 * bits / 8;
    out.write(wavHeader(frames, rate, bits));
    std::vector<char> block(size_t(frameBytes) * rate);
    for (qint64 done = 0; done < frames;) {
        const qint64 n = std::min<qint64>(rate, frames - done);
        for (qint64 i = 0; i < n * frameBytes; ++i) {
            seed = seed * 1664525u + 1013904223u;
            block[size_t(i)] = char(seed >> 24);
        }
        out.write(block.data(), n * frameBytes);
        done += n;
    }
}

// One second of stereo music-like audio (three partials and a little noise per channel), as
// little-endian frames; the same for WAV and FLAC albums.
void musicSecond(std::vector<char> &out, qint64 first, int rate, int bits)
{
    const int bytes = bits / 8;
    out.resize(size_t(rate) * 2 * bytes);
    quint32 noise = quint32(first) * 2654435761u;
    const double full = double(1 << (bits - 1)) * 0.3;
    for (int i = 0; i < rate; ++i) {
        const double t = double(first + i) / rate;
        for (int c = 0; c < 2; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const double v = std::sin(2 * M_PI * (220.0 + 3 * c) * t) + 0.5 * std::sin(2 * M_PI * 331.0 * t + c)
                             + 0.25 * std::sin(2 * M_PI * 1187.0 * t) + double(qint32(noise >> 20) - 2048) / 8192.0;
            const qint32 s = qint32(std::lround(v * full / 2.0));
            for (int b = 0; b < bytes; ++b)
                out[size_t((i * 2 + c) * bytes + b)] = char(s >> (8 * b));
        }
    }
}

// The music as a WAV file, or encoded as a FLAC file second by second with libFLAC.
void writeMusic(const QString &path, qint64 frames, int rate, int bits, bool flac)
{
    std::vector<char> second;
    if (!flac) {
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            qFatal("cannot write %s", qPrintable(path));
        const int frameBytes = 2 * bits / 8;
        out.write(wavHeader(frames, rate, bits));
        for (qint64 done = 0; done < frames; done += rate) {
            musicSecond(second, done, rate, bits);
            out.write(second.data(), std::min<qint64>(rate, frames - done) * frameBytes);
        }
        return;
    }
    FLAC__StreamEncoder *e = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(e, 2);
    FLAC__stream_encoder_set_bits_per_sample(e, unsigned(bits));
    FLAC__stream_encoder_set_sample_rate(e, unsigned(rate));
    FLAC__stream_encoder_set_compression_level(e, 5);
    FLAC__stream_encoder_set_total_samples_estimate(e, FLAC__uint64(frames));
    if (FLAC__stream_encoder_init_file(e, QFile::encodeName(path).constData(), nullptr, nullptr)
        != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        qFatal("cannot write %s", qPrintable(path));
    std::vector<FLAC__int32> samples(size_t(rate) * 2);
    const int bytes = bits / 8;
    for (qint64 done = 0; done < frames; done += rate) {
        musicSecond(second, done, rate, bits);
        const qint64 n = std::min<qint64>(rate, frames - done);
        for (qint64 i = 0; i < n * 2; ++i) {
            const auto *p = reinterpret_cast<const uchar *>(second.data()) + i * bytes;
            const quint32 v = p[0] | quint32(p[1]) << 8 | (bytes == 3 ? quint32(p[2]) << 16 : 0);
            samples[size_t(i)] = FLAC__int32(v << (32 - bits)) >> (32 - bits);
        }
        if (!FLAC__stream_encoder_process_interleaved(e, samples.data(), unsigned(n)))
            qFatal("libFLAC cannot encode %s", qPrintable(path));
    }
    if (!FLAC__stream_encoder_finish(e))
        qFatal("libFLAC cannot finish %s", qPrintable(path));
    FLAC__stream_encoder_delete(e);
}

// Writes the album's files and script once; returns the script's path.
QString album(const AlbumKind &a)
{
    const QString dir = baseDir() + QStringLiteral("/") + QLatin1String(a.name);
    const QString script = dir + QStringLiteral("/progettobatch.96k");
    if (QFile::exists(script))
        return script;
    QDir().mkpath(dir);
    QList<ScriptTrack> tracks;
    for (int t = 1; t <= a.tracks; ++t) {
        ScriptTrack s;
        s.name = QStringLiteral("Track %1").arg(t);
        const qint64 frames = qint64(a.seconds * a.rate) + t;
        if (a.audio == AlbumKind::Noise) {
            s.wav = dir + QStringLiteral("/track%1.wav").arg(t);
            writeWav(s.wav, frames, a.rate, a.bits, 12345u + quint32(t));
        } else {
            const bool flac = a.audio == AlbumKind::MusicFlac;
            s.wav = dir + QStringLiteral("/track%1.%2").arg(t).arg(flac ? "flac" : "wav");
            writeMusic(s.wav, frames, a.rate, a.bits, flac);
        }
        s.picture = a.pictures == AlbumKind::Shared ? dir + QStringLiteral("/still.bmp")
                                                    : dir + QStringLiteral("/still%1.bmp").arg(t);
        if (!QFile::exists(s.picture)) {
            const int seed = a.pictures == AlbumKind::Shared ? 0 : t;
            (a.plain ? cover(seed) : photo(seed)).save(s.picture, "BMP");
        }
        if (a.subtitles) {
            s.subtitle = dir + QStringLiteral("/subpict%1.bmp").arg(t);
            subtitle(t).save(s.subtitle, "BMP");
            s.colour = 2 + t % 13;
        }
        tracks << s;
    }
    QFile f(script);
    f.open(QIODevice::WriteOnly);
    f.write(corvala::test::muxScript(dir + QStringLiteral("/disc/Video_ts"), true, tracks,
                                     QStringLiteral("Bench %1").arg(QLatin1String(a.name))));
    return script;
}

// Keeps this process to the first n processors it may use.
void pinTo(int n)
{
    cpu_set_t allowed, pinned;
    CPU_ZERO(&pinned);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int c = 0; c < CPU_SETSIZE && CPU_COUNT(&pinned) < n; ++c)
        if (CPU_ISSET(c, &allowed))
            CPU_SET(c, &pinned);
    ::sched_setaffinity(0, sizeof pinned, &pinned);
}

struct Run
{
    double seconds = 0;
    double ownPeakMB = 0;  // the muxer itself
    double treePeakMB = 0; // the largest process of the build, tools included
};

// Runs "<muxer> <script> -run --text" to its end, its output into build.log beside the script; on
// the first `processors` processors this process may use (0: on all of them).
Run runMuxer(const QString &muxer, const QString &script, int processors = 0)
{
    const QByteArray program = QFile::encodeName(muxer);
    const QByteArray path = QFile::encodeName(script);
    const QByteArray log = QFile::encodeName(QFileInfo(script).path() + QStringLiteral("/build.log"));
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (processors > 0)
            pinTo(processors);
        execl(program.constData(), program.constData(), path.constData(), "-run", "--text", static_cast<char *>(nullptr));
        _exit(127);
    }
    Run run;
    const QString status = QStringLiteral("/proc/%1/status").arg(pid);
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        // VmHWM only grows: the last value read before the end is the process's peak.
        QFile f(status);
        if (f.open(QIODevice::ReadOnly))
            for (const QByteArray &line : f.readAll().split('\n'))
                if (line.startsWith("VmHWM:"))
                    run.ownPeakMB = std::max(run.ownPeakMB, line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0);
        const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid)
            break;
        QThread::msleep(20);
    }
    run.seconds = timer.elapsed() / 1000.0;
    run.treePeakMB = double(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
        qFatal("%s failed on %s: see %s", program.constData(), path.constData(), log.constData());
    return run;
}

QString muxer()
{
    return qEnvironmentVariableIsSet("CORVALA_MUX") ? qEnvironmentVariable("CORVALA_MUX") : QStringLiteral(CORVALA_MUX_BIN);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(benchmark::State &state, const char *name, const std::vector<double> &v)
{
    state.counters[std::string(name) + "_median"] = median(v);
    state.counters[std::string(name) + "_min"] = *std::min_element(v.begin(), v.end());
    state.counters[std::string(name) + "_max"] = *std::max_element(v.begin(), v.end());
}

// Each iteration runs the first build, then the second; reports both times and their ratio.
void pairedRuns(benchmark::State &state, const QString &firstMuxer, const QString &firstScript, const char *firstName,
                const QString &secondMuxer, const QString &secondScript, const char *secondName, int processors = 0)
{
    std::vector<double> first, second, ratio;
    // Every other pair runs the second first: a run that follows another meets its disc still being
    // written back, which must not always fall on the same side.
    bool swapped = false;
    for (auto _ : state) {
        Run a, b;
        if (swapped) {
            b = runMuxer(secondMuxer, secondScript, processors);
            a = runMuxer(firstMuxer, firstScript, processors);
        } else {
            a = runMuxer(firstMuxer, firstScript, processors);
            b = runMuxer(secondMuxer, secondScript, processors);
        }
        swapped = !swapped;
        first.push_back(a.seconds);
        second.push_back(b.seconds);
        ratio.push_back(b.seconds / a.seconds);
        state.SetIterationTime(b.seconds);
    }
    report(state, firstName, first);
    report(state, secondName, second);
    report(state, "ratio", ratio);
}

// Each iteration builds the shared-picture album, then the distinct-picture one.
void BM_Pictures(benchmark::State &state)
{
    const bool plain = state.range(0) == 1;
    const QString shared = album(plain ? kSharedPlain99 : kShared99), distinct = album(plain ? kDistinctPlain99 : kDistinct99);
    pairedRuns(state, muxer(), shared, "shared_s", muxer(), distinct, "distinct_s"); // ratio goal: at most 1.5
}

void BM_PeakMemory(benchmark::State &state)
{
    const QString script = album(kSubtitled99);
    std::vector<double> own, tree;
    for (auto _ : state) {
        const Run r = runMuxer(muxer(), script);
        own.push_back(r.ownPeakMB);
        tree.push_back(r.treePeakMB);
        state.SetIterationTime(r.seconds);
    }
    report(state, "peak_MB_muxer", own); // goal: below 64
    report(state, "peak_MB_largest_process", tree);
}

// The same audio as WAV files, then as FLAC files; the FLAC build's peak memory on a long and a short
// album.
void BM_FlacAgainstWav(benchmark::State &state)
{
    const int processors = int(state.range(0));
    const QString wav = album(kMusicWav), flac = album(kMusicFlac), shortFlac = album(kShortFlac);
    pairedRuns(state, muxer(), wav, "wav_s", muxer(), flac, "flac_s", processors); // ratio goal: at most 1.3
    state.counters["peak_MB_muxer_wav"] = runMuxer(muxer(), wav, processors).ownPeakMB;
    // Goal: below 64, and the same for both lengths.
    state.counters["peak_MB_muxer_flac"] = runMuxer(muxer(), flac, processors).ownPeakMB;
    state.counters["peak_MB_muxer_flac_short"] = runMuxer(muxer(), shortFlac, processors).ownPeakMB;
}

// Argument 0: the long album; 1: the 99-track subtitled one. Earlier and this muxer in turn.
void BM_AgainstEarlier(benchmark::State &state)
{
    const QString earlier = qEnvironmentVariable("CORVALA_MUX_EARLIER");
    if (earlier.isEmpty()) {
        state.SkipWithError("CORVALA_MUX_EARLIER names no earlier corvala-mux");
        return;
    }
    const QString script = album(state.range(0) == 0 ? kLong : kSubtitled99);
    pairedRuns(state, earlier, script, "earlier_s", muxer(), script, "this_s"); // ratio goal: at most 1
}

BENCHMARK(BM_Pictures)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_PeakMemory)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_FlacAgainstWav)->Arg(0)->Arg(2)->UseManualTime()->Iterations(7)->Unit(benchmark::kSecond);
BENCHMARK(BM_AgainstEarlier)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--prepare") == 0) {
        for (const AlbumKind *a : {&kShared99, &kDistinct99, &kSharedPlain99, &kDistinctPlain99, &kSubtitled99, &kLong,
                                   &kMusicWav, &kMusicFlac, &kShortFlac})
            printf("%s\n", qPrintable(album(*a)));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
