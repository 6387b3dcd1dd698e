// The disc transaction's edges: destinations it cannot use, what it moves in, what it syncs, and a
// private folder a stop meets while it is being made.
#include "mux/input/isolated_call.h"
#include "mux/input/mux_error.h"
#include "mux/run/disc_transaction.h"
#include "mux/run/owned_files.h"
#include "mux/run/stop_signals.h"

#include "fixtures/temp_folder.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvala::mux;
using corvala::test::TempFolder;

namespace {

const QStringList kDiscNames{"VIDEO_TS.BUP", "VIDEO_TS.IFO", "VTS_01_0.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"};

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The new disc's files in the transaction's work folder; the folder they are in.
QString writeNewDisc(const DiscTransaction &tx)
{
    const QString from = tx.workPath("disc/VIDEO_TS");
    QDir().mkpath(from);
    for (const QString &n : kDiscNames) {
        QFile f(from + "/" + n);
        if (f.open(QIODevice::WriteOnly))
            f.write("new " + n.toUtf8());
    }
    return from;
}

// A folder made read-only for the life of the object: a read-only tmpfs for root, else no write bit.
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString &path) : m_path(QFile::encodeName(path))
    {
        QDir().mkpath(path);
        if (::geteuid() == 0)
            m_ok = m_mounted = ::mount("tmpfs", m_path.constData(), "tmpfs", MS_RDONLY, "size=64k") == 0;
        else
            m_ok = ::chmod(m_path.constData(), 0555) == 0;
    }
    ~ReadOnlyFolder()
    {
        if (m_mounted)
            ::umount(m_path.constData());
        else
            ::chmod(m_path.constData(), 0755);
    }
    bool ok() const { return m_ok; }
    // How a destination there is told as read-only.
    static QString why()
    {
        return ::geteuid() == 0 ? QStringLiteral("its file system is mounted read-only") : QStringLiteral("you may not write in it");
    }

private:
    QByteArray m_path;
    bool m_ok = false;
    bool m_mounted = false;
};

} // namespace

class TestMuxTransaction : public QObject
{
    Q_OBJECT

private slots:
    void cleanup()
    {
        DiscTransaction::setCommitHook({});
        setFolderSyncHook({});
    }

    void refusesDestinations_data()
    {
        QTest::addColumn<QString>("destination"); // relative to the test's folder, unless it starts with '/'
        QTest::addColumn<QString>("message");     // %1: the test's folder
        QTest::newRow("read-only folder") << "ro"
            << "The destination %1/ro is read-only: " + ReadOnlyFolder::why() + ". Choose a folder you can write in.";
        QTest::newRow("new folder in a read-only folder") << "ro/album/disc"
            << "The destination %1/ro/album/disc cannot be made: the folder %1/ro is read-only: " + ReadOnlyFolder::why()
                   + ". Choose a folder you can write in.";
        QTest::newRow("the top folder") << "/"
            << "The destination / is the top folder of the whole system; choose a folder of its own for the disc.";
        QTest::newRow("the top folder, spelled long") << "//tmp/.."
            << "The destination / is the top folder of the whole system; choose a folder of its own for the disc.";
    }

    // Each is refused before anything is made, with its message.
    void refusesDestinations()
    {
        QFETCH(QString, destination);
        QFETCH(QString, message);
        TempFolder dir;
        const ReadOnlyFolder readOnly(dir.file("ro"));
        if (!readOnly.ok())
            QSKIP("no read-only folder can be made here");
        const QStringList rootBefore = entries("/");
        QString said;
        try {
            DiscTransaction tx(destination.startsWith('/') ? destination : dir.file(destination), 0);
        } catch (const MuxError &e) {
            said = e.reason();
        }
        QCOMPARE(said, QString(message).replace("%1", dir.path()));
        QCOMPARE(entries(dir.file("ro")), QStringList());
        QCOMPARE(entries("/"), rootBefore);
    }

