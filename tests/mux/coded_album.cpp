/*
 * Makes albums whose tracks are already encoded audio. encodeNoise() has ffmpeg write a raw stream
 * to its standard output, the constructor stores such streams as track files and plans them
 * through a muxer script, and build() runs the engine on that plan.
 */
#include "coded_album.h"

#include "mux/input/mux_script.h"
#include "mux_fixture.h"

#include <QProcess>
#include <QtGlobal>

namespace corvala::test {

using namespace corvala::mux;

DiscRunOutcome CodedAlbum::build(bool verify) const
{
    DiscRunOptions options;
    options.helper = muxProgram();
    options.verify = verify;
    DiscRunObserver observer;
    RunControl control;
    return runDisc(*plan, options, observer, control);
}

QByteArray encodeNoise(const QStringList &codec, int channels, int rate, double seconds, int seed)
{
    QProcess p;
    const QString noise = QStringLiteral("anoisesrc=c=pink:a=0.3:r=%1:d=%2:seed=%3").arg(rate).arg(seconds).arg(seed);
    p.start("ffmpeg", QStringList{"-v", "error", "-f", "lavfi", "-i", noise, "-ac", QString::number(channels)} + codec
                          + QStringList{"-f", codec.contains("dca") ? "dts" : "ac3", "-"});
    // Waits without a time limit; QProcess buffers both output channels meanwhile, so they can be
    // read after the exit.
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qWarning("ffmpeg failed: %s", p.readAllStandardError().constData());
    return p.readAllStandardOutput();
}

CodedAlbum::CodedAlbum(const QString &ending, bool pal, const QList<QByteArray> &tracks)
{
    const QString picture = dir.write("p.bmp", plainBmp(720, pal ? 576 : 480, 0x204060));
    destination = dir.path() + "/disc/VIDEO_TS";
    QList<ScriptTrack> script;
    for (int i = 0; i < tracks.size(); ++i) {
        files << tracks[i];
        const QString name = QStringLiteral("Part %1").arg(i + 1);
        script << ScriptTrack{name, dir.write(QStringLiteral("part%1.%2").arg(i + 1).arg(ending), tracks[i]), picture, QString(), 4};
    }
    const ScriptParse parsed = parseScript(muxScript(destination, pal, script));
    // After a parse failure plan keeps its initial "not planned" error. build() dereferences plan,
    // so a test must see plan.ok() first.
    if (parsed.ok())
        plan = checkPlan(*parsed);
}

} // namespace corvala::test
