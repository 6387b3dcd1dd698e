/*
 * Tests how an album script becomes a plan: which layouts loadPlan takes, the words it refuses
 * others with, and the exit status of the program given a script. Apart from the colour test, the
 * tests start from tracks(), which writes three valid tracks into a temporary folder; a test may
 * then spoil a file or a field and hand the list to check(). The input files have fixed names, so
 * overwriting one spoils each track that names it while the list stays as it was. Spoiling has to
 * come before check(), which writes the script and loads it at once.
 */
#include "mux/input/album_plan.h"
#include "mux/app/text_progress.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>
#include <QtEndian>

using namespace corvala::mux;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;

namespace {

// Three valid tracks in dir; tests then spoil one thing.
QList<ScriptTrack> tracks(const TempFolder &dir)
{
    QList<ScriptTrack> t;
    for (int i = 1; i <= 3; ++i) {
        ScriptTrack s;
        s.name = QStringLiteral("T%1").arg(i);
        // 19201, 19202 and 19203 samples: just above the 19200 (400 ms at 48 kHz) a track must
        // have, so the files are small and still pass.
        s.wav = dir.write(QStringLiteral("t%1.wav").arg(i), corvala::test::makePcmWav(48000, 24, 19200 + i));
        // The three tracks name the same p.bmp, so overwriting it changes the picture of them all;
        // to spoil one track, set its picture field instead.
        s.picture = dir.write("p.bmp", corvala::test::plainBmp(720, 576, 0x102030));
        s.subtitle = i == 2 ? dir.write("s.bmp", corvala::test::subtitleBmp(720, 576)) : QString();
        t << s;
    }
    return t;
}

// A BMP file header and BITMAPINFOHEADER (54 bytes) claiming width x height at bits per pixel, then
// dataBytes bytes of pixels.
QByteArray bmpClaiming(qint32 width, qint32 height, int bits, quint32 compression, qint64 dataBytes)
{
    QByteArray b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    // The size field agrees with the bytes that really follow, whatever the width and height
    // claim.
    qToLittleEndian<quint32>(quint32(54 + dataBytes), b.data() + 2);
    qToLittleEndian<quint32>(54, b.data() + 10);
    qToLittleEndian<quint32>(40, b.data() + 14);
    qToLittleEndian<qint32>(width, b.data() + 18);
    qToLittleEndian<qint32>(height, b.data() + 22);
    qToLittleEndian<quint16>(1, b.data() + 26);
    qToLittleEndian<quint16>(quint16(bits), b.data() + 28);
    qToLittleEndian<quint32>(compression, b.data() + 30);
    return b + QByteArray(dataBytes, '\x40');
}

// An uncompressed true-colour TGA header claiming width x height, then dataBytes bytes of pixels.
QByteArray tgaClaiming(quint16 width, quint16 height, qint64 dataBytes)
{
    QByteArray t(18, '\0');
    t[2] = 2;
    qToLittleEndian<quint16>(width, t.data() + 12);
    qToLittleEndian<quint16>(height, t.data() + 14);
    t[16] = 24;
    return t + QByteArray(dataBytes, '\x40');
}

// Returns what loadPlan makes of a script for t. The script stays in dir as script.96k, replacing
// an earlier one; textModeExitStatus runs the program on it.
PlanCheck check(const TempFolder &dir, const QList<ScriptTrack> &t, bool pal = true)
{
    dir.write("script.96k", corvala::test::muxScript(dir.file("out"), pal, t));
    return loadPlan(dir.file("script.96k"));
}

} // namespace

class TestMuxPlan : public QObject
{
    Q_OBJECT

private slots:
    void acceptsAGoodLayout()
    {
        TempFolder dir;
        const PlanCheck c = check(dir, tracks(dir));
        QVERIFY2(c.ok(), qPrintable(c.error()));
        QCOMPARE(c->tracks.size(), 3);
        // tracks() sets no colour and no times, so these are defaults. The end at 6 s lies past
        // the 0.4 s track and is kept as it stands.
        QCOMPARE(c->tracks[1].subtitle->textRgb, 0xFFFFFFu);
        QCOMPARE(c->tracks[1].subtitle->startSeconds, 1.0);
        QCOMPARE(c->tracks[1].subtitle->endSeconds, 6.0);
        QCOMPARE(c->tracks[0].pictureSize, QSize(720, 576));
        QCOMPARE(discFit(c->estimatedBytes), DiscFit::SingleLayer);
    }

