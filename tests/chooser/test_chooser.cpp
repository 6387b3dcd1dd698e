/*
 * Opens the chooser through the main window's Select buttons and checks what comes back: the text
 * boxes, the model and the messages recorded by the test host. A button sets the mode and row of
 * the request, the chooser works on that mode's remembered drive, folder and file name (seldrive,
 * seldir, selfile), and OK or Cancel carries the result to the box the request was for. The tests
 * share one folder tree, written once by initTestCase, which also makes it the process's current
 * folder. Everything else is per test, since a test builds its own WindowFixture and so starts
 * with a fresh window and model.
 */
#include "fixtures/main_window.h"

#include <QAccessible>

#include <QComboBox>
#include <QListView>
#include <QListWidget>
#include <QMouseEvent>
#include <QTest>
#include <QWindow>

using namespace corvala;
using namespace corvala::test;

namespace {

// Blanks around an entry's text are ignored, but the name looked for is taken as it is, so pass it
// without blanks. Case counts, and the first match from the top wins.
QListWidgetItem *itemNamed(QListWidget *list, const QString &text)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text().trimmed() == text)
            return list->item(i);
    // Callers must allow for null: clickItem turns it into a test failure that names the missing
    // text.
    return nullptr;
}

// Press, release, double-click, release, sent straight to the widget as a window system would.
void doubleClick(QWidget *widget, const QPoint &at)
{
    // The point is relative to the widget; the screen position is derived from it so that both
    // coordinates in the event agree.
    const QPointF local(at), global(widget->mapToGlobal(at));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                              QEvent::MouseButtonRelease}) {
        // Qt reports the buttons held after the event, so a release carries the left button as its
        // cause but none as still held.
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent event(type, local, global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(widget, &event);
        // The double-click may already have run OK and closed the window, so the last release is
        // not sent to a window that has gone.
        if (widget->window()->isHidden())
            return;
    }
}

// Takes the centre of the entry in viewport coordinates, which is why the events go to the
// viewport and not to the list itself. A failed QVERIFY in a helper leaves the helper alone: the
// calling test runs on with the failure recorded.
void clickAt(QAbstractItemView *list, const QModelIndex &index, bool twice)
{
    QVERIFY(index.isValid());
    const QPoint at = list->visualRect(index).center();
    if (twice)
        doubleClick(list->viewport(), at);
    else
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
}

// Serves the folder list. A QListWidget is also a QListView, and the overload for the more derived
// type is the one chosen here.
void clickItem(QListWidget *list, const QString &text, bool twice = false)
{
    QListWidgetItem *item = itemNamed(list, text);
    QVERIFY2(item, qPrintable(text));
    clickAt(list, list->indexFromItem(item), twice);
}

// Serves lists that have a model but no items of their own, such as the file list.
void clickItem(QListView *list, const QString &text, bool twice = false)
{
    // Searching from row 0 covers the whole list without wrapping. Exact, case-sensitive matching
    // keeps "B.WAV" from being found under another spelling, and one hit is enough.
    const QModelIndexList found = list->model()->match(list->model()->index(0, 0), Qt::DisplayRole, text, 1,
                                                       Qt::MatchExactly | Qt::MatchCaseSensitive);
    QVERIFY2(!found.isEmpty(), qPrintable(text));
    clickAt(list, found.first(), twice);
}

} // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase. A slot ending
// in _data fills the table for the test of the same name, which then runs once per row.
class TestChooser : public QObject
{
    Q_OBJECT
    TempFolder m_root;
    // Canonical form of the folder in m_root, set by initTestCase. Expected paths are built from
    // this one, because the temporary folder's own path may run through a symbolic link.
    QString m_rootPath;

