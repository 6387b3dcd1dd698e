/*
 * Builds a test album from one generated signal and turns it into a disc. The constructor
 * generates the whole signal first, cuts it into consecutive track files, writes pictures and a
 * muxer script beside them, and loads that script into plan. build() runs the engine on plan and
 * keeps what it reported; copyDisc() duplicates the files found in destination, so it needs a
 * build before it. signal stays as generated, so a test can compare the audio read back from the
 * disc with it.
 */
#include "album_fixture.h"

#include "mux/app/text_progress.h"
#include "flac_fixture.h"
#include "mux_fixture.h"
#include "fixtures/wav_writer.h"

#include <QDir>
#include <QFile>

#include <cmath>
#include <mutex>

namespace corvala::test {

using namespace corvala::mux;

namespace {

// Sample s of the signal: left a scrambled counter, right a sweep from 50 Hz upwards.
void putFrame(char *out, qint64 s, int sampleRate, int bits)
{
    // The multiplier is odd, so each s below 2^32 gives a different value; the top bits, used
    // below, jump between neighbouring samples, so a lost or shifted sample shows.
    const quint32 counter = quint32(s) * 2654435761u;
    const double t = double(s) / sampleRate;
    // The frequency is the derivative of the bracket, 50 + 800 t Hz: 50 Hz at the start, 850 Hz
    // after one second.
    const double phase = 2.0 * M_PI * (50.0 * t + 400.0 * t * t);
    const int full = 1 << (bits - 1);
    // Moves the top bits into the signed range: at 16 bits, 0 becomes -32768 and 65535 becomes
    // 32767.
    const qint32 left = qint32(counter >> (32 - bits)) - full;
    const qint32 right = qint32(std::lround(std::sin(phase) * (full - 1) * 0.8));
    const int bytes = bits / 8;
    for (int b = 0; b < bytes; ++b) {
        out[b] = char(left >> (8 * b));
        out[bytes + b] = char(right >> (8 * b));
    }
}

} // namespace

Album::Album(int sampleRate, int bits, bool pal, const QList<AlbumTrack> &tracks, bool detailed)
{
    const int frameBytes = 2 * bits / 8;
    qint64 total = 0;
    for (const AlbumTrack &t : tracks)
        total += t.samples;
    signal.resize(total * frameBytes);
    for (qint64 s = 0; s < total; ++s)
        putFrame(signal.data() + s * frameBytes, s, sampleRate, bits);

    const int h = pal ? 576 : 480;
    const QString still = dir.write("still.bmp", plainBmp(720, h, 0x304880));
    const QString other = dir.write("other.bmp", plainBmp(720, h, 0x806040));
    const QString busy = detailed ? dir.write("busy.bmp", detailedBmp(720, h)) : QString();
    const QString words = dir.write("words.bmp", subtitleBmp(720, h));
    destination = dir.path() + "/disc/VIDEO_TS";
    QList<ScriptTrack> script;
    qint64 at = 0;
    for (int i = 0; i < tracks.size(); ++i) {
        WavSpec w;
        w.sampleRate = sampleRate;
        w.bitsPerSample = qint16(bits);
        w.blockAlign = qint16(frameBytes);
        w.audio = signal.mid(at * frameBytes, tracks[i].samples * frameBytes);
        at += tracks[i].samples;
        ScriptTrack t;
        t.name = QStringLiteral("Part %1").arg(i + 1);
        QByteArray file = tracks[i].flac ? encodeFlac(w.audio, sampleRate, bits) : makeWav(w);
        // Changes only the bytes about to be written; signal keeps the intact audio.
        if (tracks[i].spoil)
            tracks[i].spoil(file);
        t.wav = dir.write(QStringLiteral("part%1.%2").arg(i + 1).arg(tracks[i].flac ? "flac" : "wav"), file);
        t.picture = detailed ? busy : i % 3 == 1 ? other : still;
        if (tracks[i].subtitle)
            t.subtitle = words;
        script << t;
    }
    dir.write("album.96k", muxScript(destination, pal, script, QStringLiteral("Album")));
    const PlanCheck check = loadPlan(dir.file("album.96k"));
    if (!check.ok())
        qFatal("%s", qPrintable(check.error()));
    plan = *check;
    // Set after loadPlan() has accepted the script, so it never sees these times and a subtitle
    // may start after its track ends. Index i must mean the same track in plan.tracks as in the
    // script.
    for (int i = 0; i < tracks.size(); ++i)
        if (tracks[i].subtitle) {
            plan.tracks[i].subtitle->startSeconds = tracks[i].subtitle->first;
            plan.tracks[i].subtitle->endSeconds = tracks[i].subtitle->second;
        }
}

QString Album::copyDisc(const TempFolder &to) const
{
    const QString folder = to.mkdir("VIDEO_TS");
    for (const QString &name : QDir(destination).entryList(QDir::Files))
        QFile::copy(destination + "/" + name, folder + "/" + name);
    return folder;
}

namespace {

struct StepRecorder : DiscRunObserver
{
    void step(const QString &text) override
    {
        std::lock_guard lock(mutex);
        steps << text;
    }
    void plannedSize(const DiscSize &size) override { told = size; }
    std::mutex mutex;
    QStringList steps;
    DiscSize told;
};

} // namespace

QString Album::build(bool verify)
{
    options.helper = muxProgram();
    options.verify = verify;
    StepRecorder observer;
    RunControl control;
    // Each build replaces outcome, steps and toldSize; options set beforehand, apart from helper
    // and verify, stay in force.
    outcome = runDisc(plan, options, observer, control);
    steps = observer.steps;
    toldSize = observer.told;
    const DiscRunOutcome &out = outcome;
    return out.ok ? QString() : out.error + QLatin1Char('\n') + out.toolOutput.join(QLatin1Char('\n'));
}

} // namespace corvala::test
