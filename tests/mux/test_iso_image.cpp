/*
 * Tests the step that turns a finished DVD-Video folder into an ISO image, and the text and window
 * front ends that report on it. One disc and its image are built at the start by running the real
 * program, and the later tests read these two, so they must leave both unchanged. Images are then
 * read back through isoinfo for the ISO 9660 side and libdvdread for the UDF side, and compared
 * with the folder. Failures are provoked by shell scripts that take genisoimage's place, by a tiny
 * tmpfs, or by killing a helper process. After each of these the target folder is listed, to show
 * that the old image is intact and no other output is left.
 */
#include "mux/image/iso_image.h"
#include "mux/input/isolated_call.h"
#include "mux/app/progress_window.h"
#include "mux/app/text_progress.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "mux/check/dvdread_handle.h"
#include "platform/unique_fd.h"

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
#include <dvdread/ifo_read.h>

#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <csignal>

#include <cstdarg>
#include <optional>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::test::muxProgram;
using corvala::test::readAll;
using corvala::UniqueFd;

namespace {

// Image options whose helper is the corvala-mux built with the tests.
ImageOptions imageOptions()
{
    ImageOptions options;
    options.helper = muxProgram();
    return options;
}

// Three short tracks into dir/out, the script in dir/script.96k.
QString writeLayout(const TempFolder &dir, const QString &projectName, int count = 3)
{
    QList<ScriptTrack> tracks;
    for (int i = 1; i <= count; ++i) {
        ScriptTrack t;
        t.name = QStringLiteral("Piece %1").arg(i);
        // The lengths differ by track: 48100, 48200 and 48300 for the default count, each about
        // one second at 48 kHz.
        t.wav = dir.write(QStringLiteral("piece%1.wav").arg(i), corvala::test::makePcmWav(48000, 16, 48000 + 100 * i));
        // Each pass writes the same file name, so the tracks share one picture.
        t.picture = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
        tracks << t;
    }
    return dir.write("script.96k", corvala::test::muxScript(dir.file("out"), true, tracks, projectName));
}

// Runs a program to its end and returns an empty string on success, otherwise a sentence saying
// what failed. Callers therefore compare the result with QString(), which puts the reason into the
// test's failure message.
QString run(const QString &program, const QStringList &args, QByteArray *output = nullptr)
{
    QProcess p;
    p.start(program, args);
    // False after five minutes, and also when the program could not be started at all, so a tool
    // that is not installed is reported here too.
    if (!p.waitForFinished(300000))
        return QStringLiteral("%1 did not finish").arg(program);
    // Taken before the exit status is looked at, so a caller can still show what a failing program
    // printed.
    if (output)
        *output = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("%1 failed: %2").arg(program, QString::fromLocal8Bit(p.readAllStandardError()));
    return {};
}

// A small tmpfs mounted for the life of the object; mounted() is false where mounting is not allowed.
class SmallFilesystem
{
public:
    SmallFilesystem(const QString &path, const char *size) : m_path(QFile::encodeName(path))
    {
        const QByteArray options = QByteArray("size=") + size;
        // Mounting needs privileges the test run may not have, so the result is kept for the
        // caller to skip on.
        m_mounted = ::mount("tmpfs", m_path.constData(), "tmpfs", 0, options.constData()) == 0;
    }
    // Has to run before the folder holding the mount point is removed, so an object of this class
    // is declared after its TempFolder. MNT_DETACH unmounts even while a file in it is still open,
    // where a plain unmount would fail as busy.
    ~SmallFilesystem()
    {
        if (m_mounted)
            ::umount2(m_path.constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }

private:
    QByteArray m_path;
    bool m_mounted = false;
};

// Cancels a run from inside its own progress callback, which places the cancellation at a known
// step instead of depending on timing. With control left null it lets the run go on.
struct CancelOnWrite : ImageObserver
{
    void step(const QString &text) override
    {
        steps << text;
        // The step's wording is the trigger: if that text changes, nothing is cancelled and the
        // "cancel" row fails because the image succeeds.
        if (control && text.startsWith("Writing the image"))
            control->cancel();
    }
    QStringList steps;
    RunControl *control = nullptr;
};

} // namespace

// Qt Test calls initTestCase first and runs none of the other slots if it fails, so they can rely
// on m_disc and m_image being there. A slot whose name ends in _data supplies the rows for the
// slot without that ending.
class TestIsoImage : public QObject
{
    Q_OBJECT

