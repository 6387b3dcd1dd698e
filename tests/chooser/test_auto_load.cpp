/*
 * Checks the automatic loading of tracks and pictures through the real window. AutoLoadFolders
 * makes a temporary folder with music and images, runAutoLoad points the window at it and presses
 * the button, and each test then compares the model's slots with the row boxes. Slots count from 0
 * and a group shows 25 of them, so box 4 of group 1 is slot 29. Loading works on slots 0 to 98,
 * and several tests look at slot 99 or at slots out of view to prove the limits.
 */
#include "fixtures/main_window.h"

#include <QTest>

using namespace corvala;
using namespace corvala::test;

namespace {

// A MuxMan folder with music/ and images/ holding the given file names.
struct AutoLoadFolders
{
    TempFolder root;
    QString mux;

    AutoLoadFolders(const QStringList &tracks, const QStringList &pictures)
    {
        // The path is made canonical so that comparisons hold when the temporary folder is reached
        // through a symbolic link. It ends in a slash, as the tests append names to it directly.
        mux = QDir(root.path()).canonicalPath() + QStringLiteral("/mux/");
        root.mkdir(QStringLiteral("mux/music"));
        root.mkdir(QStringLiteral("mux/images"));
        for (const QString &t : tracks)
            root.write(QStringLiteral("mux/music/") + t, "RIFF");
        for (const QString &p : pictures)
            root.write(QStringLiteral("mux/images/") + p, "BM");
    }
};

// Pads to three digits, so sorting by name is sorting by number: t009.wav comes before t010.wav.
QStringList numbered(const QString &pattern, int count)
{
    QStringList names;
    for (int i = 1; i <= count; ++i)
        names << pattern.arg(i, 3, 10, QLatin1Char('0'));
    return names;
}

// Also checks that the button is disabled until the second option is chosen. A failing QVERIFY
// leaves just this helper; the calling test runs on, though it is marked as failed.
void runAutoLoad(WindowFixture &f, const QString &mux)
{
    f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->setText(mux);
    QVERIFY(!f.find<QPushButton>(QStringLiteral("autobuild"))->isEnabled());
    f.find<QRadioButton>(QStringLiteral("autoenab_1"))->click();
    QVERIFY(f.find<QPushButton>(QStringLiteral("autobuild"))->isEnabled());
    f.click(QStringLiteral("autobuild"));
}

} // namespace

class TestAutoLoad : public QObject
{
    Q_OBJECT
private slots:
    void thirtyTracks()
    {
        AutoLoadFolders dirs(numbered(QStringLiteral("t%1.wav"), 30), {});
        WindowFixture f;
        for (int s = 0; s < kSlots; ++s)
            f.model().slotimage[s] = QStringLiteral("old.bmp");
        // Slot 99 lies past the 99 tracks, so loading has to leave it alone, while the old
        // pictures in slots 0 to 98 have to go.
        f.model().slottrack[99] = QStringLiteral("kept.wav");
        runAutoLoad(f, dirs.mux);
        const ProjectModel &m = f.model();
        QCOMPARE(m.slottrack[0], dirs.mux + QStringLiteral("music/t001.wav"));
        QCOMPARE(m.slotsubtitle[0], QStringLiteral("t001"));
        QCOMPARE(m.slottrack[29], dirs.mux + QStringLiteral("music/t030.wav"));
        // Thirty files fill slots 0 to 29; whatever follows, up to slot 98, is emptied.
        for (int s = 30; s < 99; ++s)
            QVERIFY(m.slottrack[s].isEmpty() && m.slotsubtitle[s].isEmpty() && m.slotimage[s].isEmpty());
        QCOMPARE(m.slottrack[99], QStringLiteral("kept.wav"));
        QVERIFY(m.slotimage[0].isEmpty()); // no pictures
        QCOMPARE(f.box("traccia", 24)->text(), m.slottrack[24]);
        QCOMPARE(f.box("Sottotitoli", 24)->text(), QStringLiteral("t025"));
        f.selectGroup(1);
        // Row 4 of group 1 is slot 25 + 4 = 29, the last one filled, so row 5 is empty.
        QCOMPARE(f.box("traccia", 4)->text(), m.slottrack[29]);
        QCOMPARE(f.box("traccia", 5)->text(), QString());
        QVERIFY(f.host.messages.isEmpty());
    }

    void hundredTwentyTracks()
    {
        AutoLoadFolders dirs(numbered(QStringLiteral("t%1.wav"), 120), numbered(QStringLiteral("p%1.bmp"), 120));
        WindowFixture f;
        // The last group is chosen before loading, so its boxes have to be refreshed without a
        // change of group.
        f.selectGroup(3);
        runAutoLoad(f, dirs.mux);
        const ProjectModel &m = f.model();
        QCOMPARE(m.slottrack[98], dirs.mux + QStringLiteral("music/t099.wav"));
        QCOMPARE(m.slottrack[99], QString());
        QCOMPARE(m.slotimage[98], dirs.mux + QStringLiteral("images/p099.bmp"));
        // Group 4 is shown: 24 tracks, refreshed in place.
        QCOMPARE(m.curgroup, qint16(3));
        // Row 23 of group 3 is slot 75 + 23 = 98, the last track taken of the 120.
        QCOMPARE(f.box("traccia", 23)->text(), m.slottrack[98]);
        QCOMPARE(f.box("Sottotitoli", 23)->text(), QStringLiteral("t099"));
        QCOMPARE(f.box("immagine", 23)->text(), m.slotimage[98]);
    }