    void stopsWithOneClearMessage_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<QString>("words");
        QTest::newRow("missing wav") << "missing wav" << "Track 2 (T2): the file";
        QTest::newRow("44.1 kHz") << "44k" << "Track 3 (T3): ";
        QTest::newRow("mono") << "mono" << "channels; only stereo";
        QTest::newRow("mixed formats") << "mixed" << "all tracks of a disc need the same format";
        QTest::newRow("missing picture") << "missing picture" << "Track 1 (T1): the picture";
        QTest::newRow("unreadable picture") << "bad picture" << "cannot be read";
        QTest::newRow("missing bitmap") << "missing bitmap" << "subtitle bitmap";
        QTest::newRow("unknown colour") << "colour" << "subtitle colour 20";
        QTest::newRow("too many tracks") << "100" << "at most 99";
        // 19150 samples at 48 kHz are 398.96 ms, which the message rounds down.
        QTest::newRow("track too short for a chapter") << "short"
                                                       << "Track 2 (T2) lasts 398 ms (19150 samples); every track must last at least 400 ms "
                                                          "(19200 samples, 10 video frames)";
        QTest::newRow("unreadable script") << "script" << "Line 3 of the script";
    }

    // Spoils a good layout in the way the row names, then expects the load to fail. A row whose
    // name matches no branch here leaves the layout good and so fails the test.
    void stopsWithOneClearMessage()
    {
        QFETCH(QString, spoil);
        QFETCH(QString, words);
        TempFolder dir;
        QList<ScriptTrack> t = tracks(dir);
        if (spoil == "missing wav")
            QFile::remove(t[1].wav);
        if (spoil == "44k")
            dir.write("t3.wav", corvala::test::makePcmWav(44100, 16, 4000));
        if (spoil == "mono") {
            corvala::test::WavSpec s;
            s.channels = 1;
            s.blockAlign = 2;
            s.audio = QByteArray(4000, '\1');
            dir.write("t1.wav", corvala::test::makeWav(s));
        }
        // 4000 samples at 96 kHz are about 42 ms, too short as well, yet the row expects the
        // message about the format.
        if (spoil == "mixed")
            dir.write("t2.wav", corvala::test::makePcmWav(96000, 24, 4000));
        if (spoil == "missing picture")
            t[0].picture = dir.file("none.bmp");
        if (spoil == "bad picture")
            dir.write("p.bmp", "BM not a picture");
        if (spoil == "missing bitmap")
            t[1].subtitle = dir.file("nosub.bmp");
        // The palette has places 0 to 15, so 20 names no colour.
        if (spoil == "colour")
            t[1].colour = 20;
        if (spoil == "short")
            dir.write("t2.wav", corvala::test::makePcmWav(48000, 24, 19150));
        // The added tracks repeat track 1, files included, so only the count is wrong.
        if (spoil == "100")
            while (t.size() < 100)
                t << t[0];
        if (spoil == "script") {
            dir.write("script.96k", "Section=Settings\r\n{\r\n{\r\n");
            const PlanCheck c = loadPlan(dir.file("script.96k"));
            QVERIFY(!c.ok());
            QVERIFY2(c.error().contains(words), qPrintable(c.error()));
            return;
        }
        const PlanCheck c = check(dir, t);
        QVERIFY(!c.ok());
        QVERIFY2(c.error().contains(words), qPrintable(c.error()));
    }

    // Each rule on a picture's header, with its message; the files are written by hand from the format.
    void pictureHeaders_data()
    {
        QTest::addColumn<QString>("name");      // the picture of track 1, or s.bmp: track 2's subtitle bitmap
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("message");   // after the path; empty: taken
        QTest::addColumn<QSize>("size");
        const QByteArray full = corvala::test::plainBmp(720, 576, 0x102030);
        // Rows of 16000 x 3 = 48000 bytes, 16000 of them, and the 54-byte header make 768000054;
        // the file has 54 + 1048576.
        QTest::newRow("16000 x 16000 in 1 MB") << "p.bmp" << bmpClaiming(16000, 16000, 24, 0, 1 << 20)
            << " is cut short: its header says 16000 x 16000 pixels, which take at least 768000054 bytes, but the file has 1048630."
            << QSize();
        // A row is 2160 bytes, a multiple of 4, so none is padded and the missing byte belongs to
        // a pixel: 54 + 2160 x 576 = 1244214.
        QTest::newRow("a byte short") << "p.bmp" << full.left(full.size() - 1)
            << " is cut short: its header says 720 x 576 pixels, which take at least 1244214 bytes, but the file has 1244213."
            << QSize();
        // A row of 2 pixels is 6 bytes, padded to 8. The padding may be missing after the last
        // row, so 8 + 6 bytes are enough.
        QTest::newRow("last row unpadded") << "p.bmp" << bmpClaiming(2, 2, 24, 0, 8 + 6) << "" << QSize(2, 2);
        // 8193 one-byte pixels pad to 8196 bytes, so the file is whole and the side limit has to
        // refuse it.
        QTest::newRow("wider than the largest side") << "p.bmp" << bmpClaiming(8193, 1, 8, 0, 8196)
            << " is 8193 x 1 pixels; a picture for the disc can be at most 8192 x 8192 pixels." << QSize();
        QTest::newRow("the largest side") << "p.bmp" << bmpClaiming(8192, 1, 8, 0, 8192) << "" << QSize(8192, 1);
        // The length of run-length coded rows does not follow from width and height, so 100 bytes
        // must not count as cut short.
        QTest::newRow("run-length coded, taller than the largest side") << "p.bmp" << bmpClaiming(720, 16000, 8, 1, 100)
            << " is 720 x 16000 pixels; a picture for the disc can be at most 8192 x 8192 pixels." << QSize();
        // A top-down BMP stores its height as a negative number; the plan must still give 576.
        QTest::newRow("top-down") << "p.bmp" << corvala::test::halvesBmp(720, 576, true) << "" << QSize(720, 576);
        // The BMP format does not allow run-length coding with a negative height.
        QTest::newRow("top-down, run-length coded") << "p.bmp" << bmpClaiming(720, -576, 8, 1, 1000)
            << " cannot be read: it is not a BMP picture." << QSize();
        QTest::newRow("no width") << "p.bmp" << bmpClaiming(0, 576, 24, 0, 0) << " cannot be read: it is not a BMP picture."
                                  << QSize();
        QTest::newRow("not a BMP") << "p.bmp" << QByteArray("BM not a picture") << " cannot be read: it is not a BMP picture."
                                   << QSize();
        // TGA rows have no padding: 18 + 16000 x 16000 x 3 = 768000018.
        QTest::newRow("TGA cut short") << "p.tga" << tgaClaiming(16000, 16000, 1 << 20)
            << " is cut short: its header says 16000 x 16000 pixels, which take at least 768000018 bytes, but the file has 1048594."
            << QSize();
        QTest::newRow("TGA whole") << "p.tga" << tgaClaiming(720, 576, 720 * 576 * 3) << "" << QSize(720, 576);
        const QByteArray subtitle = corvala::test::subtitleBmp(720, 576);
        QTest::newRow("subtitle bitmap cut short") << "s.bmp" << subtitle.left(600000)
            << " is cut short: its header says 720 x 576 pixels, which take at least 1244214 bytes, but the file has 600000."
            << QSize();
    }

    // Compares the whole message, so its wording, path and numbers all count.
    void pictureHeaders()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        QFETCH(QSize, size);
        TempFolder dir;
        QList<ScriptTrack> t = tracks(dir);
        const bool bitmap = name == QLatin1String("s.bmp");
        const QString path = dir.write(name, file);
        // Track 2 already names s.bmp, so overwriting that file was enough; a picture may have a
        // new name, such as p.tga.
        if (!bitmap)
            t[0].picture = path;
        const PlanCheck c = check(dir, t);
        if (message.isEmpty()) {
            QVERIFY2(c.ok(), qPrintable(c.error()));
            QCOMPARE(c->tracks[0].pictureSize, size);
            return;
        }
        QVERIFY(!c.ok());
        // A spoiled p.bmp is the picture of all three tracks, but the message must name the first.
        const QString who = bitmap ? "Track 2 (T2): the subtitle bitmap " : "Track 1 (T1): the picture ";
        QCOMPARE(c.error(), who + path + message);
    }

    // A code with a fixed colour ignores the palette; another takes its palette entry, and there
    // is no colour if that entry is -1 or the code is 16.
    void subtitleColours()
    {
        std::array<int, 16> palette;
        palette.fill(-1);
        palette[3] = 0x112233;
        palette[4] = 0x00FF00; // the window's code wins over the palette
        QCOMPARE(subtitleColour(4, palette), std::optional<quint32>(0xFFFFFF));
        QCOMPARE(subtitleColour(2, palette), std::optional<quint32>(0xFF0000));
        QCOMPARE(subtitleColour(15, palette), std::optional<quint32>(0xFF8000));
        QCOMPARE(subtitleColour(6, palette), std::optional<quint32>(0xFF00FF));
        QCOMPARE(subtitleColour(5, palette), std::optional<quint32>(0x00FF00));
        QCOMPARE(subtitleColour(9, palette), std::optional<quint32>(0x808080));
        QCOMPARE(subtitleColour(3, palette), std::optional<quint32>(0x112233));
        QCOMPARE(subtitleColour(7, palette), std::nullopt);
        QCOMPARE(subtitleColour(16, palette), std::nullopt);
    }

    // Two sparse 2.5 GB tracks: the plan says the disc is too big for one layer and still builds it.
    void warnsAboutAnOversizedDisc()
    {
        TempFolder dir;
        QList<ScriptTrack> t = tracks(dir);
        // Track 3 is still 48 kHz and would be refused beside two 96 kHz tracks.
        t.removeLast();
        for (int i = 0; i < 2; ++i) {
            corvala::test::WavSpec s;
            s.sampleRate = 96000;
            s.bitsPerSample = 24;
            s.blockAlign = 6;
            QByteArray header = corvala::test::makeWav(s);
            // 2500000002 is a whole number of 6-byte samples (416666667) and above 2147483647, so
            // a reader that took the size as signed 32-bit would see a negative number.
            qToLittleEndian<quint32>(2'500'000'002u, header.data() + 40); // the data chunk's size
            QFile f(t[i].wav);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(header);
            // Grows the file to its claimed length without writing the audio, which keeps the test
            // quick.
            QVERIFY(f.resize(44 + 2'500'000'002LL));
        }
        const PlanCheck c = check(dir, t);
        QVERIFY2(c.ok(), qPrintable(c.error()));
        // Together about 5.0 GB: over the 4.7 GB of one layer, under the 8.5 GB of two.
        QCOMPARE(discFit(c->estimatedBytes), DiscFit::DualLayer);
        QVERIFY(planLines(*c).join('\n').contains("larger than a single-layer DVD"));
    }

    void textModeExitStatus()
    {
        TempFolder dir;
        // Called for the script it leaves in dir; the plan is not needed.
        check(dir, tracks(dir));
        QProcess p;
        p.start(CORVALA_MUX_BIN, {dir.file("script.96k"), "--text"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 2); // plan shown, nothing built
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        QVERIFY2(out.contains("3 tracks, 48 kHz 24-bit stereo, PAL"), qPrintable(out));
        // The script names out as its destination, so the folder would show that something was
        // built.
        QVERIFY(!QFileInfo::exists(dir.file("out")));

        dir.write("bad.96k", "Section=Settings\r\n{\r\n}\r\n}\r\n");
        p.start(CORVALA_MUX_BIN, {dir.file("bad.96k"), "-run"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 1);
        QVERIFY(QString::fromLocal8Bit(p.readAllStandardOutput()).contains("Line 4 of the script"));
    }
};

QTEST_MAIN(TestMuxPlan)
#include "test_mux_plan.moc"
