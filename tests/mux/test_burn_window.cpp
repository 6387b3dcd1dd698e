/*
 * Drives the build-and-burn path of corvala-mux from end to end, through its windows and through
 * its text mode. Each test lays out a two-track project in its own TempFolder with writeLayout();
 * the window tests load it with loadPlan(), the text-mode tests pass the script to the real
 * program. Nothing touches real hardware: burning goes to a file through a "stdio:" address, the
 * player launch is only recorded, and the window's search for writers is made to find none. The
 * steps within a test build on each other: the disc must be built before it can be played, and
 * checked before it can be written.
 */
#include "mux/app/burn_panel.h"
#include "mux/app/progress_window.h"
#include "mux/app/text_progress.h"
#include "mux/check/dvdread_handle.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"

#include <QAbstractButton>
#include <QDir>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <vector>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::test::readAll;
using corvala::test::writeProgram;

namespace {

// Two short tracks into dir/out, the script in dir/script.96k.
QString writeLayout(const TempFolder &dir)
{
    QList<ScriptTrack> tracks;
    for (int i = 1; i <= 2; ++i) {
        ScriptTrack t;
        t.name = QStringLiteral("Piece %1").arg(i);
        // The tracks get 48100 and 48200 frames, a little over a second each, so they differ in
        // length and neither fills a whole number of PAL frames (1920 samples at 48 kHz).
        t.wav = dir.write(QStringLiteral("piece%1.wav").arg(i), corvala::test::makePcmWav(48000, 16, 48000 + 100 * i));
        t.picture = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
        tracks << t;
    }
    return dir.write("script.96k", corvala::test::muxScript(dir.file("out"), true, tracks, QStringLiteral("Recital")));
}

// Records what would be started instead of starting it.
struct RecorderStarter : DetachedStarter
{
    // The made-up process id stands for a successful start; the test then expects the status line
    // to say that the disc is playing.
    qint64 startDetached(const QString &program, const QStringList &arguments) override
    {
        launches.push_back({program, arguments});
        return 4242;
    }
    std::vector<std::pair<QString, QStringList>> launches;
};

// PATH set for the life of the object.
class PathOverride
{
public:
    // Changes the environment of the whole test process, so lookups and child processes see the
    // new PATH until the object goes out of scope.
    explicit PathOverride(const QString &path) : m_old(qgetenv("PATH")) { qputenv("PATH", path.toLocal8Bit()); }
    ~PathOverride() { qputenv("PATH", m_old); }

private:
    QByteArray m_old;
};

// The real xorriso, except that it finds no writer: a machine's own drive never joins the test.
QString xorrisoWithoutWriters(const TempFolder &dir)
{
    // Only a call with -devices among its arguments is answered here, on standard error and with
    // exit status 32; any other call is passed on to the real xorriso. The script's own name
    // differs from xorriso, so the exec cannot find the script again.
    return writeProgram(dir, "xorriso-no-writers",
                        "#!/bin/sh\ncase \"$*\" in *-devices*) echo 'xorriso : SORRY : No drives found' >&2; exit 32;; esac\n"
                        "exec xorriso \"$@\"\n");
}

} // namespace

class TestBurnWindow : public QObject
{
    Q_OBJECT

private slots:
    void noPlayButtonWithoutAPlayer()
    {
        TempFolder dir;
        const PlanCheck check = loadPlan(writeLayout(dir));
        QVERIFY2(check.ok(), qPrintable(check.error()));
        // With an empty folder as the whole PATH, no player can be found while the window is
        // constructed; the button for writing a disc must be there all the same.
        const PathOverride path(dir.mkdir("empty"));
        ProgressWindow window(check, DiscRunOptions{.helper = corvala::test::muxProgram()});
        QVERIFY(!window.findChild<QPushButton *>("play"));
        QVERIFY(window.findChild<QPushButton *>("writeDisc"));
    }