    // Plain joining with no check that the entry exists, so it also serves for the missing folder
    // "gone" and for expected texts ending in a separator, such as "music/".
    QString at(const QString &name) const { return m_rootPath + QLatin1Char('/') + name; }

private slots:
    void initTestCase()
    {
        // The names are picked for what must be left out as much as for what must be listed:
        // upper-case extensions that still match, a hidden file, and files of other types beside
        // the wanted ones.
        for (const char *name : {"music/a.wav", "music/B.WAV", "music/c.wav", "music/notes.txt", "music/.hidden.wav",
                                 "pics/x.bmp", "pics/Y.DIB", "pics/z.tga", "pics/w.png", "mux/muxman.EXE"})
            m_root.write(QString::fromLatin1(name), "x");
        // A folder with a sound file's extension: it matches the pattern by name and still must
        // stay out of the file list.
        m_root.mkdir(QStringLiteral("music/sub.wav"));
        m_rootPath = QDir(m_root.path()).canonicalPath();
        // A chooser opened with no remembered folder starts in the process's current folder, so
        // this decides where first openings begin.
        QVERIFY(QDir::setCurrent(m_rootPath));
    }

    void trackChosenWithTheMouse()
    {
        WindowFixture f;
        // Row 3 while the first group is shown, hence slot 3 in the checks further down. Tracks
        // use index 1 of the per-mode memories.
        f.click(QStringLiteral("seltrack_3"));
        Aprifile *c = f.chooser();
        QVERIFY(c);
        QVERIFY(c->isWindow());
        QCOMPARE(c->windowModality(), Qt::NonModal);
        QCOMPARE(c->windowTitle(), QStringLiteral("File opening"));
        QCOMPARE(c->Text2->text(), QStringLiteral("*.wav"));
        // First opening: the process's current folder, recorded as the mode's memory.
        QCOMPARE(c->dirPath(), m_rootPath);
        QCOMPARE(f.model().seldrive[1], QStringLiteral("/"));
        QCOMPARE(f.model().seldir[1], m_rootPath);
        QCOMPARE(c->driveText(), QStringLiteral("/"));

        // The folder list: the path's folders from the root down, then the sub-folders.
        QCOMPARE(c->Dir1->item(0)->text(), QStringLiteral("/"));
        QVERIFY(itemNamed(c->Dir1, QStringLiteral("music")));
        // The current folder's own entry is the last of the path, so a sub-folder has to stand
        // below it.
        QVERIFY(c->Dir1->row(itemNamed(c->Dir1, QStringLiteral("music"))) >
                c->Dir1->row(itemNamed(c->Dir1, m_rootPath.section(QLatin1Char('/'), -1))));
        clickItem(c->Dir1, QStringLiteral("music"), true);
        QCOMPARE(c->dirPath(), at(QStringLiteral("music")));
        QCOMPARE(c->Text1->text(), at(QStringLiteral("music/")));
        // "notes.txt" fails the pattern, ".hidden.wav" is hidden and "sub.wav" is a folder.
        // "B.WAV" matches in spite of its case and sorts between the others; by character code it
        // would come before "a.wav".
        QCOMPARE(c->fileNames(), (QStringList{"a.wav", "B.WAV", "c.wav"}));

        clickItem(c->File1, QStringLiteral("B.WAV"));
        QCOMPARE(c->Text1->text(), at(QStringLiteral("music/B.WAV")));
        // The folder is remembered while browsing, before OK is pressed.
        QCOMPARE(f.model().seldir[1], at(QStringLiteral("music")));

        QTest::mouseClick(c->OKCMD, Qt::LeftButton);
        QVERIFY(!f.chooser());
        QCOMPARE(f.box("traccia", 3)->text(), at(QStringLiteral("music/B.WAV")));
        // The subtitle is derived from the track path without folder and extension: "music/B.WAV"
        // gives "B".
        QCOMPARE(f.model().slotsubtitle[3], QStringLiteral("B"));
        QCOMPARE(f.model().selfile[1], at(QStringLiteral("music/B.WAV")));

        // The next opening in this mode starts where OK left it; the track pattern keeps the file-name text.
        f.click(QStringLiteral("seltrack_5"));
        c = f.chooser();
        QCOMPARE(c->dirPath(), at(QStringLiteral("music")));
        QCOMPARE(c->Text1->text(), at(QStringLiteral("music/B.WAV")));
        // The request's row is held in the model, apart from the chooser, and is replaced by the
        // new button press.
        QCOMPARE(f.model().selrow, qint16(5));
        QVERIFY(f.host.messages.isEmpty());
    }

