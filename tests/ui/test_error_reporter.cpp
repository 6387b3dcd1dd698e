/*
 * Checks the texts that errorMessage gives for an error code in Italian, the default, and in
 * English, and that showerror beeps on its host before it shows the Italian text.
 */
#include "ui/error_reporter/error_reporter.h"

#include "fixtures/recorder_host.h"

#include <QTest>

using namespace corvala;

class TestErrorReporter : public QObject
{
    Q_OBJECT
private slots:
    void messages_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        QTest::newRow("53") << 53 << "Errore 53 : file non trovato" << "Error 53 : file not found";
        QTest::newRow("76") << 76 << "Errore 76 : percorso non trovato" << "Error 76 : path not found";
        // Code 6 gives the same text whichever language is asked for, so the English column says
        // "Errore" too.
        QTest::newRow("6 same in both") << 6 << "Errore 6 : overflow" << "Errore 6 : overflow";
        QTest::newRow("55 accent") << 55 << QString::fromUtf8("Errore 55 : file gi\u00e0 aperto") << "Error 55 : file already open";
        QTest::newRow("59 typo kept") << 59 << "Errore 59 : lunghezza di record errata" << "Error 59 : wrong record lenght";
        // A code without a text of its own gives just the word and the number, with no colon; a
        // negative code such as -7 goes the same way.
        QTest::newRow("9 no row") << 9 << "Errore 9" << "Error 9";
        QTest::newRow("13 no row") << 13 << "Errore 13" << "Error 13";
        QTest::newRow("negative") << -7 << "Errore -7" << "Error -7";
    }
    void messages()
    {
        QFETCH(int, code);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        QCOMPARE(errorMessage(code), italian);
        QCOMPARE(errorMessage(code, true), english);
    }

    void showerrorBeepsThenShowsItalian()
    {
        test::RecorderHost host;
        showerror(host, 61);
        QCOMPARE(host.events, (QStringList{"beep", "message:Errore 61 : disco pieno"}));
    }
};

QTEST_MAIN(TestErrorReporter)
#include "test_error_reporter.moc"