    void picturesPairedByPosition()
    {
        // Mixed letter case in names and endings; ".tga", other files, hidden files and folders are left out.
        AutoLoadFolders dirs({"c.wav", "B.WAV", "a.wav", "D.Wav", "e.wav", "f.wav", "g.wav", "h.wav", "i.wav", "J.wav",
                              "notes.txt", ".hidden.wav"},
                             {"Two.DIB", "one.bmp", "three.BMP", "x.tga", "four.dib", ".h.bmp"});
        // Folders whose names end like tracks or pictures must not be taken for files.
        dirs.root.mkdir(QStringLiteral("mux/music/folder.wav"));
        dirs.root.mkdir(QStringLiteral("mux/images/folder.bmp"));
        WindowFixture f;
        f.model().slotcolour[1] = 6;
        f.box("Sottotitoli", 1)->setText(QStringLiteral("typed by hand"));
        runAutoLoad(f, dirs.mux);
        const ProjectModel &m = f.model();
        // The expected order ignores letter case: B.WAV stands between a.wav and c.wav.
        const QStringList tracks{"a.wav", "B.WAV", "c.wav", "D.Wav", "e.wav", "f.wav", "g.wav", "h.wav", "i.wav", "J.wav"};
        for (int i = 0; i < tracks.size(); ++i)
            QCOMPARE(m.slottrack[i], dirs.mux + QStringLiteral("music/") + tracks[i]);
        QVERIFY(m.slottrack[10].isEmpty());
        const QStringList pictures{"four.dib", "one.bmp", "three.BMP", "Two.DIB"};
        // Four pictures go to the first four tracks in sorted order; the other six tracks get
        // none.
        for (int i = 0; i < 10; ++i)
            QCOMPARE(m.slotimage[i], i < 4 ? dirs.mux + QStringLiteral("images/") + pictures[i] : QString());
        QCOMPARE(f.box("immagine", 3)->text(), m.slotimage[3]);
        // The title replaces the typed subtitle, in the model and in the box; the colour stays.
        QCOMPARE(m.slotsubtitle[1], QStringLiteral("B"));
        QCOMPARE(f.box("Sottotitoli", 1)->text(), QStringLiteral("B"));
        QCOMPARE(m.slotcolour[1], qint16(6));
    }

    void subtitleBoxFollowsWhenTheTrackIsUnchanged()
    {
        AutoLoadFolders dirs({"a.wav"}, {});
        WindowFixture f;
        // The box already holds the path that loading will set, so textChanged does not fire and
        // the title has to reach the subtitle box another way. The subtitle is typed after the
        // path because setting the path fills in a title itself.
        f.box("traccia", 0)->setText(dirs.mux + QStringLiteral("music/a.wav"));
        f.box("Sottotitoli", 0)->setText(QStringLiteral("typed by hand"));
        f.box("Sottotitoli", 3)->setText(QStringLiteral("no track"));
        runAutoLoad(f, dirs.mux);
        QCOMPARE(f.box("Sottotitoli", 0)->text(), QStringLiteral("a"));
        QCOMPARE(f.model().slotsubtitle[0], QStringLiteral("a"));
        QCOMPARE(f.box("Sottotitoli", 3)->text(), QString());
        QCOMPARE(f.model().slotsubtitle[3], QString());
    }

    void missingFolderChangesNothing_data()
    {
        QTest::addColumn<QString>("removed");
        QTest::newRow("music") << "music";
        QTest::newRow("images") << "images";
    }
    void missingFolderChangesNothing()
    {
        QFETCH(QString, removed);
        AutoLoadFolders dirs({"a.wav", "b.wav"}, {"p.bmp"});
        QVERIFY(QDir(dirs.mux + removed).removeRecursively());
        WindowFixture f;
        f.box("traccia", 0)->setText(QStringLiteral("/keep/x.wav"));
        f.box("immagine", 0)->setText(QStringLiteral("/keep/x.bmp"));
        // Slot 60 is out of view in group 0, so this shows that the model is left alone too, not
        // just the boxes.
        f.model().slottrack[60] = QStringLiteral("/keep/y.wav");
        // Taken after the edits above, since setting a track also changes its subtitle.
        const SavedState before = f.w().stateToSave();
        runAutoLoad(f, dirs.mux);
        const SavedState after = f.w().stateToSave();
        QCOMPARE(after.slottrack, before.slottrack);
        QCOMPARE(after.slotimage, before.slotimage);
        QCOMPARE(after.slotsubtitle, before.slotsubtitle);
        QCOMPARE(f.box("traccia", 0)->text(), QStringLiteral("/keep/x.wav"));
        // One message is expected, and it has to name the folder that is gone.
        QCOMPARE(f.host.messages.size(), 1);
        QVERIFY(f.host.messages[0].contains(dirs.mux + removed));
    }

    void emptyMusicFolderClearsEverything()
    {
        // A text file is no track, so the music folder counts as empty. The picture has no track
        // to go with and must not land in any slot.
        AutoLoadFolders dirs({"readme.txt"}, {"p.bmp"});
        WindowFixture f;
        f.box("traccia", 0)->setText(QStringLiteral("/x/a.wav"));
        f.box("immagine", 0)->setText(QStringLiteral("/x/a.bmp"));
        f.model().slottrack[70] = QStringLiteral("/x/b.wav");
        runAutoLoad(f, dirs.mux);
        for (int s = 0; s < 99; ++s)
            QVERIFY(f.model().slottrack[s].isEmpty() && f.model().slotimage[s].isEmpty());
        QCOMPARE(f.box("traccia", 0)->text(), QString());
        QCOMPARE(f.box("immagine", 0)->text(), QString());
        // An empty folder, unlike a missing one, is no error.
        QVERIFY(f.host.messages.isEmpty());
    }
};

// QTEST_MAIN supplies main() and the application object that widgets need. The moc file is
// included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestAutoLoad)
#include "test_auto_load.moc"
