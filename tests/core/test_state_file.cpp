/*
 * Pins the byte layout of init.txt and the way it is saved and read back. The expected bytes are
 * built by hand from 256-byte text records and 4-byte number records and compared with
 * encodeState, while decodeState and parseNumber16 get damaged or extreme input. Other cases go
 * through savestate and restorestate in a temporary folder, one of them with a fault hook that
 * makes the write fail.
 */
#include "model/state_file.h"

#include "fixtures/temp_folder.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <QDir>
#include <QTest>

using namespace corvala;
using corvala::test::TempFolder;

namespace {

// Pads on the right with spaces to one text record. The text must already be in the code page and
// at most 256 bytes long, as nothing here cuts it.
QByteArray text256(const QByteArray &t)
{
    QByteArray b = t;
    b.append(QByteArray(256 - t.size(), ' '));
    return b;
}

// The values make a mix-up visible: drive, folder and file of index 1 all differ, the name has
// outer spaces to lose, the subtitle holds an accent, a comma and quotes, and slots 0 and 99 are
// the two ends of the table.
SavedState sample()
{
    SavedState s = defaultState(QStringLiteral("/opt/corvala"));
    s.seldrive[1] = QStringLiteral("/");
    s.seldir[1] = QStringLiteral("/home/anna/music");
    s.selfile[1] = QStringLiteral("/home/anna/music/01 Intro.wav");
    s.seldrive[3] = QStringLiteral("carried");
    s.nome = QStringLiteral("  Recital  ");
    s.provider = QStringLiteral("KZ");
    s.slottrack[0] = QStringLiteral("/a/Prelude.wav");
    s.slotimage[0] = QStringLiteral("/p/p1.bmp");
    s.slotsubtitle[0] = QStringLiteral("Pr\u00e9lude, \"op. 1\"");
    s.slotcolour[0] = 15;
    s.slottrack[99] = QStringLiteral("/a/hidden.wav");
    s.slotcolour[99] = -1;
    s.pal = false;
    return s;
}

} // namespace

class TestStateFile : public QObject
{
    Q_OBJECT
private slots:
    void encodesEveryRecordAtItsOffset()
    {
        const QByteArray bytes = encodeState(sample());
        // 6 x 3 x 256 = 4608 bytes of paths, 2 x 256 = 512 for name and provider, 100 x 772 =
        // 77200 for the slots and 4 for the closing number make 82324.
        QCOMPARE(bytes.size(), 82324);

        QByteArray expected;
        const QByteArray empty = text256("");
        // Drive, folder and file of one index are written together before the next index starts.
        // Indexes 4 and 5 hold just the paths that defaultState puts in selfile.
        for (int m = 0; m < 6; ++m) {
            if (m == 1) {
                expected += text256("/") + text256("/home/anna/music") + text256("/home/anna/music/01 Intro.wav");
            } else if (m == 3) {
                expected += text256("carried") + empty + empty;
            } else if (m == 4) {
                expected += empty + empty + text256("/opt/corvala/Video_ts/");
            } else if (m == 5) {
                expected += empty + empty + text256("/opt/corvala/");
            } else {
                expected += empty + empty + empty;
            }
        }
        expected += text256("Recital") + text256("KZ");
        // The accented letter is one byte in the code page, and the colour is padded on the right
        // to four characters.
        expected += text256("/a/Prelude.wav") + text256("/p/p1.bmp") + text256("Pr\xe9lude, \"op. 1\"") + "15  ";
        for (int s = 1; s < 99; ++s)
            expected += empty + empty + empty + "4   ";
        expected += text256("/a/hidden.wav") + empty + empty + "-1  ";
        expected += "0   ";
        QCOMPARE(expected.size(), 82324);
        QCOMPARE(bytes, expected);
        // The provider record starts after the paths and the name: 4608 + 256 = 4864.
        QCOMPARE(bytes.mid(4864, 4), QByteArray("KZ  "));
    }

    void roundTripsThroughTheFile()
    {
        TempFolder dir;
        const SavedState s = sample();
        savestate(dir.path(), s);
        QCOMPARE(QFileInfo(dir.file("init.txt")).size(), qint64(82324));
        const auto back = restorestate(dir.path());
        QVERIFY(back);
        // The outer spaces of the name do not survive the save, so this compares with the bare
        // text and not with s.nome.
        QCOMPARE(back->nome, QStringLiteral("Recital"));
        QCOMPARE(back->slotsubtitle[0], s.slotsubtitle[0]);
        QCOMPARE(back->slottrack[99], s.slottrack[99]);
        QCOMPARE(back->slotcolour[0], qint16(15));
        QCOMPARE(back->slotcolour[99], qint16(-1));
        QCOMPARE(back->seldir[1], s.seldir[1]);
        QCOMPARE(back->seldrive[3], QStringLiteral("carried"));
        QVERIFY(!back->pal);
    }

