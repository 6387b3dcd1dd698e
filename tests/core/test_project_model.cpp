/*
 * Checks the model's helper functions and defaults without opening a window: titles from paths,
 * the colour cycle, track counting, the code page check and the default folders. The folder tests
 * depend on the environment, so initTestCase first points the home and XDG variables at a
 * temporary folder, and defaultFolders then rewrites user-dirs.dirs there for each data row. The
 * remaining tests build their own values and compare the results with literals.
 */
#include "model/project_model.h"

#include "fixtures/temp_folder.h"

#include <QDir>
#include <QTest>

using namespace corvala;
using namespace corvala::test;

class TestProjectModel : public QObject
{
    Q_OBJECT

    TempFolder m_home; // the user's home and XDG folders for the whole run

    QString home() const { return m_home.path(); }

private slots:
    // Qt Test runs this before the first test. Without it the expected folders would depend on the
    // account running the tests. The config folder has to exist because defaultFolders opens a
    // file in it for writing.
    void initTestCase()
    {
        qputenv("HOME", QFile::encodeName(home()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home() + "/data"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home() + "/config"));
        QVERIFY(QDir().mkpath(home() + "/config"));
    }

    // A title is the file name without its folder and its four-character ending, whatever the
    // ending's case. A name shorter than the ending, such as "ab", gives an empty title.
    void wavtitles_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("plain") << "/music/01 Intro.WAV" << "01 Intro";
        QTest::newRow("no folder") << "a.wav" << "a";
        QTest::newRow("nothing before ending") << "/x/.wav" << "";
        QTest::newRow("only ending") << ".wav" << "";
        QTest::newRow("backslash is a name character here") << "/m/a\\b.wav" << "a\\b";
        QTest::newRow("short") << "ab" << "";
    }
    void wavtitles()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(wavtitle(path), title);
    }

    // The next code is looked up from the swatch colour, not from the previous code, so each step
    // feeds the colour of the code just found back in. From white, six steps give 2, 15, 6, 5, 9
    // and 4.
    void colourCycleVisitsSixCodes()
    {
        QList<int> seen;
        QColor swatch(255, 255, 255);
        for (int i = 0; i < 6; ++i) {
            const auto next = nextColourCode(swatch);
            QVERIFY(next);
            seen << *next;
            swatch = colourLook(*next)->swatch;
        }
        QCOMPARE(seen, (QList<int>{2, 15, 6, 5, 9, 4}));
        // A colour outside the cycle and a code without a look both give an empty result, which is
        // why the loop checks next before reading it.
        QVERIFY(!nextColourCode(QColor(1, 2, 3)));
        QVERIFY(!colourLook(7));
        QCOMPARE(colourLook(4)->box, QColor(128, 128, 128));
        QCOMPARE(colourLook(2)->box, QColor(255, 255, 255));
    }

    // The count is the last filled index plus one, so gaps count too: with slot 3 alone filled it
    // is 4. trimSpaces removes spaces but not tabs, so the trailing tab survives.
    void trackCountAndTrim()
    {
        SlotTable<QString> t;
        QCOMPARE(trackCount(t), 0);
        t[3] = "x";
        QCOMPARE(trackCount(t), 4);
        t[99] = "y";
        QCOMPARE(trackCount(t), 100);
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
        // The output folder (selfile[4]) comes first, then the name, then the slots in order,
        // whatever order they were set in. Track numbers start at 1, so slot 2 reads as Track 3
        // and slot 40 as Track 41.
        QCOMPARE(fields, (QStringList{"output folder", "Name", "Track 3 path", "Track 3 subtitle", "Track 41 image"}));
        const QString message = unrepresentableMessage(fields, "/opt/c/init.txt");
        QVERIFY(message.contains("/opt/c/init.txt"));
        // The message names the first three fields and counts the rest: five fields leave "2
        // more".
        QVERIFY(message.contains("output folder, Name, Track 3 path and 2 more"));
    }

    // A portable copy keeps its defaults beside the program; an installed program proposes the user's own
    // folders. "~" stands for the home folder; userDirs is what user-dirs.dirs says.
    void defaultFolders_data()
    {
        QTest::addColumn<bool>("portable");
        QTest::addColumn<QByteArray>("userDirs");
        QTest::addColumn<QString>("muxman");
        QTest::addColumn<QString>("output");
        const QByteArray musik = "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
        QTest::newRow("portable copy") << true << QByteArray() << "/opt/corvala/" << "/opt/corvala/Video_ts/";
        QTest::newRow("portable copy, music folder set") << true << musik << "/opt/corvala/" << "/opt/corvala/Video_ts/";
        QTest::newRow("installed") << false << QByteArray() << "~/data/corvala/" << "~/Music/Video_ts/";
        QTest::newRow("installed, music folder set") << false << musik << "~/data/corvala/" << "~/Musik/Video_ts/";
        // When the music folder has a space or characters the script cannot hold, the output
        // folder moves to the data folder, while the muxman folder stays the same.
        QTest::newRow("installed, music folder with a space")
            << false << QByteArray("XDG_MUSIC_DIR=\"$HOME/My Music\"\n") << "~/data/corvala/" << "~/data/corvala/Video_ts/";
        QTest::newRow("installed, music folder the script cannot hold")
            << false << QStringLiteral("XDG_MUSIC_DIR=\"$HOME/\u041c\u0443\u0437\u044b\u043a\u0430\"\n").toUtf8()
            << "~/data/corvala/" << "~/data/corvala/Video_ts/";
    }
    void defaultFolders()
    {
        QFETCH(bool, portable);
        QFETCH(QByteArray, userDirs);
        QFETCH(QString, muxman);
        QFETCH(QString, output);
        QFile dirs(home() + "/config/user-dirs.dirs");
        // Truncating removes the previous row's content, so an empty userDirs really leaves an
        // empty file; closing it flushes the text before defaultFolders reads it.
        QVERIFY(dirs.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(dirs.write(userDirs), userDirs.size());
        dirs.close();
        // The namespace is needed because this test function has the same name and would hide the
        // one being tested.
        const DefaultFolders folders = corvala::defaultFolders(QStringLiteral("/opt/corvala"), portable);
        QCOMPARE(folders.muxman, muxman.replace(QLatin1Char('~'), home()));
        QCOMPARE(folders.output, output.replace(QLatin1Char('~'), home()));
    }

    // The program folder as it is decides: one that can be written, or is missing, is a portable copy's.
    void programFolderDecides()
    {
        TempFolder prog;
        QCOMPARE(corvala::defaultFolders(prog.path()).muxman, prog.path() + "/");
        QCOMPARE(corvala::defaultFolders(prog.path()).output, prog.path() + "/Video_ts/");
        QCOMPARE(defaultState(prog.path()).selfile[kMuxmanMode], prog.path() + "/");
        // A missing folder still gets its trailing slash and counts as portable.
        QCOMPARE(corvala::defaultFolders(prog.path() + "/missing").muxman, prog.path() + "/missing/");
    }

    void defaults()
    {
        // These folder values hold as long as /opt/c is missing or writable on the test machine,
        // since that makes it a portable copy.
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
