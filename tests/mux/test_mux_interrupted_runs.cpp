// corvala-mux runs cut short: killed at any moment, stopped by signals, two runs at once, a full mount
// point. The destination holds the old disc or the new one, and no work folder or lock is left.
#include "mux/input/isolated_call.h"
#include "mux/input/mux_error.h"
#include "mux/run/disc_transaction.h"

#include "fixtures/temp_folder.h"
#include "fixtures/test_seed.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "robustness_fixture.h"

#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvala::mux;
using corvala::test::debris;
using corvala::test::discFiles;
using corvala::test::hangingTool;
using corvala::test::muxEnvironment;
using corvala::test::output;
using corvala::test::ScriptTrack;
using corvala::test::startMux;
using corvala::test::TempFolder;
using corvala::test::waitGone;
using corvala::test::writeOldDisc;
using corvala::test::writeSmallProject;

namespace {

// Processes other than this one whose command line holds needle.
int processesMentioning(const QString &needle)
{
    const QByteArray n = needle.toLocal8Bit();
    int count = 0;
    for (const QString &pid : QDir("/proc").entryList(QDir::Dirs)) {
        bool ok = false;
        const int p = pid.toInt(&ok);
        if (!ok || p == ::getpid())
            continue;
        QFile f("/proc/" + pid + "/cmdline");
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(n))
            ++count;
    }
    return count;
}

// Waits for the processes that mention needle to end (giving up after a minute); returns how many are left.
int settle(const QString &needle)
{
    int left = processesMentioning(needle);
    for (int i = 0; i < 1200 && left > 0; ++i) {
        QThread::msleep(50);
        left = processesMentioning(needle);
    }
    return left;
}

// Lines that start the stages of a build in text mode, in order.
const QStringList kStages{"Working in", "encoding the picture", "Multiplexing the title", "Checking the disc",
                          "Moving the files into"};

} // namespace

class TestMuxInterruptedRuns : public QObject
{
    Q_OBJECT

    TempFolder m_ref;          // a disc built once, the "new disc" of the kill tests
    QString m_refDisc;
    QMap<QString, QByteArray> m_newDisc;
    qint64 m_buildMs = 0;
    QList<qint64> m_stageMs; // how long each of kStages lasted in the reference build

    // What a destination holds: "old", "new", or a list of its disc files.
    QString stateOf(const QString &folder, const QMap<QString, QByteArray> &old) const
    {
        const QMap<QString, QByteArray> now = discFiles(folder);
        if (now == old)
            return "old";
        if (now == m_newDisc)
            return "new";
        return QStringList(now.keys()).join(',');
    }

    struct KillTally
    {
        QList<int> perStage; // where the kills landed, by the last stage the run had told; then after its end
        int oldDisc = 0, newDisc = 0, repaired = 0, childrenLeft = 0, debrisLeft = 0, debrisBefore = 0, redrawn = 0;
    };

    // One build killed at ms after the line of kStages[stage]; after the next transaction the destination
    // must hold the old disc or the new one. landed is the last stage the run had told before the kill,
    // kStages.size() when it had ended before it.
    void killOnce(int stage, int ms, KillTally &tally, int &landed)
    {
        TempFolder dir;
        const QString dest = dir.path() + "/disc";
        const QMap<QString, QByteArray> old = writeOldDisc(dest);
        QProcess p;
        startMux(p, writeSmallProject(dir, dest));
        QVERIFY(p.waitForStarted());
        QString seen;
        while (!seen.contains(kStages[stage]) && p.waitForReadyRead(60000))
            seen += QString::fromLocal8Bit(p.readAllStandardOutput());
        QVERIFY2(seen.contains(kStages[stage]), qPrintable(seen));
        const QString when = QStringLiteral("killed %1 ms after \"%2\"").arg(ms).arg(kStages[stage]);
        QThread::msleep(ms);
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY2(p.waitForFinished(60000), qPrintable(when));
        seen += output(p); // everything it wrote before it died
        landed = int(kStages.size());
        if (p.exitStatus() != QProcess::NormalExit)
            for (landed = 0; landed + 1 < kStages.size() && seen.contains(kStages[landed + 1]);)
                ++landed;
        ++tally.perStage[landed];
        tally.childrenLeft += settle(dest);
        const QString before = stateOf(dest, old);
        tally.debrisBefore += !debris(dest).isEmpty();
        try {
            DiscTransaction next(dest, 0);
        } catch (const MuxError &e) {
            QFAIL(qPrintable(QStringLiteral("%1, the next run failed: %2").arg(when, e.reason())));
        }
        const QString after = stateOf(dest, old);
        QVERIFY2(after == "old" || after == "new", qPrintable(when + ": " + after));
        tally.oldDisc += after == "old";
        tally.newDisc += after == "new";
        tally.repaired += before != after;
        tally.debrisLeft += int(debris(dest).size());
    }

private slots:
    void initTestCase()
    {
        QElapsedTimer t;
        t.start();
        m_refDisc = m_ref.path() + "/disc";
        QProcess p;
        startMux(p, writeSmallProject(m_ref, m_refDisc));
        // When each stage starts, for the kills spread over a build.
        QString out;
        QList<qint64> starts(kStages.size(), -1);
        while (p.waitForReadyRead(120000)) {
            out += QString::fromLocal8Bit(p.readAllStandardOutput());
            for (int i = 0; i < kStages.size(); ++i)
                if (starts[i] < 0 && out.contains(kStages[i]))
                    starts[i] = t.elapsed();
        }
        QVERIFY(p.state() == QProcess::NotRunning || p.waitForFinished(120000));
        m_buildMs = t.elapsed();
        out += output(p);
        QVERIFY2(p.exitCode() == 0 && out.contains("The disc is built and verified"), qPrintable(out));
        for (int i = 0; i < kStages.size(); ++i) {
            QVERIFY2(starts[i] >= 0, qPrintable(kStages[i]));
            m_stageMs << (i + 1 < kStages.size() ? starts[i + 1] : m_buildMs) - starts[i];
        }
        m_newDisc = discFiles(m_refDisc);
        QVERIFY(m_newDisc.contains("VTS_01_1.VOB"));
        QCOMPARE(debris(m_refDisc), QStringList());
        qInfo("reference build of a 1 s subtitled disc from an extensible 24-bit WAV: %lld ms", m_buildMs);
    }