    TempFolder m_dir;
    QString m_disc;
    QString m_image;
    // What the program printed during initTestCase, kept so that textModeWritesACheckedImage need
    // not build a second disc.
    QByteArray m_textOutput;

private slots:
    // The disc and its image come from one run of the program in text mode.
    void initTestCase()
    {
        // The project name comes back as the volume label: the isoinfo and libdvdread tests expect
        // RECITAL.
        const QString script = writeLayout(m_dir, QStringLiteral("Recital"));
        m_disc = m_dir.file("out");
        m_image = m_dir.file("Recital.iso");
        const QString failure = run(CORVALA_MUX_BIN, {script, "-run", "--text", "--iso", m_image}, &m_textOutput);
        QVERIFY2(failure.isEmpty(), qPrintable(failure + QString::fromLocal8Bit(m_textOutput)));
    }

    void textModeWritesACheckedImage()
    {
        const QString text = QString::fromLocal8Bit(m_textOutput);
        QVERIFY2(text.contains(QStringLiteral("The image %1 is written and checked.").arg(m_image)), qPrintable(text));
        // The capacity is 2,295,104 sectors of 2048 bytes, which makes 4,700,372,992.
        QVERIFY(text.contains("% of a single-layer DVD (4,700,372,992 bytes)"));
        QVERIFY(text.contains("equal the folder's, byte for byte"));
        // Nothing but the image itself is left beside it.
        QCOMPARE(QDir(m_dir.path()).entryList({"*.iso*", ".*.iso*"}, QDir::Files | QDir::Hidden), QStringList{"Recital.iso"});
        // ISO 9660 and UDF on a DVD use 2048-byte sectors, so a remainder would mean a cut-off
        // last sector.
        QCOMPARE(QFileInfo(m_image).size() % 2048, 0);
    }

    // Reads the image with a tool outside the program, by its ISO 9660 directory, so a mistake
    // shared by the program's writer and its own check would still show.
    void isoinfoListsAndExtractsEveryFile()
    {
        QByteArray listing;
        QCOMPARE(run("isoinfo", {"-f", "-i", m_image}, &listing), QString());
        const QStringList names = QDir(m_disc).entryList(QDir::Files, QDir::Name);
        // One title set with a single VOB. The list is sorted by name, so it can be compared as a
        // whole; refusesBadTargets counts on the same five files.
        QCOMPARE(names, QStringList({"VIDEO_TS.BUP", "VIDEO_TS.IFO", "VTS_01_0.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"}));
        QVERIFY2(listing.contains("/VIDEO_TS/VIDEO_TS.IFO;1"), listing.constData());
        QVERIFY(listing.contains("/AUDIO_TS"));
        for (const QString &n : names) {
            QVERIFY2(listing.contains(QByteArray("/VIDEO_TS/") + n.toLatin1() + ";1"), qPrintable(n));
            QByteArray extracted;
            // ISO 9660 names carry a version number, so the path to extract needs the ";1" that
            // the folder's own names lack.
            QCOMPARE(run("isoinfo", {"-i", m_image, "-x", "/VIDEO_TS/" + n + ";1"}, &extracted), QString());
            QVERIFY2(extracted == readAll(m_disc + "/" + n), qPrintable(n));
        }
        QByteArray header;
        QCOMPARE(run("isoinfo", {"-d", "-i", m_image}, &header), QString());
        // The line break belongs to the match: without it a longer label that begins with RECITAL
        // would pass as well.
        QVERIFY2(header.contains("Volume id: RECITAL\n"), header.constData());
    }

    // Reads the image as a player's library does, through its UDF side. The results are copied
    // into locals and the handles closed before the comparisons, because a failing QCOMPARE
    // returns from the function at once.
    void libdvdreadSeesOneTitleWithAChapterPerTrack()
    {
        DvdPtr disc = openDvd(m_image);
        dvd_reader_t *dvd = disc.get();
        QVERIFY(dvd);
        // Number 0 asks libdvdread for the disc's own tables, VIDEO_TS.IFO, whose title list gives
        // the number of titles and of chapters.
        ifo_handle_t *vmg = ifoOpen(dvd, 0);
        QVERIFY(vmg && vmg->tt_srpt);
        // Copied out now, as ifoClose frees the tables they come from.
        const int titles = vmg->tt_srpt->nr_of_srpts, chapters = vmg->tt_srpt->title[0].nr_of_ptts;
        ifoClose(vmg);
        char volume[33] = {};
        UDFGetVolumeIdentifier(dvd, volume, sizeof volume);
        uint32_t size = 0;
        // Returns the file's first sector, or 0 when the path is not found, which is why a sector
        // above 0 is checked below. The size comes from the UDF entry and has to equal the
        // folder's file.
        const uint32_t sector = UDFFindFile(dvd, "/VIDEO_TS/VIDEO_TS.IFO", &size);
        disc.reset();
        QCOMPARE(titles, 1);
        QCOMPARE(chapters, 3);
        QCOMPARE(QByteArray(volume), QByteArray("RECITAL"));
        QVERIFY(sector > 0);
        QCOMPARE(qint64(size), QFileInfo(m_disc + "/VIDEO_TS.IFO").size());
    }

