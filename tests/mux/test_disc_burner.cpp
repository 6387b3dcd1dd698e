#include "mux/image/disc_burner.h"
#include "mux/run/disc_player.h"
#include "mux/run/tool_commands.h"

#include "fixtures/temp_folder.h"
#include "mux_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace corvala::mux;
using corvala::test::TempFolder;
using corvala::test::readAll;
using corvala::test::writeProgram;

namespace {

// Bytes from a formula, so a byte out of place shows.
QByteArray patternBytes(qint64 size)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        out[i] = char((i * 7 + i / 2048 * 13) & 0xFF);
    return out;
}

struct Recorder : BurnObserver
{
    void step(const QString &text) override { steps << text; }
    void progress(double fraction, double secondsLeft) override
    {
        fractions << fraction;
        lastLeft = secondsLeft;
        if (cancelAt >= 0 && fraction >= cancelAt && control)
            control->cancel();
    }
    QStringList steps;
    QList<double> fractions;
    double lastLeft = -2;
    double cancelAt = -1;
    RunControl *control = nullptr;
};

// The medium part of xorriso's answer for a blank DVD+R.
const QByteArray kBlankDvd = "Drive current: -outdev '/dev/sr0'\n"
                             "Media current: DVD+R\n"
                             "Media status : is blank\n"
                             "Media blocks : 0 readable , 2295104 writable , 2295104 overall\n"
                             "Media summary: 0 sessions, 0 data blocks, 0 data, 4482m free\n";

// A stand-in xorriso in dir: answers -toc with medium, a burn with burnScript; records every call in calls.txt.
QString fakeXorriso(const TempFolder &dir, const QByteArray &medium, const QByteArray &burnScript)
{
    dir.write("medium.txt", medium);
    return writeProgram(dir, "xorriso",
                        "#!/bin/sh\necho \"$*\" >> '" + dir.file("calls.txt").toUtf8() + "'\n"
                        "case \"$*\" in\n"
                        "  *-toc*) cat '" + dir.file("medium.txt").toUtf8() + "' ;;\n"
                        "  *cdrecord*) " + burnScript + " ;;\n"
                        "esac\n");
}

