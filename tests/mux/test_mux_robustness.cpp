// corvala-mux against an unlucky or hostile user: killed at any moment, stopped by signals, two
// runs at once, a full mount point, hung tools, inputs that are not files.
#include "mux/input/album_plan.h"
#include "mux/check/ifo_facts.h"
#include "mux/run/child_process.h"
#include "mux/run/disc_run.h"
#include "mux/run/disc_transaction.h"
#include "mux/run/stop_signals.h"
#include "mux/input/isolated_call.h"
#include "mux/input/mux_error.h"
#include "mux/input/mux_script.h"
#include "mux/input/wav_source.h"

#include "fixtures/temp_folder.h"
#include "fixtures/test_seed.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "platform/unique_fd.h"

#include <QDataStream>
#include <QDir>
#include <QRegularExpression>
#include <QThread>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <atomic>
#include <csignal>
#include <memory>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <cstdarg>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::UniqueFd;

namespace {

// A stand-in for tool in dir/bin that notes its process id and hangs; the file that holds the id.
QString hangingTool(const TempFolder &dir, const QString &tool)
{
    const QString pidFile = dir.file(tool + ".pid");
    corvala::test::writeProgram(dir, "bin/" + tool,
                                QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 600\n").arg(pidFile).toLocal8Bit());
    return pidFile;
}

// A stand-in for tool in dir/bin that starts a child of its own, which writes its process id into fifo and
// holds it open while it lives; the tool then runs then ("wait" hangs with its child).
QString toolWithAChild(const TempFolder &dir, const QString &tool, const QString &fifo, const QString &then)
{
    return corvala::test::writeProgram(
        dir, "bin/" + tool, QStringLiteral("#!/bin/sh\nsh -c 'echo $$; exec sleep 600' > '%1' &\n%2\n").arg(fifo, then).toLocal8Bit());
}

// Reads the non-blocking read end of a FIFO into got: until a whole line, or until every writer has closed
// it. False when that does not come within a minute.
bool readFifo(int fd, QByteArray &got, bool untilTheEnd)
{
    while (untilTheEnd || !got.contains('\n')) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return false;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            return untilTheEnd;
        if (n > 0)
            got.append(buf, n);
        else if (errno != EAGAIN && errno != EINTR)
            return false;
    }
    return true;
}

// name -> content of the disc files in folder.
QMap<QString, QByteArray> discFiles(const QString &folder)
{
    QMap<QString, QByteArray> out;
    for (const QString &n : QDir(folder).entryList(QDir::Files | QDir::Hidden))
        if (isDiscFileName(n))
            out[n] = corvala::test::readAll(folder + "/" + n);
    return out;
}

// Entries that corvala-mux leaves only while it runs: work folders and the lock.
QStringList debris(const QString &folder)
{
    QStringList out;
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

// Waits for a process that is not ours to end: true once it has, false when it still runs after a minute.
bool waitGone(pid_t pid)
{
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

bool alive(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = f.readAll();
    const qsizetype paren = s.lastIndexOf(')');
    return paren > 0 && s.mid(paren + 2, 1) != "Z";
}

// A 24-bit WAVE_FORMAT_EXTENSIBLE file as sox and ffmpeg write it.
QByteArray extensibleWav(int rate, qint64 frames, int validBits = 24, quint8 guidFirst = 1)
{
    QByteArray pcm = corvala::test::makePcmWav(rate, 24, frames).mid(44);
    corvala::test::WavSpec s;
    s.formatTag = qint16(0xFFFE);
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
    return corvala::test::makeWav(s);
}

// One short subtitled track: every tool runs. The WAV is extensible, as today's tools write it.
QString writeSmallProject(const TempFolder &dir, const QString &destination, double seconds = 1.0,
                          const QString &name = "script.96k")
{
    ScriptTrack t;
    t.name = "Aria";
    t.wav = dir.write("aria.wav", extensibleWav(48000, qint64(48000 * seconds)));
    t.picture = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
    t.subtitle = dir.write("subpict1.bmp", corvala::test::subtitleBmp(720, 576));
    return dir.write(name, corvala::test::muxScript(destination, true, {t}));
}

QProcessEnvironment muxEnvironment(const QString &toolsFirst = {}, const QString &stallSeconds = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!toolsFirst.isEmpty())
        env.insert("PATH", toolsFirst + ":" + env.value("PATH"));
    if (!stallSeconds.isEmpty())
        env.insert("CORVALA_MUX_STALL_SECONDS", stallSeconds);
    return env;
}

void startMux(QProcess &p, const QString &script, const QProcessEnvironment &env = muxEnvironment())
{
    p.setProcessEnvironment(env);
    p.start(CORVALA_MUX_BIN, {script, "-run", "--text"});
}

// Lines that start the stages of a build in text mode, in order.
const QStringList kStages{"Working in", "encoding the picture", "Multiplexing the title", "Checking the disc",
                          "Moving the files into"};

QString output(QProcess &p)
{
    return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
}

} // namespace

class TestMuxRobustness : public QObject
{
    Q_OBJECT