    // The rows fix these rules: letters become capitals, digits stay, any other character becomes
    // one underscore, and the result is cut at 32. In "Café Müller" the é and the space after it
    // give two underscores in a row, hence CAF__M_LLER.
    void volumeLabel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("label");
        QTest::newRow("lower case") << "Recital 2024" << "RECITAL_2024";
        QTest::newRow("accents") << QString::fromUtf8("Café Müller") << "CAF__M_LLER";
        QTest::newRow("punctuation") << "Bach: Suites (No. 1-3)" << "BACH__SUITES__NO__1_3_";
        // Cut in the middle of a word: THE_COMPLETE_WORKS_FOR_SOLO_PIAN is exactly 32 characters
        // long.
        QTest::newRow("long name") << "The Complete Works for Solo Piano, Volume Two" << "THE_COMPLETE_WORKS_FOR_SOLO_PIAN";
        QTest::newRow("empty") << "" << "CORVALA";
        QTest::newRow("spaces only") << "   " << "CORVALA";
        // Replacing one for one would give four underscores; a name with no usable character gets
        // the default label instead, as an empty one does.
        QTest::newRow("nothing allowed") << QString::fromUtf8("日本の歌") << "CORVALA";
        // This character takes two UTF-16 units in a QString but must give one underscore, so the
        // replacement has to go by characters and not by units.
        QTest::newRow("outside the BMP") << QString::fromUtf8("A\U0001D11EB") << "A_B";
        QTest::newRow("markup") << "<b>x</b>" << "_B_X__B_";
    }

    void volumeLabel()
    {
        QFETCH(QString, name);
        QFETCH(QString, label);
        // The full qualification is needed, since the plain name would find this test method and
        // not the function under test.
        QCOMPARE(corvala::mux::volumeLabel(name), label);
        // Guards the table itself: 32 characters is all an ISO 9660 volume identifier holds.
        QVERIFY(label.size() <= 32);
    }