    // What else a tool writes beside the disc files stays out of the destination and goes with the
    // work folder; the step says what was left out.
    void movesInOnlyDiscFiles()
    {
        TempFolder dir;
        const QString dest = dir.file("disc");
        QStringList steps;
        {
            DiscTransaction tx(dest, 0, [&](const QString &s) { steps << s; });
            const QString from = writeNewDisc(tx);
            QFile extra(from + "/extra.tmp");
            QVERIFY(extra.open(QIODevice::WriteOnly));
            extra.write("a tool's scratch file");
            extra.close();
            QVERIFY(QDir().mkdir(from + "/sub"));
            QVERIFY(QFile::link(dir.write("elsewhere.vob", "not of this disc"), from + "/VTS_01_2.VOB"));
            QCOMPARE(tx.commit(from), kDiscNames);
        }
        QCOMPARE(entries(dest), kDiscNames);
        QVERIFY2(steps.contains("Left out of " + dest + " what is no part of a disc: VTS_01_2.VOB, extra.tmp, sub."),
                 qPrintable(steps.join('\n')));
        QCOMPARE(corvala::test::readAll(dir.file("elsewhere.vob")), QByteArray("not of this disc"));
    }

    void syncsAfterTheLastRename_data()
    {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QStringList>("made"); // the folders the build makes, outermost first
        QTest::newRow("a folder that exists") << "disc" << QStringList{};
        QTest::newRow("a folder the build makes") << "album/2024/disc" << QStringList{"album", "album/2024", "album/2024/disc"};
    }

    // After the last rename the destination is synced, and the folder above each folder the build made.
    void syncsAfterTheLastRename()
    {
        QFETCH(QString, destination);
        QFETCH(QStringList, made);
        TempFolder dir;
        const QString dest = dir.file(destination);
        if (made.isEmpty())
            QVERIFY(QDir().mkpath(dest));
        QStringList events;
        DiscTransaction tx(dest, 0);
        const QString from = writeNewDisc(tx);
        DiscTransaction::setCommitHook([&](int step) { events << QStringLiteral("rename step %1").arg(step); });
        setFolderSyncHook([&](const QString &path) {
            events << "sync " + path;
            return 0;
        });
        tx.commit(from);
        QStringList expected{QStringLiteral("rename step %1").arg(kDiscNames.size()), "sync " + dest};
        for (const QString &m : std::as_const(made))
            expected << "sync " + QFileInfo(dir.file(m)).absolutePath();
        QCOMPARE(events.mid(events.lastIndexOf(expected.first())), expected);
    }

    // A sync that fails after the switch is told: the disc is there, but may not survive a power loss.
    void aFailedSyncIsTold()
    {
        TempFolder dir;
        const QString dest = dir.file("disc");
        QString said;
        {
            DiscTransaction tx(dest, 0);
            const QString from = writeNewDisc(tx);
            bool switched = false;
            DiscTransaction::setCommitHook([&](int step) { switched = step == int(kDiscNames.size()); });
            setFolderSyncHook([&](const QString &path) { return switched && path == dest ? EIO : 0; });
            try {
                tx.commit(from);
            } catch (const MuxError &e) {
                said = e.reason();
            }
        }
        QCOMPARE(said, "The new disc is in " + dest + ", but the system did not confirm that it is on the medium "
                       "(Input/output error); it may be lost if the power fails now.");
        QCOMPARE(entries(dest), kDiscNames);
    }

    // A stop that is already running its cleanups when a private folder is asked for: the folder is
    // never made, or the stop removes it. The stop's first cleanup waits up to a second for one to appear.
    void aStopMeetsAPrivateFolderBeingMade()
    {
        TempFolder dir;
        const QString parent = dir.mkdir("parent");
        IsolatedCall call;
        call.name = "stop-meets-private-folder";
        call.request = parent.toUtf8();
        call.timeoutMs = 10000;
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER), call);
        QCOMPARE(r.error(), QStringLiteral("ended without an answer (exit status %1)").arg(128 + SIGTERM));
        QCOMPARE(entries(parent), QStringList());
    }
};

QTEST_MAIN(TestMuxTransaction)
#include "test_mux_transaction.moc"