    void patterns_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("files");
        // "w.png" lies in the same folder and must not appear, while "Y.DIB" must, whatever its
        // case.
        QTest::newRow("pictures") << "Selimage_0" << "pics" << QStringList{"x.bmp", "Y.DIB", "z.tga"};
        QTest::newRow("muxman, any case") << "Selmuxpath" << "mux" << QStringList{"muxman.EXE"};
        // The folder does hold files, so an empty list shows that the pattern filters them out.
        QTest::newRow("projects") << "loadprogetto" << "music" << QStringList{};
    }
    void patterns()
    {
        QFETCH(QString, button);
        QFETCH(QString, folder);
        QFETCH(QStringList, files);
        WindowFixture f;
        f.click(button);
        Aprifile *c = f.chooser();
        c->setDirPath(at(folder));
        QCOMPARE(c->fileNames(), files);
        // Every pattern but the track pattern empties the file-name box at start-up.
        f.model().selfile[f.model().selmode] = QStringLiteral("typed");
        // The chooser has to be closed before the button is pressed again: with it still open the
        // press would just show it, without running the start-up that is checked next.
        c->ANNULLACMD->click();
        f.click(button);
        QCOMPARE(f.chooser()->Text1->text(), QString());
        // A new pattern lists again and empties the file-name box.
        f.chooser()->Text1->setText(QStringLiteral("x"));
        QTest::keyClicks(f.chooser()->Text2, QStringLiteral(";*.TXT"));
        QVERIFY(f.chooser()->Text1->text().isEmpty());
    }

    // Cancel empties the box that the request was for. The two project modes have no such box, so
    // their name is empty and matches none of the boxes compared in the test.
    void cancel_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("emptied"); // the box emptied, none for the project modes
        QTest::newRow("track") << "seltrack_2" << "traccia_2";
        QTest::newRow("picture") << "Selimage_2" << "immagine_2";
        QTest::newRow("output") << "Seloutpath" << "Percorsodioutput";
        QTest::newRow("muxman") << "Selmuxpath" << "Muxmanpath";
        QTest::newRow("load") << "loadprogetto" << "";
        QTest::newRow("save") << "saveprogetto" << "";
    }
    void cancel()
    {
        QFETCH(QString, button);
        QFETCH(QString, emptied);
        WindowFixture f;
        // Row 2 gets a track and a picture first, so that emptying them makes a visible
        // difference.
        f.box("traccia", 2)->setText(QStringLiteral("/x/Song.wav"));
        f.box("immagine", 2)->setText(QStringLiteral("/x/p.bmp"));
        const QStringList boxes{"traccia_2", "immagine_2", "Sottotitoli_2", "Percorsodioutput", "Muxmanpath"};
        QStringList before;
        for (const QString &b : boxes)
            before << f.find<QLineEdit>(b)->text();
        f.click(button);
        // Kept now because the memories are looked up by this mode after the chooser has closed.
        const int mode = f.model().selmode;
        f.chooser()->setDirPath(at(QStringLiteral("pics")));
        f.chooser()->Text1->setText(QStringLiteral("left text"));
        f.chooser()->ANNULLACMD->click();
        QVERIFY(!f.chooser());
        // The order of the names matters: indexes 0 to 2 are the boxes of row 2. For "track" all
        // three are expected empty; for "picture" just immagine_2 is, and the track and subtitle
        // keep their text.
        for (int i = 0; i < boxes.size(); ++i) {
            bool empty = boxes[i] == emptied;
            // An emptied track box empties its row's subtitle and picture too.
            if (emptied == QStringLiteral("traccia_2") && i <= 2)
                empty = true;
            QCOMPARE(f.find<QLineEdit>(boxes[i])->text(), empty ? QString() : before[i]);
        }
        // Cancelling gives up the choice but still remembers the folder and the text left in the
        // box, for the next opening in this mode.
        QCOMPARE(f.model().seldir[mode], at(QStringLiteral("pics")));
        QCOMPARE(f.model().selfile[mode], QStringLiteral("left text"));
        QVERIFY(f.host.messages.isEmpty());
    }

    // Two rules show in these rows. The text must end in a separator, and blanks after it count:
    // "/a/b/ " is refused. Something must also remain besides the separator once leading blanks
    // are set aside: "  /" is refused like "/", while " /a/b/" passes and reaches the box with its
    // blank.
    void folderCheck_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message"); // empty: accepted
        QTest::newRow("empty") << "Seloutpath" << "" << "Select path only";
        QTest::newRow("file name") << "Selmuxpath" << "/a/MuxMan.exe" << "Select path only";
        QTest::newRow("trailing blank") << "Seloutpath" << "/a/b/ " << "Select path only";
        QTest::newRow("separator alone") << "Selmuxpath" << "/" << "Select path";
        QTest::newRow("blank and separator") << "Seloutpath" << "  /" << "Select path";
        QTest::newRow("output folder") << "Seloutpath" << " /a/b/" << "";
        QTest::newRow("muxman folder") << "Selmuxpath" << "/m/" << "";
    }
    void folderCheck()
    {
        QFETCH(QString, button);
        QFETCH(QString, text);
        QFETCH(QString, message);
        WindowFixture f;
        f.click(button);
        const int mode = f.model().selmode;
        // Just two buttons occur in the table: the output folder uses mode 4, the muxman folder
        // mode 5.
        QLineEdit *target = f.find<QLineEdit>(mode == 4 ? "Percorsodioutput" : "Muxmanpath");
        const QString old = target->text();
        const QString oldMemory = f.model().selfile[mode];
        f.chooser()->Text1->setText(text);
        f.chooser()->OKCMD->click();
        if (message.isEmpty()) {
            QVERIFY(f.host.messages.isEmpty());
            QVERIFY(!f.chooser());
            QCOMPARE(target->text(), text);
            QCOMPARE(f.model().selfile[mode], text);
        } else {
            QCOMPARE(f.host.messages, QStringList{message});
            QCOMPARE(f.host.beeps, 0);
            // A refusal leaves things as they were: the chooser stays open with the text to be
            // corrected, and neither the target box nor the mode's memory has changed.
            QVERIFY(f.chooser());
            QCOMPARE(f.chooser()->Text1->text(), text);
            QCOMPARE(target->text(), old);
            QCOMPARE(f.model().selfile[mode], oldMemory);
        }
    }

    // The drive planted here is valid, so the missing folder is the one thing wrong. The chooser
    // must fall back to a folder that exists, without a message.
    void rememberedFolderRemovedOpensQuietly()
    {
        WindowFixture f;
        f.model().seldrive[4] = QStringLiteral("/");
        f.model().seldir[4] = at(QStringLiteral("gone"));
        f.click(QStringLiteral("Seloutpath"));
        QVERIFY(f.chooser());
        QVERIFY(f.host.messages.isEmpty());
        QVERIFY(QFileInfo(f.chooser()->dirPath()).isDir());
    }

    // Reported once: the chooser starts on the first drive and keeps that, so the next opening is quiet.
    void unavailableDriveIsReportedOnce()
    {
        WindowFixture f;
        f.model().seldrive[4] = QStringLiteral("C:");
        f.model().seldir[4] = at(QStringLiteral("pics"));
        f.click(QStringLiteral("Seloutpath"));
        QCOMPARE(f.host.messages, QStringList{QStringLiteral("Errore 68 : periferica non disponibile")});
        QVERIFY(f.chooser());
        QCOMPARE(f.chooser()->driveText(), QStringLiteral("/"));
        QCOMPARE(f.chooser()->Drive1->currentText(), QStringLiteral("/"));
        QCOMPARE(f.chooser()->Drive1->findText(QStringLiteral("C:")), -1);
        // Start-up goes on: the remembered folder is shown all the same.
        QCOMPARE(f.chooser()->dirPath(), at(QStringLiteral("pics")));
        f.chooser()->ANNULLACMD->click();
        WindowFixture::settle();
        QCOMPARE(f.model().seldrive[4], QStringLiteral("/"));

        // Emptied so that the next check sees just what the second opening reports.
        f.host.messages.clear();
        f.click(QStringLiteral("Seloutpath"));
        QVERIFY(f.host.messages.isEmpty());
        QCOMPARE(f.chooser()->driveText(), QStringLiteral("/"));
    }

    // A dialog-type window of its own, not transient for the main window (window managers minimise a
    // transient window together with its owner), asking for no close, minimise or maximise buttons; the
    // window manager's close changes nothing.
    void aWindowOfItsOwn()
    {
        WindowFixture f;
        // Gives the box something to lose if the window manager's close were handled as Cancel.
        f.box("traccia", 2)->setText(QStringLiteral("/kept.wav"));
        f.click(QStringLiteral("seltrack_2"));
        Aprifile *c = f.chooser();
        QCOMPARE(c->windowType(), Qt::Dialog);
        QCOMPARE(c->windowModality(), Qt::NonModal);
        const Qt::WindowFlags flags = c->windowFlags();
        QVERIFY(!(flags & Qt::WindowCloseButtonHint));
        QVERIFY(!(flags & Qt::WindowMinMaxButtonsHint));
        QVERIFY(!(flags & Qt::WindowSystemMenuHint));
        QVERIFY(c->windowHandle());
        QVERIFY(!c->windowHandle()->transientParent());

        c->windowHandle()->close(); // as the window manager's close arrives
        QCoreApplication::processEvents();
        WindowFixture::settle();
        QCOMPARE(f.chooser(), c);
        QVERIFY(c->isVisible());
        // Cancel would have emptied this box, as the cancel test shows for the track mode.
        QCOMPARE(f.box("traccia", 2)->text(), QStringLiteral("/kept.wav"));
        c->ANNULLACMD->click();
        QVERIFY(!f.chooser());
    }

    // Screen readers get the chooser as a dialog named by its caption, and each list by its own name.
    void accessibleWindowAndLists()
    {
        WindowFixture f;
        f.click(QStringLiteral("seltrack_1"));
        Aprifile *c = f.chooser();
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(c);
        QCOMPARE(window->role(), QAccessible::Dialog);
        QCOMPARE(window->text(QAccessible::Name), QStringLiteral("File opening"));
        QAccessibleInterface *drive = QAccessible::queryAccessibleInterface(c->Drive1);
        QCOMPARE(drive->role(), QAccessible::ComboBox);
        QCOMPARE(drive->text(QAccessible::Name), QStringLiteral("Drive"));
        QCOMPARE(drive->text(QAccessible::Value), c->driveText());
        // The combo box presents one child, and asking for that child's index must lead back to 0.
        QCOMPARE(drive->childCount(), 1);
        QCOMPARE(drive->indexOfChild(drive->child(0)), 0);
        QCOMPARE(QAccessible::queryAccessibleInterface(c->Dir1)->text(QAccessible::Name), QStringLiteral("Folders"));
        QCOMPARE(QAccessible::queryAccessibleInterface(c->File1)->text(QAccessible::Name), QStringLiteral("Files"));
        // The chooser must be gone before the next button: one that is still open would keep the
        // caption "File opening".
        c->cancel();
        WindowFixture::settle();

        f.click(QStringLiteral("saveprogetto"));
        QCOMPARE(QAccessible::queryAccessibleInterface(f.chooser())->text(QAccessible::Name),
                 QStringLiteral("File saving"));
    }

    // Minimising either window never strands the user: "Select" brings a minimised chooser back as it
    // was left, and the chooser's result brings back a minimised main window.
    void minimisedWindowsComeBack()
    {
        WindowFixture f;
        f.click(QStringLiteral("seltrack_2"));
        Aprifile *c = f.chooser();
        c->Text1->setText(QStringLiteral("/typed.wav"));
        c->showMinimized();
        QVERIFY(c->isMinimized());
        QVERIFY(!f.window->isMinimized());

        // A different row on purpose: the chooser comes back with its old text, yet the new
        // request decides the row, so OK fills row 4.
        f.click(QStringLiteral("seltrack_4"));
        QCOMPARE(f.chooser(), c);
        QVERIFY(!c->isMinimized());
        QVERIFY(c->isVisible());
        QCOMPARE(c->Text1->text(), QStringLiteral("/typed.wav"));

        f.window->showMinimized();
        c->OKCMD->click();
        QVERIFY(!f.chooser());
        QVERIFY(!f.window->isMinimized());
        QCOMPARE(f.box("traccia", 4)->text(), QStringLiteral("/typed.wav"));
    }

    // Focus arriving in the file list is no click; moving in it with the keys picks a file.
    void focusInTheFileListKeepsATypedName()
    {
        WindowFixture f;
        f.click(QStringLiteral("seltrack_0"));
        Aprifile *c = f.chooser();
        c->setDirPath(at(QStringLiteral("music")));
        // Focus takes effect in an active window, so the chooser is activated before its list is
        // given focus.
        c->activateWindow();
        c->Text1->setText(QStringLiteral("/somewhere/typed.wav"));
        c->File1->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        QCOMPARE(c->Text1->text(), QStringLiteral("/somewhere/typed.wav"));
        c->File1->setCurrentIndex(c->File1->model()->index(0, 0)); // no key: no pick
        QCOMPARE(c->Text1->text(), QStringLiteral("/somewhere/typed.wav"));
        // Row 0, "a.wav", was made current above, so Down moves to row 1, "B.WAV", and this time
        // the move counts as a pick.
        QTest::keyClick(c->File1, Qt::Key_Down);
        QCOMPARE(c->Text1->text(), at(QStringLiteral("music/B.WAV")));
        c->ANNULLACMD->click();
    }

    void changingTheDrive()
    {
        WindowFixture f;
        f.click(QStringLiteral("Seloutpath"));
        Aprifile *c = f.chooser();
        const QString home = QDir::cleanPath(QDir::homePath());
        const int index = c->Drive1->findText(home);
        // The home folder is offered as an entry of the drive list. Entry 0 is the root, so any
        // index above 0 means it was found.
        QVERIFY(index > 0);
        c->Drive1->setCurrentIndex(index);
        // Setting the index in code does not make a QComboBox emit activated, the signal for a
        // choice by the user, so the test emits it.
        emit c->Drive1->activated(index);
        QCOMPARE(c->driveText(), home);
        QVERIFY(c->dirPath().startsWith(home));
        // Drive and folder are joined with a closing separator, which is what lets OK pass the
        // folder check.
        QCOMPARE(c->Text1->text(), home + QLatin1Char('/'));
        c->OKCMD->click();
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Percorsodioutput"))->text(), home + QLatin1Char('/'));
        QCOMPARE(f.model().seldrive[4], home);

        // The root entry gives "/" alone, which the folder check turns down.
        f.click(QStringLiteral("Seloutpath"));
        c = f.chooser();
        c->Drive1->setCurrentIndex(0);
        emit c->Drive1->activated(0);
        QCOMPARE(c->Text1->text(), QStringLiteral("/"));
        c->OKCMD->click();
        QCOMPARE(f.host.messages, QStringList{QStringLiteral("Select path")});
    }

    // The test writes nothing into the file-name box, so the path that reaches the model must come
    // from the click itself: the first press and release pick the file, the double-click then
    // accepts it.
    void doubleClickOnAFileRunsOk()
    {
        WindowFixture f;
        f.click(QStringLiteral("Selimage_4"));
        f.chooser()->setDirPath(at(QStringLiteral("pics")));
        clickItem(f.chooser()->File1, QStringLiteral("Y.DIB"), true);
        QVERIFY(!f.chooser());
        QCOMPARE(f.box("immagine", 4)->text(), at(QStringLiteral("pics/Y.DIB")));
        QCOMPARE(f.model().slotimage[4], at(QStringLiteral("pics/Y.DIB")));
    }

    void enterKeys()
    {
        WindowFixture f;
        f.click(QStringLiteral("seltrack_0"));
        Aprifile *c = f.chooser();
        // Enter in the folder list opens the highlighted entry.
        c->Dir1->setCurrentItem(itemNamed(c->Dir1, QStringLiteral("music")));
        // The Return key here and the keypad's Enter below are different key codes; between them
        // the two steps cover both.
        QTest::keyClick(c->Dir1, Qt::Key_Return);
        QCOMPARE(c->dirPath(), at(QStringLiteral("music")));
        // Enter in the file-name box, with Shift held, runs OK.
        c->Text1->setText(at(QStringLiteral("music/c.wav")));
        QTest::keyClick(c->Text1, Qt::Key_Enter, Qt::ShiftModifier);
        QVERIFY(!f.chooser());
        QCOMPARE(f.model().slottrack[0], at(QStringLiteral("music/c.wav")));
    }

    void openingAgainOnlyShowsIt()
    {
        WindowFixture f;
        f.click(QStringLiteral("saveprogetto"));
        Aprifile *c = f.chooser();
        QCOMPARE(c->windowTitle(), QStringLiteral("File saving"));
        c->Text2->setText(QStringLiteral("*.txt"));
        // The press changes the mode in force but not what the chooser shows: caption and pattern
        // stay those of the save request.
        f.click(QStringLiteral("Selmuxpath"));
        QCOMPARE(f.chooser(), c);
        QCOMPARE(c->windowTitle(), QStringLiteral("File saving"));
        QCOMPARE(c->Text2->text(), QStringLiteral("*.txt"));
        // The new request is in force for OK.
        c->Text1->setText(QStringLiteral("/new/"));
        // The text ends in a separator because the request is now for a folder, and OK applies the
        // folder check of mode 5.
        c->OKCMD->click();
        QCOMPARE(f.find<QLineEdit>(QStringLiteral("Muxmanpath"))->text(), QStringLiteral("/new/"));
        QCOMPARE(f.model().selfile[5], QStringLiteral("/new/"));
    }

    void rowOfTheGroupShownAtOk()
    {
        WindowFixture f;
        f.click(QStringLiteral("seltrack_3"));
        f.selectGroup(1);
        f.chooser()->Text1->setText(QStringLiteral("/m/late.wav"));
        f.chooser()->OKCMD->click();
        // The slot is worked out when OK is pressed: group 1 with 25 slots a group and row 3 give
        // 1 * 25 + 3 = 28. Slot 3, the one shown when the button was pressed, stays empty.
        QCOMPARE(f.model().slottrack[28], QStringLiteral("/m/late.wav"));
        QCOMPARE(f.model().slottrack[3], QString());
    }

    void closingTheMainWindowClosesIt()
    {
        WindowFixture f;
        f.box("traccia", 2)->setText(QStringLiteral("/x/keep.wav"));
        f.click(QStringLiteral("seltrack_2"));
        // A guarded pointer, since the chooser may be deleted along with the main window; it then
        // reads as null instead of dangling.
        QPointer<Aprifile> c = f.chooser();
        const QString memory = f.model().selfile[1];
        c->Text1->setText(QStringLiteral("/other.wav"));
        f.w().close();
        WindowFixture::settle();
        QVERIFY(!f.chooser());
        QVERIFY(!c || !c->isVisible());
        // Closing must not act as Cancel, which would have emptied the track and put "/other.wav"
        // into the memory.
        QCOMPARE(f.model().slottrack[2], QStringLiteral("/x/keep.wav"));
        QCOMPARE(f.model().selfile[1], memory);
    }
};

// The class is declared in a .cpp file, so the generated .moc has to be included after it for its
// signals, slots and test table to be built.
QTEST_MAIN(TestChooser)
#include "test_chooser.moc"
