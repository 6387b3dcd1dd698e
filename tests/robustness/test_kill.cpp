// The program killed at random moments while it writes init.txt or a project file: the file on
// disk is always the complete old content or the complete new one, and once a save has finished
// it holds a new one.
#include "fixtures/temp_folder.h"
#include "fixtures/test_seed.h"
#include "model/project_file.h"
#include "model/state_file.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <csignal>
#include <sys/types.h>

using namespace corvala;
using corvala::test::TempFolder;

SavedState variant(int which); // shared with save_loop.cpp

namespace {

// The highest N of the "saved N" lines in text; 0 when none.
long lastSave(const QByteArray &text)
{
    long n = 0;
    for (const QByteArray &line : text.split('\n'))
        if (line.startsWith("saved "))
            n = std::max(n, line.mid(6).toLong());
    return n;
}

} // namespace

class TestKill : public QObject
{
    Q_OBJECT
private slots:
    void killedWhileSaving_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("init.txt") << "state";
        QTest::newRow("project file") << "project";
    }
    void killedWhileSaving()
    {
        QFETCH(QString, kind);
        const bool state = kind == QLatin1String("state");
        TempFolder dir;
        const QString target = state ? dir.path() : dir.file("layout.96k");
        const QString file = state ? stateFilePath(dir.path()) : target;
        auto encode = [state](int which) { return state ? encodeState(variant(which)) : encodeProject(variant(which)); };
        const QByteArray bytes[3] = {encode(0), encode(1), encode(2)};
        QVERIFY(bytes[0] != bytes[1] && bytes[1] != bytes[2] && bytes[0] != bytes[2]);

        QRandomGenerator rng(test::testSeed(QTest::currentDataTag()));
        constexpr int kKills = 200;
        int sawOld = 0, sawNew = 0, afterASave = 0;
        for (int i = 0; i < kKills; ++i) {
            dir.write(QFileInfo(file).fileName(), bytes[0]);
            QProcess loop;
            loop.start(QStringLiteral(SAVE_LOOP_PATH), {kind, target});
            QVERIFY(loop.waitForStarted());
            // Two kills in three come after a known number of finished saves, all after a random delay.
            const long waitFor = long(rng.bounded(3));
            QByteArray said;
            while (!said.contains("ready\n") || lastSave(said) < waitFor) {
                QVERIFY2(loop.waitForReadyRead(5000), said.constData());
                said += loop.readAllStandardOutput();
            }
            QTest::qSleep(int(rng.bounded(4)));
            ::kill(pid_t(loop.processId()), SIGKILL);
            QVERIFY(loop.waitForFinished(5000));
            said += loop.readAllStandardOutput();
            // Save n wrote state 1 for odd n, 2 for even n; the one after it may have finished unseen.
            const long n = lastSave(said);
            const int done = n == 0 ? 0 : (n % 2 ? 1 : 2);
            const int next = n % 2 ? 2 : 1;
            const QByteArray onDisk = test::readAll(file);
            if (onDisk != bytes[done] && onDisk != bytes[next])
                QFAIL(qPrintable(QStringLiteral("kill %1 after %2 finished saves left %3 bytes that are neither state %4 nor %5 (%6)")
                                     .arg(i)
                                     .arg(n)
                                     .arg(onDisk.size())
                                     .arg(done)
                                     .arg(next)
                                     .arg(onDisk == bytes[0] ? "the old file" : "another file")));
            sawOld += onDisk == bytes[0];
            sawNew += onDisk != bytes[0];
            afterASave += n > 0;
        }
        qInfo("%s: %d kills (%d after a finished save), old file %d times, new file %d times", qPrintable(kind), kKills,
              afterASave, sawOld, sawNew);
        QVERIFY(afterASave > 0);
    }
};

QTEST_MAIN(TestKill)
#include "test_kill.moc"
