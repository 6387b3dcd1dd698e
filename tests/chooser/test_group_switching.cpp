/*
 * Switches the main window between its four groups and checks that the 25 rows of boxes and the
 * model's slots stay in step. Row r of group g stands for slot g * 25 + r, with both counted from
 * 0. Edits in a box go to the slot of the group shown; a switch fills the boxes from the slots of
 * the new group, with the model's loading flag set so that the filling is not taken for typing.
 * Tests that write to the model directly must show a group afterwards for the boxes to follow.
 */
#include "fixtures/main_window.h"

#include <QTest>

using namespace corvala;
using namespace corvala::test;

namespace {

// Reads the colour from the label's palette, so it tells what the row is painted with, which may
// differ from what the code in the model stands for.
QColor swatchOf(WindowFixture &f, int row)
{
    return f.find<QLabel>(QStringLiteral("subcol_%1").arg(row))->palette().color(QPalette::Window);
}

} // namespace

class TestGroupSwitching : public QObject
{
    Q_OBJECT
private slots:
    void editsSurviveSwitches()
    {
        WindowFixture f;
        f.selectGroup(1);
        QTest::keyClicks(f.box("traccia", 3), QStringLiteral("/music/Song.wav"));
        QTest::keyClicks(f.box("immagine", 3), QStringLiteral("/pics/p.bmp"));
        // Group 1, row 3: 1 * 25 + 3 = 28. Typing the path also derives the subtitle from the file
        // name, without folder and extension.
        QCOMPARE(f.model().slottrack[28], QStringLiteral("/music/Song.wav"));
        QCOMPARE(f.model().slotsubtitle[28], QStringLiteral("Song"));

        f.selectGroup(2);
        QCOMPARE(f.model().curgroup, qint16(2));
        QCOMPARE(f.box("traccia", 3)->text(), QString());
        QCOMPARE(f.box("Sottotitoli", 3)->text(), QString());

        f.selectGroup(1);
        QCOMPARE(f.box("traccia", 3)->text(), QStringLiteral("/music/Song.wav"));
        QCOMPARE(f.box("immagine", 3)->text(), QStringLiteral("/pics/p.bmp"));
        QCOMPARE(f.box("Sottotitoli", 3)->text(), QStringLiteral("Song"));
        // Row 3 of the first group uses the same boxes but slot 3, which the edits must not have
        // reached.
        QCOMPARE(f.model().slottrack[3], QString());
    }

    // A caption is the slot number plus one. The last group ends at "Track 99", that is 3 * 25 +
    // 23 + 1, so its row 24 has no track and is hidden.
    void captionsAndLastRow_data()
    {
        QTest::addColumn<int>("group");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::addColumn<bool>("row24Shown");
        QTest::newRow("group 1") << 0 << "Track 1" << "Track 25" << true;
        QTest::newRow("group 2") << 1 << "Track 26" << "Track 50" << true;
        QTest::newRow("group 3") << 2 << "Track 51" << "Track 75" << true;
        QTest::newRow("group 4") << 3 << "Track 76" << "Track 99" << false;
    }
    void captionsAndLastRow()
    {
        QFETCH(int, group);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QFETCH(bool, row24Shown);
        WindowFixture f;
        for (int s = 0; s < kSlots; ++s)
            f.model().slottrack[s] = QStringLiteral("t%1.mp3").arg(s);
        // The slots were written behind the window's back, so the first group is shown again to
        // fill the boxes. This is also what puts "t24.mp3" into row 24, the text expected there
        // once the last group hides it.
        f.w().showGroup(0);
        // Start from group 4 so that every other group has to show the last row again.
        f.selectGroup(3);
        f.selectGroup(group);
        QCOMPARE(f.find<QLabel>(QStringLiteral("labtrack_0"))->text(), first);
        const int lastRow = row24Shown ? 24 : 23;
        QCOMPARE(f.find<QLabel>(QStringLiteral("labtrack_%1").arg(lastRow))->text(), last);
        QCOMPARE(f.box("traccia", 0)->text(), QStringLiteral("t%1.mp3").arg(group * 25));
        QCOMPARE(f.box("traccia", lastRow)->text(), QStringLiteral("t%1.mp3").arg(group * 25 + lastRow));
        // isVisible also needs the parents to be shown, so this relies on the fixture's window
        // being on screen.
        for (const char *name : {"labtrack", "traccia", "seltrack", "Labimage", "immagine", "Selimage", "Labsub",
                                 "Sottotitoli", "subcol", "Selsub"})
            QVERIFY2(f.find(QStringLiteral("%1_24").arg(QLatin1String(name)))->isVisible() == row24Shown, name);
        QCOMPARE(f.find(QStringLiteral("Shape3_26"))->isVisible(), row24Shown);
        if (!row24Shown) {
            // The hidden row keeps what group 4 found there; slot 99 is untouched.
            QCOMPARE(f.box("traccia", 24)->text(), QStringLiteral("t24.mp3"));
            QCOMPARE(f.model().slottrack[99], QStringLiteral("t99.mp3"));
        }
    }

