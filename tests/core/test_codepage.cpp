/*
 * Checks the conversion between text and single-byte code page in both directions, including the
 * flag that reports lost characters. One test sends all 256 byte values to text and back; the
 * other compares chosen texts with their exact bytes.
 */
#include "platform/codepage.h"

#include <QTest>

using namespace corvala;

class TestCodepage : public QObject
{
    Q_OBJECT
private slots:
    void everyByteRoundTrips()
    {
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        const QString text = fromCodePage(all);
        QCOMPARE(text.size(), 256);
        // Starts as true so that the check fails if the conversion never sets the flag.
        bool lossy = true;
        QCOMPARE(toCodePage(text, &lossy), all);
        QVERIFY(!lossy);
    }

    void knownCharacters_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("lossy");
        QTest::newRow("ascii") << QStringLiteral("C:/a b,\"q\"") << QByteArray("C:/a b,\"q\"") << false;
        QTest::newRow("euro") << QStringLiteral("\u20AC") << QByteArray("\x80") << false;
        QTest::newRow("accents") << QStringLiteral("gi\u00E0 \u00E9") << QByteArray("gi\xE0 \xE9") << false;
        QTest::newRow("quotes") << QStringLiteral("\u201Cx\u201D") << QByteArray("\x93x\x94") << false;
        QTest::newRow("cjk") << QStringLiteral("a\u4E2Db") << QByteArray("a?b") << true;
        // This character takes two UTF-16 units but must become one question mark, not two.
        QTest::newRow("emoji one ?") << QStringLiteral("a\U0001F3B5b") << QByteArray("a?b") << true;
    }
    void knownCharacters()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, lossy);
        // Starts as the opposite of the expected value, so an untouched flag cannot pass.
        bool lost = !lossy;
        QCOMPARE(toCodePage(text, &lost), bytes);
        QCOMPARE(lost, lossy);
        if (!lossy)
            QCOMPARE(fromCodePage(bytes), text);
    }
};

QTEST_MAIN(TestCodepage)
#include "test_codepage.moc"
