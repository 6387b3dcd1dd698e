// Albums drawn from a printed seed, and fixed ones at every edge of a video frame, built whole and
// checked by the builder's own check: every chapter must carry its picture, however its track is cut.
#include "mux/stream/ps_muxer.h"
#include "mux/stream/title_plan.h"

#include "fixtures/test_seed.h"
#include "generated_album.h"
#include "mux_fixture.h"

#include <QRegularExpression>
#include <QTest>

using namespace corvala::mux;
using namespace corvala::test;

Q_DECLARE_METATYPE(corvala::test::GeneratedAlbum)

namespace {

// Shortest-length tracks, each starting the next d samples from a frame's start, d running through
// -10..-1 and 1..10; every third track has a subtitle.
GeneratedAlbum everyEdge(int sampleRate, int bits, bool pal, bool detailed)
{
    GeneratedAlbum album{sampleRate, bits, pal, detailed, {}};
    const FrameRate rate = FrameRate::of(pal ? VideoStandard::Pal : VideoStandard::Ntsc);
    const qint64 perFrame = qint64(sampleRate) * rate.den;
    auto frameStart = [&](qint64 frame) { return (frame * perFrame + rate.num - 1) / rate.num; };
    qint64 at = 0;
    qint64 frame = kMinTrackFrames + 1;
    for (int d = -10; d <= 10; ++d) {
        if (d == 0)
            continue;
        const qint64 next = frameStart(frame) + d;
        AlbumTrack t{next - at, {}};
        if (album.tracks.size() % 3 == 1)
            t.subtitle = std::pair{0.1, 0.3};
        album.tracks << t;
        at = next;
        frame += kMinTrackFrames + 1;
    }
    album.tracks << AlbumTrack{qint64(sampleRate) / 2, {}};
    return album;
}

// An ffmpeg that encodes every step at quantiser 2: no picture gets smaller than at full quality.
QString fullQualityFfmpeg(const TempFolder &dir)
{
    return writeProgram(dir, "bin/ffmpeg",
                        "#!/bin/sh\nn=$#\nprev=\nfor a in \"$@\"; do\n"
                        "  if [ \"$prev\" = -q:v ]; then set -- \"$@\" 2; else set -- \"$@\" \"$a\"; fi\n"
                        "  prev=$a\ndone\nshift $n\nexec ffmpeg \"$@\"\n");
}

// A 24-bit BMP of a smooth colour gradient.
QByteArray gradientBmp(int width, int height)
{
    QByteArray b = plainBmp(width, height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            char *p = b.data() + 54 + (qsizetype(y) * width + x) * 3;
            p[0] = char(x * 255 / (width - 1));
            p[1] = char(y * 255 / (height - 1));
            p[2] = char(128);
        }
    return b;
}

} // namespace

class TestGeneratedAlbums : public QObject
{
    Q_OBJECT

private slots:
    void buildsAndVerifies_data()
    {
        QTest::addColumn<GeneratedAlbum>("album");
        // Cut by sox from one signal: track 2 ends 2 samples before a frame (3840 samples a frame).
        QTest::newRow("96/24 PAL, tracks 288001 287997 288002")
            << GeneratedAlbum{96000, 24, true, false, {{288001, {}}, {287997, {}}, {288002, {}}}};
        QTest::newRow("every edge, 48/16 PAL") << everyEdge(48000, 16, true, false);
        QTest::newRow("every edge, 48/16 NTSC") << everyEdge(48000, 16, false, false);
        QTest::newRow("every edge, 48/24 PAL") << everyEdge(48000, 24, true, false);
        QTest::newRow("every edge, 48/24 NTSC") << everyEdge(48000, 24, false, true);
        QTest::newRow("every edge, 96/24 PAL, detailed") << everyEdge(96000, 24, true, true);
        QTest::newRow("every edge, 96/24 NTSC, detailed") << everyEdge(96000, 24, false, true);
        // Seeds that failed: a subtitle starting 3 ms before its track's end outlasted the track.
        QTest::newRow("seed 94906753, kind 4") << generateAlbum(94906753, 4);
        const quint32 seed = testSeed("generated albums");
        for (int kind = 0; kind < kAlbumKinds; ++kind) {
            const GeneratedAlbum album = generateAlbum(seed, kind);
            QTest::addRow("seed %u, kind %d: %s", seed, kind, qPrintable(album.text())) << album;
        }
    }

    // Built, checked and played by the builder: every chapter carries its picture in time, with no
    // audio of the track before and no buffer filled past the scheduler's share.
    void buildsAndVerifies()
    {
        QFETCH(GeneratedAlbum, album);
        Album a(album.sampleRate, album.bits, album.pal, album.tracks, album.detailed);
        const QString error = a.build(true);
        QVERIFY2(error.isEmpty(), qPrintable(album.text() + QLatin1Char('\n') + error));
        QVERIFY2(!a.outcome.checks.isEmpty(), "the disc was not checked");
        // Of the track before, at most the sample that shares a 24-bit pair with a track's first.
        QCOMPARE(a.outcome.spillMs.size(), album.tracks.size() - 1);
        qint64 first = 0;
        for (int i = 1; i < album.tracks.size(); ++i) {
            first += album.tracks[i - 1].samples;
            const qint64 shared = album.bits == 24 ? first % 2 : 0;
            QCOMPARE(a.outcome.spillMs[i - 1], double(shared) * 1000.0 / album.sampleRate);
        }
        QVERIFY(a.outcome.maxVideoBuffer <= kBufferUse);
        QVERIFY(a.outcome.maxAudioBuffer <= kBufferUse);
    }

    // A chapter whose picture cannot arrive in time is told by its track's timing, with what moves it.
    void tightChapterSaysWhy()
    {
        Album a(96000, 24, true, {{288001, {}}, {287997, {}}, {288002, {}}});
        a.dir.write("still.bmp", gradientBmp(720, 576));
        a.dir.write("other.bmp", gradientBmp(720, 576));
        a.options.ffmpeg = fullQualityFfmpeg(a.dir);
        QCOMPARE(chapterPictureBudget(planTitle(a.plan), 2), 10115);
        const QString error = a.build();
        static const QRegularExpression told(QStringLiteral(
            "^Track 3 \\(Part 3\\): the track starts 2 samples before the end of a video frame, which leaves its "
            "picture 10115 bytes to arrive after the last audio of track 2, and even the picture's smallest "
            "version takes (\\d+) bytes\\. Make track 2 2 samples longer or 3838 samples shorter, so that this "
            "track starts with a frame, or give this track a plainer picture\\.\n$"));
        const QRegularExpressionMatch m = told.match(error);
        QVERIFY2(m.hasMatch(), qPrintable(error));
        QVERIFY(m.captured(1).toLongLong() > 10115);
        QVERIFY(a.outcome.tool.isEmpty());
    }
};

QTEST_MAIN(TestGeneratedAlbums)
#include "test_generated_albums.moc"