    // The process is killed before each rename of the switch (and after the last): the next
    // transaction finds the old disc or the new one, or puts one back, and leaves no debris.
    void killedAtEveryRenameOfTheSwitch()
    {
        const int renames = 7 + int(m_newDisc.size());
        int whole = 0, repaired = 0;
        for (int k = 0; k <= renames; ++k) {
            TempFolder dir;
            const QString dest = dir.path() + "/Video_ts";
            const QMap<QString, QByteArray> old = writeOldDisc(dest);
            const QMap<QString, QByteArray> fresh = m_newDisc;
            QByteArray request;
            QDataStream out(&request, QIODevice::WriteOnly);
            out << dest << fresh << k;
            const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER), IsolatedCall{"commit-killed", request, 0, {}, -1});
            QCOMPARE(r.error(), QString("crashed (signal 9)"));
            const QString before = stateOf(dest, old);
            if (before == "old" || before == "new")
                ++whole;
            QStringList steps;
            {
                DiscTransaction next(dest, 0, [&](const QString &s) { steps << s; });
            }
            const QString after = stateOf(dest, old);
            QVERIFY2(after == "old" || after == "new", qPrintable(QStringLiteral("kill %1: %2").arg(k).arg(after)));
            if (before != after) {
                ++repaired;
                QVERIFY2(steps.join('\n').contains("the old disc has been put back"), qPrintable(steps.join('\n')));
            }
            // Killed after every rename: the new disc, kept as it is.
            if (k == renames)
                QCOMPARE(after, QString("new"));
            QCOMPARE(debris(dest), QStringList());
        }
        qInfo("SIGKILL at each of %d points of the switch: %d left a whole disc, %d were repaired by the next run, "
              "%d of %d whole afterwards",
              renames + 1, whole, repaired, renames + 1, renames + 1);
    }

    // SIGKILL of corvala-mux at random moments of a whole build, spread over its stages: a stage chosen
    // at random, then a random share of that stage's length; the children die with it. Where each kill
    // landed is read from the run's own output. A kill meant for a stage before the last that found the
    // build ended tests nothing: it is drawn again, sooner after the stage's start, until it lands.
    void killedAtRandomMoments()
    {
        QRandomGenerator rng(corvala::test::testSeed("killedAtRandomMoments"));
        const int runs = 25;
        KillTally tally;
        tally.perStage.fill(0, kStages.size() + 1);
        for (int i = 0; i < runs; ++i) {
            const int stage = int(rng.bounded(kStages.size()));
            for (qint64 window = m_stageMs[stage] * 6 / 10;; window /= 2) {
                int landed = 0;
                killOnce(stage, int(rng.bounded(window + 1)), tally, landed);
                if (QTest::currentTestFailed())
                    return;
                if (landed < kStages.size() || stage + 1 == kStages.size())
                    break;
                ++tally.redrawn;
            }
        }
        QStringList spread;
        for (int s = 0; s < kStages.size(); ++s)
            spread << QStringLiteral("%1 after \"%2\"").arg(tally.perStage[s]).arg(kStages[s]);
        spread << QStringLiteral("%1 after the end").arg(tally.perStage[kStages.size()]);
        qInfo("SIGKILL at %d random moments: %s; %d drawn again for coming after the end; old disc %d, new disc %d "
              "(repaired by the next run: %d); children left %d; runs that left a work folder or lock %d, left after "
              "the next run %d",
              runs, qPrintable(spread.join(", ")), tally.redrawn, tally.oldDisc, tally.newDisc, tally.repaired,
              tally.childrenLeft, tally.debrisBefore, tally.debrisLeft);
        QCOMPARE(tally.oldDisc + tally.newDisc, runs + tally.redrawn);
        QCOMPARE(tally.childrenLeft, 0);
        QCOMPARE(tally.debrisLeft, 0);
    }

    void stopSignals_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<QString>("hung"); // the tool that hangs: the run is inside its stage
        for (const auto &[sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}}) {
            QTest::addRow("%s while the still is encoded", name) << int(sig) << "ffmpeg";
            QTest::addRow("%s while dvdauthor writes the disc", name) << int(sig) << "dvdauthor";
        }
    }

    // A stop signal at a known stage ends the children, removes the work folder, says so and exits
    // with 128 + the signal; the destination keeps its old disc.
    void stopSignals()
    {
        QFETCH(int, sig);
        QFETCH(QString, hung);
        TempFolder dir;
        const QString bin = dir.mkdir("bin");
        const QString pidFile = hangingTool(dir, hung);
        const QString dest = dir.path() + "/disc";
        const QMap<QString, QByteArray> old = writeOldDisc(dest);
        QProcess p;
        startMux(p, writeSmallProject(dir, dest), muxEnvironment(bin, "60"));
        QVERIFY(p.waitForStarted());
        pid_t tool = 0;
        for (int i = 0; i < 600 && tool <= 0 && p.state() == QProcess::Running; ++i) {
            QThread::msleep(50);
            tool = pid_t(corvala::test::readAll(pidFile).trimmed().toInt());
        }
        QVERIFY2(tool > 0, qPrintable(hung + " never started: " + output(p)));
        ::kill(pid_t(p.processId()), sig);
        QVERIFY2(p.waitForFinished(20000), "the run went on after the signal");
        const QString out = output(p);
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == 128 + sig, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("corvala-mux: stopped by %1.").arg(sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP")),
                 qPrintable(out));
        QVERIFY2(out.contains(dest + " keeps what it held before."), qPrintable(out));
        QVERIFY(waitGone(tool));
        QCOMPARE(settle(dest), 0);
        QCOMPARE(stateOf(dest, old), QString("old"));
        QCOMPARE(debris(dest), QStringList());
    }

    void stopSignalDuringTheSwitch_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<int>("step"); // the rename of the switch before which the signal comes
        const int last = 7 + int(m_newDisc.size());
        for (const auto &[sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}, std::pair{SIGHUP, "SIGHUP"}})
            for (int step : {0, last / 2, last})
                QTest::addRow("%s before rename %d", name, step) << int(sig) << step;
    }

    // A stop signal in the middle of the switch: the switch is let finish, then the process ends with
    // 128 + the signal, holding the new disc and leaving no work folder or lock. The process would
    // wait for ever if the signal did nothing.
    void stopSignalDuringTheSwitch()
    {
        QFETCH(int, sig);
        QFETCH(int, step);
        TempFolder dir;
        const QString dest = dir.path() + "/Video_ts";
        const QString errors = dir.file("stderr.txt");
        const QMap<QString, QByteArray> old = writeOldDisc(dest);
        const QMap<QString, QByteArray> fresh = m_newDisc;
        QByteArray request;
        QDataStream out(&request, QIODevice::WriteOnly);
        out << dest << errors << fresh << step << sig;
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"stopped-in-the-switch", request, 10000, {}, -1});
        const QString said = QString::fromLocal8Bit(corvala::test::readAll(errors));
        QVERIFY2(r.error() == QStringLiteral("ended without an answer (exit status %1)").arg(128 + sig), qPrintable(r.error() + "\n" + said));
        QVERIFY2(said.contains("corvala-mux: stopped by SIG") && said.contains(dest + " holds the new disc."), qPrintable(said));
        QCOMPARE(stateOf(dest, old), QString("new"));
        QCOMPARE(debris(dest), QStringList());
    }

    // A second run on the same destination refuses at once, naming the first; the first finishes.
    void twoRunsOnOneDestination()
    {
        TempFolder dir;
        const QString dest = dir.path() + "/disc";
        writeOldDisc(dest);
        // The first run's dvdauthor waits for the second run to be over, so the first is surely still running.
        const QString bin = dir.mkdir("bin");
        const QString go = dir.file("go");
        corvala::test::writeProgram(dir, "bin/dvdauthor",
                                    QStringLiteral("#!/bin/sh\nwhile [ ! -e '%1' ]; do sleep 0.1; done\n"
                                                   "exec /usr/bin/dvdauthor \"$@\"\n")
                                        .arg(go)
                                        .toLocal8Bit());
        QProcess first, second;
        startMux(first, writeSmallProject(dir, dest, 1.0, "first.96k"), muxEnvironment(bin));
        QString seen;
        while (!seen.contains("Working in") && first.waitForReadyRead(20000))
            seen += QString::fromLocal8Bit(first.readAllStandardOutput());
        QVERIFY2(seen.contains("Working in"), qPrintable(seen));
        startMux(second, writeSmallProject(dir, dest, 1.0, "second.96k"));
        QVERIFY(second.waitForFinished(20000));
        const QString out = output(second);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(out.contains(QStringLiteral("Another run of corvala-mux (process %1, started").arg(first.processId())),
                 qPrintable(out));
        dir.write("go", "");
        QVERIFY(first.waitForFinished(60000));
        QVERIFY2(first.exitCode() == 0, qPrintable(seen + output(first)));
        QCOMPARE(discFiles(dest), m_newDisc);
        QCOMPARE(debris(dest), QStringList());
    }

    void lockAndLeftoversInOneProcess()
    {
        TempFolder dir;
        const QString dest = dir.path() + "/disc";
        // Debris of a run that no longer exists: a work folder with a FIFO and half a disc.
        const QString stale = dest + "/.corvala-mux-999999-abcdef";
        QDir().mkpath(stale + "/disc/VIDEO_TS");
        QVERIFY(::mkfifo(QFile::encodeName(stale + "/segment_01.vob").constData(), 0600) == 0);
        QFile(stale + "/disc/VIDEO_TS/VTS_01_1.VOB").open(QIODevice::WriteOnly);
        QStringList steps;
        DiscTransaction first(dest, 0, [&](const QString &s) { steps << s; });
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY2(steps.join('\n').contains("Removed the work folder " + stale), qPrintable(steps.join('\n')));
        QVERIFY(first.workFolder().startsWith(dest + "/.corvala-mux-"));
        try {
            DiscTransaction second(dest, 0);
            QFAIL("a second transaction on a locked destination");
        } catch (const MuxError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("(process %1, started").arg(::getpid())), qPrintable(e.message()));
        }
        QVERIFY(QFileInfo(first.workFolder()).isDir()); // the refused one took nothing away
    }

    // A 6 MB file system mounted at the destination: the space check looks at it, not at its parent.
    void smallMountPoint()
    {
        TempFolder dir;
        const QString dest = dir.path() + "/stick";
        QDir().mkpath(dest);
        if (::mount("tmpfs", QFile::encodeName(dest).constData(), "tmpfs", 0, "size=6m") != 0)
            QSKIP("mounting a tmpfs needs root");
        struct Unmount
        {
            QString path;
            ~Unmount() { ::umount2(QFile::encodeName(path).constData(), MNT_DETACH); }
        } unmount{dest};
        const QMap<QString, QByteArray> old = writeOldDisc(dest);
        // A disc of about 32 MB: 80 s of 48 kHz 16-bit stereo and its still.
        ScriptTrack t;
        t.name = "Long";
        t.wav = dir.write("long.wav", corvala::test::makePcmWav(48000, 16, 48000 * 80));
        t.picture = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
        const QString script = dir.write("script.96k", corvala::test::muxScript(dest, true, {t}));
        QProcess p;
        startMux(p, script);
        QVERIFY(p.waitForFinished(60000));
        const QString out = output(p);
        QCOMPARE(p.exitCode(), 1);
        const QRegularExpressionMatch m = QRegularExpression(dest + " has \\d MB free; this disc needs about \\d\\d MB.").match(out);
        QVERIFY2(m.hasMatch(), qPrintable(out));
        qInfo("%s", qPrintable(m.captured(0)));
        QCOMPARE(discFiles(dest), old);
        QCOMPARE(debris(dest), QStringList());

        // A small disc that fits is built on the mount and moved in by renames alone.
        const QString roomy = dir.path() + "/roomy";
        QDir().mkpath(roomy);
        QVERIFY(::mount("tmpfs", QFile::encodeName(roomy).constData(), "tmpfs", 0, "size=10m") == 0);
        Unmount unmountRoomy{roomy};
        writeOldDisc(roomy);
        QProcess small;
        startMux(small, writeSmallProject(dir, roomy, 1.0, "small.96k"));
        QVERIFY(small.waitForFinished(60000));
        const QString smallOut = output(small);
        QVERIFY2(small.exitCode() == 0, qPrintable(smallOut));
        QCOMPARE(discFiles(roomy), m_newDisc);
        QCOMPARE(debris(roomy), QStringList());
    }
};

QTEST_MAIN(TestMuxInterruptedRuns)
#include "test_mux_interrupted_runs.moc"