    // Build, "&Play in VLC" with the exact command, then "Write to disc..." onto a pseudo-drive.
    void windowPlaysAndBurnsTheDisc()
    {
        TempFolder dir;
        const PlanCheck check = loadPlan(writeLayout(dir));
        QVERIFY2(check.ok(), qPrintable(check.error()));
        const QString bin = dir.mkdir("bin");
        QFile::copy(writeProgram(dir, "vlc", "#!/bin/sh\nexit 0\n"), bin + "/vlc");
        // An optional lets the window be constructed inside the scope of the changed PATH and live
        // on after it. The player is looked up during construction, and the launch checked further
        // down uses the full path found then.
        std::optional<ProgressWindow> window;
        {
            const PathOverride path(bin + ":" + qEnvironmentVariable("PATH"));
            window.emplace(check, DiscRunOptions{.helper = corvala::test::muxProgram()});
        }
        RecorderStarter starter;
        window->setStarter(&starter);
        window->setBurnOptions(BurnOptions{xorrisoWithoutWriters(dir)});
        // isVisible() is true only if the parents are shown too, so without this call the later
        // checks for a visible button would fail.
        window->show();
        auto *play = window->findChild<QPushButton *>("play");
        QVERIFY(play);
        QCOMPARE(play->text(), QStringLiteral("&Play in VLC"));
        // The button exists as soon as a player is found, but stays hidden until there is a
        // finished disc to play.
        QVERIFY(!play->isVisible());

        // The spy is connected before the run starts so that it cannot miss the signal. The
        // signal's first argument tells success, and the summary text becomes the failure message.
        QSignalSpy built(&*window, &ProgressWindow::runFinished);
        window->startRun();
        QVERIFY(built.wait(300000));
        QVERIFY2(built.first().first().toBool(), qPrintable(window->findChild<QPlainTextEdit *>("summary")->toPlainText()));
        QVERIFY(play->isVisible());
        play->click();
        QCOMPARE(starter.launches.size(), size_t(1));
        QCOMPARE(starter.launches[0].first, bin + "/vlc");
        QCOMPARE(starter.launches[0].second, QStringList{"dvd://" + dir.file("out")});
        QCOMPARE(window->findChild<QLabel *>("status")->text(), QStringLiteral("Playing the disc in VLC."));

        auto *write = window->findChild<QPushButton *>("writeDisc");
        QVERIFY(write->isVisible());
        BurnPanel *panel = window->openBurnPanel();
        QVERIFY(panel && panel->isVisible());
        QSignalSpy listed(panel, &BurnPanel::writersListed);
        QVERIFY(listed.wait(60000));
        QCOMPARE(panel->findChild<QLabel *>("burnStatus")->text(),
                 QStringLiteral("No DVD writer was found. Connect one, and check that you may use it (on most systems, "
                                "members of the group cdrom may), or type its address; nothing was written."));
        // With no writer and no checked disc there is nothing to write to; the button is expected
        // to be enabled only after the check below.
        QVERIFY(!panel->findChild<QPushButton *>("write")->isEnabled());
        // Keyboard: every button and label has an Alt key of its own, and Enter presses a focused button.
        QStringList keys;
        for (QWidget *w : panel->findChildren<QWidget *>()) {
            const auto *b = qobject_cast<QAbstractButton *>(w);
            const auto *l = qobject_cast<QLabel *>(w);
            // Labels count only if they have a buddy, since their Alt key then moves the focus to
            // that field. Other widgets give an empty text and are skipped.
            const QString text = b ? b->text() : l && l->buddy() ? l->text() : QString();
            if (text.isEmpty())
                continue;
            const QString key = QKeySequence::mnemonic(text).toString();
            QVERIFY2(!key.isEmpty() && !keys.contains(key), qPrintable(text));
            keys << key;
        }

        const QString drive = dir.file("drive.img");
        // The file does not exist yet, and xorriso treats such a "stdio:" path as a blank,
        // overwriteable medium.
        panel->setDevice("stdio:" + drive);
        QSignalSpy checked(panel, &BurnPanel::mediumChecked);
        auto *checkButton = panel->findChild<QPushButton *>("checkDisc");
        checkButton->setFocus();
        QTest::keyClick(checkButton, Qt::Key_Return);
        QVERIFY(checked.wait(60000));
        const QString medium = panel->findChild<QLabel *>("medium")->text();
        QVERIFY2(checked.first().first().toBool(), qPrintable(medium));
        // Only the start and the end of the text are compared, because the sizes in between depend
        // on the machine and the album.
        QVERIFY2(medium.startsWith(QStringLiteral("A blank stdio file, overwriteable is in stdio:%1, with ").arg(drive)), qPrintable(medium));
        QVERIFY2(medium.endsWith(" fits."), qPrintable(medium));
        QVERIFY(panel->findChild<QPushButton *>("write")->isEnabled());

        QSignalSpy burned(panel, &BurnPanel::burnFinished);
        panel->findChild<QPushButton *>("write")->click();
        QVERIFY(burned.wait(300000));
        const QString summary = panel->findChild<QPlainTextEdit *>("burnSummary")->toPlainText();
        QVERIFY2(burned.first().first().toBool(), qPrintable(summary));
        QCOMPARE(panel->findChild<QLabel *>("burnStatus")->text(), QStringLiteral("Burned and verified: the disc is right."));
        QVERIFY2(summary.startsWith(QStringLiteral("Burned and verified: the disc in stdio:%1 holds the album").arg(drive)),
                 qPrintable(summary));
        // The burned disc is a DVD libdvdread opens; the image made for it is gone.
        QVERIFY(openDvd(drive));
        // QDir::Hidden is needed here: without it, entries whose names start with a dot would be
        // left out and the check would pass even if the image were still there.
        QCOMPARE(QDir(dir.path()).entryList({".corvala-burn-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }

    // The text mode: --iso and --burn, then the pseudo-drive holds the image, byte for byte.
    void textModeBurnsTheImage()
    {
        TempFolder dir;
        const QString script = writeLayout(dir), image = dir.file("Recital.iso"), drive = dir.file("drive.img");
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // The writer is named outright, so no drive has to be searched for; --iso keeps the image
        // for the comparison below.
        p.start(CORVALA_MUX_BIN, {script, "-run", "--text", "--iso", image, "--burn", "stdio:" + drive});
        QVERIFY(p.waitForFinished(300000));
        const QString out = QString::fromLocal8Bit(p.readAll());
        QVERIFY2(p.exitCode() == 0, qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Burned and verified: the disc in stdio:%1 holds the album, byte for byte as "
                                             "the image.\n").arg(drive)), qPrintable(out));
        QVERIFY2(out.contains(QStringLiteral("Disc: 100% done, about 0:00 left\n")), qPrintable(out));
        const QByteArray iso = readAll(image);
        // An empty image would make the next comparison pass trivially, as left(0) is empty too.
        QVERIFY(iso.size() > 0);
        // The pseudo-drive may be longer than the image, so only its first iso.size() bytes are
        // compared.
        QCOMPARE(readAll(drive).left(iso.size()), iso);
    }

    // A writer that cannot be used is told before the long work, and nothing is built.
    void textModeRefusesAMissingWriterFirst()
    {
        TempFolder dir;
        // The parent folders do not exist, so xorriso cannot create the file and the writer is
        // unusable from the start.
        const QString script = writeLayout(dir), drive = dir.file("no/such/folder/drive.img");
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(CORVALA_MUX_BIN, {script, "-run", "--text", "--burn", "stdio:" + drive});
        QVERIFY(p.waitForFinished(300000));
        const QString out = QString::fromLocal8Bit(p.readAll());
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(out.contains(QStringLiteral("No disc can be written. The writer stdio:%1 cannot be used: xorriso ended "
                                             "with exit status 5. Nothing was built.\n").arg(drive)), qPrintable(out));
        // The destination folder is never created, which shows that the refusal came before the
        // build and not after it.
        QVERIFY(!QFileInfo::exists(dir.file("out")));
    }
};

QTEST_MAIN(TestBurnWindow)
#include "test_burn_window.moc"
