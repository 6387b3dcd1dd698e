/*
 * Runs the main window against a recording host and a temporary program folder, then checks the
 * model, the widgets, the recorded messages and the bytes of init.txt. A test prepares the folder
 * and host first, because startup() reads both, and then starts the window. Closing the window
 * writes the state file, so tests of saving call close() before they look at the disk. Each test
 * builds its own fixture, but the fault hook lives outside the fixtures, so a test that sets it
 * has to clear it again.
 */
#include "fixtures/main_window.h"

#include "model/state_file.h"
#include "platform/file_io.h"

#include <QDir>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace corvala;
using namespace corvala::test;

namespace {

// Colour codes handed out by slot % 6, so slot 1 gets 2 and slot 2 gets 15. The restart test
// relies on this order when it expects a red box in row 1 and orange text in row 2.
const int kCodes[] = {4, 2, 15, 6, 5, 9};
const QString kWarning = QStringLiteral("Warning: Muxman not found or not a correct file");

} // namespace

// Qt Test finds the tests through the private slots and runs a slot once per row of the slot with
// the same name plus "_data", so such a pair has to be renamed together.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    // The rows sit on both sides of two limits: from 500000 bytes the variant is 2, from 300000 to
    // 499999 it is 1, and below that it is 0 with one warning.
    void muxmanLength_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("variant");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("500000") << "Muxman.exe" << 500000 << 2 << QStringList{};
        QTest::newRow("499999") << "Muxman.exe" << 499999 << 1 << QStringList{};
        QTest::newRow("300000") << "Muxman.exe" << 300000 << 1 << QStringList{};
        QTest::newRow("299999") << "Muxman.exe" << 299999 << 0 << QStringList{"message:" + kWarning};
        QTest::newRow("other letter case") << "MUXMAN.EXE" << 500000 << 2 << QStringList{};
        // The exact name is measured first, whatever other cases stand beside it.
        QTest::newRow("exact name beside another case") << "Muxman.exe+muxman.EXE" << 500000 << 2 << QStringList{};
        QTest::newRow("without read permission") << "Muxman.exe-r" << 500000 << 2 << QStringList{};
    }
    void muxmanLength()
    {
        QFETCH(QString, name);
        QFETCH(int, length);
        QFETCH(int, variant);
        QFETCH(QStringList, events);
        StartedWindow s(false);
        // The suffix asks for a second file and is not part of the name to create. Its 11
        // characters are cut off, and the decoy gets 10 bytes, so measuring the wrong file would
        // give variant 0 and a warning instead of 2.
        if (name.endsWith("+muxman.EXE")) {
            name.chop(11);
            s.folder.write("muxman.EXE", QByteArray(10, 'x'));
        }
        const bool unreadable = name.endsWith("-r");
        if (unreadable)
            name.chop(2);
        const QString path = s.folder.write(name, QByteArray(length, 'x'));
        if (unreadable) {
            // Without read permission the expected variant is still 2, so the length has to be
            // found without opening the file for reading.
            QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
            // Root can read a file whatever its permission bits say, so under root the refusal is
            // produced by the hook: 70 for a read open, 0 for other operations.
            if (::geteuid() == 0)
                setFaultHook([](FileOp op, const QString &) { return op == FileOp::OpenRead ? 70 : 0; });
        }
        Velmarch &w = s.start();
        // Cleared before the checks, because a failing QCOMPARE returns from the function at once
        // and would leave the hook set for later tests.
        setFaultHook({});
        QCOMPARE(int(w.model().muxvariant), variant);
        QCOMPARE(s.host.events, events);
        QCOMPARE(int(w.model().loading), 0);
    }

    // With neither Muxman.exe nor tools, startup still completes on the built-in defaults, and
    // closing then writes a full default state file whose layout is checked byte by byte.
    void emptyFolderWarnsTwiceAndUsesDefaults()
    {
        StartedWindow s(false);
        s.host.availableTools.clear();
        Velmarch &w = s.start();
        // The whole list is compared, so the order counts too: the beep comes between the first
        // warning and the error message, and the warning is repeated last.
        QCOMPARE(s.host.events,
                 (QStringList{"message:" + kWarning, "beep", "message:Errore 53 : file non trovato", "message:" + kWarning}));
        QCOMPARE(int(w.model().muxvariant), 0);
        QCOMPARE(int(w.model().errnum), 53);
        QCOMPARE(w.nome->text(), QStringLiteral("Test project"));
        QCOMPARE(w.provider->text(), QStringLiteral("KZ"));
        QCOMPARE(w.Muxmanpath->text(), s.folder.path() + "/");
        QCOMPARE(w.Percorsodioutput->text(), s.folder.path() + "/Video_ts/");
        QVERIFY(w.palntsc[0]->isChecked());
        QCOMPARE(w.subcol[0]->palette().color(QPalette::Window), QColor(255, 255, 255));
        // A row without a track has a grey subtitle field; a restored row with a track has a white
        // one, as restoreFillsRowsWithoutDerivingTitles checks.
        QCOMPARE(w.Sottotitoli[0]->palette().color(QPalette::Base), QColor(128, 128, 128));

        w.close();
        const QByteArray saved = readAll(s.folder.file("init.txt"));
        // The size follows from the fixed layout: 5120 bytes before the slots, 100 slots of 772
        // bytes, and a last record of 4, so 5120 + 77200 + 4 = 82324.
        QCOMPARE(saved.size(), 82324);
        QCOMPARE(saved.mid(4608, 256), QByteArray("Test project") + QByteArray(244, ' '));
        QCOMPARE(saved.mid(4864, 256), QByteArray("KZ") + QByteArray(254, ' '));
        const QByteArray muxFolder = QFile::encodeName(s.folder.path() + "/");
        // Each of the leading groups takes 768 bytes, and selfile is the last 256 of them. Index 5
        // therefore starts at 3840 + 512 = 4352 and ends at 4608, where the project name begins.
        QCOMPARE(saved.mid(768 * 5 + 512, 256), muxFolder + QByteArray(256 - muxFolder.size(), ' '));
        for (int slot = 0; slot < 100; ++slot) {
            QCOMPARE(saved.mid(5120 + 772 * slot, 768), QByteArray(768, ' '));
            // A slot is 768 bytes of text followed by its colour code as left-aligned digits
            // padded to 4 bytes; an untouched slot holds code 4.
            QCOMPARE(saved.mid(5120 + 772 * slot + 768, 4), QByteArray("4   "));
        }
        QCOMPARE(saved.right(4), QByteArray("-1  "));
    }

    // An executable corvala-mux stands in for Muxman.exe and gives variant 2 without a message,
    // but only while dvdauthor is available; without it the variant drops to 0 and three messages
    // appear.
    void ownMuxerGivesVariantTwo()
    {
        StartedWindow s(false);
        const QString mux = s.folder.write("corvala-mux", "#!/bin/sh\n");
        // The file has to carry the execute bit before startup looks at it, so the bit is added to
        // whatever permissions the new file already has.
        QFile::setPermissions(mux, QFile::permissions(mux) | QFile::ExeOwner);
        Velmarch &w = s.start();
        QCOMPARE(int(w.model().muxvariant), 2);
        QVERIFY(s.host.events.isEmpty());

        StartedWindow missingTool(false);
        const QString mux2 = missingTool.folder.write("corvala-mux", "#!/bin/sh\n");
        QFile::setPermissions(mux2, QFile::permissions(mux2) | QFile::ExeOwner);
        missingTool.host.availableTools.removeAll("dvdauthor");
        QCOMPARE(int(missingTool.start().model().muxvariant), 0);
        QCOMPARE(missingTool.host.messages.size(), 3);
    }

    // Saves through one window and loads through a second one with a fresh host on the same
    // folder, so the values can have travelled only through init.txt.
    void restartRestoresEverything()
    {
        StartedWindow first;
        Velmarch &w = first.start();
        // The spaces around the name are deliberate: the restored text is expected without them.
        w.nome->setText("  Recital ");
        w.provider->setText("AB");
        for (int slot = 0; slot < 100; ++slot) {
            w.model().slottrack[slot] = QStringLiteral("/m/t%1.wav").arg(slot);
            w.model().slotimage[slot] = QStringLiteral("/p/%1.bmp").arg(slot);
            // The comma and the quotes would upset a reader that splits fields on them, so they
            // have to come back unchanged.
            w.model().slotsubtitle[slot] = QStringLiteral("Sub, \"%1\"").arg(slot);
            w.model().slotcolour[slot] = qint16(kCodes[slot % 6]);
        }
        for (int m = 0; m < 8; ++m) {
            w.model().seldrive[m] = QStringLiteral("d%1").arg(m);
            w.model().seldir[m] = QStringLiteral("/dir%1").arg(m);
            w.model().selfile[m] = QStringLiteral("/file%1/").arg(m);
        }
        w.palntsc[1]->setChecked(true);
        w.close();

        RecorderHost host2;
        Velmarch again(host2, first.folder.path());
        again.startup();
        QVERIFY(host2.events.isEmpty());
        QCOMPARE(again.nome->text(), QStringLiteral("Recital"));
        QCOMPARE(again.provider->text(), QStringLiteral("AB"));
        QVERIFY(again.palntsc[1]->isChecked());
        // The two folder fields take their text from selfile: index 5 fills Muxmanpath and index 4
        // fills Percorsodioutput.
        QCOMPARE(again.Muxmanpath->text(), QStringLiteral("/file5/"));
        QCOMPARE(again.Percorsodioutput->text(), QStringLiteral("/file4/"));
        for (int slot = 0; slot < 100; ++slot) {
            QCOMPARE(again.model().slottrack[slot], QStringLiteral("/m/t%1.wav").arg(slot));
            QCOMPARE(again.model().slotimage[slot], QStringLiteral("/p/%1.bmp").arg(slot));
            QCOMPARE(again.model().slotsubtitle[slot], QStringLiteral("Sub, \"%1\"").arg(slot));
            QCOMPARE(int(again.model().slotcolour[slot]), kCodes[slot % 6]);
        }
        // Eight entries were set, but the file has room for six, since 6 * 768 = 4608 is where the
        // project name starts. Entry 6 is therefore empty after the restart.
        for (int m = 0; m < 6; ++m) {
            QCOMPARE(again.model().seldrive[m], QStringLiteral("d%1").arg(m));
            QCOMPARE(again.model().seldir[m], QStringLiteral("/dir%1").arg(m));
        }
        QVERIFY(again.model().seldrive[6].isEmpty());
        QCOMPARE(again.traccia[3]->text(), QStringLiteral("/m/t3.wav"));
        QCOMPARE(again.Sottotitoli[3]->text(), QStringLiteral("Sub, \"3\""));
        QCOMPARE(again.subcol[1]->palette().color(QPalette::Window), QColor(255, 0, 0));
        QCOMPARE(again.Sottotitoli[2]->palette().color(QPalette::Text), QColor(255, 128, 0));
    }

    void damagedStateFileGivesDefaultsSilently_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("82323 bytes") << 0;
        QTest::newRow("colour record with letters") << 1;
        QTest::newRow("a folder named init.txt") << 2;
    }
    // One bad part rejects the whole file: slot 0 is valid in the saved bytes, yet its track must
    // not show up. The state names /elsewhere, so the folder check can tell fresh defaults from
    // values taken out of the file.
    void damagedStateFileGivesDefaultsSilently()
    {
        QFETCH(int, damage);
        StartedWindow s;
        SavedState state = defaultState("/elsewhere");
        state.nome = "Mine";
        state.slottrack[0] = "/m/a.wav";
        QByteArray bytes = encodeState(state);
        if (damage == 0)
            bytes.chop(1);
        // This hits the colour record of slot 40, at 5120 + 30880 + 768 = 36768. Four bytes
        // replace four, so the size stays right and only the content is bad.
        if (damage == 1)
            bytes.replace(5120 + 772 * 40 + 768, 4, "x4  ");
        if (damage == 2)
            s.folder.mkdir("init.txt");
        else
            s.folder.write("init.txt", bytes);
        Velmarch &w = s.start();
        QVERIFY(s.host.events.isEmpty());
        QCOMPARE(w.nome->text(), QStringLiteral("Test project"));
        QVERIFY(w.model().slottrack[0].isEmpty());
        QVERIFY(w.traccia[0]->text().isEmpty());
        QCOMPARE(w.Muxmanpath->text(), s.folder.path() + "/");
    }

    // The two folders are restored as a pair: an empty selfile[4] also discards the usable
    // /my/muxman/ in selfile[5], in the field as well as in the model.
    void oneEmptyFolderResetsBoth()
    {
        StartedWindow s;
        SavedState state = defaultState("/elsewhere");
        state.selfile[4] = "";
        state.selfile[5] = "/my/muxman/";
        s.folder.write("init.txt", encodeState(state));
        Velmarch &w = s.start();
        QCOMPARE(w.Muxmanpath->text(), s.folder.path() + "/");
        QCOMPARE(w.Percorsodioutput->text(), s.folder.path() + "/Video_ts/");
        QCOMPARE(w.model().selfile[5], s.folder.path() + "/");
    }

    // Typing a track path fills in the row's subtitle, but restoring one must not, or the saved
    // subtitle would be overwritten by a title made from Prelude.wav.
    void restoreFillsRowsWithoutDerivingTitles()
    {
        StartedWindow s;
        SavedState state = defaultState(s.folder.path());
        state.slottrack[0] = "/m/Prelude.wav";
        state.slotsubtitle[0] = "typed by hand";
        state.slotcolour[0] = 7; // unknown code: the row keeps its colours
        s.folder.write("init.txt", encodeState(state));
        Velmarch &w = s.start();
        QCOMPARE(w.Sottotitoli[0]->text(), QStringLiteral("typed by hand"));
        QCOMPARE(w.model().slotsubtitle[0], QStringLiteral("typed by hand"));
        QCOMPARE(w.Sottotitoli[0]->palette().color(QPalette::Base), QColor(255, 255, 255));
        // The unknown code stays in the model as it was read and is not replaced by the default 4.
        QCOMPARE(int(w.model().slotcolour[0]), 7);
    }

    void windowIsCentred()
    {
        StartedWindow s;
        // The numbers make the margins even: (1992 - 992) / 2 and (1734 - 734) / 2 are both 500.
        s.host.screen = QSize(1992, 1734);
        Velmarch &w = s.start();
        QCOMPARE(w.size(), QSize(992, 734));
        QCOMPARE(w.pos(), QPoint(500, 500));
        QCOMPARE(w.windowTitle(), QStringLiteral("Corvala  (PCM 48-96 kHz / 16-24 bit DVD-V disc) - v.1.02"));
    }

    // Where the free part of the screen has room for the window and its frame, the window is the design's
    // fixed size; where it has not, the window takes what there is, up to the whole canvas and its scroll
    // bars, and scrolls; a control taking the focus comes into view. An empty size is the design and its
    // frame exactly.
    void windowFitsTheScreen_data()
    {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<bool>("across");
        QTest::addColumn<bool>("down");
        QTest::newRow("room to spare") << QSize(1920, 1040) << false << false;
        QTest::newRow("exactly the design") << QSize() << false << false;
        QTest::newRow("too low: 2560x1440 at scale 2") << QSize(1280, 720) << false << true;
        QTest::newRow("too narrow") << QSize(990, 1000) << true << false;
        QTest::newRow("too small") << QSize(800, 560) << true << true;
    }
    void windowFitsTheScreen()
    {
        QFETCH(QSize, available);
        QFETCH(bool, across);
        QFETCH(bool, down);
        const QSize design(992, 734);
        StartedWindow s;
        // The frame's size depends on the window system and is known only once a window is on
        // screen, so a first window is shown and measured to get the exact limit.
        if (available.isEmpty()) {
            StartedWindow framed;
            framed.start().show();
            QVERIFY(QTest::qWaitForWindowExposed(framed.window.get()));
            available = framed.w().frameGeometry().size();
            QCOMPARE(framed.w().size(), design);
        }
        s.host.available = available;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto *scroll = w.findChild<QScrollArea *>("canvasScroll");
        QVERIFY(scroll);
        // A scroll bar's maximum is above 0 only when the canvas is larger than the viewport in
        // that direction.
        QCOMPARE(scroll->horizontalScrollBar()->maximum() > 0, across);
        QCOMPARE(scroll->verticalScrollBar()->maximum() > 0, down);
        const QSize outer = w.frameGeometry().size();
        QVERIFY2(outer.width() <= available.width() && outer.height() <= available.height(),
                 qPrintable(QStringLiteral("%1x%2").arg(outer.width()).arg(outer.height())));
        if (!across && !down) {
            QCOMPARE(w.size(), design);
            QCOMPARE(w.minimumSize(), w.maximumSize());
        } else {
            // A vertical bar takes width and a horizontal one takes height, so each enlarges the
            // other dimension of the full size. With a bar of 14 and no frame, 1280x720 gives a
            // full size of 1006x734, cut to 1006x720.
            const int bar = scroll->verticalScrollBar()->sizeHint().width();
            const QSize whole = design + QSize(down ? bar : 0, across ? bar : 0);
            QCOMPARE(w.size(), whole.boundedTo(available - (outer - w.size())));
            QCOMPARE(w.maximumSize(), whole);
        }
        // The corners of the design and a row's far end, focused in turn, are shown whole.
        for (QWidget *c : {static_cast<QWidget *>(w.Selsub[24]), static_cast<QWidget *>(w.loadprogetto),
                           static_cast<QWidget *>(w.traccia[24]), static_cast<QWidget *>(w.Realizza)}) {
            // Taking the focus should make the area scroll. The position is then mapped to the
            // viewport, because the control's own geometry is relative to its parent and does not
            // change with scrolling.
            c->setFocus(Qt::TabFocusReason);
            const QRect shown(c->mapTo(scroll->viewport(), QPoint(0, 0)), c->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown), qPrintable(c->objectName()));
        }
        QCOMPARE(w.Selsub[24]->geometry(), QRect(936, 707, 39, 19)); // positions stay the design's
    }

    // Three fields are named although two were typed: the new path of row 0 also produced its
    // subtitle. They share one message, which counts tracks from 1, and each character that does
    // not fit is saved as one question mark.
    void textTheCodePageCannotHoldIsToldOnce()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.traccia[0]->setText(QStringLiteral("/m/\u0416\u0416.wav"));
        w.Sottotitoli[1]->setText(QStringLiteral("\u5149"));
        w.close();
        QCOMPARE(s.host.messages.size(), 1);
        QVERIFY(s.host.messages[0].contains("Track 1 path, Track 1 subtitle, Track 2 subtitle"));
        QCOMPARE(readAll(s.folder.file("init.txt")).mid(5120, 9), QByteArray("/m/??.wav"));
    }

    // init.txt that is, or links to, a FIFO or a device stays what it is; the user is told.
    void stateFileThatIsNoRegularFileStays_data()
    {
        QTest::addColumn<bool>("device");
        QTest::newRow("link to a FIFO") << false;
        QTest::newRow("link to a device node") << true;
    }
    // The link is made after startup, so only the save on closing meets it. Opening a FIFO for
    // writing normally blocks until a reader appears, so a save that simply opened the path would
    // hang here.
    void stateFileThatIsNoRegularFileStays()
    {
        QFETCH(bool, device);
        StartedWindow s;
        Velmarch &w = s.start();
        const QByteArray node = QFile::encodeName(s.folder.file("node"));
        if (device) {
            if (::mknod(node.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP("making a device node needs root");
        } else {
            QCOMPARE(::mkfifo(node.constData(), 0600), 0);
        }
        QVERIFY(QFile::link(s.folder.file("node"), s.folder.file("init.txt")));
        w.close();
        QCOMPARE(s.host.messages.size(), 1);
        QVERIFY(s.host.messages[0].contains(s.folder.file("init.txt")));
        struct stat st {};
        QCOMPARE(::stat(node.constData(), &st), 0);
        // The type of the node and the link are both checked, since replacing either one with a
        // regular file would also look like a successful save.
        QCOMPARE(st.st_mode & S_IFMT, mode_t(device ? S_IFCHR : S_IFIFO));
        QVERIFY(QFileInfo(s.folder.file("init.txt")).isSymLink());
    }

    void unwritableStateFileIsToldInPlainWords()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        const QByteArray before = "previous";
        // Written after startup, so the window never loads these 8 bytes; they are there to show
        // that a failed save leaves the earlier content alone.
        s.folder.write("init.txt", before);
        setFaultHook([](FileOp op, const QString &) { return op == FileOp::Write ? 61 : 0; });
        w.close();
        setFaultHook({});
        QCOMPARE(s.host.messages.size(), 1);
        QVERIFY(s.host.messages[0].contains(s.folder.file("init.txt")));
        QVERIFY(s.host.messages[0].contains("disk full"));
        QCOMPARE(readAll(s.folder.file("init.txt")), before);
        // Hidden files are listed too, so a temporary file left behind by the failed save would
        // show up. Sorting puts the capital M before the small i.
        QStringList files = QDir(s.folder.path()).entryList(QDir::Files | QDir::Hidden);
        files.sort();
        QCOMPARE(files, (QStringList{"Muxman.exe", "init.txt"}));
    }
};

// Supplies main() with the application object that widgets need. The moc output is included after
// it because a class with Q_OBJECT that is declared in a .cpp file needs its generated code in the
// same file.
QTEST_MAIN(TestStartup)
#include "test_startup.moc"
