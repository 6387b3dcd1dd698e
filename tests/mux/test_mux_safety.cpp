// corvala-mux touches only what it can prove is its own: links, FIFOs, hard links, foreign folders
// and journals that lie are refused or left alone, and nothing outside the destination changes.
#include "mux/image/iso_image.h"
#include "mux/run/child_process.h"
#include "mux/run/disc_transaction.h"
#include "mux/input/mux_error.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// path relative to root -> content, for every file below root; links are listed by their target.
QMap<QString, QByteArray> tree(const QString &root)
{
    // The result is flat: a nested file gets its folder's name as a prefix, so victim/photos/a.jpg
    // appears as "photos/a.jpg" when root is victim. An empty folder adds no entry. Two maps
    // compare equal only if names, contents and link targets all agree.
    QMap<QString, QByteArray> out;
    QDir dir(root);
    // Hidden brings in dot files, and System brings in what Qt otherwise leaves out, such as FIFOs
    // and broken links.
    for (const QFileInfo &fi : dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString name = fi.fileName();
        // The link test must come first: isDir() and isFile() follow links, so a link to a folder
        // would otherwise be walked as if its files lay below root.
        if (fi.isSymLink())
            out[name] = "link to " + QFile::encodeName(fi.symLinkTarget());
        else if (fi.isDir())
            for (auto [k, v] : tree(fi.filePath()).asKeyValueRange())
                out[name + "/" + k] = v;
        else if (fi.isFile())
            out[name] = readAll(fi.filePath());
        else
            out[name] = "special";
    }
    return out;
}

// The test checks that a destination filled from this list yields 5 disc files, so a change here
// must be matched there.
const QStringList kDiscNames{"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP", "VTS_01_1.VOB"};

// name -> content of the disc files in folder.
QMap<QString, QByteArray> discFiles(const QString &folder)
{
    // Only names that isDiscFileName accepts are kept, one level deep. A lock, a journal or a work
    // folder placed in the destination by a row therefore does not disturb the before and after
    // comparison.
    QMap<QString, QByteArray> out;
    for (const QString &n : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (isDiscFileName(n))
            out[n] = readAll(folder + "/" + n);
    return out;
}

void writeFiles(const QString &folder, const QString &what)
{
    // A failed QVERIFY returns from this helper only, not from the test that called it.
    QDir().mkpath(folder);
    for (const QString &n : kDiscNames) {
        QFile f(folder + "/" + n);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Each file's content holds both its set and its own name, for example "old VTS_01_1.VOB",
        // so files swapped within a set or between sets show up as a difference.
        f.write((what + " " + n).toUtf8());
    }
}

// "old VTS_01_1.VOB <dev> <inode> <size>" for the file at path.
QByteArray journalLine(const char *kind, const QString &name, const QString &path)
{
    // lstat describes the entry itself, not what a link points to. A path that does not exist gets
    // the numbers 1 1 1, so a file has to be written before its line is made if the journal is to
    // carry its real identity.
    struct stat st{};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QByteArray(kind) + ' ' + name.toUtf8() + " 1 1 1\n";
    return QByteArray(kind) + ' ' + name.toUtf8() + ' ' + QByteArray::number(quint64(st.st_dev)) + ' '
           + QByteArray::number(quint64(st.st_ino)) + ' ' + QByteArray::number(qint64(st.st_size)) + '\n';
}

QProcessEnvironment muxEnvironment(const QString &toolsFirst = {}, const QString &tmp = {})
{
    // The environment is read at each call, default argument included, so a run started inside
    // hostileLeftovers also inherits the TMPDIR set there.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Programs in toolsFirst hide the system's ones of the same name, while everything else is
    // still found further along PATH.
    if (!toolsFirst.isEmpty())
        env.insert("PATH", toolsFirst + ":" + env.value("PATH"));
    if (!tmp.isEmpty())
        env.insert("TMPDIR", tmp);
    return env;
}

// One track with its still and, unless bitmap is empty, a subtitle from 1 s on; returns the script.
QString writeProject(const TempFolder &dir, const QString &destination, const QByteArray &bitmap, int seconds = 1)
{
    // The track name and the file names are part of the patterns in hostileLeftovers_data, such as
    // "Track 1 (Aria)" and subpict1.bmp. The WAV has 48000 frames a second, so 3 seconds make
    // 144000; callers with a subtitle pass 3 to leave time after its start at 1 s.
    ScriptTrack t;
    t.name = "Aria";
    t.wav = dir.write("aria.wav", corvala::test::makePcmWav(48000, 24, 48000 * seconds));
    t.picture = dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0x304880));
    if (!bitmap.isEmpty())
        t.subtitle = dir.write("subpict1.bmp", bitmap);
    return dir.write("script.96k", corvala::test::muxScript(destination, true, {t}));
}

