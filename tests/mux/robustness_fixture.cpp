/*
 * Prepares runs of corvala-mux, starts them and inspects what they leave behind.
 * writeSmallProject() lays out a script with its media; muxEnvironment() and startMux() launch the
 * program on it, with hangingTool() scripts ahead of the real tools if wanted. output(),
 * discFiles() and debris() then show the result. writeOldDisc() returns its files in the same form
 * as discFiles(), so the two maps can be compared directly.
 */
#include "robustness_fixture.h"

#include "mux/run/disc_transaction.h"
#include "mux_fixture.h"

#include "fixtures/wav_writer.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvala::test {

QString hangingTool(const TempFolder &dir, const QString &tool)
{
    const QString pidFile = dir.file(tool + ".pid");
    // exec replaces the shell, so the id noted by $$ is that of the sleeping process itself. The
    // redirection creates the file before the id is in it, so a reader may briefly find it empty.
    writeProgram(dir, "bin/" + tool, QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 600\n").arg(pidFile).toLocal8Bit());
    return pidFile;
}

QMap<QString, QByteArray> discFiles(const QString &folder)
{
    QMap<QString, QByteArray> out;
    for (const QString &n : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        if (corvala::mux::isDiscFileName(n))
            out[n] = readAll(folder + "/" + n);
    return out;
}

QStringList debris(const QString &folder)
{
    QStringList out;
    // The names start with a dot, so without QDir::Hidden the list would come back empty.
    for (const QString &n : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (n.startsWith(".corvala-mux"))
            out << n;
    return out;
}

QMap<QString, QByteArray> writeOldDisc(const QString &folder)
{
    QDir().mkpath(folder);
    QMap<QString, QByteArray> old;
    for (const char *n : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VIDEO_TS.VOB", "VTS_01_0.IFO", "VTS_01_0.BUP", "VTS_01_1.VOB",
                          "VTS_01_2.VOB"}) {
        const QByteArray content = QByteArray("old disc ") + n;
        QFile f(folder + "/" + n);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        old[n] = content;
    }
    return old;
}

bool waitGone(pid_t pid)
{
    // waitpid() works only for our own children; a pidfd becomes readable when the process ends,
    // whoever its parent is. ESRCH means it had already gone.
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, 60000)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return r > 0;
}

QByteArray extensibleWav(int rate, qint64 frames, int validBits, quint8 guidFirst)
{
    QByteArray pcm = makePcmWav(rate, 24, frames).mid(44);
    WavSpec s;
    s.formatTag = qint16(0xFFFE);
    // 16 bytes of plain format plus the 24 of extra: its size field (2), valid bits (2), channel
    // mask (4) and sub-format GUID (16).
    s.fmtSize = 40;
    s.sampleRate = rate;
    s.blockAlign = 6;
    s.bitsPerSample = 24;
    QByteArray extra(24, '\0');
    qToLittleEndian<quint16>(22, extra.data());
    qToLittleEndian<quint16>(quint16(validBits), extra.data() + 2);
    qToLittleEndian<quint32>(3, extra.data() + 4); // front left and right
    const unsigned char guid[16] = {guidFirst, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    std::memcpy(extra.data() + 8, guid, 16);
    s.fmtExtra = extra;
    s.audio = pcm;
    return makeWav(s);
}

// The media names are fixed, so a second call in the same dir replaces the first call's WAV, even
// under another script name.
QString writeSmallProject(const TempFolder &dir, const QString &destination, double seconds, const QString &name)
{
    ScriptTrack t;
    t.name = "Aria";
    t.wav = dir.write("aria.wav", extensibleWav(48000, qint64(48000 * seconds)));
    t.picture = dir.write("still.bmp", plainBmp(720, 576, 0x304880));
    t.subtitle = dir.write("subpict1.bmp", subtitleBmp(720, 576));
    return dir.write(name, muxScript(destination, true, {t}));
}

QProcessEnvironment muxEnvironment(const QString &toolsFirst, const QString &stallSeconds)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!toolsFirst.isEmpty())
        env.insert("PATH", toolsFirst + ":" + env.value("PATH"));
    if (!stallSeconds.isEmpty())
        env.insert("CORVALA_MUX_STALL_SECONDS", stallSeconds);
    return env;
}

void startMux(QProcess &p, const QString &script, const QProcessEnvironment &env)
{
    p.setProcessEnvironment(env);
    p.start(CORVALA_MUX_BIN, {script, "-run", "--text"});
}

QString output(QProcess &p)
{
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace corvala::test
