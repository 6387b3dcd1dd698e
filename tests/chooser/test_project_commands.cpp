/*
 * Checks how a project goes out to a file and comes back, by pressing the window's buttons, typing
 * a path in the chooser and looking at the model, the controls, the recorded messages and the
 * bytes on disk. A golden file fixes the format: two tests build its state by hand and must write
 * the same bytes, and others load it whole, cut short or altered. Every test builds a fresh
 * window, but all share one temporary folder and so use different file names. Modes index the
 * remembered paths: a load uses 6 and a save uses 7.
 */
#include "fixtures/main_window.h"

#include "platform/file_io.h"

#include <QFile>
#include <QListWidget>
#include <QTest>

#include <sys/stat.h>

using namespace corvala;
using namespace corvala::test;

namespace {

// The golden files live in tests/data, beside this folder's own data folder.
QString goldenPath()
{
    // TEST_DATA_DIR must be a string literal set by the build, since it is joined to the rest at
    // compile time. cleanPath then folds the two ".." steps as text, without looking at the disk.
    return QDir::cleanPath(QStringLiteral(TEST_DATA_DIR "/../../data/project_golden.96k"));
}

QByteArray golden()
{
    return readAll(goldenPath());
}

// Runs the project command through its button and the chooser's OK with path in the file-name box.
void viaChooser(WindowFixture &f, const QString &button, const QString &path)
{
    // A failed QVERIFY returns from this helper only, so the calling test goes on to its own
    // checks. The chooser is looked up afresh for each step because it exists only after the
    // button was pressed.
    f.click(button);
    QVERIFY(f.chooser());
    f.chooser()->Text1->setText(path);
    f.chooser()->OKCMD->click();
}

// Returns the first count lines with their CR LF, so the size of the result is also the offset
// where the next line starts; the load failure rows use that to swap a single line. The file must
// hold at least count line ends, because the +2 assumes that indexOf found one.
QByteArray lines(const QByteArray &file, int count)
{
    QByteArray out;
    qsizetype pos = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype end = file.indexOf("\r\n", pos) + 2;
        out += file.mid(pos, end - pos);
        pos = end;
    }
    return out;
}

// The state of the golden file.
void setUpGoldenState(WindowFixture &f)
{
    ProjectModel &m = f.model();
    // Modes 1, 4 and 5 get values and the other modes stay as the started window left them, so the
    // golden bytes also pin down how untouched modes are written.
    m.seldrive[1] = QStringLiteral("/");
    m.seldir[1] = QStringLiteral("/home/u/music");
    m.selfile[1] = QStringLiteral("/home/u/music/01 Intro.wav");
    for (int mode : {4, 5}) {
        m.seldrive[mode] = QStringLiteral("/");
        m.seldir[mode] = mode == 4 ? QStringLiteral("/out") : QStringLiteral("/mux");
        m.selfile[mode] = mode == 4 ? QStringLiteral("/out/") : QStringLiteral("/mux/");
    }
    // The blanks round the name are deliberate: this state saves to the golden bytes, and loading
    // those gives "My disc" without them.
    f.find<QLineEdit>(QStringLiteral("nome"))->setText(QStringLiteral("  My disc "));
    f.find<QLineEdit>(QStringLiteral("provider"))->setText(QStringLiteral("KZ"));
    // These rows are filled through their boxes and not through the model, so the save tests also
    // cover the way from a box to its slot. The subtitle is set after the track, which makes it
    // the last text put in that box.
    f.box("traccia", 0)->setText(QStringLiteral("/m/01 Intro.wav"));
    f.box("immagine", 0)->setText(QStringLiteral("/i/a.bmp"));
    f.box("Sottotitoli", 0)->setText(QStringLiteral("Intro, \"live\""));
    f.box("Sottotitoli", 1)->setText(QString::fromUtf8("Caf\u00e9"));
    // Edge values for the colour lines: -1 must keep its sign, and slot 99 is the last of the 100,
    // so a loop that stops one short would change the bytes.
    m.slotcolour[0] = 2;
    m.slotcolour[2] = -1;
    m.slottrack[99] = QStringLiteral("/m/last.wav");
    m.slotsubtitle[99] = QStringLiteral("last");
    m.slotcolour[99] = 15;
    f.find<QRadioButton>(QStringLiteral("palntsc_1"))->click();
}

} // namespace