// What one finished corvala-mux process left behind. The output is all of stdout followed by all
// of stderr, not the order in which the lines were printed.
struct Run
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString output;
};

Run runMux(const QStringList &args, const QProcessEnvironment &env = muxEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(CORVALA_MUX_BIN, args);
    Run r;
    // A run that takes more than two minutes is killed and then waited for, so that no process
    // outlives the call and its exit data is settled before it is read.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.output = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
    return r;
}

// Holds an flock on a file, as a living run in another PID namespace would.
struct HeldLock
{
    // The lock lasts as long as this descriptor, so the object must stay in scope until the step
    // under test has returned. flock belongs to the open file description, so even code in this
    // same process that opens the file anew finds it locked. O_CLOEXEC keeps child processes from
    // inheriting the lock.
    UniqueFd fd;
    explicit HeldLock(const QString &path) : fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd.valid())
            ::flock(fd.get(), LOCK_EX);
    }
};

} // namespace

// Runs one scenario per data row against a fresh temporary folder and compares bystander files
// before and after. initTestCase first builds a real disc, which the image rows read. Some rows
// call DiscTransaction, writeDiscImage or ChildProcess in this process, others start the whole
// program. Each branch of hostileLeftovers stores what was reported in one string, which is
// matched against the row's pattern at the end.
class TestMuxSafety : public QObject
{
    Q_OBJECT

    TempFolder m_ref;
    // Filled by initTestCase and only read afterwards, so the rows can share it.
    QString m_refDisc; // a built disc, for the image cases

private slots:
    void initTestCase()
    {
        // Qt Test runs this before the other test functions and skips them if it fails, so a
        // broken build shows up here once and not in each image row. The disc's folder goes in
        // through the script that writeProject writes.
        m_refDisc = m_ref.path() + "/disc";
        const Run r = runMux({writeProject(m_ref, m_refDisc, corvala::test::subtitleBmp(720, 576), 3), "-run", "--text"});
        QVERIFY2(r.exitCode == 0 && r.output.contains("The disc is built and verified"), qPrintable(r.output));
    }