    void loadingHeldWhileFilling()
    {
        WindowFixture f;
        f.model().slottrack[27] = QStringLiteral("/m/new title.wav");
        f.model().slotsubtitle[27] = QStringLiteral("kept subtitle");
        QList<qint16> seen;
        // The flag is sampled inside the change signals, at the moment a handler would have to
        // decide between filling and typing.
        for (int r = 0; r < kRows; ++r)
            for (const char *name : {"traccia", "immagine", "Sottotitoli"})
                QObject::connect(f.box(name, r), &QLineEdit::textChanged, f.window.get(),
                                 [&] { seen << f.model().loading; });
        f.selectGroup(1);
        // Without at least one change the next check would pass on an empty list and prove
        // nothing.
        QVERIFY(!seen.isEmpty());
        QVERIFY(!seen.contains(0));
        // The flag must be back at 0 after the switch, or later typing would be ignored as
        // filling.
        QCOMPARE(f.model().loading, qint16(0));
        // No title was derived from the track path.
        QCOMPARE(f.box("Sottotitoli", 2)->text(), QStringLiteral("kept subtitle"));
        // Had the track change been handled as typing, slot 27 would now hold "new title".
        QCOMPARE(f.model().slotsubtitle[27], QStringLiteral("kept subtitle"));
    }

    void valuesStoredBackTrimmed()
    {
        WindowFixture f;
        f.model().slottrack[30] = QStringLiteral("  a.wav ");
        f.model().slotimage[30] = QStringLiteral(" p.bmp");
        f.model().slotsubtitle[30] = QStringLiteral("sub  ");
        f.selectGroup(1);
        // Group 1, row 5 is slot 30. The box shows the text as it was stored, blanks included,
        // while the slot is written back trimmed.
        QCOMPARE(f.box("traccia", 5)->text(), QStringLiteral("  a.wav "));
        QCOMPARE(f.model().slottrack[30], QStringLiteral("a.wav"));
        QCOMPARE(f.model().slotimage[30], QStringLiteral("p.bmp"));
        QCOMPARE(f.model().slotsubtitle[30], QStringLiteral("sub"));
    }

    void colours_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QColor>("swatch");
        QTest::addColumn<QColor>("text");
        QTest::addColumn<QColor>("base");
        const QColor white(255, 255, 255), grey(128, 128, 128), green(0, 255, 0);
        QTest::newRow("4 white on grey") << 4 << white << white << grey;
        QTest::newRow("2 red") << 2 << QColor(255, 0, 0) << QColor(255, 0, 0) << white;
        QTest::newRow("0 painted red") << 0 << QColor(255, 0, 0) << QColor(255, 0, 0) << white;
        QTest::newRow("15 orange") << 15 << QColor(255, 128, 0) << QColor(255, 128, 0) << white;
        QTest::newRow("9 grey") << 9 << grey << grey << white;
        // Unknown codes keep the colours the row showed for the group before (green here).
        QTest::newRow("7 keeps") << 7 << green << green << white;
        QTest::newRow("-1 keeps") << -1 << green << green << white;
    }
    void colours()
    {
        QFETCH(int, code);
        QFETCH(QColor, swatch);
        QFETCH(QColor, text);
        QFETCH(QColor, base);
        WindowFixture f;
        f.model().slotcolour[6] = 5;
        // Slot 56 is row 6 of group 2 (2 * 25 + 6), so both codes meet in the same row of widgets:
        // green from slot 6 first, then the code under test.
        f.model().slotcolour[56] = qint16(code);
        f.selectGroup(0);
        f.w().showGroup(0);
        QCOMPARE(swatchOf(f, 6), QColor(0, 255, 0));
        f.selectGroup(2);
        QCOMPARE(swatchOf(f, 6), swatch);
        QCOMPARE(f.box("Sottotitoli", 6)->palette().color(QPalette::Text), text);
        QCOMPARE(f.box("Sottotitoli", 6)->palette().color(QPalette::Base), base);
        // Painting does not rewrite the code: 0 is shown red but stays 0, and unknown codes
        // survive as well.
        QCOMPARE(f.model().slotcolour[56], qint16(code));
    }

    void codeZeroCyclesOnFromRed()
    {
        WindowFixture f;
        f.model().slotcolour[25] = 0;
        f.selectGroup(1);
        QTest::mouseDClick(f.find(QStringLiteral("subcol_0")), Qt::LeftButton);
        // Code 0 is painted red, and the double-click moves on as from red, to 15, orange.
        QCOMPARE(f.model().slotcolour[25], qint16(15));
    }
};

QTEST_MAIN(TestGroupSwitching)
#include "test_group_switching.moc"
