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
        s.wav = dir.write(QStringLiteral("t%1.wav").arg(i), corvala::test::makePcmWav(48000, 24, 19200 + i));
        s.picture = dir.write("p.bmp", corvala::test::plainBmp(720, 576, 0x102030));
        s.subtitle = i == 2 ? dir.write("s.bmp", corvala::test::subtitleBmp(720, 576)) : QString();
        t << s;
    }
    return t;
}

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
        QTest::newRow("track too short for a chapter") << "short"
                                                       << "Track 2 (T2) lasts 398 ms (19150 samples); every track must last at least 400 ms "
                                                          "(19200 samples, 10 video frames)";
        QTest::newRow("unreadable script") << "script" << "Line 3 of the script";
    }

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
        if (spoil == "mixed")
            dir.write("t2.wav", corvala::test::makePcmWav(96000, 24, 4000));
        if (spoil == "missing picture")
            t[0].picture = dir.file("none.bmp");
        if (spoil == "bad picture")
            dir.write("p.bmp", "BM not a picture");
        if (spoil == "missing bitmap")
            t[1].subtitle = dir.file("nosub.bmp");
        if (spoil == "colour")
            t[1].colour = 20;
        if (spoil == "short")
            dir.write("t2.wav", corvala::test::makePcmWav(48000, 24, 19150));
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
        t.removeLast();
        for (int i = 0; i < 2; ++i) {
            corvala::test::WavSpec s;
            s.sampleRate = 96000;
            s.bitsPerSample = 24;
            s.blockAlign = 6;
            QByteArray header = corvala::test::makeWav(s);
            qToLittleEndian<quint32>(2'500'000'002u, header.data() + 40); // the data chunk's size
            QFile f(t[i].wav);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(header);
            QVERIFY(f.resize(44 + 2'500'000'002LL));
        }
        const PlanCheck c = check(dir, t);
        QVERIFY2(c.ok(), qPrintable(c.error()));
        QCOMPARE(discFit(c->estimatedBytes), DiscFit::DualLayer);
        QVERIFY(planLines(*c).join('\n').contains("larger than a single-layer DVD"));
    }

    void textModeExitStatus()
    {
        TempFolder dir;
        check(dir, tracks(dir));
        QProcess p;
        p.start(CORVALA_MUX_BIN, {dir.file("script.96k"), "--text"});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitCode(), 2); // plan shown, nothing built
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        QVERIFY2(out.contains("3 tracks, 48 kHz 24-bit stereo, PAL"), qPrintable(out));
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