    void imageFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file");
        QTest::newRow("plain") << "Recital" << "Recital.iso";
        // A slash left in place would make the name a path into another folder.
        QTest::newRow("slash") << "AC/DC" << "AC_DC.iso";
        QTest::newRow("empty") << "" << "disc.iso";
        // The name is "disc", then the two dots, then ".iso", so it neither means the parent
        // folder nor starts with a dot, which would hide it.
        QTest::newRow("dot dot") << ".." << "disc...iso";
    }

    void imageFileName()
    {
        QFETCH(QString, name);
        QFETCH(QString, file);
        QCOMPARE(corvala::mux::imageFileName(name), file);
    }

    // Whatever stops the image step, the old image of that name stays and nothing else is left.
    void failureKeepsTheOldImage_data()
    {
        // The kind selects the setup in failureKeepsTheOldImage. The message is used there as a
        // regular expression and found anywhere in the error, unless the row ties it down with ^
        // and $; this is why brackets and dots are escaped in some rows.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("genisoimage missing") << "missing" << "/nonexistent/genisoimage could not be started";
        QTest::newRow("full filesystem") << "full" << "MB free; the image needs";
        QTest::newRow("cancel") << "cancel" << "Writing the image was cancelled";
        QTest::newRow("image differs from the folder") << "corrupt" << "in the image differs from the file in the folder";
        QTest::newRow("ISO 9660 side points elsewhere") << "iso9660" << "VIDEO_TS.IFO is not at the same place in the image's ISO 9660 and UDF";
        QTest::newRow("files laid out by name, not where the IFOs put them")
            << "unplaced" << "^A player would look for the backup of the disc's tables at sector \\d+ of the image, but VIDEO_TS\\.BUP starts at sector \\d+\\.$";
        QTest::newRow("damaged IFO in the image") << "ifo" << "The image that genisoimage wrote cannot be read: ";
        QTest::newRow("tool fails") << "fails" << "genisoimage could not write the image \\(exit status 3\\)";
        // The 2 s is the stall timeout of 2000 ms that the test sets for this row, so the two have
        // to change together.
        QTest::newRow("tool hangs") << "hangs" << "genisoimage showed no progress for 2 s and was ended.";
        QTest::newRow("filesystem fills up during the write")
            << "fills" << "^The image cannot be written into .*/target \\(No space left on device\\)\\.$";
        QTest::newRow("tool writes past the image's size")
            << "endless" << "^genisoimage wrote more than the \\d+ bytes the image of .*/out has, and was ended\\.$";
    }

    void failureKeepsTheOldImage()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        TempFolder work;
        const QString target = work.mkdir("target");
        // Declared after work, so it is destroyed first and the filesystem is unmounted before the
        // folder is deleted.
        std::optional<SmallFilesystem> small;
        if (kind == "full" || kind == "fills") {
            // With 256k the step must refuse beforehand for lack of space. With 6m it must get
            // past that check and then fail in the middle of writing, once the script has used the
            // space up. The mount comes before the old image is written, as it would otherwise
            // hide that file.
            small.emplace(target, kind == "full" ? "256k" : "6m");
            if (!small->mounted())
                QSKIP("a tmpfs cannot be mounted here (not root or no CAP_SYS_ADMIN)");
        }
        const QString image = target + "/disc.iso";
        QFile old(image);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the old image");
        old.close();

        ImageOptions options;
        options.helper = muxProgram();
        if (kind == "missing")
            options.genisoimage = "/nonexistent/genisoimage";
        if (kind == "corrupt" || kind == "fails" || kind == "fills" || kind == "iso9660" || kind == "ifo" || kind == "endless") {
            // Stand-ins around the real tool: it makes the image in the test's folder, the stand-in spoils
            // it there and passes it on through its standard output; the measuring run (-print-size)
            // passes through untouched.
            QByteArray script = "#!/bin/sh\n"
                                "case \" $* \" in *\" -print-size \"*) exec genisoimage \"$@\";; esac\n";
            if (kind == "fills") // fill the filesystem just before the tool writes
                script += "dd if=/dev/zero of='" + QFile::encodeName(target) + "/filler' bs=64k 2>/dev/null\n"
                          "exec genisoimage \"$@\"\n";
            // Gives out a complete image first and then zeros without end, so the tool never exits
            // by itself and the step has to stop it by counting bytes.
            if (kind == "endless")
                script += "genisoimage \"$@\" || exit $?\nexec cat /dev/zero\n";
            // This tail is added for every kind in the block, but the shell does not reach it for
            // "fills" and "endless", whose parts end in an exec that replaces the shell.
            script += "img='" + QFile::encodeName(work.file("made.iso")) + "'\n"
                      "genisoimage \"$@\" > \"$img\" || exit $?\n";
            // The image passed on is complete and correct, so the exit status alone has to make
            // the step fail. The line on standard error must turn up as the last of the tool's
            // output.
            if (kind == "fails")
                script += "cat \"$img\"\necho 'disk on fire' >&2\nexit 3\n";
            // conv=notrunc keeps the rest of the file; without it dd would cut the image off after
            // the written byte, and the test would be about a short image instead of a changed
            // one.
            if (kind == "corrupt") // one byte in the middle of the image
                script += "size=$(stat -L -c %s \"$img\")\n"
                          "printf X | dd of=\"$img\" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null\n";
            // In a directory record the name starts at byte 33 and the extent's low byte is byte
            // 2. With the name found at offset 53281, the record starts at 53248 and the byte to
            // change is at 53250. The remainder by 256 turns 255 into 0, so the value stays one
            // byte.
            if (kind == "iso9660") // the low byte of the extent in VIDEO_TS.IFO's ISO 9660 directory record, plus one
                script += "at=$(( $(grep -obUa 'VIDEO_TS.IFO;1' \"$img\" | head -1 | cut -d: -f1) - 33 + 2 ))\n"
                          "v=$(( ($(od -An -tu1 -j $at -N1 \"$img\") + 1) % 256 ))\n"
                          "printf \"\\\\$(printf %o $v)\" | dd of=\"$img\" bs=1 seek=$at conv=notrunc 2>/dev/null\n";
            // Both copies have to be spoiled, because libdvdread turns to the backup when an IFO
            // cannot be read. The four bytes FF FF FF 7F, read high byte first as in an IFO, point
            // to a sector far past the end of the file.
            if (kind == "ifo") // the program chain table pointer of VTS_01_0.IFO and of its backup
                script += "for o in $(grep -obUa 'DVDVIDEO-VTS' \"$img\" | cut -d: -f1); do\n"
                          "  printf '\\377\\377\\377\\177' | dd of=\"$img\" bs=1 seek=$((o + 204)) conv=notrunc 2>/dev/null\n"
                          "done\n";
            script += "exec cat \"$img\"\n";
            options.genisoimage = corvala::test::writeProgram(work, "genisoimage", script);
        }
        // The loop takes each argument off the front and puts it back at the end unless it is the
        // unwanted one, which keeps the order and any spaces. From "-a -dvd-video dir" it leaves
        // "-a dir".
        if (kind == "unplaced") // genisoimage without its DVD-Video layout: every file where its name sorts
            options.genisoimage = corvala::test::writeProgram(work, "genisoimage",
                                                              "#!/bin/sh\n"
                                                              "for a; do shift; [ \"$a\" = -dvd-video ] || set -- \"$@\" \"$a\"; done\n"
                                                              "exec genisoimage \"$@\"\n");
        // The timeout is shared by the whole process, so the old value is kept and set again right
        // after the call, ahead of the checks that could leave the function early.
        const std::chrono::milliseconds savedStall = stallTimeout();
        if (kind == "hangs") {
            // Prints one line and then stays silent for longer than the timeout. It has no branch
            // for -print-size, so it hangs at whichever call comes first.
            options.genisoimage = corvala::test::writeProgram(work, "genisoimage", "#!/bin/sh\necho 'starting' >&2\nsleep 30\n");
            setStallTimeout(std::chrono::milliseconds(2000));
        }
        RunControl control;
        CancelOnWrite observer;
        if (kind == "cancel")
            observer.control = &control;
        const ImageOutcome out = writeDiscImage(m_disc, image, "RECITAL", options, observer, control);
        setStallTimeout(savedStall);
        QVERIFY(!out.ok);
        // Checked for every row, so a real failure must not be reported as a cancellation either.
        QCOMPARE(out.cancelled, kind == "cancel");
        QVERIFY2(out.error.contains(QRegularExpression(message)), qPrintable(out.error));
        if (kind == "fails")
            QCOMPARE(out.toolOutput.last(), QString("disk on fire"));
        if (kind == "hangs")
            QCOMPARE(out.toolOutput.first(), QString("starting"));
        if (kind == "fills")
            QVERIFY(out.tool.isEmpty()); // our own write into the target's folder failed
        QCOMPARE(readAll(image), QByteArray("the old image"));
        QStringList left{"disc.iso"};
        // The filler is the script's own file, put there to use up the space, and not something
        // the image step left.
        if (kind == "fills")
            left << "filler";
        // Hidden files, special files and folders are listed too, so a temporary file under a
        // dotted name would be noticed.
        QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot),
                 left);
    }

    // An image of the same name from an earlier run is replaced by the new one once that is checked.
    void replacesAnOlderImage()
    {
        TempFolder work;
        const QString target = work.mkdir("target");
        const QString image = target + "/disc.iso";
        work.write("target/disc.iso", "the old image");
        RunControl control;
        ImageObserver observer;
        const ImageOutcome out = writeDiscImage(m_disc, image, "REPLACED", imageOptions(), observer, control);
        QVERIFY2(out.ok, qPrintable(out.error + "\n" + out.toolOutput.join('\n')));
        QCOMPARE(out.image, image);
        QCOMPARE(QFileInfo(image).size(), out.imageBytes);
        // The label differs from the first image's but sits in a field of fixed length, so the
        // size must not change.
        QCOMPARE(out.imageBytes, QFileInfo(m_image).size()); // the same disc as the text-mode run's image
        DvdPtr disc = openDvd(image);
        dvd_reader_t *dvd = disc.get();
        QVERIFY(dvd);
        char volume[33] = {};
        UDFGetVolumeIdentifier(dvd, volume, sizeof volume);
        disc.reset();
        QCOMPARE(QByteArray(volume), QByteArray("REPLACED"));
        QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot),
                 QStringList{"disc.iso"});
    }

    // Killed while genisoimage writes, the program leaves nothing beside the target: the image has no name yet.
    void killedWhileWritingLeavesNothing()
    {
        TempFolder work;
        const QString target = work.mkdir("target");
        const QString image = target + "/disc.iso";
        work.write("target/disc.iso", "the old image");
        const QString marker = work.file("writing");
        ImageOptions options;
        options.helper = muxProgram();
        // Gives out a million bytes, then writes its process number to the marker and waits.
        // Because of the exec, sleep keeps that number, so the test can end it later. The
        // measuring run goes to the real tool, so the step gets as far as writing.
        options.genisoimage = corvala::test::writeProgram(work, "genisoimage",
                                                          "#!/bin/sh\n"
                                                          "case \" $* \" in *\" -print-size \"*) exec genisoimage \"$@\";; esac\n"
                                                          "head -c 1000000 /dev/zero\n"
                                                          "echo $$ > '" + QFile::encodeName(marker) + "'\n"
                                                          "exec sleep 60\n");
        // The image is written by a helper process of the tests' own, killed from here.
        QByteArray request;
        QDataStream out(&request, QIODevice::WriteOnly);
        // QDataStream stores no field names, so the helper has to read these values in this same
        // order.
        out << m_disc << image << options.genisoimage << muxProgram();
        QProcess writer;
        writer.start(QStringLiteral(ISOLATED_TEST_HELPER), {kIsolatedCallSwitch, "write-image", QString::number(::getpid())});
        QVERIFY(writer.waitForStarted());
        writer.write(request);
        // Ends the helper's standard input, so it sees where the request stops.
        writer.closeWriteChannel();
        // Waits for the line break and not just for the file, as the marker exists for a moment
        // before the number in it is complete.
        QTRY_VERIFY_WITH_TIMEOUT(readAll(marker).endsWith('\n'), 30000);
        // Sends SIGKILL, which cannot be caught, so none of the writer's own cleanup code gets to
        // run.
        writer.kill();
        QVERIFY(writer.waitForFinished());
        // Listed before the sleeping script is ended, and compared after that, so that a failed
        // comparison does not leave the script running.
        const QStringList left = QDir(target).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot);
        ::kill(readAll(marker).trimmed().toInt(), SIGKILL);
        QCOMPARE(left, QStringList{"disc.iso"});
        QCOMPARE(readAll(image), QByteArray("the old image"));
    }

    // Link folders left by a killed image step go with the next one; a running one's, whose lock is held, stay.
    void removesStaleLinkFolders()
    {
        QProcess gone;
        // A short-lived process supplies a process number that belongs to nobody once it has
        // ended; the stale folder's name carries it.
        gone.start("sleep", {"0.1"});
        QVERIFY(gone.waitForStarted());
        const qint64 gonePid = gone.processId();
        QVERIFY(gone.waitForFinished());
        const QString stale = QDir::tempPath() + QStringLiteral("/corvala-iso-%1-abcdef").arg(gonePid);
        const QString live = QDir::tempPath() + QStringLiteral("/corvala-iso-%1-ghijkl").arg(QCoreApplication::applicationPid());
        QVERIFY(QDir().mkpath(stale + "/disc/VIDEO_TS") && QDir().mkpath(live));
        // A flock belongs to the opened file and not to the process, so the image step, running in
        // this same process, still finds the lock taken when it opens the file itself.
        UniqueFd liveLock(::open(QFile::encodeName(live + "/lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        QVERIFY(liveLock.valid() && ::flock(liveLock.get(), LOCK_EX) == 0);
        // The stale folder links to a real disc file, so that the cleanup is seen to remove the
        // link and not what it points to; the IFO is compared with its earlier content at the end.
        QVERIFY(QFile::link(m_disc + "/VIDEO_TS.IFO", stale + "/disc/VIDEO_TS/VIDEO_TS.IFO"));
        const QByteArray ifo = readAll(m_disc + "/VIDEO_TS.IFO");
        TempFolder work;
        RunControl control;
        ImageObserver observer;
        const ImageOutcome out = writeDiscImage(m_disc, work.file("x.iso"), "X", imageOptions(), observer, control);
        // Noted before the test removes the folder itself. The removal comes ahead of the checks,
        // so a failing one leaves nothing in the temporary folder.
        const bool liveKept = QFileInfo::exists(live);
        liveLock.reset();
        QDir(live).removeRecursively();
        QVERIFY2(out.ok, qPrintable(out.error));
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(liveKept);
        QVERIFY(readAll(m_disc + "/VIDEO_TS.IFO") == ifo);
    }

    void refusesBadTargets_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("message");
        // Paths are relative to the test's folder, so this one is that folder itself, and "out" in
        // the later rows is the disc.
        QTest::newRow("a folder") << "." << "exists and is not a file";
        QTest::newRow("no such folder") << "nowhere/disc.iso" << "does not exist";
        QTest::newRow("a disc file") << "out/VTS_01_1.VOB" << "lies in the disc's folder";
        // No such file exists yet, so the refusal has to come from where the target lies and not
        // from what it would overwrite.
        QTest::newRow("a new disc file name") << "out/VTS_01_2.VOB" << "lies in the disc's folder";
    }

    void refusesBadTargets()
    {
        QFETCH(QString, target);
        QFETCH(QString, message);
        const QByteArray vob = readAll(m_disc + "/VTS_01_1.VOB");
        RunControl control;
        ImageObserver observer;
        const ImageOutcome out = writeDiscImage(m_disc, m_dir.file(target), "X", imageOptions(), observer, control);
        QVERIFY(!out.ok);
        QVERIFY2(out.error.contains(message), qPrintable(out.error));
        QVERIFY(readAll(m_disc + "/VTS_01_1.VOB") == vob);
        // The same five files as after the build: a refused target must not leave a new file in
        // the disc's folder either.
        QCOMPARE(QDir(m_disc).entryList(QDir::Files | QDir::Hidden).size(), 5);
    }

    void unusableTemporaryFolder_data()
    {
        QTest::addColumn<QString>("tmpdir"); // in the test's folder
        QTest::addColumn<QString>("message"); // %1: TMPDIR
        QTest::newRow("missing") << "nowhere"
            << "The folder for temporary files %1 (set by TMPDIR) does not exist; make it, or set TMPDIR to a folder that exists.";
        QTest::newRow("a file") << "notes.txt" << "The folder for temporary files %1 (set by TMPDIR) is not a folder; set TMPDIR to a folder.";
    }

    // A TMPDIR the step cannot use is named in its message, and in text mode before anything is built.
    void unusableTemporaryFolder()
    {
        QFETCH(QString, tmpdir);
        QFETCH(QString, message);
        TempFolder work;
        work.write("notes.txt", "not a folder");
        const QString tmp = work.file(tmpdir);
        message = message.arg(tmp);
        const QByteArray saved = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp));
        RunControl control;
        ImageObserver observer;
        const ImageOutcome out = writeDiscImage(m_disc, work.file("disc.iso"), "X", ImageOptions{}, observer, control);
        qputenv("TMPDIR", saved);
        QVERIFY(!out.ok);
        // Compared as a whole, so the path put in for %1 must be the folder exactly as TMPDIR
        // names it.
        QCOMPARE(out.error, message);

        const QString script = writeLayout(work, QStringLiteral("Recital"));
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Set in the child's environment alone; the test process keeps its own.
        env.insert("TMPDIR", tmp);
        p.setProcessEnvironment(env);
        p.start(CORVALA_MUX_BIN, {script, "-run", "--text", "--iso", work.file("disc.iso")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        const QString said = QString::fromLocal8Bit(p.readAllStandardOutput());
        QVERIFY2(said.contains("No image can be written. " + message + " Nothing was built."), qPrintable(said));
        // The output folder was never made, which shows that the refusal came before the build and
        // not after it.
        QVERIFY(!QFileInfo::exists(work.file("out")));
        QVERIFY(!QFileInfo::exists(work.file("disc.iso")));
    }

    // A disc folder named VIDEO_TS inside the output folder is found as well.
    void readsADiscInAVideoTsFolder()
    {
        TempFolder work;
        const QString videoTs = work.mkdir("disc/VIDEO_TS");
        for (const QString &n : QDir(m_disc).entryList(QDir::Files))
            QVERIFY(QFile::copy(m_disc + "/" + n, videoTs + "/" + n));
        RunControl control;
        ImageObserver observer;
        // Is given the parent folder, which holds no disc files directly, so the step has to look
        // into VIDEO_TS by itself. The equal size below shows that the same disc was found.
        const ImageOutcome out = writeDiscImage(work.file("disc"), work.file("x.iso"), "X", imageOptions(), observer, control);
        QVERIFY2(out.ok, qPrintable(out.error));
        QCOMPARE(out.imageBytes, QFileInfo(m_image).size());
    }

    void windowSavesAnImageAndShowsScriptTextAsPlainText()
    {
        TempFolder dir;
        // Markup as a project name: a label that guessed its text format would draw a heading,
        // which is why every label in the window must be set to plain text.
        const QString name = QStringLiteral("<h1>Disc built OK</h1><img src=x>");
        const PlanCheck check = loadPlan(writeLayout(dir, name, 2));
        QVERIFY2(check.ok(), qPrintable(check.error()));
        ProgressWindow window(check, DiscRunOptions{.helper = muxProgram()});
        window.show();
        for (QLabel *l : window.findChildren<QLabel *>())
            QCOMPARE(l->textFormat(), Qt::PlainText);
        QCOMPARE(window.findChild<QLabel *>("projectName")->text(), name);
        auto *save = window.findChild<QPushButton *>("saveImage");
        QVERIFY(save && !save->isVisible());

        // Made before the run starts, so the signal cannot be missed; its first argument tells
        // whether the build succeeded.
        QSignalSpy built(&window, &ProgressWindow::runFinished);
        window.startRun();
        QVERIFY(built.wait(300000));
        QVERIFY2(built.first().first().toBool(), qPrintable(window.findChild<QPlainTextEdit *>("summary")->toPlainText()));
        QVERIFY(save->isVisible());
        QCOMPARE(window.findChild<QProgressBar *>("track_1")->value(), 1000);
        // Enter on the focused button asks for the file, as a click does.
        QString asked;
        // The key press below does not return while the file dialog is open. The timer fires
        // inside the dialog's own event loop, where it notes the title and closes the dialog. If
        // no dialog opens, asked stays empty and the comparison fails.
        QTimer::singleShot(0, &window, [&asked] {
            if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
                asked = dialog->windowTitle();
                dialog->reject();
            }
        });
        save->setFocus();
        QTest::keyClick(save, Qt::Key_Return);
        QCOMPARE(asked, QStringLiteral("Save ISO image"));
        // The suggestion lies beside the disc folder. The slash in "</h1>" becomes an underscore,
        // giving "<_h1>", while the other characters stay. The copy is needed because replace
        // changes the string it is called on.
        QCOMPARE(window.proposedImagePath(), dir.path() + "/" + QString(name).replace('/', '_') + ".iso");

        QSignalSpy imaged(&window, &ProgressWindow::imageFinished);
        window.saveImage(dir.file("w.iso"));
        // Checked before the event loop runs again, so the bar has to be shown by saveImage itself
        // and not by a later progress signal.
        QVERIFY(window.findChild<QProgressBar *>("imageProgress")->isVisible());
        QVERIFY(imaged.wait(120000));
        QVERIFY2(imaged.first().first().toBool(), qPrintable(window.findChild<QPlainTextEdit *>("summary")->toPlainText()));
        QCOMPARE(window.findChild<QProgressBar *>("imageProgress")->value(), 1000);
        const QString summary = window.findChild<QPlainTextEdit *>("summary")->toPlainText();
        // The build's own report has to be still there after the image's lines are added.
        QVERIFY2(summary.contains("The disc is built and verified"), qPrintable(summary));
        QVERIFY(summary.contains(QStringLiteral("The image %1 is written and checked.").arg(dir.file("w.iso"))));
        QVERIFY(summary.contains("libdvdread opens the image: 1 title(s), 2 chapters"));
        // A 32-character label: whole on the ISO 9660 side (UDF keeps 30 of it, checked inside).
        QByteArray header;
        QCOMPARE(run("isoinfo", {"-d", "-i", dir.file("w.iso")}, &header), QString());
        // The name has 33 characters, one label character for each, so the cut at 32 drops the
        // underscore of the last ">".
        QVERIFY2(header.contains("Volume id: _H1_DISC_BUILT_OK__H1__IMG_SRC_X\n"), header.constData());
        QCOMPARE(window.exitStatus(), 0);
    }

    // Characters that could steer a terminal each become one question mark, while the printable
    // rest of an escape sequence stays, so ESC [2J is shown as "?[2J". Line breaks and tabs count
    // among them, which keeps the output on one line.
    void terminalLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Track 1 (Fugue): encoding" << "Track 1 (Fugue): encoding";
        QTest::newRow("escape sequence") << "Project: \x1b[2J\x1b]0;owned\x07x" << "Project: ?[2J?]0;owned?x";
        QTest::newRow("carriage return") << "a\rb\nc\td" << "a?b?c?d";
        // 0x9b is a single character that some terminals take for ESC and "[" together, so
        // replacing ESC alone would not be enough.
        QTest::newRow("delete and C1 CSI") << QString("x\x7fy") + QChar(0x9b) + "2J" << "x?y?2J";
        // This character reverses the order in which the text after it is displayed, so a line
        // could read differently from what it contains.
        QTest::newRow("bidi override") << QString("abc") + QChar(0x202e) + "fed" << "abc?fed";
        QTest::newRow("accents stay") << QString::fromUtf8("Café") << QString::fromUtf8("Café");
    }

    void terminalLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, shown);
        QCOMPARE(corvala::mux::terminalLine(line), shown);
    }

    void terminalLineShortensLongLines()
    {
        // The line has 9 + 1,048,576 + 3 = 1,048,588 characters. The first 170 and the last 100
        // are kept, so the note in the middle must tell of 1,048,318 left out.
        const QString line = "Project: " + QString(1 << 20, QLatin1Char('a')) + "END";
        const QString shown = corvala::mux::terminalLine(line);
        QVERIFY(shown.size() <= 300);
        QVERIFY(shown.startsWith("Project: aaa"));
        QVERIFY(shown.endsWith("aaEND"));
        QVERIFY2(shown.contains(QStringLiteral("[... %1 characters ...]").arg(line.size() - 170 - 100)), qPrintable(shown));
        // Exactly 300 characters pass unchanged; the 301 below are the shortest line that gets
        // shortened.
        QCOMPARE(corvala::mux::terminalLine(QString(300, 'b')), QString(300, 'b'));
        QCOMPARE(corvala::mux::terminalLine(QString(20000000, 'c')).size(), 300); // a count of eight digits
        QCOMPARE(corvala::mux::terminalLine(QString(301, 'd')).size(), 300);
    }
};

// With the widgets headers included this makes a QApplication, which the window test needs. The
// moc output is included after it because the class with Q_OBJECT is defined in a source file and
// not in a header.
QTEST_MAIN(TestIsoImage)
#include "test_iso_image.moc"
