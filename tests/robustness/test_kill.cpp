// The program killed at random moments while it writes init.txt or a project file: the file on
// disk is always the complete old content or the complete new one.
#include "fixtures/temp_folder.h"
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
        const QByteArray oldBytes = state ? encodeState(variant(0)) : encodeProject(variant(0));
        const QByteArray newBytes = state ? encodeState(variant(1)) : encodeProject(variant(1));
        QVERIFY(oldBytes != newBytes);
        dir.write(QFileInfo(file).fileName(), oldBytes);

        constexpr int kKills = 200;
        int sawOld = 0, sawNew = 0;
        for (int i = 0; i < kKills; ++i) {
            QProcess loop;
            loop.start(QStringLiteral(SAVE_LOOP_PATH), {kind, target});
            QVERIFY(loop.waitForStarted());
            QVERIFY(loop.waitForReadyRead(5000)); // "ready": the loop is about to write
            QTest::qSleep(int(QRandomGenerator::global()->bounded(0, 12)));
            ::kill(pid_t(loop.processId()), SIGKILL);
            QVERIFY(loop.waitForFinished(5000));
            const QByteArray onDisk = test::readAll(file);
            if (onDisk == oldBytes)
                ++sawOld;
            else if (onDisk == newBytes)
                ++sawNew;
            else
                QFAIL(qPrintable(QStringLiteral("kill %1 left %2 bytes that are neither the old nor the new file")
                                     .arg(i)
                                     .arg(onDisk.size())));
        }
        QCOMPARE(sawOld + sawNew, kKills);
        qInfo("%s: %d kills, old file %d times, new file %d times", qPrintable(kind), kKills, sawOld, sawNew);
    }
};

QTEST_MAIN(TestKill)
#include "test_kill.moc"