    void textRecordLimits()
    {
        SavedState s = defaultState(QStringLiteral("/x"));
        s.slotsubtitle[5] = QString(256, QLatin1Char('a'));
        // 257 characters: the last one has no room in the record and is dropped without an error.
        s.slotsubtitle[6] = QString(256, QLatin1Char('b')) + QLatin1Char('c');
        s.slotsubtitle[7] = QStringLiteral("  lead and trail  ");
        const auto back = decodeState(encodeState(s));
        QVERIFY(back);
        QCOMPARE(back->slotsubtitle[5], s.slotsubtitle[5]);
        QCOMPARE(back->slotsubtitle[6], QString(256, QLatin1Char('b')));
        QCOMPARE(back->slotsubtitle[7], QStringLiteral("lead and trail"));
    }

    void decodeOutcomes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("pal");
        const QByteArray good = encodeState(defaultState(QStringLiteral("/x")));
        QByteArray letters = good;
        // A slot takes 3 x 256 + 4 = 772 bytes with its colour 768 bytes in, and the slots start
        // at 4608 + 512 = 5120. The colour of slot 3 is therefore at 5120 + 2316 + 768 = 8204.
        letters.replace(5120 + 772 * 3 + 768, 4, "ab  ");
        QByteArray ntsc = good;
        ntsc.replace(82320, 4, "0   ");
        QByteArray one = good;
        one.replace(82320, 4, "1   ");
        QByteArray tooBig = good;
        // These fill the colour records of slots 0 and 1. Decoding accepts them, so a decoded
        // colour is known to be a number and no more.
        tooBig.replace(5120 + 768, 4, "4000");
        tooBig.replace(5120 + 768 + 772, 4, "9999");
        QByteArray blank = good;
        blank.replace(82320, 4, "    ");
        QTest::newRow("complete") << good << true << true;
        QTest::newRow("one byte short") << good.left(82323) << false << true;
        QTest::newRow("empty") << QByteArray() << false << true;
        QTest::newRow("extra bytes ignored") << good + QByteArray("trailing junk") << true << true;
        QTest::newRow("colour with letters") << letters << false << true;
        QTest::newRow("closing 0 is NTSC") << ntsc << true << false;
        QTest::newRow("closing 1 is PAL") << one << true << true;
        QTest::newRow("four-digit colours parse") << tooBig << true << true;
        QTest::newRow("blank number fails") << blank << false << true;
    }
    void decodeOutcomes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        QFETCH(bool, pal);
        const auto s = decodeState(bytes);
        QCOMPARE(bool(s), ok);
        if (s)
            QCOMPARE(s->pal, pal);
    }

    void numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("ok");
        QTest::newRow("4") << "4   " << 4 << true;
        QTest::newRow("-1") << "-1  " << -1 << true;
        QTest::newRow("spaces around") << " 15 " << 15 << true;
        QTest::newRow("min") << "-32768" << -32768 << true;
        QTest::newRow("max") << "32767" << 32767 << true;
        QTest::newRow("over") << "32768" << 0 << false;
        QTest::newRow("letters") << "4a  " << 0 << false;
        QTest::newRow("lone sign") << "-   " << 0 << false;
        QTest::newRow("NUL") << QString(QChar(0)) + "   " << 0 << false;
    }
    void numbers()
    {
        QFETCH(QString, text);
        QFETCH(int, value);
        QFETCH(bool, ok);
        const auto n = parseNumber16(text);
        QCOMPARE(bool(n), ok);
        if (n)
            QCOMPARE(int(*n), value);
    }

    // Reading treats a missing folder like a missing file and returns nothing, whereas saving into
    // a missing folder throws.
    void missingFileRestoresNothing()
    {
        TempFolder dir;
        QVERIFY(!restorestate(dir.path()));
        QVERIFY(!restorestate(dir.path() + "/gone"));
    }

    // A write that fails half way leaves the previous init.txt as it was and no temporary file
    // (the other failures of the replacement are tested with writeFileAtomic).
    void failedSaveKeepsPreviousFile()
    {
        const int op = int(FileOp::Write);
        const int code = 61;
        TempFolder dir;
        const SavedState before = sample();
        savestate(dir.path(), before);
        const QByteArray old = test::readAll(dir.file("init.txt"));

        // Returning 0 lets an operation go ahead, so only the writes fail. The lambda refers to op
        // and code on this stack, so the hook has to be cleared before they go out of scope.
        setFaultHook([&](FileOp o, const QString &) { return int(o) == op ? code : 0; });
        SavedState after = before;
        after.nome = QStringLiteral("changed");
        try {
            savestate(dir.path(), after);
            QFAIL("the save should have failed");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), code);
        }
        setFaultHook({});
        QCOMPARE(test::readAll(dir.file("init.txt")), old);
        // Hidden files are listed too, so a leftover temporary file with a leading dot would show
        // up.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"init.txt"});
    }

    void saveIntoMissingFolderIsPathNotFound()
    {
        TempFolder dir;
        try {
            savestate(dir.path() + "/nowhere", sample());
            QFAIL("the save should have failed");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), 76);
        }
    }
};

QTEST_MAIN(TestStateFile)
#include "test_state_file.moc"