    // Each row sets up what an unlucky or hostile user leaves, runs the step it concerns and ends with its
    // message; the victim folder, the backup and the destination's old disc are never changed.
    void hostileLeftovers_data()
    {
        // The pattern is searched for anywhere in the text unless ^ and $ tie it to the whole. A
        // dot does not match a line break here, which is why patterns that span lines use (.|\n)*.
        QTest::addColumn<QString>("message"); // a pattern the step's message must hold
        QTest::newRow("image link folder name on a link to a folder") << "The image .* is written and checked";
        QTest::newRow("live image link folder of a run in another PID namespace") << "The image .* is written and checked";
        QTest::newRow("journal whose from and replaced are links")
            << "cannot be trusted: .*/disc is a symbolic link, not a folder of corvala-mux\\. Nothing was moved";
        QTest::newRow("journal that is a link") << "cannot be trusted: its journal is a symbolic link\\. Nothing was moved";
        QTest::newRow("journal whose new files are partly missing")
            << "its new file VTS_01_1\\.VOB is neither in .*/disc/VIDEO_TS nor in .*\\. Nothing was moved";
        QTest::newRow("journal that is a FIFO") << "cannot be trusted: its journal is a FIFO\\. Nothing was moved";
        QTest::newRow("journal that is a link to a FIFO") << "cannot be trusted: its journal is a symbolic link";
        QTest::newRow("--iso names the album's WAV")
            << "No image can be written\\. .*/x/image\\.iso is .*/aria\\.wav, a file this build reads; choose another name";
        QTest::newRow("--iso names the script by a link")
            << "No image can be written\\. .*/alias\\.iso is .*/script\\.96k, a file this build reads";
        QTest::newRow("--iso inside the disc's folder") << "lies in the disc's folder .*; choose a place outside it";
        QTest::newRow("--iso empty") << "--iso needs the name of the image file";
        QTest::newRow("hidden image left by a stop")
            << "Removed .*/\\.corvala-iso-999999-abcdef, left by an earlier image step that did not finish";
        QTest::newRow("stop during the image step") << "corvala-mux: stopped by SIGTERM";
        QTest::newRow("stop once the image is written") << "corvala-mux: stopped by SIGTERM";
        QTest::newRow("folder named like a work folder") << "Working in .*/\\.corvala-mux-\\d+-";
        // The 2 names are the victim's thesis.odt and the lock itself, two directory entries for
        // one inode.
        QTest::newRow("lock that is a hard link")
            << "cannot be locked: .*/\\.corvala-mux\\.lock is a file with 2 names \\(hard links\\), not a lock of corvala-mux; it was left as it is";
        QTest::newRow("lock that is a FIFO") << "\\.corvala-mux\\.lock is a FIFO, not a lock of corvala-mux";
        QTest::newRow("lock that is a link") << "\\.corvala-mux\\.lock is a symbolic link, not a lock of corvala-mux";
        QTest::newRow("lock that is a private device node") << "\\.corvala-mux\\.lock is a device, not a lock of corvala-mux";
        // The stall rows compare the child's stall reason alone, hence the anchors. The 1 s is the
        // timeout of 1000 ms that their branch sets.
        QTest::newRow("tool that spins") << "^spinner showed no progress for 1 s and was ended\\.$";
        QTest::newRow("tool that floods its log") << "^flooder showed no progress for 1 s and was ended\\.$";
        QTest::newRow("tool that stops reading its input") << "^dvdauthor showed no progress for 1 s and was ended\\.$";
        // The start of this sentence is the text returned by the function that the branch hands to
        // setFeed.
        QTest::newRow("source that stalls")
            << "^Reading the file /music/aria\\.wav delivered nothing for 1 s; dvdauthor was waiting for it and was ended\\.$";
        QTest::newRow("blank subtitle bitmap")
            << "The disc is built and verified(.|\\n)*"
               "Note: Track 1 \\(Aria\\): the subtitle bitmap shows nothing on the frame and was left out\\.";
        QTest::newRow("blank subtitle bitmap, then dvdauthor fails")
            << "\\ndvdauthor could not author the disc \\(exit status 3\\)\\.\\n(.|\\n)*"
               "Note: Track 1 \\(Aria\\): the subtitle bitmap shows nothing on the frame and was left out\\.";
        // 720 pixels of 3 bytes make rows of 2160 bytes, a multiple of 4 that needs no padding.
        // 576 rows take 1244160 bytes, and with 54 bytes of headers that gives 1244214. The branch
        // cuts the file to 600000.
        QTest::newRow("subtitle bitmap cut short")
            << "Track 1 \\(Aria\\): the subtitle bitmap .*/subpict1\\.bmp is cut short: its header says 720 x 576 pixels, "
               "which take at least 1244214 bytes, but the file has 600000\\.";
        QTest::newRow("subtitle bitmap larger than the frame")
            << "Track 1 \\(Aria\\): the subtitle bitmap .*/subpict1\\.bmp is 3000 x 2000 pixels, larger than the 720 x 576 frame\\.";
    }