    TempFolder m_ref;          // a disc built once, the "new disc" of the kill tests
    QString m_refDisc;
    QMap<QString, QByteArray> m_newDisc;
    qint64 m_buildMs = 0;
    QList<qint64> m_stageMs; // how long each of kStages lasted in the reference build
    qint64 m_slowestInputMs = 0; // of the inputs that are not files
    int m_inputCases = 0;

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

    void cleanupTestCase()
    {
        if (m_inputCases > 0)
            qInfo("%d inputs that are not files: the slowest message took %lld ms", m_inputCases, m_slowestInputMs);
    }

    // The helper process that the disc check reads discs through: a crash in the call is an error here.
    void isolatedCall_data()
    {
        QTest::addColumn<QString>("helper");
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("error"); // a pattern of the whole text
        const QString test = QStringLiteral(ISOLATED_TEST_HELPER), mux = corvala::test::muxProgram();
        QTest::newRow("returns its bytes") << test << QByteArray("misbehave") << QByteArray("0") << 0 << true << "";
        QTest::newRow("abort") << test << QByteArray("misbehave") << QByteArray("1") << 0 << false << "crashed \\(signal 6\\)";
        QTest::newRow("segmentation fault") << test << QByteArray("misbehave") << QByteArray("2") << 0 << false
                                            << "crashed \\(signal 11\\)";
        // glibc aborts; AddressSanitizer reports and exits with status 1.
        QTest::newRow("double free") << test << QByteArray("misbehave") << QByteArray("6") << 0 << false
                                     << "crashed \\(signal 6\\)|ended without an answer \\(exit status 1\\)";
        QTest::newRow("exception") << test << QByteArray("misbehave") << QByteArray("3") << 0 << false << "failed \\(bad IFO\\)";
        QTest::newRow("exits") << test << QByteArray("misbehave") << QByteArray("4") << 0 << false
                               << "ended without an answer \\(exit status 3\\)";
        QTest::newRow("hangs") << test << QByteArray("misbehave") << QByteArray("5") << 300 << false << "timed out after 0.3 s";
        QTest::newRow("a call corvala-mux does not have") << mux << QByteArray("no-such-call") << QByteArray() << 0 << false
                                                          << "failed \\(no call named no-such-call\\)";
        QTest::newRow("a helper that is not there") << test + "-gone" << QByteArray("misbehave") << QByteArray("0") << 0 << false
                                                    << "could not start " + QRegularExpression::escape(test + "-gone")
                                                           + " \\(No such file or directory\\)";
    }

    void isolatedCall()
    {
        QFETCH(QString, helper);
        QFETCH(QByteArray, call);
        QFETCH(QByteArray, request);
        QFETCH(int, timeoutMs);
        QFETCH(bool, ok);
        QFETCH(QString, error);
        const Result<QByteArray> r = runIsolated(helper, IsolatedCall{call, request, timeoutMs, {}, -1});
        QCOMPARE(r.ok(), ok);
        QVERIFY2(QRegularExpression("^(" + error + ")$").match(r.error()).hasMatch(), qPrintable(r.error()));
        if (ok) {
            QByteArray big(3 * 1024 * 1024 + 7, 'x'); // more than a pipe holds
            big[5] = '\0';
            QCOMPARE(*r, big);
        }
    }