// QTest runs the private slots in the order they are declared, and a slot ending in _data supplies
// the rows for its namesake. The folder lives as long as the test object, so files written by one
// test are still there for the next.
class TestProjectCommands : public QObject
{
    Q_OBJECT
    TempFolder m_cwd;

private slots:
    void initTestCase()
    {
        // Any relative path used from here on lands in the temporary folder and not in the folder
        // the test was started from.
        QVERIFY(QDir::setCurrent(m_cwd.path()));
        QCOMPARE(golden().size(), 1270); // 421 line ends and 428 characters
    }

    void saveWritesTheFormatToExactlyThatName()
    {
        WindowFixture f;
        setUpGoldenState(f);
        // The name has no extension on purpose: the save must take it as typed, and the later
        // check for a ".96k" twin shows that none was added.
        const QString path = m_cwd.file(QStringLiteral("mydisc"));
        viaChooser(f, QStringLiteral("saveprogetto"), path);
        QVERIFY(!f.chooser());
        QVERIFY(f.host.messages.isEmpty());
        QCOMPARE(readAll(path), golden());
        QVERIFY(!QFile::exists(path + QStringLiteral(".96k")));
        // A finished save remembers its path under mode 7; the failed saves further down check
        // that this entry stays empty.
        QCOMPARE(f.model().selfile[7], path);
        QCOMPARE(f.model().selmode, qint16(7));
    }

    void saveOverAnExistingFileReplacesIt()
    {
        WindowFixture f;
        setUpGoldenState(f);
        // The old content is longer than the 1270 bytes to be written, so a save that overwrote in
        // place without cutting the file would leave a tail of x and fail the comparison.
        const QString path = m_cwd.write(QStringLiteral("old.96k"), QByteArray(5000, 'x'));
        viaChooser(f, QStringLiteral("saveprogetto"), path);
        QVERIFY(f.host.messages.isEmpty());
        QCOMPARE(readAll(path), golden());
    }