    void hostileLeftovers()
    {
        QFETCH(QString, message);
        const QString row = QTest::currentDataTag();
        TempFolder dir;
        const QString dest = dir.path() + "/disc";
        writeFiles(dest, "old");
        const QString victim = dir.mkdir("victim");
        dir.write("victim/thesis.odt", "four years of work");
        dir.mkdir("victim/photos");
        dir.write("victim/photos/a.jpg", "a photo");
        const QString backup = dir.path() + "/backup";
        writeFiles(backup, "backup");
        // Taken before any row sets up its trap, since the final comparisons rest on these copies.
        // The destination is compared by its disc files only, because rows and runs add other
        // entries to it.
        const QMap<QString, QByteArray> victimBefore = tree(victim), backupBefore = tree(backup), destBefore = discFiles(dest);
        // Without this, a setup that wrote nothing would compare empty with empty at the end and
        // pass.
        QCOMPARE(destBefore.size(), 5);
        const QString tmp = dir.mkdir("tmp");
        const QByteArray savedTmp = qgetenv("TMPDIR");
        // Steps that run inside this process look for temporary files here, so leftovers planted
        // in tmp are found and the system's own temporary folder stays out of the test.
        qputenv("TMPDIR", QFile::encodeName(tmp));
        struct RestoreTmp
        {
            // The destructor does the restoring because a failed QVERIFY or QCOMPARE returns from
            // the middle of the function.
            QByteArray value;
            ~RestoreTmp() { qputenv("TMPDIR", value); }
        } restoreTmp{savedTmp};

        QString said;
        // Constructing the transaction is the whole step: it deals with the leftovers in dest,
        // reports through the callback, and is destroyed at the end of the try block. A refusal
        // arrives as a MuxError whose reason becomes the last line, so a row can match either a
        // step or a refusal.
        auto transaction = [&] {
            QStringList steps;
            try {
                DiscTransaction tx(dest, 0, [&](const QString &s) { steps << s; });
            } catch (const MuxError &e) {
                steps << e.reason();
            }
            return steps.join('\n');
        };
        // Writes an image of the shared disc and returns the reported steps followed by a summary
        // line. "is written and checked" comes from that summary only when the outcome is ok.
        auto image = [&](const QString &target) {
            RunControl control;
            struct Steps : ImageObserver
            {
                QStringList lines;
                void step(const QString &t) override { lines << t; }
            } observer;
            const ImageOutcome out = writeDiscImage(m_refDisc, target, "X", imageOptions(), observer, control);
            return (observer.lines + imageSummaryLinesFor(out)).join('\n');
        };
        // Only a path so far; each row decides whether it becomes a folder, a link or nothing.
        // Rows that write into it through dir.write repeat the name literally, so both must change
        // together.
        const QString work = dest + "/.corvala-mux-999999-abcdef";

        if (row == "image link folder name on a link to a folder") {
            QVERIFY(QFile::link(victim, tmp + "/corvala-iso-999999-abcdef"));
            said = image(dir.file("out.iso"));
            // isSymLink looks at the link itself, so this shows that it was not removed; the final
            // tree comparison covers the folder it points to.
            QVERIFY(QFileInfo(tmp + "/corvala-iso-999999-abcdef").isSymLink());
        } else if (row == "live image link folder of a run in another PID namespace") {
            const QString live = dir.mkdir("tmp/corvala-iso-999999-ghijkl");
            dir.write("tmp/corvala-iso-999999-ghijkl/its work", "in use");
            // The live and the stale folder differ by this lock. The stale one must go and the
            // live one must stay, which shows both that the clean-up ran and that it respected the
            // lock.
            HeldLock held(live + "/lock");
            const QString stale = dir.mkdir("tmp/corvala-iso-999998-mnopqr");
            said = image(dir.file("out.iso"));
            QCOMPARE(readAll(live + "/its work"), QByteArray("in use"));
            QVERIFY(!QFileInfo::exists(stale));
        } else if (row == "journal whose from and replaced are links") {
            // A hostile journal that records the backup's own files: followed links would move them.
            QDir().mkpath(work);
            // Following either link would lead straight to the backup's files. The journal lines
            // below carry those files' true device, inode and size, so comparing these numbers
            // alone would not expose the trick.
            QVERIFY(QFile::link(backup, work + "/disc"));
            QVERIFY(QFile::link(backup, work + "/replaced"));
            QByteArray j = "corvala-mux journal 2\nfrom disc\n";
            for (const QString &n : kDiscNames)
                j += journalLine("old", n, backup + "/" + n);
            j += journalLine("new", "VTS_01_1.VOB", dest + "/VTS_01_1.VOB");
            // Records a backup file under a different disc name, so that a move which believed the
            // journal would also rename it.
            j += journalLine("new", "VTS_01_2.VOB", backup + "/VTS_01_1.VOB");
            dir.write("disc/.corvala-mux-999999-abcdef/journal", j + "end\n");
            said = transaction();
        } else if (row == "journal that is a link") {
            QDir().mkpath(work);
            // The target is an ordinary readable file in the backup, so it is the link itself that
            // has to be refused. The backup comparison at the end shows that the target was left
            // alone.
            QVERIFY(QFile::link(backup + "/VIDEO_TS.IFO", work + "/journal"));
            said = transaction();
        } else if (row == "journal whose new files are partly missing") {
            QDir().mkpath(work + "/disc/VIDEO_TS");
            QDir().mkpath(work + "/replaced");
            QByteArray j = "corvala-mux journal 2\nfrom disc/VIDEO_TS\n";
            for (const QString &n : kDiscNames) {
                const QString path = work + "/disc/VIDEO_TS/" + n;
                // The file is written before its journal line is made, so the line holds its real
                // inode.
                dir.write("disc/.corvala-mux-999999-abcdef/disc/VIDEO_TS/" + n, "new " + n.toUtf8());
                j += journalLine("new", n, path);
            }
            // Two new files are gone from the work folder; the destination holds the old disc's files of those names.
            QFile::remove(work + "/disc/VIDEO_TS/VTS_01_1.VOB");
            // The journal text already lists both files, so it now claims files that are gone. The
            // destination's namesakes cannot stand in for them: "new VTS_01_1.VOB" and "old
            // VTS_01_1.VOB" are both 16 bytes long, so the size matches and the inode is what
            // tells them apart.
            QFile::remove(work + "/disc/VIDEO_TS/VTS_01_0.BUP");
            dir.write("disc/.corvala-mux-999999-abcdef/journal", j + "end\n");
            said = transaction();
        } else if (row.startsWith("journal that is a")) {
            // Takes the two FIFO rows; the plain link row also starts with these words and has to
            // be caught by the exact match above.
            QDir().mkpath(work);
            // In one row the FIFO is the journal itself, in the other it lies outside the work
            // folder and the journal is a link to it.
            const QString fifo = row.endsWith("link to a FIFO") ? dir.file("fifo") : work + "/journal";
            QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
            if (fifo != work + "/journal")
                QVERIFY(QFile::link(fifo, work + "/journal"));
            // A whole run: it must end by itself with the refusal; if it blocked, SIGTERM would have to end it.
            QProcess p;
            // Opening a FIFO for reading normally waits for a writer, and none ever comes. A
            // separate process keeps such a wait from hanging the test itself.
            p.setProcessEnvironment(muxEnvironment());
            p.start(CORVALA_MUX_BIN, {writeProject(dir, dest, {}), "-run", "--text"});
            QVERIFY(p.waitForStarted());
            if (!p.waitForFinished(30000)) {
                ::kill(pid_t(p.processId()), SIGTERM);
                QVERIFY(p.waitForFinished(5000));
                QCOMPARE(p.exitCode(), 128 + SIGTERM);
                QFAIL("the run blocked on the journal until SIGTERM");
            }
            said = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
            QCOMPARE(p.exitStatus(), QProcess::NormalExit);
            QCOMPARE(p.exitCode(), 1);
            QVERIFY(QFileInfo(fifo).exists());
        } else if (row == "--iso names the album's WAV") {
            const QString folder = dir.mkdir("x");
            const QString script = writeProject(dir, dest, {});
            // The image name is a link to the WAV, so writing through it would overwrite the
            // album's source. The checks below want both the WAV's bytes and the link unchanged.
            QVERIFY(QFile::link(dir.file("aria.wav"), folder + "/image.iso"));
            const QByteArray wav = readAll(dir.file("aria.wav"));
            const Run r = runMux({script, "-run", "--text", "--iso", folder + "/image.iso"});
            said = r.output;
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(readAll(dir.file("aria.wav")), wav);
            QVERIFY(QFileInfo(folder + "/image.iso").isSymLink());
        } else if (row == "--iso names the script by a link") {
            const QString script = writeProject(dir, dest, {});
            // The same trap with the script that the run has just read as its input.
            QVERIFY(QFile::link(script, dir.file("alias.iso")));
            const QByteArray text = readAll(script);
            const Run r = runMux({script, "-run", "--text", "--iso", dir.file("alias.iso")});
            said = r.output;
            QCOMPARE(r.exitCode, 1);
            QCOMPARE(readAll(script), text);
        } else if (row == "--iso inside the disc's folder") {
            const Run r = runMux({writeProject(dir, dest, {}), "-run", "--text", "--iso", dest + "/Recital.iso"});
            said = r.output;
            QCOMPARE(r.exitCode, 1);
        } else if (row == "--iso empty") {
            const Run r = runMux({writeProject(dir, dest, {}), "-run", "--text", "--iso", ""});
            said = r.output;
            // 64 is the usual exit status for wrong command line use (EX_USAGE), distinct from the
            // 1 of a refused build.
            QCOMPARE(r.exitCode, 64);
        } else if (row == "hidden image left by a stop") {
            // This leftover lies beside the image to be written, not in TMPDIR as the link folders
            // of the other rows do.
            const QString left = dir.mkdir(".corvala-iso-999999-abcdef");
            dir.write(".corvala-iso-999999-abcdef/image.iso", "a whole image, named but not yet placed");
            said = image(dir.file("out.iso"));
            QVERIFY(!QFileInfo::exists(left));
        } else if (row.startsWith("stop ")) {
            // genisoimage measures as usual, then, before or after writing the whole image, says so through
            // a FIFO and hangs: SIGTERM then.
            const QString bin = dir.mkdir("bin");
            const QString ready = dir.file("ready");
            QVERIFY(::mkfifo(QFile::encodeName(ready).constData(), 0600) == 0);
            // The reading end is opened before the program starts. O_NONBLOCK lets this open
            // return without a writer, and with a reader in place the script's echo does not
            // block.
            const UniqueFd readyFd(::open(QFile::encodeName(ready).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            corvala::test::writeProgram(
                dir, "bin/genisoimage",
                "#!/bin/sh\n"
                "case \" $* \" in *\" -print-size \"*) exec /usr/bin/genisoimage \"$@\";; esac\n"
                + QByteArray(row.contains("written") ? "/usr/bin/genisoimage \"$@\" || exit $?\n" : "")
                + "echo > '" + QFile::encodeName(ready) + "'\n"
                "exec sleep 60\n");
            const QString out = dir.mkdir("out");
            dir.write("out/old.iso", "the old image");
            QProcess p;
            p.setProcessEnvironment(muxEnvironment(bin, tmp));
            // The disc is built in a folder of its own: this run completes a build, and doing so
            // in dest would replace the old disc that must stay unchanged.
            p.start(CORVALA_MUX_BIN, {writeProject(dir, dir.file("built"), {}), "-run", "--text", "--iso", out + "/old.iso"});
            // The two minutes have to cover the whole disc build, which comes before the image
            // step.
            pollfd wait{readyFd.get(), POLLIN, 0};
            QVERIFY2(::poll(&wait, 1, 120000) == 1, "genisoimage never said it was ready");
            ::kill(pid_t(p.processId()), SIGTERM);
            // Ten seconds is far less than the helper's sleep of 60, so a run that merely waited
            // for the helper to finish would fail here.
            QVERIFY(p.waitForFinished(10000));
            said = QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError());
            QCOMPARE(p.exitCode(), 128 + SIGTERM);
            // Hidden entries are listed too, so a half-written image or a link folder left behind
            // in either place is noticed.
            QCOMPARE(QDir(tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot), QStringList());
            QCOMPARE(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                     QStringList{"old.iso"});
            QCOMPARE(readAll(out + "/old.iso"), QByteArray("the old image"));
        } else if (row == "folder named like a work folder") {
            // Three neighbours that share the work folder prefix and must all survive: a user's
            // own folder, a link to the victim, and a work folder whose lock is held.
            dir.mkdir("disc/.corvala-mux-notes");
            dir.write("disc/.corvala-mux-notes/todo.txt", "mine");
            QVERIFY(QFile::link(victim, work));
            const QString liveWork = dir.mkdir("disc/.corvala-mux-999998-livexx");
            HeldLock held(liveWork + "/lock");
            said = transaction();
            QCOMPARE(readAll(dest + "/.corvala-mux-notes/todo.txt"), QByteArray("mine"));
            QVERIFY(QFileInfo(work).isSymLink());
            QVERIFY(QFileInfo(liveWork + "/lock").exists());
        } else if (row == "lock that is a hard link") {
            // A hard link shares the victim's inode, so anything written to the lock would land in
            // thesis.odt.
            QVERIFY(::link(QFile::encodeName(victim + "/thesis.odt").constData(),
                           QFile::encodeName(dest + "/.corvala-mux.lock").constData()) == 0);
            said = transaction();
            QVERIFY(QFileInfo(dest + "/.corvala-mux.lock").exists());
        } else if (row == "lock that is a FIFO") {
            QVERIFY(::mkfifo(QFile::encodeName(dest + "/.corvala-mux.lock").constData(), 0600) == 0);
            said = transaction();
            struct stat st{};
            // lstat looks at the entry without opening it, so the check itself cannot block on the
            // FIFO.
            QVERIFY(::lstat(QFile::encodeName(dest + "/.corvala-mux.lock").constData(), &st) == 0 && S_ISFIFO(st.st_mode));
        } else if (row == "lock that is a link") {
            QVERIFY(QFile::link(victim + "/thesis.odt", dest + "/.corvala-mux.lock"));
            said = transaction();
            QVERIFY(QFileInfo(dest + "/.corvala-mux.lock").isSymLink());
        } else if (row == "lock that is a private device node") {
            // A node of our own with the numbers of /dev/null, made in the test's folder.
            if (::mknod(QFile::encodeName(dest + "/.corvala-mux.lock").constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
                QSKIP("making a device node needs root (CAP_MKNOD)");
            said = transaction();
            struct stat st{};
            QVERIFY(::lstat(QFile::encodeName(dest + "/.corvala-mux.lock").constData(), &st) == 0 && S_ISCHR(st.st_mode));
        } else if (row.startsWith("tool that") || row == "source that stalls") {
            // The timeout is shared by the process, so it is put back before the result checks,
            // any of which may return early.
            const auto saved = stallTimeout();
            setStallTimeout(std::chrono::milliseconds(1000));
            const QString bin = dir.mkdir("bin");
            const QString name = row == "tool that spins" ? "spinner" : row == "tool that floods its log" ? "flooder" : "dvdauthor";
            // The spinner uses the processor without printing. The flooder repeats one progress
            // line whose time never advances, so output alone must not count as progress. The
            // sleeping dvdauthor never reads, while the one running cat reads all it is given.
            const QByteArray body = name == "spinner"   ? "while :; do :; done\n"
                                    : name == "flooder" ? "while :; do echo 'frame= 1 fps=0.0 q=0.0 size= 0kB time=00:00:00.00'; done\n"
                                    : row == "tool that stops reading its input" ? "exec sleep 60\n"
                                                        : "exec cat > '" + QFile::encodeName(dir.file("title.vob")) + "'\n";
            const QString tool = corvala::test::writeProgram(dir, "bin/" + name, "#!/bin/sh\n" + body);
            int fds[2];
            // O_CLOEXEC keeps the pipe's original descriptors out of the child. A child that held
            // the writing end as well could never see its input end.
            QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
            UniqueFd feedRead(fds[0]), feedWrite(fds[1]);
            if (row == "tool that stops reading its input")
                QVERIFY(::write(feedWrite.get(), "pack", 4) == 4);
            const QString log = dir.file(name + ".log");
            ChildProcess child(tool, {});
            child.setLog(log);
            child.start(feedRead.get(), ChildProcess::kToLog, -1);
            // The child has its own copy by now; closing this one leaves the child as the pipe's
            // only reader.
            feedRead.reset();
            child.setFeed(feedWrite.get(), [] { return QStringLiteral("Reading the file /music/aria.wav"); });
            const int status = child.wait();
            // Closed only after the wait: an earlier close would give cat its end of file, and it
            // would exit by itself instead of stalling.
            feedWrite.reset();
            setStallTimeout(saved);
            said = child.stallReason();
            // Ended by the watchdog, not by itself; what its log kept ends with the note.
            QCOMPARE(status, 128 + SIGKILL);
            QVERIFY(child.stalled());
            QCOMPARE(child.waitedForUs(), row == "source that stalls");
            // 64 KiB plus 512 bytes is 66048 bytes, the most a log may take even when the flooder
            // prints for a whole second.
            QVERIFY2(QFileInfo(log).size() <= 64 * 1024 + 512, qPrintable(QString::number(QFileInfo(log).size())));
            QVERIFY(readAll(log).endsWith(("corvala-mux: " + said + "\n").toLocal8Bit()));
        } else if (row.contains("subtitle bitmap")) {
            const QString built = dir.file("built");
            const bool big = row.contains("larger");
            QProcessEnvironment env = muxEnvironment();
            if (row.endsWith("dvdauthor fails")) {
                const QString bin = dir.mkdir("bin");
                // The exit status 3 returns in the expected message, and the note about the
                // subtitle has to appear although the build failed.
                corvala::test::writeProgram(dir, "bin/dvdauthor", "#!/bin/sh\nexit 3\n");
                env = muxEnvironment(bin);
            }
            // A bitmap of a single colour is what the blank rows expect to be reported as showing
            // nothing; the larger one has to be refused for its size.
            QByteArray bitmap = corvala::test::plainBmp(big ? 3000 : 720, big ? 2000 : 576, 0xC0C0C0);
            // Cutting from the end keeps the header, which still promises 720 x 576 pixels.
            if (row.endsWith("cut short"))
                bitmap = corvala::test::subtitleBmp(720, 576).left(600000);
            const Run r = runMux({writeProject(dir, built, bitmap, 3), "-run", "--text"}, env);
            said = r.output;
            QCOMPARE(r.exitCode, row == "blank subtitle bitmap" ? 0 : 1);
            // These two are refused early enough that not even the destination folder has been
            // made.
            if (big || row.endsWith("cut short"))
                QVERIFY(!QFileInfo::exists(built));
        } else {
            // Keeps a row added to the data function from passing without a branch that does its
            // setup.
            QFAIL("a row without a case");
        }

        QVERIFY2(QRegularExpression(message).match(said).hasMatch(), qPrintable(said));
        // Reached by every row whose own checks passed, whether its step succeeded or was refused.
        QCOMPARE(tree(victim), victimBefore);
        QCOMPARE(tree(backup), backupBefore);
        QCOMPARE(discFiles(dest), destBefore);
    }

private:
    // Turns an outcome into the one line that the patterns of the image rows match, with the error
    // text in case of failure.
    static QStringList imageSummaryLinesFor(const ImageOutcome &out)
    {
        return out.ok ? QStringList{QStringLiteral("The image %1 is written and checked.").arg(out.image)}
                      : QStringList{QStringLiteral("No image was written. %1").arg(out.error)};
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestMuxSafety)
#include "test_mux_safety.moc"
