#include "platform/file_io.h"

#include "fixtures/temp_folder.h"
#include "platform/errors.h"

#include <QTest>

#include <sys/stat.h>

using namespace corvala;
using corvala::test::TempFolder;

class TestFileIo : public QObject
{
    Q_OBJECT
private slots:
    void openFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("missing file") << "nothing.wav" << 53;
        QTest::newRow("missing folder") << "nofolder/x.wav" << 76;
        QTest::newRow("a folder") << "sub" << 53;
        QTest::newRow("a fifo") << "fifo" << 53;
    }
    void openFailures()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        TempFolder dir;
        dir.mkdir("sub");
        QCOMPARE(::mkfifo(QFile::encodeName(dir.file("fifo")).constData(), 0600), 0);
        try {
            InputFile f(dir.file(name));
            QFAIL("open should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), code);
        }
    }

    void readsAtOffsetsAndPastEnd()
    {
        TempFolder dir;
        const QString p = dir.write("f.bin", "0123456789");
        InputFile f(p);
        QCOMPARE(f.size(), qint64(10));
        char buf[8];
        QCOMPARE(f.readAt(7, buf, 8), qint64(3));
        QCOMPARE(QByteArray(buf, 3), QByteArray("789"));
        try {
            f.readExact(8, buf, 4);
            QFAIL("read past end should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), 62);
        }
        QCOMPARE(readFile(p, 4), QByteArray("0123"));
    }

    void atomicWriteReplaces()
    {
        TempFolder dir;
        const QString p = dir.write("out.txt", "old");
        writeFileAtomic(p, "new content");
        QCOMPARE(test::readAll(p), QByteArray("new content"));
        dir.mkdir("folder");
        try {
            writeFileAtomic(dir.file("folder"), "x");
            QFAIL("writing over a folder should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), 75);
        }
    }
};

QTEST_MAIN(TestFileIo)
#include "test_file_io.moc"