    void loadGoldenFile()
    {
        WindowFixture f;
        viaChooser(f, QStringLiteral("loadprogetto"), goldenPath());
        QVERIFY(f.host.messages.isEmpty());
        QVERIFY(!f.chooser());
        const ProjectModel &m = f.model();
        QCOMPARE(m.seldir[1], QStringLiteral("/home/u/music"));
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("nome"))->text(), QStringLiteral("My disc"));
        // The two path boxes are filled from the remembered files of modes 5 and 4, which end in a
        // slash, and not from the folders, which do not.
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text(), QStringLiteral("/mux/"));
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Percorsodioutput"))->text(), QStringLiteral("/out/"));
        QCOMPARE(f.box("Sottotitoli", 0)->text(), QStringLiteral("Intro, \"live\""));
        QCOMPARE(m.slotsubtitle[1], QString::fromUtf8("Caf\u00e9"));
        QCOMPARE(m.slottrack[99], QStringLiteral("/m/last.wav"));
        QCOMPARE(m.slotcolour[0], qint16(2));
        QCOMPARE(m.slotcolour[2], qint16(-1));
        QCOMPARE(m.slotcolour[99], qint16(15));
        QVERIFY(f.find<QRadioButton>(QStringLiteral("palntsc_1"))->isChecked());
        QCOMPARE(f.find<QLabel>(QStringLiteral("subcol_0"))->palette().color(QPalette::Window), QColor(255, 0, 0));
    }

    void saveThenLoadRestoresEverything()
    {
        WindowFixture f;
        ProjectModel &m = f.model();
        // Slot s gets codes[s % 6], so neighbouring slots differ and a shift by one slot shows up.
        // Slot 1 gets 2 and slot 2 gets 15, which the label checks at the end expect as red and
        // orange.
        const qint16 codes[] = {4, 2, 15, 6, 5, 9};
        for (int s = 0; s < kSlots; ++s) {
            // Commas, paired quotes and, in the picture path, a single opening quote are
            // characters that a reader splitting on commas or stripping quotes would damage.
            m.slottrack[s] = QStringLiteral("/music/%1, \"x\".wav").arg(s);
            m.slotimage[s] = QStringLiteral("\"/pics/%1.bmp").arg(s);
            m.slotsubtitle[s] = QStringLiteral("Sub %1, \"quoted\"").arg(s);
            m.slotcolour[s] = codes[s % 6];
        }
        for (int mode = 0; mode < kSavedModes; ++mode) {
            m.seldrive[mode] = QStringLiteral("/d%1").arg(mode);
            m.seldir[mode] = QStringLiteral("/d%1/dir").arg(mode);
            m.selfile[mode] = QStringLiteral("/d%1/dir/").arg(mode);
        }
        f.find<QLineEdit>(QStringLiteral("nome"))->setText(QStringLiteral("Round trip"));
        f.find<QLineEdit>(QStringLiteral("provider"))->setText(QStringLiteral("PV"));
        f.find<QRadioButton>(QStringLiteral("palntsc_1"))->click();
        // The slots were written straight into the model, so the group is shown again to bring the
        // rows in line with it before the state is captured.
        f.w().showGroup(0);
        const SavedState before = f.w().stateToSave();

        const QString path = m_cwd.file(QStringLiteral("round.96k"));
        viaChooser(f, QStringLiteral("saveprogetto"), path);
        QVERIFY(f.host.messages.isEmpty());

        // Everything the load has to restore is first moved away from the saved values. The new
        // command empties the slots and goes back to the first video standard but keeps the name
        // and paths, so those are changed by hand, and another group is chosen to prove that the
        // load returns to group 1.
        f.click(QStringLiteral("newprogetto"));
        f.find<QLineEdit>(QStringLiteral("nome"))->setText(QStringLiteral("other"));
        f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->setText(QStringLiteral("/elsewhere/"));
        for (int mode = 0; mode < kSavedModes; ++mode)
            m.seldir[mode].clear();
        f.selectGroup(2);

        viaChooser(f, QStringLiteral("loadprogetto"), path);
        QVERIFY(f.host.messages.isEmpty());
        QCOMPARE(m.curgroup, qint16(0));
        const SavedState after = f.w().stateToSave();
        QCOMPARE(after.slottrack, before.slottrack);
        QCOMPARE(after.slotimage, before.slotimage);
        QCOMPARE(after.slotsubtitle, before.slotsubtitle);
        QCOMPARE(after.slotcolour, before.slotcolour);
        QCOMPARE(after.seldrive, before.seldrive);
        QCOMPARE(after.seldir, before.seldir);
        QCOMPARE(after.selfile, before.selfile);
        QCOMPARE(after.nome, QStringLiteral("Round trip"));
        QCOMPARE(after.provider, QStringLiteral("PV"));
        QCOMPARE(after.pal, false);
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text(), QStringLiteral("/d5/dir/"));
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Percorsodioutput"))->text(), QStringLiteral("/d4/dir/"));
        // Rows show group 1 in its colours: row 1 is red, row 2 orange.
        QCOMPARE(f.box("traccia", 1)->text(), before.slottrack[1]);
        QCOMPARE(f.find<QLabel>(QStringLiteral("subcol_1"))->palette().color(QPalette::Window), QColor(255, 0, 0));
        QCOMPARE(f.find<QLabel>(QStringLiteral("subcol_2"))->palette().color(QPalette::Window), QColor(255, 128, 0));
        // Subtitles from the file stand; no title was derived from the track path.
        QCOMPARE(f.box("Sottotitoli", 1)->text(), QStringLiteral("Sub 1, \"quoted\""));
    }

    void failedLoadKeepsWhatWasRead_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("slotsComplete"); // slots whose three lines were read
        QTest::addColumn<bool>("standardRead");
        const QByteArray g = golden();
        QTest::newRow("ends inside slot 1") << lines(g, 24) << 62 << 1 << false;
        QTest::newRow("ends before the colours") << lines(g, 321) << 62 << 100 << true;
        QTest::newRow("standard line not a number")
            << lines(g, 320) + "PAL\r\n" + g.mid(lines(g, 321).size()) << 13 << 100 << false;
        // 99999 is a valid number but does not fit the 16-bit colour, so it must give code 6 and
        // not the 13 of a line that is no number at all.
        QTest::newRow("colour out of range")
            << lines(g, 321) + "99999\r\n" + g.mid(lines(g, 322).size()) << 6 << 100 << true;
    }
    void failedLoadKeepsWhatWasRead()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, code);
        QFETCH(int, slotsComplete);
        QFETCH(bool, standardRead);
        WindowFixture f;
        ProjectModel &m = f.model();
        // The marks "old" and 9 tell slots the load reached from those it did not, since the
        // golden file has an empty picture for slots 1 and 50 and colour 2 for slot 0.
        for (int s = 0; s < kSlots; ++s) {
            m.slotimage[s] = QStringLiteral("old");
            m.slotcolour[s] = 9;
        }
        f.w().showGroup(0);
        const QString path = m_cwd.write(QStringLiteral("short.96k"), content);
        viaChooser(f, QStringLiteral("loadprogetto"), path);

        QCOMPARE(m.errnum, qint32(code));
        QCOMPARE(f.host.messages.size(), 1);
        // Only the start of the message is compared, so the wording after the code is not fixed by
        // this test.
        QVERIFY(f.host.messages[0].startsWith(QStringLiteral("Errore %1").arg(code)));
        QVERIFY(f.chooser());              // stays open
        QVERIFY(m.seldrive[6].isEmpty() || m.selfile[6] != path); // memory not updated
        QCOMPARE(m.loading, qint16(0));
        // What was read stays, in the model and in the rows.
        QCOMPARE(m.seldir[5], QStringLiteral("/mux"));
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text(), QStringLiteral("/mux/"));
        QCOMPARE(m.slottrack[0], QStringLiteral("/m/01 Intro.wav"));
        QCOMPARE(f.box("immagine", 0)->text(), QStringLiteral("/i/a.bmp"));
        // Slot 1's track line was read in every case; its picture only when the slot was read whole.
        QCOMPARE(m.slotimage[1], slotsComplete > 1 ? QString() : QStringLiteral("old"));
        QCOMPARE(f.box("immagine", 1)->text(), m.slotimage[1]);
        QCOMPARE(m.slotimage[50], slotsComplete > 50 ? QString() : QStringLiteral("old"));
        // The second button is set only by the standard line of the file. When that line is
        // missing or unreadable, the choice from start-up must stand.
        QCOMPARE(f.find<QRadioButton>(QStringLiteral("palntsc_1"))->isChecked(), standardRead);
        // Colours are never reached (or stop at the first one); rows are not repainted.
        QCOMPARE(m.slotcolour[0], qint16(9));
        QCOMPARE(f.find<QLabel>(QStringLiteral("subcol_0"))->palette().color(QPalette::Window), QColor(128, 128, 128));
    }

    void loadOfAMissingFileChangesNothing()
    {
        WindowFixture f;
        f.selectGroup(2);
        f.click(QStringLiteral("loadprogetto"));
        QCOMPARE(f.model().curgroup, qint16(0)); // group 1 before the chooser opens
        // The text is typed after the chooser has opened, because opening it switches the group.
        // Row 0 therefore belongs to slot 0, and the text must survive both the failed load and
        // the cancel.
        f.box("traccia", 0)->setText(QStringLiteral("/keep.mp3"));
        f.chooser()->Text1->setText(m_cwd.file(QStringLiteral("nothing.96k")));
        f.chooser()->OKCMD->click();
        QCOMPARE(f.host.messages, QStringList{QStringLiteral("Errore 53 : file non trovato")});
        QVERIFY(f.chooser());
        QCOMPARE(f.model().slottrack[0], QStringLiteral("/keep.mp3"));
        QVERIFY(f.model().selfile[6].isEmpty());
        f.chooser()->ANNULLACMD->click();
        QVERIFY(!f.chooser());
        QCOMPARE(f.model().curgroup, qint16(0));
        QCOMPARE(f.model().slottrack[0], QStringLiteral("/keep.mp3"));
    }

    // A faultCode of 0 means that no fault is injected and the failure is a real one, here a
    // folder that does not exist. The other row makes the write step itself report a full disk.
    void failedSaveKeepsTheOldFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("faultCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("disk full") << "keep.96k" << 61 << "Errore 61 : disco pieno";
        QTest::newRow("missing folder") << "no/such/keep.96k" << 0 << "Errore 76 : percorso non trovato";
    }
    void failedSaveKeepsTheOldFile()
    {
        QFETCH(QString, name);
        QFETCH(int, faultCode);
        QFETCH(QString, message);
        WindowFixture f;
        const QByteArray old("earlier project\r\n");
        const QString keep = m_cwd.write(QStringLiteral("keep.96k"), old);
        if (faultCode)
            setFaultHook([faultCode](FileOp op, const QString &) { return op == FileOp::Write ? faultCode : 0; });
        viaChooser(f, QStringLiteral("saveprogetto"), m_cwd.file(name));
        // The hook is cleared before the checks, because a failing check returns at once and would
        // leave the fault active for later tests.
        setFaultHook({});
        QCOMPARE(f.host.messages, QStringList{message});
        QVERIFY(f.chooser());
        QVERIFY(f.model().selfile[7].isEmpty());
        QCOMPARE(readAll(keep), old);
        // The folder is shared with the other tests, so the listing is narrowed to names
        // containing "keep". Hidden files are included so that a temporary file starting with a
        // dot would count too.
        QCOMPARE(QDir(m_cwd.path()).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("keep")),
                 QStringList{QStringLiteral("keep.96k")});
        f.chooser()->ANNULLACMD->click();
    }

    // A project path that names a FIFO is refused and stays a FIFO; the chooser stays open.
    void saveOverAFifoKeepsIt()
    {
        WindowFixture f;
        const QString fifo = m_cwd.file(QStringLiteral("pipe.96k"));
        // mkfifo fails if the name already exists, which is why the test removes the pipe when it
        // is done.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        viaChooser(f, QStringLiteral("saveprogetto"), fifo);
        QCOMPARE(f.host.messages, QStringList{QStringLiteral("Errore 75 : errore di accesso al file")});
        QVERIFY(f.chooser());
        QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
        f.chooser()->ANNULLACMD->click();
        QFile::remove(fifo);
    }

    // Values holding line feeds and carriage returns come back exactly, and nothing after them shifts.
    void lineBreaksInValuesComeBack()
    {
        WindowFixture f;
        // The values after the broken ones matter most: if a line break inside a value were read
        // as the end of a line, the subtitle and colour of slot 31 would land in the wrong place.
        f.model().slotsubtitle[30] = QStringLiteral("two\nlines");
        f.model().slottrack[31] = QStringLiteral("/m/odd\rname.wav");
        f.model().slotsubtitle[31] = QStringLiteral("after");
        f.model().slotcolour[31] = 9;
        const QString path = m_cwd.file(QStringLiteral("breaks.96k"));
        viaChooser(f, QStringLiteral("saveprogetto"), path);
        QVERIFY(!f.chooser());
        // Loading into a second window makes sure that the values come from the file and not from
        // what the first window still holds.
        WindowFixture g;
        viaChooser(g, QStringLiteral("loadprogetto"), path);
        QVERIFY(g.host.messages.isEmpty());
        QCOMPARE(g.model().slotsubtitle[30], QStringLiteral("two\nlines"));
        QCOMPARE(g.model().slottrack[31], QStringLiteral("/m/odd\rname.wav"));
        QCOMPARE(g.model().slotsubtitle[31], QStringLiteral("after"));
        QCOMPARE(g.model().slotcolour[31], qint16(9));
    }

    // Rows 1 to 25 store the trimmed text on every load, also when a box already shows it.
    void secondLoadStoresTrimmedRows()
    {
        WindowFixture f;
        QByteArray bytes = golden();
        // The trailing CR LF in the search text makes the match a whole line end, and the two
        // blanks go in just before it, so the track of slot 0 reads as padded.
        const qsizetype at = bytes.indexOf("/m/01 Intro.wav\r\n");
        QVERIFY(at > 0);
        bytes.insert(at, "  ");
        const QString path = m_cwd.write(QStringLiteral("padded.96k"), bytes);
        // QLineEdit sends textChanged only when its text really changes. In the second pass the
        // box already holds the padded text, so a store that depended on that signal alone would
        // leave the blanks in the model.
        for (int load = 0; load < 2; ++load) {
            viaChooser(f, QStringLiteral("loadprogetto"), path);
            QVERIFY(f.host.messages.isEmpty());
            QCOMPARE(f.model().slottrack[0], QStringLiteral("/m/01 Intro.wav"));
            QCOMPARE(f.box("traccia", 0)->text(), QStringLiteral("  /m/01 Intro.wav"));
        }
    }

    void newEmptiesTheSlotsOnly()
    {
        WindowFixture f;
        ProjectModel &m = f.model();
        for (int s = 0; s < kSlots; ++s) {
            m.slottrack[s] = QStringLiteral("t.wav");
            m.slotsubtitle[s] = QStringLiteral("t");
            m.slotcolour[s] = 6;
        }
        // From here on the test sets up what the new command must leave alone: remembered paths,
        // the chosen group, the disc name and the path box. The video standard is also changed,
        // but that one must go back.
        m.selfile[1] = QStringLiteral("/remembered");
        f.selectGroup(1);
        f.find<QRadioButton>(QStringLiteral("palntsc_1"))->click();
        f.find<QLineEdit>(QStringLiteral("nome"))->setText(QStringLiteral("Keep me"));
        const QString mux = f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text();
        f.click(QStringLiteral("newprogetto"));
        for (int s = 0; s < kSlots; ++s) {
            QVERIFY(m.slottrack[s].isEmpty() && m.slotimage[s].isEmpty() && m.slotsubtitle[s].isEmpty());
            QCOMPARE(m.slotcolour[s], qint16(4));
        }
        QCOMPARE(f.box("Sottotitoli", 3)->text(), QString());
        // Colour code 4, which an emptied slot gets, appears as this grey behind the subtitle, so
        // the check shows that the rows were repainted as well.
        QCOMPARE(f.box("Sottotitoli", 3)->palette().color(QPalette::Base), QColor(128, 128, 128));
        QVERIFY(f.find<QRadioButton>(QStringLiteral("palntsc_0"))->isChecked());
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("nome"))->text(), QStringLiteral("Keep me"));
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text(), mux);
        QCOMPARE(m.selfile[1], QStringLiteral("/remembered"));
        QCOMPARE(m.curgroup, qint16(1));
        QVERIFY(f.host.messages.isEmpty());
    }

    void lineEndsOtherThanCrLfStillRead()
    {
        WindowFixture f;
        QByteArray lf = golden();
        // The file shrinks by one byte for each of its 421 line ends, from 1270 to 849.
        lf.replace("\r\n", "\n");
        viaChooser(f, QStringLiteral("loadprogetto"), m_cwd.write(QStringLiteral("lf.96k"), lf));
        QVERIFY(f.host.messages.isEmpty());
        // The colour of slot 99 is the last line of the file, so a correct value there means that
        // no earlier line was joined or split.
        QCOMPARE(f.model().slotcolour[99], qint16(15));
        QCOMPARE(f.model().slotsubtitle[0], QStringLiteral("Intro, \"live\""));
    }
};

// QTEST_MAIN supplies main(). Because the class is declared in a .cpp file, the code moc generates
// for it has to be included after it.
QTEST_MAIN(TestProjectCommands)
#include "test_project_commands.moc"