// True where this process may make a mount namespace of its own (root, unshare installed).
bool privateMountsAllowed()
{
    QProcess p;
    p.start("unshare", {"--mount", "--propagation", "private", "true"});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

class TestDiscBurner : public QObject
{
    Q_OBJECT

private slots:
    void parsesWriters()
    {
        const QStringList lines{"xorriso 1.5.4 : RockRidge filesystem manipulator, libburnia project.",
                                "Beginning to scan for devices ...",
                                "Full drive scan done.",
                                "-----------------------------------------------------------------------------",
                                "0  -dev '/dev/sr0' rwrw-- :  'HL-DT-ST' 'DVDRAM GH24NSD1'",
                                "R:1: 1  -dev '/dev/sr1' rwrw-- :  'ASUS    ' 'DRW-24D5MT'",
                                "-----------------------------------------------------------------------------"};
        const QList<DiscWriter> w = parseWriters(lines);
        QCOMPARE(w.size(), 2);
        QCOMPARE(w[0].address, QStringLiteral("/dev/sr0"));
        QCOMPARE(w[0].name, QStringLiteral("HL-DT-ST DVDRAM GH24NSD1"));
        QCOMPARE(w[1].address, QStringLiteral("/dev/sr1"));
        QCOMPARE(w[1].name, QStringLiteral("ASUS DRW-24D5MT"));
        QVERIFY(parseWriters({"xorriso : SORRY : No drives found"}).isEmpty());
    }

    void parsesMedium_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("blank");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("writable");
        QTest::newRow("blank DVD+R") << QString::fromLatin1(kBlankDvd) << true << true << "DVD+R" << 2295104LL * 2048;
        QTest::newRow("packets, and the last word counts")
            << "I:1: Media current: stdio file, overwriteable\nI:1: Media status : is blank\n"
               "R:1: Media current: stdio file, overwriteable\nR:1: Media status : is blank\n"
               "R:1: Media blocks : 0 readable , 512 writable , 512 overall\nR:1: Media space  : 346s\n"
            << true << true << "stdio file, overwriteable" << 512LL * 2048;
        QTest::newRow("media space when no blocks line")
            << "Media current: DVD-R sequential recording\nMedia status : is blank\nMedia space  : 2297888s\n"
            << true << true << "DVD-R sequential recording" << 2297888LL * 2048;
        QTest::newRow("written") << "Media current: DVD+RW\nMedia status : is written , is closed\n"
                                 << true << false << "DVD+RW" << -1LL;
        QTest::newRow("empty tray") << "Media current: is not present\nMedia status : is not present\n"
                                    << false << false << "is not present" << -1LL;
        QTest::newRow("nothing said") << "xorriso : FAILURE : Cannot acquire drive\n" << false << false << "" << -1LL;
    }
    void parsesMedium()
    {
        QFETCH(QString, text);
        const MediumState m = parseMedium(text.split('\n'));
        QFETCH(bool, present);
        QFETCH(bool, blank);
        QCOMPARE(m.present, present);
        QFETCH(QString, kind);
        QFETCH(qint64, writable);
        QCOMPARE(m.blank, blank);
        QCOMPARE(m.kind, kind);
        QCOMPARE(m.writableBytes, writable);
    }

    void parsesProgress_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("fraction"); // -1: not a progress line
        QTest::newRow("cdrecord") << "xorriso : UPDATE :  123 of  390 MB written (fifo  0%) [buf  50%]  54.4x." << 123.0 / 390;
        QTest::newRow("mkisofs") << "xorriso : UPDATE : 12.3% done, estimate finish Tue Jul 15 20:13:28 2008" << 0.123;
        QTest::newRow("xorriso") << "xorriso : UPDATE : Writing:     4096s   21.3%   fifo 100%  buf  50%" << -1.0;
        QTest::newRow("sectors") << "Writing: sector 500 of 2000 [fifo active, 99% fill]" << 0.25;
        QTest::newRow("zero of zero") << "xorriso : UPDATE :    0 of    0 MB written" << -1.0;
        QTest::newRow("other") << "Beginning to write data track." << -1.0;
    }
    void parsesProgress()
    {
        QFETCH(QString, line);
        QFETCH(double, fraction);
        const std::optional<double> f = parseBurnProgress(line);
        QCOMPARE(f.has_value(), fraction >= 0);
        if (f)
            QVERIFY2(qAbs(*f - fraction) < 1e-9, qPrintable(QString::number(*f)));
    }

    void judgesTheMedium_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("imageBytes");
        QTest::addColumn<QString>("problem");
        const qint64 room = 2295104LL * 2048 - kBurnPadBytes;
        QTest::newRow("fits to the byte") << QString::fromLatin1(kBlankDvd) << room << QString();
        QTest::newRow("one sector over")
            << QString::fromLatin1(kBlankDvd) << room + 1
            << "The album needs 4700.4 MB and the disc in /dev/sr0 holds 4700.3 MB: it does not fit. Nothing was written.";
        QTest::newRow("size not known yet") << QString::fromLatin1(kBlankDvd) << -1LL << QString();
        QTest::newRow("no disc") << "Media current: is not present\nMedia status : is not present\n" << 1000LL
                                 << "There is no disc in the writer /dev/sr0. Put in a blank DVD and try again; nothing was written.";
        QTest::newRow("written") << "Media current: DVD+RW\nMedia status : is written , is closed\n" << 1000LL
                                 << "The disc in /dev/sr0 is not blank (it is written, is closed). Put in a blank DVD; nothing was written.";
        QTest::newRow("a CD") << "Media current: CD-R\nMedia status : is blank\nMedia blocks : 0 readable , 359844 writable , 359844 overall\n"
                              << 1000LL
                              << "The disc in /dev/sr0 is a CD-R, and DVD players need a DVD. Put in a blank DVD; nothing was written.";
        QTest::newRow("size untold") << "Media current: DVD-R\nMedia status : is blank\n" << 1000LL
                                     << "xorriso did not tell how much the disc in /dev/sr0 holds; nothing was written.";
    }
    void judgesTheMedium()
    {
        QFETCH(QString, text);
        QFETCH(qint64, imageBytes);
        QFETCH(QString, problem);
        QCOMPARE(mediumProblem("/dev/sr0", parseMedium(text.split('\n')), imageBytes), problem);
    }

    void commandLines()
    {
        QCOMPARE(xorrisoBurnArguments("/dev/sr0", "/tmp/x/Recital.iso"),
                 QStringList({"-no_rc", "-as", "cdrecord", "-v", "dev=/dev/sr0", "padsize=300k", "/tmp/x/Recital.iso"}));
        QCOMPARE(xorrisoMediumArguments("stdio:/tmp/d.img"),
                 QStringList({"-no_rc", "-outdev", "stdio:/tmp/d.img", "-toc", "-tell_media_space"}));
        QCOMPARE(xorrisoWritersArguments(), QStringList({"-no_rc", "-devices"}));
    }

    // The whole way with the real xorriso, onto a pseudo-drive: written, read back, the same bytes.
    void burnsAndVerifiesOnAPseudoDrive()
    {
        TempFolder dir;
        const QByteArray bytes = patternBytes(3 * 1024 * 1024 + 4096);
        const QString image = dir.write("album.iso", bytes);
        const QString drive = dir.file("drive.img");
        Recorder rec;
        RunControl control;
        const BurnOutcome out = burnImage(image, "stdio:" + drive, BurnOptions{}, rec, control);
        QVERIFY2(out.ok, qPrintable(out.error + "\n" + out.toolOutput.join('\n')));
        QCOMPARE(out.checks, QStringList{QStringLiteral("Read back from stdio:%1: all %2 bytes equal the image's.")
                                             .arg(drive).arg(bytes.size())});
        QCOMPARE(readAll(drive).left(bytes.size()), bytes);
        QCOMPARE(rec.steps.first(), "Looking at the disc in stdio:" + drive);
        QVERIFY(rec.steps.contains("Reading the disc in stdio:" + drive + " back to check it"));
        QCOMPARE(rec.fractions.last(), 1.0);
        QCOMPARE(rec.lastLeft, 0.0);

        // Now written: a second burn onto it is refused, and it stays as it was.
        const QByteArray before = readAll(drive);
        const BurnOutcome again = burnImage(image, "stdio:" + drive, BurnOptions{}, rec, control);
        QVERIFY(!again.ok);
        QVERIFY2(again.error.startsWith(QStringLiteral("The disc in stdio:%1 is not blank (it is written").arg(drive)),
                 qPrintable(again.error));
        QVERIFY(!again.written);
        QCOMPARE(readAll(drive), before);
    }

    // A disc too small for the album, told before anything is written: the real xorriso, its drive a
    // file on a 1 MiB tmpfs in a mount namespace of its own, which nothing outside it sees.
    void refusesAMediumTooSmall()
    {
        if (!privateMountsAllowed())
            QSKIP("no mount namespace of our own here (needs root and unshare)");
        TempFolder dir;
        const QString small = dir.mkdir("small");
        const QString xorriso = writeProgram(dir, "small-xorriso",
                                             "#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                                             "'mount -t tmpfs -o size=1m tmpfs \"$0\" && exec xorriso \"$@\"' '"
                                                 + small.toUtf8() + "' \"$@\"\n");
        const QString image = dir.write("album.iso", patternBytes(2 * 1024 * 1024));
        Recorder rec;
        RunControl control;
        const BurnOutcome out = burnImage(image, "stdio:" + small + "/drive.img", BurnOptions{xorriso}, rec, control);
        QCOMPARE(out.error, QStringLiteral("The album needs 2.5 MB and the disc in stdio:%1/drive.img holds 1.0 MB: it does "
                                           "not fit. Nothing was written.").arg(small));
        QVERIFY(!out.written);
        QVERIFY(rec.fractions.isEmpty());
    }

    void tellsNoDiscAndWritesNothing()
    {
        TempFolder dir;
        const QString xorriso = fakeXorriso(dir, "Media current: is not present\nMedia status : is not present\n", "exit 0");
        const QString image = dir.write("album.iso", patternBytes(10000));
        Recorder rec;
        RunControl control;
        const BurnOutcome out = burnImage(image, "/dev/sr0", BurnOptions{xorriso}, rec, control);
        QCOMPARE(out.error, QStringLiteral("There is no disc in the writer /dev/sr0. Put in a blank DVD and try again; "
                                           "nothing was written."));
        QCOMPARE(QString::fromUtf8(readAll(dir.file("calls.txt"))), QStringLiteral("-no_rc -outdev /dev/sr0 -toc -tell_media_space\n"));
    }

    // A burn that fails half-way: one message, with xorriso's exit status and its last lines.
    void tellsAWriteThatFailsHalfWay()
    {
        TempFolder dir;
        const QString xorriso = fakeXorriso(dir, kBlankDvd,
                                            "echo 'Beginning to write data track.'; "
                                            "echo 'xorriso : UPDATE :   10 of   20 MB written (fifo 50%) [buf 50%]'; "
                                            "echo 'libburn : SORRY : Write error on drive'; "
                                            "echo 'xorriso : FAILURE : -as cdrecord: Job could not be performed properly.' >&2; exit 5");
        const QString image = dir.write("album.iso", patternBytes(10000));
        Recorder rec;
        RunControl control;
        const BurnOutcome out = burnImage(image, "/dev/sr0", BurnOptions{xorriso}, rec, control);
        QVERIFY(!out.ok && !out.cancelled && out.written);
        QCOMPARE(out.error, QStringLiteral("Writing the disc in /dev/sr0 failed: xorriso ended with exit status 5."));
        QCOMPARE(out.tool, QStringLiteral("xorriso"));
        QCOMPARE(out.toolOutput, QStringList({"Beginning to write data track.", "libburn : SORRY : Write error on drive",
                                              "xorriso : FAILURE : -as cdrecord: Job could not be performed properly."}));
        QCOMPARE(rec.fractions, QList<double>{0.4});
        QVERIFY(!rec.steps.contains("Reading the disc in /dev/sr0 back to check it"));
    }

    // Written, but the disc reads back wrong: never "verified".
    void tellsADiscThatReadsBackWrong()
    {
        TempFolder dir;
        const QString drive = dir.file("drive.img");
        QByteArray bad = patternBytes(10000);
        bad[6000] = char(bad[6000] ^ 1);
        dir.write("bad.bin", bad);
        const QString xorriso = fakeXorriso(dir, kBlankDvd, "cp '" + dir.file("bad.bin").toUtf8() + "' '" + drive.toUtf8() + "'");
        const QString image = dir.write("album.iso", patternBytes(10000));
        Recorder rec;
        RunControl control;
        const BurnOutcome out = burnImage(image, "stdio:" + drive, BurnOptions{xorriso}, rec, control);
        QCOMPARE(out.error, QStringLiteral("The disc in stdio:%1 differs from the image near byte 6000: it is not right.").arg(drive));
        dir.write("bad.bin", patternBytes(9000));
        QCOMPARE(burnImage(image, "stdio:" + drive, BurnOptions{xorriso}, rec, control).error,
                 QStringLiteral("The disc in stdio:%1 ends after 9000 bytes; the image has 10000.").arg(drive));
    }

    void stopsAWriteWhenCancelled()
    {
        TempFolder dir;
        const QString xorriso = fakeXorriso(dir, kBlankDvd,
                                            "echo 'xorriso : UPDATE :    1 of   20 MB written'; exec sleep 600");
        const QString image = dir.write("album.iso", patternBytes(10000));
        Recorder rec;
        RunControl control;
        rec.control = &control;
        rec.cancelAt = 0.0;
        const BurnOutcome out = burnImage(image, "/dev/sr0", BurnOptions{xorriso}, rec, control);
        QVERIFY(out.cancelled && !out.ok);
        QCOMPARE(out.error, QStringLiteral("Writing was stopped; the disc in /dev/sr0 is unfinished and may not play."));
    }

    void findsWriters()
    {
        TempFolder dir;
        const QString lister = writeProgram(dir, "xorriso",
                                            "#!/bin/sh\necho 'Beginning to scan for devices ...'\n"
                                            "echo \"0  -dev '/dev/sr0' rwrw-- :  'HL-DT-ST' 'DVDRAM GH24NSD1'\"\n");
        RunControl control;
        const QList<DiscWriter> w = findWriters(BurnOptions{lister}, control);
        QCOMPARE(w.size(), 1);
        QCOMPARE(w[0].address, QStringLiteral("/dev/sr0"));
        const QString none = writeProgram(dir, "none", "#!/bin/sh\necho 'xorriso : SORRY : No drives found' >&2; exit 32\n");
        QVERIFY(findWriters(BurnOptions{none}, control).isEmpty());
        const QString broken = writeProgram(dir, "broken", "#!/bin/sh\necho 'xorriso : FATAL : out of memory' >&2; exit 1\n");
        try {
            findWriters(BurnOptions{broken}, control);
            QFAIL("no error");
        } catch (const MuxError &e) {
            QCOMPARE(e.message(), QStringLiteral("xorriso could not look for DVD writers (exit status 1)."));
            QCOMPARE(e.toolOutput(), QStringList{"xorriso : FATAL : out of memory"});
        }
    }

    // The player is looked for on PATH: VLC before mpv, only files that can be run.
    void findsAPlayerOnPath()
    {
        TempFolder dir;
        const QString both = dir.mkdir("both"), mpvOnly = dir.mkdir("mpvonly"), none = dir.mkdir("none");
        const QByteArray script = "#!/bin/sh\nexit 0\n";
        QFile::copy(writeProgram(dir, "vlc", script), both + "/vlc");
        QFile::copy(writeProgram(dir, "mpv", script), both + "/mpv");
        QFile::copy(dir.file("mpv"), mpvOnly + "/mpv");
        dir.write("none/vlc", script); // not executable
        QCOMPARE(findDiscPlayer(none + ":" + both)->program, both + "/vlc");
        QCOMPARE(findDiscPlayer(none + ":" + both)->name, QStringLiteral("VLC"));
        QCOMPARE(findDiscPlayer(mpvOnly)->name, QStringLiteral("mpv"));
        QCOMPARE(findDiscPlayer(none + "::"), std::nullopt);
        QCOMPARE(findDiscPlayer(QString()), std::nullopt);
    }

    void playerArguments()
    {
        const DiscPlayer vlc{"VLC", "/usr/bin/vlc"}, mpv{"mpv", "/usr/bin/mpv"};
        QCOMPARE(discPlayerArguments(vlc, "/music/Recital"), QStringList{"dvd:///music/Recital"});
        // VLC reads '#' as a title, '@' and '%' as URL syntax: they are escaped.
        QCOMPARE(discPlayerArguments(vlc, "/music/Bach #2 @home 100%/Recital.iso"),
                 QStringList{"dvd:///music/Bach%20%232%20%40home%20100%25/Recital.iso"});
        QCOMPARE(discPlayerArguments(mpv, "/music/Bach #2/Recital.iso"),
                 QStringList({"dvd://", "--dvd-device=/music/Bach #2/Recital.iso"}));
    }
};

QTEST_GUILESS_MAIN(TestDiscBurner)
#include "test_disc_burner.moc"
