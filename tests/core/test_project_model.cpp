/*
 * Checks the plain helpers around the project data: titles cut from paths, the colour cycle, the
 * track count, trimming, fields the code page cannot hold and the default state. The cases build
 * their own values and share nothing, so they do not depend on their order. Only the path titles
 * are driven by a data table.
 */
#include "model/project_model.h"

#include <QTest>

using namespace corvala;

class TestProjectModel : public QObject
{
    Q_OBJECT
private slots:
    void wavtitles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "/music/01 Intro.WAV" << "01 Intro";
        QTest::newRow("no folder") << "a.wav" << "a";
        QTest::newRow("nothing before ending") << "/x/.wav" << "";
        QTest::newRow("only ending") << ".wav" << "";
        QTest::newRow("backslash is a name character here") << "/m/a\\b.wav" << "a\\b";
        // Shorter than an ending such as .wav, so the title comes out empty instead of failing.
        QTest::newRow("short") << "ab" << "";
    }
    void wavtitles()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(wavtitle(path), title);
    }

    void colourCycleVisitsSixCodes()
    {
        QList<int> seen;
        // The swatch of the code just returned is fed back in, so the cycle is keyed on the colour
        // shown and not on a counter: white leads to 2, and the swatch of 2 leads to 15.
        QColor swatch(255, 255, 255);
        for (int i = 0; i < 6; ++i) {
            const auto next = nextColourCode(swatch);
            QVERIFY(next);
            seen << *next;
            swatch = colourLook(*next)->swatch;
        }
        QCOMPARE(seen, (QList<int>{2, 15, 6, 5, 9, 4}));
        QVERIFY(!nextColourCode(QColor(1, 2, 3)));
        QVERIFY(!colourLook(7));
        QCOMPARE(colourLook(4)->box, QColor(128, 128, 128));
        QCOMPARE(colourLook(2)->box, QColor(255, 255, 255));
    }

    void trackCountAndTrim()
    {
        SlotTable<QString> t;
        QCOMPARE(trackCount(t), 0);
        t[3] = "x";
        QCOMPARE(trackCount(t), 4);
        // The count reaches to the highest used slot, holes included: slot 3 alone gave 4, slot 99
        // gives 100.
        t[99] = "y";
        QCOMPARE(trackCount(t), 100);
        // The tab ends the cut: the space after it goes, the tab and the space before it stay.
        QCOMPARE(trimSpaces("  a b \t "), QStringLiteral("a b \t"));
    }

    void fieldsTheCodePageCannotHold()
    {
        SavedState s = defaultState("/opt/c");
        QVERIFY(unrepresentableFields(s).isEmpty());
        s.slotsubtitle[2] = QStringLiteral("caf\u00e9 \u20ac"); // both held by the code page
        QVERIFY(unrepresentableFields(s).isEmpty());
        s.nome = QStringLiteral("\u5149");
        s.slottrack[2] = QStringLiteral("/m/\u0416.wav");
        s.slotsubtitle[2] = QStringLiteral("\u0416");
        s.slotimage[40] = QStringLiteral("/p/\u0416.bmp");
        s.selfile[4] = QStringLiteral("/\u0416/");
        const QStringList fields = unrepresentableFields(s);
        // Tracks are numbered from 1 in the text, so slot 2 is reported as Track 3 and slot 40 as
        // Track 41.
        QCOMPARE(fields, (QStringList{"output folder", "Name", "Track 3 path", "Track 3 subtitle", "Track 41 image"}));
        const QString message = unrepresentableMessage(fields, "/opt/c/init.txt");
        QVERIFY(message.contains("/opt/c/init.txt"));
        // Three of the five fields are named and the rest counted: 5 - 3 = 2.
        QVERIFY(message.contains("output folder, Name, Track 3 path and 2 more"));
    }

    void defaults()
    {
        const SavedState s = defaultState("/opt/c");
        QCOMPARE(s.nome, QStringLiteral("Test project"));
        QCOMPARE(s.provider, QStringLiteral("KZ"));
        QCOMPARE(s.selfile[5], QStringLiteral("/opt/c/"));
        QCOMPARE(s.selfile[4], QStringLiteral("/opt/c/Video_ts/"));
        QVERIFY(s.pal);
        for (int i = 0; i < kSlots; ++i)
            QCOMPARE(s.slotcolour[i], qint16(4));
    }
};

QTEST_MAIN(TestProjectModel)
#include "test_project_model.moc"
