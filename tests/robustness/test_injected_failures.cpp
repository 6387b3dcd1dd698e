// Failures injected through the file seam into every file the program writes or reads:
// the right message through showerror, and the previous file intact where one existed.
#include "fixtures/main_window.h"

#include "fixtures/wav_writer.h"
#include "model/state_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "ui/error_reporter/error_reporter.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

using namespace corvala;
using namespace corvala::test;

namespace {

// A started window with a two-track layout whose build would succeed.
struct Layout : StartedWindow
{
    // The base class is complete before the members, so w can bind to the window that start()
    // returns. A second start() would replace that window and leave w dangling.
    QString mux;
    Velmarch &w;

    Layout()
        : w(start())
    {
        mux = folder.mkdir("MuxMan") + "/";
        folder.mkdir("Disc");
        for (int t = 0; t < 2; ++t) {
            // The tracks are real WAV files, while the images are just paths to files that are not
            // created here.
            w.traccia[t]->setText(folder.write(QStringLiteral("music/t%1.wav").arg(t), makePcmWav(48000, 16, 800)));
            w.immagine[t]->setText(folder.file(QStringLiteral("images/p%1.bmp").arg(t)));
        }
        w.Muxmanpath->setText(mux);
        w.Percorsodioutput->setText(folder.path() + "/Disc/");
        // What startup recorded is dropped, so a test sees the events and messages of its own
        // actions.
        host.events.clear();
        host.messages.clear();
    }
};

// Fails op with code on every file whose name ends with suffix.
void failOn(const QString &suffix, FileOp op, int code)
{
    // The lambda copies its captures because the hook outlives this call. Returning 0 lets the
    // operation go ahead: with the suffix "t1.wav" the second track fails and "t0.wav" is read as
    // usual.
    setFaultHook([=](FileOp o, const QString &path) { return o == op && path.endsWith(suffix) ? code : 0; });
}

} // namespace

class TestInjectedFailures : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this after each data row. A failed check returns from the test before its own
    // reset, and the hook would then leak into the next row.
    void cleanup() { setFaultHook({}); }

    // The failures of writeFileAtomic itself are tested where it lives; here each file of a build
    // routes one to showerror.
    void buildFiles_data()
    {
        QTest::addColumn<QString>("file");
        // The operation travels as an int and is cast back to FileOp in the test, so the enum
        // needs no meta-type declaration.
        QTest::addColumn<int>("op");
        QTest::addColumn<int>("code");
        QTest::newRow("script, disk full") << "progettobatch.96k" << int(FileOp::Write) << errcode::DiskFull;
        QTest::newRow("batch file, no access") << "creadvd.bat" << int(FileOp::OpenWrite) << errcode::PermissionDenied;
        QTest::newRow("second bitmap, folder gone") << "subpict2.bmp" << int(FileOp::OpenWrite) << errcode::PathNotFound;
        QTest::newRow("state file, rename failed") << "init.txt" << int(FileOp::Commit) << errcode::PathFileAccess;
    }
    void buildFiles()
    {
        QFETCH(QString, file);
        QFETCH(int, op);
        QFETCH(int, code);
        Layout l;
        l.w.Sottotitoli[0]->setText("First");
        l.w.Sottotitoli[1]->setText("Second");
        const bool inProgramFolder = file == QLatin1String("init.txt");
        // The state file lies in the program folder, the other files of these rows in the mux
        // folder.
        const QString path = inProgramFolder ? l.folder.file(file) : l.mux + file;
        const QByteArray previous = "previous content of " + file.toUtf8();
        // An earlier file has to exist before the click, or the check that its content survives
        // would prove nothing.
        l.folder.write(QDir(l.folder.path()).relativeFilePath(path), previous);

        // The hook is set after the earlier file is in place and lifted before the checks, so it
        // covers just the click.
        failOn(file, FileOp(op), code);
        l.w.Realizza->click();
        setFaultHook({});

        QCOMPARE(int(l.w.model().errnum), code);
        // This check also guards the next one, since last() must not be called on an empty list.
        QVERIFY(l.host.messages.contains(errorMessage(code)));
        QCOMPARE(l.host.messages.last(), errorMessage(code));
        QCOMPARE(readAll(path), previous);
        QVERIFY(!l.host.quitCalled);
        // Nothing half-written is left beside the files.
        const QStringList leftovers = QDir(QFileInfo(path).absolutePath()).entryList({"*.??????"}, QDir::Files | QDir::Hidden);
        // The pattern takes names that end in a dot and six characters, such as init.txt.aB3xYz,
        // hidden ones included; init.txt itself does not match.
        QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(", ")));
        // Files written before the failure stay.
        if (file == QLatin1String("subpict2.bmp"))
            QVERIFY(QFileInfo(l.mux + "subpict1.bmp").size() > 1000);
    }

    void readsThatFail_data()
    {
        // Here the messages are written out, so both the number and the Italian wording are
        // pinned; buildFiles asks errorMessage for them.
        QTest::addColumn<int>("op");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("read ends early") << int(FileOp::Read) << errcode::PastEnd << "Errore 62 : input dopo la fine del file";
        QTest::newRow("device error") << int(FileOp::Read) << 57 << "Errore 57 : errore di I/O della periferica";
        QTest::newRow("access denied on open") << int(FileOp::OpenRead) << errcode::PermissionDenied
                                               << "Errore 70 : permesso negato";
    }
    void readsThatFail()
    {
        QFETCH(int, op);
        QFETCH(int, code);
        QFETCH(QString, message);
        Layout l;
        failOn("t1.wav", FileOp(op), code);
        l.w.Realizza->click();
        setFaultHook({});
        QCOMPARE(l.host.messages.last(), message);
        // The first track reads well and the second fails, yet no script may exist: the tracks
        // have to be read before the script is written.
        QVERIFY(!QFileInfo::exists(l.mux + "progettobatch.96k"));
        QVERIFY(!l.host.quitCalled);
    }

    void vanishedFolder()
    {
        Layout l;
        // No hook is used here. The folder is really removed while Muxmanpath still names it, so
        // the error comes from the file system.
        QVERIFY(QDir(l.mux).removeRecursively());
        l.w.Realizza->click();
        QCOMPARE(l.host.messages.last(), QStringLiteral("Errore 76 : percorso non trovato"));
    }

    void projectFile()
    {
        const FileOp op = FileOp::Write;
        const int code = errcode::DiskFull;
        Layout l;
        const QString path = l.folder.write("mine.96k", "the earlier project");
        failOn("mine.96k", FileOp(op), code);
        QVERIFY(!l.w.writeProject(path));
        setFaultHook({});
        // The exact list shows that one failed save gives one message.
        QCOMPARE(l.host.messages, QStringList{errorMessage(code)});
        QCOMPARE(readAll(path), QByteArray("the earlier project"));

        // A read that fails keeps the layout and reports.
        failOn("mine.96k", FileOp::Read, errcode::PastEnd);
        QVERIFY(!l.w.readProject(path));
        setFaultHook({});
        QCOMPARE(l.host.messages.last(), errorMessage(errcode::PastEnd));
        // This is the path the Layout constructor entered, so the failed read has not replaced the
        // tracks.
        QVERIFY(l.w.model().slottrack[1].endsWith("t1.wav"));
    }
};

QTEST_MAIN(TestInjectedFailures)
#include "test_injected_failures.moc"