    // The helper starts clean whatever the caller holds: no descriptor but standard error, the answer
    // pipe and the shared file when there is one; no signal blocked or ignored.
    void isolatedCallStartsClean_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("state");
        QTest::newRow("no shared file") << false << "fds 0 1 2 3; blocked none; ignored none";
        QTest::newRow("a shared file") << true << "fds 0 1 2 3 4; blocked none; ignored none";
    }

    void isolatedCallStartsClean()
    {
        QFETCH(bool, shared);
        QFETCH(QString, state);
        const UniqueFd inherited(::open("/dev/null", O_RDONLY)); // no O_CLOEXEC
        const UniqueFd memory(::memfd_create("shared", 0));
        QVERIFY(inherited.valid() && memory.valid());
        sigset_t usr1, before;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        QCOMPARE(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
        const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"start-state", {}, 10000, {}, shared ? memory.get() : -1});
        std::signal(SIGPIPE, oldPipe);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        QVERIFY2(r.ok(), qPrintable(r.error()));
        QCOMPARE(QString::fromLatin1(*r), state);
    }

    // The shared file is the caller's own: what the helper writes there, the caller reads.
    void isolatedCallSharesAFile()
    {
        const UniqueFd memory(::memfd_create("shared", MFD_CLOEXEC));
        QVERIFY(memory.valid());
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"write-shared", "played 7 of 9", 10000, {}, memory.get()});
        QVERIFY2(r.ok(), qPrintable(r.error()));
        char seen[32] = {};
        QCOMPARE(::pread(memory.get(), seen, sizeof seen, 0), ssize_t(13));
        QCOMPARE(QByteArray(seen), QByteArray("played 7 of 9"));
    }

    // A helper started by anyone but the caller its arguments name ends at once, answering no one.
    void aHelperOfAnotherCallerEnds()
    {
        QProcess helper;
        helper.start(corvala::test::muxProgram(), {kIsolatedCallSwitch, kIfoFactsCall, "1"});
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 120);
    }

    // A helper started while another thread allocates starts as a new program: it holds no lock that
    // the other thread held, so no call waits for ever.
    void isolatedCallWhileAnotherThreadAllocates()
    {
        std::atomic<bool> stop{false};
        std::thread churn([&] {
            // Blocks of many sizes, so that the thread's caches keep going back to the shared allocator.
            for (int round = 0; !stop.load(); ++round) {
                std::vector<std::unique_ptr<char[]>> v;
                for (int i = 0; i < 512; ++i)
                    v.emplace_back(new char[size_t(16 + (i * 7919 + round) % 65536)]);
            }
        });
        int answered = 0, hung = 0;
        for (int i = 0; i < 200; ++i) {
            const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER), IsolatedCall{"allocate", {}, 20000, {}, -1});
            answered += r.ok() && *r == "yyy";
            hung += !r.ok() && r.error().contains(QLatin1String("timed out"));
        }
        stop = true;
        churn.join();
        QCOMPARE(hung, 0);
        QCOMPARE(answered, 200);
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

    void hungTool_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("message");
        QTest::newRow("ffmpeg") << "ffmpeg" << "ffmpeg failed while encoding its picture";
        QTest::newRow("dvdauthor") << "dvdauthor" << "dvdauthor could not author the disc (exit status 137).";
    }

    // A tool that hangs is ended after the (shortened) stall timeout, with a message naming it.
    void hungTool()
    {
        QFETCH(QString, tool);
        QFETCH(QString, message);
        TempFolder dir;
        const QString bin = dir.mkdir("bin");
        const QString pidFile = hangingTool(dir, tool);
        const QString dest = dir.path() + "/disc";
        const QMap<QString, QByteArray> old = writeOldDisc(dest);
        QProcess p;
        startMux(p, writeSmallProject(dir, dest), muxEnvironment(bin, "2"));
        QVERIFY(p.waitForFinished(60000));
        const QString out = output(p);
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(out.contains(message), qPrintable(out));
        QVERIFY2(out.contains(tool + " showed no progress for 2 s and was ended."), qPrintable(out));
        const pid_t hung = pid_t(corvala::test::readAll(pidFile).trimmed().toInt());
        QVERIFY(hung > 0);
        QVERIFY(!alive(hung));
        QCOMPARE(discFiles(dest), old);
        QCOMPARE(debris(dest), QStringList());
    }

    void toolsChildrenEndWithIt_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("corvala-mux is stopped by SIGTERM") << "stop";
        QTest::newRow("the tool shows no progress") << "stall";
        QTest::newRow("the build is cancelled") << "cancel";
        QTest::newRow("the tool ends by itself") << "exits";
    }

    // What a tool starts goes with it, however the tool ends. Its child holds a FIFO open while it lives:
    // the FIFO's end is the child's end.
    void toolsChildrenEndWithIt()
    {
        QFETCH(QString, how);
        TempFolder dir;
        const QString bin = dir.mkdir("bin");
        const QString fifo = dir.file("child.fifo");
        QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        const UniqueFd held(::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        QVERIFY(held.valid());
        const QString tool = toolWithAChild(dir, how == "stop" ? "ffmpeg" : "tool", fifo, how == "exits" ? "exit 3" : "wait");
        QProcess mux;
        RunControl control;
        ChildProcess child(tool, {}, control.children());
        struct RestoreStall
        {
            std::chrono::milliseconds saved = stallTimeout();
            ~RestoreStall() { setStallTimeout(saved); }
        } restoreStall;
        if (how == "stop") {
            startMux(mux, writeSmallProject(dir, dir.path() + "/disc"), muxEnvironment(bin));
        } else {
            if (how == "stall")
                setStallTimeout(std::chrono::milliseconds(1000));
            child.setLog(dir.file("tool.log"));
            child.start(-1, ChildProcess::kToLog, -1);
        }
        QByteArray said;
        QVERIFY2(readFifo(held.get(), said, false), "the tool's child never started");
        const pid_t grandchild = pid_t(said.trimmed().toInt());
        QVERIFY(grandchild > 0);
        if (how == "stop") {
            ::kill(pid_t(mux.processId()), SIGTERM);
            QVERIFY(mux.waitForFinished(60000));
            QVERIFY2(mux.exitCode() == 128 + SIGTERM, qPrintable(output(mux)));
        } else {
            if (how == "cancel")
                control.cancel();
            const int status = child.wait();
            QCOMPARE(status, how == "exits" ? 3 : 128 + SIGKILL);
            QCOMPARE(child.stalled(), how == "stall");
        }
        const bool ended = readFifo(held.get(), said, true);
        if (!ended)
            ::kill(grandchild, SIGKILL); // it still holds the FIFO: the id is its own
        QVERIFY2(ended, "the tool's child outlived it");
    }

    // A child that would never end by itself goes with corvala-mux when that is killed.
    void childrenDieWithCorvalaMux()
    {
        TempFolder dir;
        const QString bin = dir.mkdir("bin");
        const QString pidFile = hangingTool(dir, "ffmpeg");
        const QString dest = dir.path() + "/disc";
        QProcess p;
        startMux(p, writeSmallProject(dir, dest), muxEnvironment(bin));
        QVERIFY(p.waitForStarted());
        pid_t hung = 0;
        for (int i = 0; i < 200 && hung <= 0; ++i) {
            QThread::msleep(50);
            hung = pid_t(corvala::test::readAll(pidFile).trimmed().toInt());
        }
        QVERIFY(hung > 0);
        QVERIFY(alive(hung));
        ::kill(pid_t(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished(5000));
        QVERIFY(waitGone(hung));
        QVERIFY(!debris(dest).isEmpty()); // the next run clears it
        DiscTransaction next(dest, 0);
        QCOMPARE(debris(dest), (QStringList{QFileInfo(next.workFolder()).fileName(), ".corvala-mux.lock"}));
    }

    // Progress is what a child writes to its output files: a writer outlives the timeout, an idle one does not.
    void stallWatchTellsBusyFromIdle()
    {
        const auto saved = stallTimeout();
        setStallTimeout(std::chrono::milliseconds(1000));
        TempFolder dir;
        const QString go = dir.file("go");
        // Writing its output until told to end, which happens only once the idle one has been ended for its stall.
        ChildProcess busy("sh", {"-c", QStringLiteral("exec > '%1'; while [ ! -e '%2' ]; do echo x; sleep 0.05; done")
                                           .arg(dir.file("out"), go)});
        ChildProcess idle("sleep", {"30"});
        busy.start(-1, -1, -1);
        UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        idle.start(-1, -1, devNull.get());
        devNull.reset();
        QCOMPARE(idle.wait(), 128 + SIGKILL);
        QVERIFY(idle.stalled());
        QVERIFY2(!busy.poll(), "the busy child was ended with the idle one");
        dir.write("go", {});
        QCOMPARE(busy.wait(), 0);
        QVERIFY(!busy.stalled());
        setStallTimeout(saved);
    }

    void launcher_data()
    {
        QTest::addColumn<QStringList>("launcher");
        QTest::addColumn<QString>("seen");
        QTest::newRow("installed") << QStringList{"env", "CORVALA_LAUNCHED=yes"} << "yes ";
        QTest::newRow("not installed: the program alone") << QStringList{"no-such-launcher-here", "x"} << " ";
    }

    // A launcher runs the program with the child's standard streams; one that is not installed is left out.
    void launcher()
    {
        QFETCH(QStringList, launcher);
        QFETCH(QString, seen);
        TempFolder dir;
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        UniqueFd read(fds[0]), write(fds[1]);
        const QString out = dir.file("out");
        ChildProcess child("sh", {"-c", QStringLiteral("echo \"$CORVALA_LAUNCHED $(cat)\" > '%1'").arg(out)});
        child.setLauncher(launcher);
        child.start(read.get(), -1, -1);
        read.reset();
        QVERIFY(::write(write.get(), "fed", 3) == 3);
        write.reset();
        QCOMPARE(child.wait(), 0);
        QCOMPARE(QString::fromLocal8Bit(corvala::test::readAll(out)), seen + "fed\n");
    }

    void inputsThatAreNotFiles_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        for (const char *role : {"track", "picture", "bitmap", "script"}) {
            QTest::addRow("%s FIFO", role) << role << "fifo" << "is a named pipe (FIFO), not a file.";
            QTest::addRow("%s /dev/zero", role) << role << "/dev/zero" << "is a device, not a file.";
            QTest::addRow("%s folder", role) << role << "folder" << "is a folder, not a file.";
            QTest::addRow("%s socket", role) << role << "socket" << "is a socket, not a file.";
            QTest::addRow("%s missing", role) << role << "missing" << "is missing.";
        }
    }

    // Every input is checked by its type before it is opened: nothing blocks or reads without end.
    void inputsThatAreNotFiles()
    {
        QFETCH(QString, role);
        QFETCH(QString, kind);
        QFETCH(QString, says);
        TempFolder dir;
        QString odd = kind;
        if (kind == "fifo") {
            odd = dir.file("odd.bmp");
            QVERIFY(::mkfifo(QFile::encodeName(odd).constData(), 0600) == 0);
        } else if (kind == "folder") {
            odd = dir.mkdir("odd.bmp");
        } else if (kind == "missing") {
            odd = dir.file("gone.bmp");
        } else if (kind == "socket") {
            odd = dir.file("odd.bmp");
            const UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, QFile::encodeName(odd).constData(), sizeof a.sun_path - 1);
            QVERIFY(::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        }
        ScriptTrack t;
        t.name = "Aria";
        t.wav = role == "track" ? odd : dir.write("aria.wav", corvala::test::makePcmWav(48000, 16, 4800));
        t.picture = role == "picture" ? odd : dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0));
        t.subtitle = role == "bitmap" ? odd : dir.write("sub.bmp", corvala::test::subtitleBmp(720, 576));
        const QString script = role == "script" ? odd : dir.write("s.96k", corvala::test::muxScript(dir.file("out"), true, {t}));
        // In a child with a deadline, so that a hang fails the test instead of stopping it.
        QElapsedTimer clock;
        clock.start();
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"check-script", script.toUtf8(), 10000, {}, -1});
        m_slowestInputMs = std::max(m_slowestInputMs, clock.elapsed());
        ++m_inputCases;
        QVERIFY2(r.ok(), qPrintable(r.error()));
        const QString message = QString::fromUtf8(*r);
        QVERIFY2(message.contains(odd + " " + says), qPrintable(message));
    }

    void wavChunkWalk_data()
    {
        using corvala::test::chunk;
        QTest::addColumn<QByteArray>("wav");
        QTest::addColumn<QString>("error"); // empty: accepted with 4800 frames
        const QByteArray pcm24 = corvala::test::makePcmWav(48000, 24, 4800).mid(44);
        auto spec24 = [&] {
            corvala::test::WavSpec s;
            s.blockAlign = 6;
            s.bitsPerSample = 24;
            s.audio = pcm24;
            return s;
        };
        QTest::newRow("extensible PCM") << extensibleWav(48000, 4800) << "";
        QTest::newRow("extensible 96 kHz") << extensibleWav(96000, 4800) << "";
        QTest::newRow("extensible float") << extensibleWav(48000, 4800, 24, 3) << "is not linear PCM.";
        QTest::newRow("extensible 20 of 24 bits") << extensibleWav(48000, 4800, 20)
                                                  << "has 20 valid bits in 24-bit samples";
        corvala::test::WavSpec shortExt = spec24();
        shortExt.formatTag = qint16(0xFFFE);
        shortExt.fmtSize = 18;
        shortExt.fmtExtra = QByteArray(2, '\0');
        QTest::newRow("extensible without its fields") << corvala::test::makeWav(shortExt) << "extensible format chunk is too short";
        corvala::test::WavSpec listData = spec24();
        listData.extraBeforeFmt = chunk("LIST", "INFOINAM\x0b\0\0\0Big data\0\0\0data\x10\0\0\0");
        QTest::newRow("the word data in LIST before the chunks") << corvala::test::makeWav(listData) << "";
        corvala::test::WavSpec odd = spec24();
        odd.extraBeforeData = chunk("JUNK", "abc") + chunk("bext", QByteArray(601, 'b'));
        QTest::newRow("odd chunks padded") << corvala::test::makeWav(odd) << "";
        QByteArray zeros = corvala::test::makeWav(spec24()).left(12);
        zeros.append(QByteArray(8 * 1024 * 1024, '\0'));
        QTest::newRow("zeros after the header") << zeros << "the chunk at byte 12 has no valid name";
        corvala::test::WavSpec lying = spec24();
        lying.extraBeforeData = chunk("JUNK", "x");
        lying.extraBeforeData[4] = '\xff'; // a size past the end of the file
        lying.extraBeforeData[7] = '\x7f';
        QTest::newRow("chunk size past the end") << corvala::test::makeWav(lying) << "format or data chunk is missing";
    }

    // The data chunk is found by walking the chunks by their sizes, never by searching for "data".
    void wavChunkWalk()
    {
        QFETCH(QByteArray, wav);
        QFETCH(QString, error);
        TempFolder dir;
        const Result<TrackAudio> info = readWavInfo(dir.write("t.wav", wav));
        if (error.isEmpty()) {
            QVERIFY2(info, qPrintable(info.error()));
            QCOMPARE(info->frames, qint64(4800));
            QCOMPARE(info->bits, 24);
            QCOMPARE(wav.mid(int(info->dataOffset) - 8, 4), QByteArray("data"));
        } else {
            QVERIFY(!info);
            QVERIFY2(info.error().contains(error), qPrintable(info.error()));
        }
    }

    // A script of endless bytes is read up to its limit only.
    void endlessScript()
    {
        const ScriptParse devZero = readScriptFile("/dev/zero");
        QVERIFY(!devZero.ok());
        TempFolder dir;
        const QString big = dir.file("big.96k");
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(kMaxScriptBytes + 1)); // sparse
        f.close();
        const ScriptParse p = readScriptFile(big);
        QVERIFY(!p.ok());
        QVERIFY2(p.error().text().contains("larger than 16 MiB"), qPrintable(p.error().text()));
    }
};

QTEST_MAIN(TestMuxRobustness)
#include "test_mux_robustness.moc"
