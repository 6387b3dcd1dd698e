/*
 * Drives the main window through its own widgets and checks what reaches the model, the boxes, the
 * colours and the screen reader texts. Each test builds a StartedWindow, whose start() returns the
 * running window, so nothing carries over from one test or data row to the next. The 25 visible
 * rows show one group of slots at a time: row r of group g is slot 25 * g + r. Edits go from a
 * row's box to that slot, while choosing a group goes the other way and fills the boxes from the
 * model.
 */
#include "fixtures/main_window.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QApplication>
#include <QGroupBox>
#include <QTest>

using namespace corvala;
using namespace corvala::test;

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void trackBoxEdits_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("image");
        // The row starts with subtitle "old" and picture "/p/old.bmp".
        QTest::newRow("wav path gives its title") << "/music/01 Intro.WAV" << "/music/01 Intro.WAV" << "01 Intro" << "/p/old.bmp";
        // With a folder before it, a bare ending counts as a path with an empty title, and the
        // picture is cleared as well. Where ".wav" is the whole text, further down, the row stays
        // as it was.
        QTest::newRow("nothing before the ending") << "/x/.wav" << "/x/.wav" << "" << "";
        QTest::newRow("other ending leaves the row") << "/music/a.mp3" << "/music/a.mp3" << "old" << "/p/old.bmp";
        QTest::newRow("blanks around") << "  a.wav " << "a.wav" << "a" << "/p/old.bmp";
        QTest::newRow("only the ending") << ".wav" << ".wav" << "old" << "/p/old.bmp";
        QTest::newRow("emptied") << "" << "" << "" << "";
        // Blanks are trimmed before the text is judged, so this counts as an emptied box, although
        // the box itself still shows the three blanks.
        QTest::newRow("only blanks") << "   " << "" << "" << "";
    }
    void trackBoxEdits()
    {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QFETCH(QString, subtitle);
        QFETCH(QString, image);
        StartedWindow s;
        Velmarch &w = s.start();
        // The track is filled first, with an ending that derives no title; the subtitle and
        // picture set after it are then known values that the tested edit must change or leave.
        w.traccia[4]->setText("/start.mp3");
        w.Sottotitoli[4]->setText("old");
        w.immagine[4]->setText("/p/old.bmp");

        w.traccia[4]->setText(typed);
        QCOMPARE(w.model().slottrack[4], stored);
        // Only the stored path is trimmed. Rewriting the box during typing would move the caret
        // and swallow a blank just typed.
        QCOMPARE(w.traccia[4]->text(), typed);
        QCOMPARE(w.Sottotitoli[4]->text(), subtitle);
        QCOMPARE(w.model().slotsubtitle[4], subtitle);
        QCOMPARE(w.immagine[4]->text(), image);
        QCOMPARE(w.model().slotimage[4], image);
    }

    void typingWritesThroughToTheShownGroup()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.Option1[1]->click();
        QTest::keyClicks(w.traccia[2], "/m/Fugue.wav");
        // Row 2 of group 1 is slot 25 + 2 = 27. keyClicks sends one character at a time, so
        // partial paths are stored on the way and the title comes only once the text ends in
        // ".wav".
        QCOMPARE(w.model().slottrack[27], QStringLiteral("/m/Fugue.wav"));
        QCOMPARE(w.model().slotsubtitle[27], QStringLiteral("Fugue"));
        QTest::keyClicks(w.Sottotitoli[2], " x ");
        // The keys go in behind the derived title: the box holds "Fugue x " and the slot gets it
        // without the last blank.
        QCOMPARE(w.model().slotsubtitle[27], QStringLiteral("Fugue x"));
        // Slot 2 is the same row in group 0; a write that ignored the group would land there.
        QVERIFY(w.model().slottrack[2].isEmpty());
    }

    void loadingStopsTitleDerivation()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.Sottotitoli[0]->setText("kept");
        // While loading is nonzero a path is still trimmed and stored, but it neither derives a
        // title nor, when emptied, clears the subtitle. Without this, filling the boxes from saved
        // values would overwrite subtitles typed by hand.
        w.model().loading = 1;
        w.traccia[0]->setText(" /m/Song.wav ");
        QCOMPARE(w.model().slottrack[0], QStringLiteral("/m/Song.wav"));
        QCOMPARE(w.Sottotitoli[0]->text(), QStringLiteral("kept"));
        w.traccia[0]->setText("");
        QCOMPARE(w.Sottotitoli[0]->text(), QStringLiteral("kept"));
        w.model().loading = 0;
        w.traccia[0]->setText("/m/Song.wav");
        QCOMPARE(w.Sottotitoli[0]->text(), QStringLiteral("Song"));
    }

    // The double-click, a screen reader's press on the swatch and F4 in the row's subtitle box each do the
    // same: one step of the cycle, chosen from the colour the swatch shows.
    void swatchCyclesAndClear_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("double-click") << "mouse";
        QTest::newRow("screen reader press") << "press";
        QTest::newRow("F4 in the subtitle box") << "key";
    }
    void swatchCyclesAndClear()
    {
        QFETCH(QString, how);
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Takes one step on a row by the route under test. The accessible route also checks that
        // the swatch presents itself as a button whose single action is press.
        auto next = [&](int row) {
            if (how == "mouse") {
                QTest::mouseDClick(w.subcol[row], Qt::LeftButton);
            } else if (how == "press") {
                QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w.subcol[row]);
                QVERIFY(a && a->actionInterface());
                QCOMPARE(a->role(), QAccessible::Button);
                QCOMPARE(a->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
                a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            } else {
                w.Sottotitoli[row]->setFocus();
                QTest::keyClick(w.Sottotitoli[row], Qt::Key_F4);
            }
        };
        w.Sottotitoli[6]->setText("words");
        // A fresh row shows white, code 4, so the first step gives red, code 2. The sixth step
        // comes back to white and closes the cycle.
        const QList<int> codes{2, 15, 6, 5, 9, 4};
        const QList<QColor> colours{QColor(255, 0, 0), QColor(255, 128, 0), QColor(255, 0, 255),
                                    QColor(0, 255, 0), QColor(128, 128, 128), QColor(255, 255, 255)};
        for (int i = 0; i < 6; ++i) {
            next(6);
            QCOMPARE(int(w.model().slotcolour[6]), codes[i]);
            QCOMPARE(w.subcol[6]->palette().color(QPalette::Window), colours[i]);
            QCOMPARE(w.Sottotitoli[6]->palette().color(QPalette::Text), colours[i]);
            // The subtitle is written in its own colour, so white needs a grey base: on the white
            // base that the other five colours get, it could not be read.
            QCOMPARE(w.Sottotitoli[6]->palette().color(QPalette::Base),
                     codes[i] == 4 ? QColor(128, 128, 128) : QColor(255, 255, 255));
        }
        QCOMPARE(w.Sottotitoli[6]->text(), QStringLiteral("words"));
        QCOMPARE(w.model().slotsubtitle[6], QStringLiteral("words"));

        for (int i = 0; i < 3; ++i)
            next(6);
        // From white, three steps pass codes 2 and 15 and stop at 6, so the clear below has a
        // colour to reset.
        QCOMPARE(int(w.model().slotcolour[6]), 6);
        w.Selsub[6]->click();
        QCOMPARE(int(w.model().slotcolour[6]), 4);
        QVERIFY(w.model().slotsubtitle[6].isEmpty());
        QVERIFY(w.Sottotitoli[6]->text().isEmpty());
        QCOMPARE(w.Sottotitoli[6]->palette().color(QPalette::Text), QColor(255, 255, 255));
        QCOMPARE(w.Sottotitoli[6]->palette().color(QPalette::Base), QColor(128, 128, 128));

        // A swatch showing a colour outside the cycle stays as it is.
        QPalette p = w.subcol[1]->palette();
        p.setColor(QPalette::Window, QColor(1, 2, 3));
        w.subcol[1]->setPalette(p);
        // Slot and swatch are set to disagree here. If the step were chosen from the stored code,
        // 9 would move on to 4; it stays at 9 because the swatch's colour is not in the cycle.
        w.model().slotcolour[1] = 9;
        next(1);
        QCOMPARE(int(w.model().slotcolour[1]), 9);
        QCOMPARE(w.subcol[1]->palette().color(QPalette::Window), QColor(1, 2, 3));
        // Code 7 is none of the six codes, so showcolour leaves the swatch alone.
        w.showcolour(1, 7);
        QCOMPARE(w.subcol[1]->palette().color(QPalette::Window), QColor(1, 2, 3));
    }

    // The swatch is no Tab stop: Tab goes from a row's subtitle box on to its "Clear".
    void tabPassesTheSwatch()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        // QApplication reports a focus widget only while one of its windows is active, so the
        // checks below need this wait.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.Sottotitoli[3]->setFocus(Qt::TabFocusReason);
        QTest::keyClick(w.Sottotitoli[3], Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), w.Selsub[3]);
        QTest::keyClick(w.Selsub[3], Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), w.Sottotitoli[3]);
    }

    void selectButtonsSetTheRequest_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("track") << "seltrack_5" << 1 << 5 << "*.wav";
        QTest::newRow("image") << "Selimage_9" << 2 << 9 << "*.bmp;*.dib;*.tga";
        QTest::newRow("output") << "Seloutpath" << 4 << 0 << "*.vob";
        QTest::newRow("muxman keeps the row") << "Selmuxpath" << 5 << 17 << "MuxMan.exe";
    }
    void selectButtonsSetTheRequest()
    {
        QFETCH(QString, button);
        QFETCH(int, mode);
        QFETCH(int, row);
        QFETCH(QString, pattern);
        StartedWindow s;
        Velmarch &w = s.start();
        // No other row of data expects 17, so a button that keeps the row can be told from one
        // that sets it: the output button, for one, puts 0 there.
        w.model().selrow = 17;
        auto *b = w.findChild<QPushButton *>(button);
        QVERIFY(b);
        b->click();
        QCOMPARE(int(w.model().selmode), mode);
        QCOMPARE(int(w.model().selrow), row);
        QCOMPARE(w.model().selpattern, pattern);
        if (w.chooser)
            w.chooser->close();
    }

    void bannerToggleAndAutoLoadSwitch()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(w.logo->isHidden());
        w.Command1->click();
        QVERIFY(!w.logo->isHidden());
        // The banner takes the place of the pictures in rows 7 to 13, so rows 6 and 14 stay. The
        // labels and buttons that go with them are sampled at the two edges of that range.
        for (int r = 0; r < 25; ++r)
            QCOMPARE(w.immagine[r]->isHidden(), r >= 7 && r <= 13);
        QVERIFY(w.Labimage[13]->isHidden() && w.Selimage[7]->isHidden());
        w.Command1->click();
        QVERIFY(w.logo->isHidden());
        for (int r = 0; r < 25; ++r)
            QVERIFY(!w.immagine[r]->isHidden() && !w.Labimage[r]->isHidden() && !w.Selimage[r]->isHidden());
        // Matches the size of the logo in layoutFollowsTheDesign; the two numbers have to change
        // together.
        QCOMPARE(w.logo->pixmap().size(), QSize(557, 61));

    }

    // Option buttons act on becoming selected, however that happens.
    void optionButtonsActWhenSelected_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("mouse") << "mouse";
        QTest::newRow("keyboard") << "keyboard";
        QTest::newRow("accessibility action") << "accessibility";
        QTest::newRow("set by the program") << "program";
    }
    void optionButtonsActWhenSelected()
    {
        QFETCH(QString, how);
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.traccia[0]->setText("/m/first.wav");
        // Slot 50 is row 0 of group 2, since 2 * 25 + 0 = 50. It is written to the model without
        // passing through a box, so traccia[0] shows it only after the switch to that group.
        w.model().slottrack[50] = "/m/third group.wav";
        // Selects b by the route under test. The arrow key starts from before, so callers must
        // pass the selected neighbour of b.
        auto select = [&](QRadioButton *b, QRadioButton *before) {
            if (how == "mouse") {
                QTest::mouseClick(b, Qt::LeftButton);
            } else if (how == "keyboard") {
                before->setFocus(Qt::TabFocusReason);
                // The arrow is worked out from where the buttons lie, first sideways and then up
                // or down, so the test does not depend on how a set is arranged.
                const Qt::Key toward = b->x() > before->x()   ? Qt::Key_Right
                                      : b->x() < before->x() ? Qt::Key_Left
                                      : b->y() > before->y() ? Qt::Key_Down
                                                             : Qt::Key_Up;
                QTest::keyClick(before, toward);
                if (!b->isChecked()) // styles differ in whether arrows also check
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
            } else if (how == "accessibility") {
                QAccessibleInterface *a = QAccessible::queryAccessibleInterface(b);
                QVERIFY(a && a->actionInterface());
                // Toggle is used when the button lists it, press otherwise, so either kind of
                // action will do.
                const QStringList actions = a->actionInterface()->actionNames();
                a->actionInterface()->doAction(actions.contains(QAccessibleActionInterface::toggleAction())
                                                   ? QAccessibleActionInterface::toggleAction()
                                                   : QAccessibleActionInterface::pressAction());
            } else {
                b->setChecked(true);
            }
            QVERIFY(b->isChecked());
        };
        QVERIFY(!w.autobuild->isEnabled());
        select(w.autoenab[1], w.autoenab[0]);
        QVERIFY(w.autobuild->isEnabled());
        select(w.autoenab[0], w.autoenab[1]);
        QVERIFY(!w.autobuild->isEnabled());

        // Group 1 is selected first so that group 2 is one arrow step away.
        w.Option1[1]->setChecked(true);
        select(w.Option1[2], w.Option1[1]);
        QCOMPARE(int(w.model().curgroup), 2);
        QCOMPARE(w.traccia[0]->text(), QStringLiteral("/m/third group.wav"));

        select(w.palntsc[1], w.palntsc[0]);
        QVERIFY(!w.createInputs().pal);
    }

    // Each control tells a screen reader what it is; the design names stay the object names.
    void accessibleNames()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        // A widget without an accessible interface gives an empty string, so the comparison fails
        // with a readable difference instead of a crash on a null pointer.
        auto said = [](QWidget *widget) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(widget);
            return a ? a->text(QAccessible::Name) : QString();
        };
        QCOMPARE(said(w.traccia[2]), QStringLiteral("Track 3 file"));
        QCOMPARE(said(w.immagine[2]), QStringLiteral("Track 3 picture"));
        QCOMPARE(said(w.Sottotitoli[2]), QStringLiteral("Track 3 subtitle"));
        QCOMPARE(said(w.subcol[2]), QStringLiteral("Track 3 subtitle colour: white"));
        QCOMPARE(said(w.seltrack[2]), QStringLiteral("Select track 3 file"));
        QCOMPARE(said(w.nome), QStringLiteral("Name"));
        QCOMPARE(w.traccia[2]->objectName(), QStringLiteral("traccia_2"));

        w.Option1[1]->click();
        // Names count tracks across groups from 1: row 2 of group 1 is slot 27 and reads "Track
        // 28", row 24 is slot 49 and reads "Track 50". They therefore have to be renewed when the
        // group changes.
        QCOMPARE(said(w.traccia[2]), QStringLiteral("Track 28 file"));
        QCOMPARE(said(w.Sottotitoli[24]), QStringLiteral("Track 50 subtitle"));
        QTest::mouseDClick(w.subcol[2], Qt::LeftButton);
        QCOMPARE(said(w.subcol[2]), QStringLiteral("Track 28 subtitle colour: red"));
        // The swatch is no Tab stop, so this description of the subtitle box is where the keyboard
        // user meets the colour; it has to change with a colour step and with Clear alike.
        QAccessibleInterface *box = QAccessible::queryAccessibleInterface(w.Sottotitoli[2]);
        QCOMPARE(box->text(QAccessible::Description), QStringLiteral("Colour: red. F4 gives the next colour."));
        w.Selsub[2]->click();
        QCOMPARE(said(w.subcol[2]), QStringLiteral("Track 28 subtitle colour: white"));
        QCOMPARE(box->text(QAccessible::Description), QStringLiteral("Colour: white. F4 gives the next colour."));

        // The window is a frame named by its caption, not a plain client area.
        QAccessibleInterface *window = QAccessible::queryAccessibleInterface(&w);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name),
                 QStringLiteral("Corvala  (PCM 48-96 kHz / 16-24 bit DVD-V disc) - v.1.02"));

        // Every box and button of the window has a name, and no two say the same.
        QStringList names;
        // Radio buttons are covered too, since QRadioButton derives from QAbstractButton. A
        // control of these kinds added to the window needs an accessible name of its own, or the
        // loop or the count after it fails.
        for (QWidget *c : w.findChildren<QWidget *>()) {
            if (!qobject_cast<QLineEdit *>(c) && !qobject_cast<QAbstractButton *>(c))
                continue;
            const QString name = said(c);
            QVERIFY2(!name.isEmpty(), qPrintable(c->objectName()));
            names << name;
        }
        const qsizetype all = names.size();
        names.removeDuplicates();
        QCOMPARE(names.size(), all);
    }

    // Enter on a focused button presses it.
    void enterPressesTheFocusedButton()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.logo->isHidden());
        w.Command1->setFocus();
        // Key_Return is the main key and Key_Enter, used further down, the one on the keypad.
        QTest::keyClick(w.Command1, Qt::Key_Return);
        QVERIFY(!w.logo->isHidden());
        w.Selsub[3]->setFocus();
        // With an empty subtitle the check below would pass without a press.
        w.Sottotitoli[3]->setText("gone");
        QTest::keyClick(w.Selsub[3], Qt::Key_Enter);
        QCOMPARE(w.model().slotsubtitle[3], QString());
    }

    // Values beyond the old 32,767-character limit stay whole in every box.
    void longValuesStayWhole()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        // The default maxLength of QLineEdit is 32767 and cuts longer text, so a box that kept it
        // would fail the size checks.
        const QString longText(40000, QLatin1Char('x'));
        w.nome->setText(longText);
        w.provider->setText(longText);
        w.traccia[0]->setText(longText + ".wav");
        w.Sottotitoli[1]->setText(longText);
        QCOMPARE(w.stateToSave().nome.size(), 40000);
        QCOMPARE(w.stateToSave().provider.size(), 40000);
        QCOMPARE(w.model().slottrack[0].size(), 40004);
        QCOMPARE(w.model().slotsubtitle[1].size(), 40000);

        // Such a box is drawn around its caret only, and edits as any other.
        QVERIFY(w.Sottotitoli[1]->drawnAroundCaret());
        QVERIFY(!w.Sottotitoli[2]->drawnAroundCaret());
        w.Sottotitoli[1]->setFocus();
        // setText leaves the caret at the end, so "yz" is appended and Backspace takes away the
        // "z" alone.
        QTest::keyClicks(w.Sottotitoli[1], "yz");
        QCOMPARE(w.model().slotsubtitle[1], longText + "yz");
        QTest::keyClick(w.Sottotitoli[1], Qt::Key_Backspace);
        QCOMPARE(w.model().slotsubtitle[1], longText + "y");
        QVERIFY(!w.Sottotitoli[1]->grab().isNull());
        QTest::keyClick(w.Sottotitoli[1], Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(w.Sottotitoli[1], Qt::Key_Delete);
        QCOMPARE(w.model().slotsubtitle[1], QString());
        // The way of drawing follows the present length: once emptied, the box is drawn as usual
        // again.
        QVERIFY(!w.Sottotitoli[1]->drawnAroundCaret());
    }

    void caretGoesToTheEnd()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString path = "/a/rather/long/path/to/some/folder/with/a/track.wav";
        w.traccia[0]->setText(path);
        // The caret starts near the front, so finding it at the end shows that the click moved it.
        // A plain QLineEdit would put it under the pointer.
        w.traccia[0]->setCursorPosition(3);
        QTest::mouseClick(w.traccia[0], Qt::LeftButton, {}, QPoint(10, 5));
        QCOMPARE(w.traccia[0]->cursorPosition(), path.size());
        QVERIFY(!w.traccia[0]->hasSelectedText());
        w.Muxmanpath->setCursorPosition(0);
        // Tab focus makes a plain QLineEdit select its whole text. A path box has to end up with
        // nothing selected, so that typing does not replace the path.
        w.Muxmanpath->setFocus(Qt::TabFocusReason);
        QCOMPARE(w.Muxmanpath->cursorPosition(), w.Muxmanpath->text().size());
        QVERIFY(!w.Muxmanpath->hasSelectedText());
    }

    // Name and Provider ID are no path boxes: a click leaves the caret where it lands.
    void caretStaysInNameAndProvider()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        for (QLineEdit *box : {w.nome, w.provider}) {
            box->setText("A long project name");
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, 5));
            QVERIFY(box->cursorPosition() < 3);
            box->setCursorPosition(2);
            w.traccia[0]->setFocus(Qt::TabFocusReason);
            box->setFocus(Qt::TabFocusReason);
            // Tab focus may select the text, which also leaves the caret at the end, so a
            // selection is accepted. What fails is the path boxes' behaviour: caret at the end and
            // nothing selected.
            QVERIFY(box->cursorPosition() != box->text().size() || box->hasSelectedText());
        }
    }

    // Frame interiors in their exact colours; each title ends above the frame's first option.
    void framesDrawnAsDesigned_data()
    {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QColor>("interior");
        QTest::addColumn<QString>("firstControl");
        QTest::newRow("Project") << "Frame2" << QColor(224, 224, 224) << "loadprogetto";
        QTest::newRow("Standard") << "Frame1" << QColor(224, 224, 224) << "palntsc_0";
        QTest::newRow("Auto-load") << "Frame3" << QColor(255, 192, 192) << "autoenab_0";
    }
    void framesDrawnAsDesigned()
    {
        QFETCH(QString, frame);
        QFETCH(QColor, interior);
        QFETCH(QString, firstControl);
        StartedWindow s;
        Velmarch &w = s.start();
        auto *f = w.findChild<QGroupBox *>(frame);
        auto *first = w.findChild<QWidget *>(firstControl);
        QVERIFY(f && first);
        const QImage image = f->grab().toImage();
        QCOMPARE(image.pixelColor(f->width() - 4, f->height() - 4), interior);
        // No pixel in the title's colour reaches the rows of the first control.
        const QColor titleColour = f->palette().color(QPalette::WindowText);
        int titlePixels = 0, overlapping = 0;
        // Image rows are compared with first->y(), which relies on the control being placed in the
        // frame's own coordinates. A pixel at or below the control's top edge counts as
        // overlapping, one above it as title.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) == titleColour)
                    ++(y >= first->y() ? overlapping : titlePixels);
        // If no title were drawn in this colour, the zero below would prove nothing; asking for
        // more than 20 pixels rules that out.
        QVERIFY(titlePixels > 20);
        QCOMPARE(overlapping, 0);
    }

    void layoutFollowsTheDesign_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::newRow("Realizza") << "Realizza" << QRect(913, 24, 66, 33);
        QTest::newRow("Frame3") << "Frame3" << QRect(720, 88, 225, 36);
        QTest::newRow("traccia_0") << "traccia_0" << QRect(64, 131, 195, 19);
        // Rows are 24 pixels apart from the top at 131: row 24 lies at 131 + 24 * 24 = 707, and
        // the swatch of row 3 at 131 + 3 * 24 = 203.
        QTest::newRow("Sottotitoli_24") << "Sottotitoli_24" << QRect(720, 707, 197, 19);
        QTest::newRow("subcol_3") << "subcol_3" << QRect(920, 203, 12, 19);
        QTest::newRow("logo") << "logo" << QRect(224, 360, 557, 61);
        QTest::newRow("Option1_3") << "Option1_3" << QRect(384, 106, 89, 21);
    }
    void layoutFollowsTheDesign()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        StartedWindow s;
        Velmarch &w = s.start();
        auto *widget = w.findChild<QWidget *>(name);
        QVERIFY(widget);
        // geometry() is relative to the parent widget, so a control moved into or out of a frame
        // needs new numbers here.
        QCOMPARE(widget->geometry(), geometry);
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
