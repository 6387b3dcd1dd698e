// Tools that hang and tools that start children of their own: the stall watch ends them, and what a
// tool starts ends with it and with corvala-mux; launchers.
#include "mux/run/child_process.h"
#include "mux/run/disc_run.h"
#include "mux/run/disc_transaction.h"

#include "fixtures/temp_folder.h"
#include "mux_fixture.h"
#include "platform/unique_fd.h"
#include "robustness_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvala::mux;
using corvala::test::debris;
using corvala::test::discFiles;
using corvala::test::hangingTool;
using corvala::test::muxEnvironment;
using corvala::test::output;
using corvala::test::startMux;
using corvala::test::TempFolder;
using corvala::test::waitGone;
using corvala::test::writeOldDisc;
using corvala::test::writeSmallProject;
using corvala::UniqueFd;

namespace {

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

bool alive(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray s = f.readAll();
    const qsizetype paren = s.lastIndexOf(')');
    return paren > 0 && s.mid(paren + 2, 1) != "Z";
}

} // namespace

class TestMuxToolChildren : public QObject
{
    Q_OBJECT

private slots:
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
};

QTEST_MAIN(TestMuxToolChildren)
#include "test_mux_tool_children.moc"
