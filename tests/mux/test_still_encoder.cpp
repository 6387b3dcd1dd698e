#include "mux/input/mux_error.h"
#include "mux/run/child_process.h"
#include "mux/run/still_encoder.h"
#include "mux/stream/title_plan.h"

#include "fixtures/temp_folder.h"
#include "mux_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>

using namespace corvala::mux;
using corvala::test::TempFolder;

namespace {

// An ffmpeg that notes each of its runs in a file, then runs the real one.
QString countingFfmpeg(TempFolder &dir)
{
    return corvala::test::writeProgram(dir, "bin/ffmpeg",
                                       QStringLiteral("#!/bin/sh\necho run >> '%1'\nexec ffmpeg \"$@\"\n")
                                           .arg(dir.file("runs"))
                                           .toLocal8Bit());
}

int runs(TempFolder &dir)
{
    return int(corvala::test::readAll(dir.file("runs")).count('\n'));
}

QByteArray gopBytes(const StillGop &gop)
{
    QByteArray out;
    for (int i = 0; i < gop.pictures(); ++i)
        out += gop.picture(i, i, FrameRate::of(VideoStandard::Pal));
    return out;
}

// A plain BMP that a stream of BMP files carries, but that ffmpeg cannot decode (7 bits per pixel).
QByteArray undecodableBmp()
{
    QByteArray b = corvala::test::plainBmp(720, 576, 0x808080);
    b[28] = 7;
    return b;
}

TrackPlan track(int number, const QString &picture, QSize size)
{
    TrackPlan t;
    t.number = number;
    t.name = QStringLiteral("Piece %1").arg(number);
    t.picture = picture;
    t.pictureSize = size;
    return t;
}

} // namespace

class TestStillEncoder : public QObject
{
    Q_OBJECT

private slots:
    // Distinct pictures that fit at full quality cost one ffmpeg run per worker for each picture size,
    // and each GOP is the one the picture gets when it is encoded alone; a picture used twice is
    // encoded once.
    void picturesShareRuns()
    {
        TempFolder dir;
        const QString ffmpeg = countingFfmpeg(dir);
        QList<TrackPlan> tracks;
        for (int i = 0; i < 4; ++i)
            tracks << track(i + 1, dir.write(QStringLiteral("p%1.bmp").arg(i), corvala::test::plainBmp(720, 576, 0x304880 + 0x101010 * i)),
                            {720, 576});
        tracks << track(5, dir.write("wide.bmp", corvala::test::plainBmp(800, 300, 0x806040)), {800, 300});
        tracks << track(6, tracks[0].picture, {720, 576});
        dir.mkdir("work");
        ChildRegistry children;
        StillEncoder together(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        QCOMPARE(together.fitAll(tracks, 2), QList<int>({0, 0, 0, 0, 0, 0}));
        QCOMPARE(runs(dir), 3);
        for (int i = 0; i < 5; ++i) {
            const StillGop alone = encodeStillGop(tracks[i], VideoStandard::Pal, QStringLiteral("ffmpeg"), dir.file("work"),
                                                  &children, 500000);
            QCOMPARE(gopBytes(together.gop(tracks[i], 0)), gopBytes(alone));
        }
    }

    void aLonePictureTakesOneRound_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::addColumn<int>("runs");
        QTest::newRow("plain cover: one run at full quality") << false << 1;
        QTest::newRow("busy photograph: lowered in one round of two runs") << true << 2;
    }

    // A lone picture that looks far too busy for full quality gets the steps it is likely to need
    // beside full quality, on the spare worker, so its search ends with the first round; a plain
    // cover gets no guesses.
    void aLonePictureTakesOneRound()
    {
        QFETCH(bool, busy);
        QFETCH(int, runs);
        TempFolder dir;
        const QString ffmpeg = countingFfmpeg(dir);
        const QByteArray picture = busy ? corvala::test::detailedBmp(720, 576) : corvala::test::plainBmp(720, 576, 0x304880);
        const TrackPlan t = track(1, dir.write("p.bmp", picture), {720, 576});
        dir.mkdir("work");
        ChildRegistry children;
        StillEncoder encoder(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        const int step = encoder.fitAll({t}, 2).front();
        QCOMPARE(step > 0, busy);
        QCOMPARE(::runs(dir), runs);
    }

    void picturesStayUpright_data()
    {
        QTest::addColumn<bool>("topDown");
        QTest::addColumn<bool>("shared"); // in one ffmpeg run with another picture of its size
        QTest::newRow("bottom-up, alone") << false << false;
        QTest::newRow("top-down, alone") << true << false;
        QTest::newRow("top-down, in a shared run") << true << true;
    }

    // A picture white above and black below shows so on the disc, however its rows are stored.
    void picturesStayUpright()
    {
        QFETCH(bool, topDown);
        QFETCH(bool, shared);
        TempFolder dir;
        dir.mkdir("work");
        QList<TrackPlan> tracks{track(1, dir.write("halves.bmp", corvala::test::halvesBmp(720, 576, topDown)), {720, 576})};
        if (shared)
            tracks << track(2, dir.write("grey.bmp", corvala::test::plainBmp(720, 576, 0x808080)), {720, 576});
        ChildRegistry children;
        StillEncoder encoder(VideoStandard::Pal, QStringLiteral("ffmpeg"), dir.file("work"), &children, 500000);
        const QList<int> steps = encoder.fitAll(tracks, 1);
        dir.write("still.m2v", encoder.gop(tracks[0], steps[0]).picture(0, 0, FrameRate::of(VideoStandard::Pal)));
        QProcess decode;
        decode.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                                QStringLiteral("-i"), dir.file("still.m2v"), QStringLiteral("-frames:v"),
                                                QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
                                                QStringLiteral("-pix_fmt"), QStringLiteral("gray"), QStringLiteral("-")});
        QVERIFY(decode.waitForFinished(60000));
        const QByteArray luma = decode.readAllStandardOutput();
        QCOMPARE(luma.size(), 720 * 576);
        auto rowMean = [&](int y) {
            int sum = 0;
            for (int x = 0; x < 720; ++x)
                sum += uchar(luma[y * 720 + x]);
            return sum / 720;
        };
        QVERIFY2(rowMean(100) > 200 && rowMean(476) < 40, qPrintable(QStringLiteral("%1 above, %2 below").arg(rowMean(100)).arg(rowMean(476))));
    }

    void gopRepeatsItsPicture_data()
    {
        QTest::addColumn<int>("standard");
        QTest::addColumn<int>("height");
        QTest::newRow("PAL") << int(VideoStandard::Pal) << 576;
        QTest::newRow("NTSC") << int(VideoStandard::Ntsc) << 480;
    }

    // The GOP decodes without an error into kMaxGopFrames frames that all show its I picture, and its
    // sequence header gives the rate limits.
    void gopRepeatsItsPicture()
    {
        QFETCH(int, standard);
        QFETCH(int, height);
        TempFolder dir;
        const TrackPlan t = track(1, dir.write("p.bmp", corvala::test::detailedBmp(720, height)), {720, height});
        dir.mkdir("work");
        ChildRegistry children;
        const StillGop gop = encodeStillGop(t, VideoStandard(standard), QStringLiteral("ffmpeg"), dir.file("work"),
                                            &children, 500000);
        QCOMPARE(gop.pictures(), kMaxGopFrames);
        const QByteArray bytes = gopBytes(gop);
        // bit_rate_value 1250 (x 400 bit/s), marker, vbv_buffer_size_value 112 (x 16 kbit)
        const quint32 limits = quint32(uchar(bytes[8])) << 24 | quint32(uchar(bytes[9])) << 16 | quint32(uchar(bytes[10])) << 8
                               | uchar(bytes[11]);
        QCOMPARE(limits >> 14, 1250u);
        QCOMPARE((limits >> 3) & 0x3FF, 112u);
        QVERIFY(gop.iFrameSize() > 20000);
        QVERIFY2(gop.totalSize() - gop.iFrameSize() < 14 * 400, qPrintable(QString::number(gop.totalSize())));

        dir.write("gop.m2v", bytes);
        QProcess decode;
        decode.start(QStringLiteral("ffmpeg"), {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                                                QStringLiteral("-xerror"), QStringLiteral("-i"), dir.file("gop.m2v"),
                                                QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                                QStringLiteral("yuv420p"), QStringLiteral("-")});
        QVERIFY(decode.waitForFinished(60000));
        QCOMPARE(decode.exitCode(), 0);
        QCOMPARE(decode.readAllStandardError(), QByteArray());
        const QByteArray frames = decode.readAllStandardOutput();
        const qsizetype frameBytes = 720 * height * 3 / 2;
        QCOMPARE(frames.size(), kMaxGopFrames * frameBytes);
        for (int i = 1; i < kMaxGopFrames; ++i)
            QVERIFY2(frames.mid(i * frameBytes, frameBytes) == frames.left(frameBytes), qPrintable(QString::number(i)));
    }

    void aBadPictureIsToldForItsTrack_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::newRow("not a BMP stream") << (QByteArray("BM") + QByteArray(600, '\x7f'));
        QTest::newRow("breaks the shared run") << undecodableBmp();
    }

    // A picture the shared run cannot give is encoded alone and its failure names its own track;
    // with no failure, the PSNR of the lowered pictures takes one ffmpeg run.
    void aBadPictureIsToldForItsTrack()
    {
        QFETCH(QByteArray, bad);
        TempFolder dir;
        const QString ffmpeg = countingFfmpeg(dir);
        QList<TrackPlan> tracks;
        tracks << track(1, dir.write("a.bmp", corvala::test::plainBmp(720, 576, 0x304880)), {720, 576});
        tracks << track(2, dir.write("c.bmp", corvala::test::plainBmp(720, 576, 0x806040)), {720, 576});
        tracks << track(3, dir.write("b.bmp", bad), {720, 576});
        dir.mkdir("work");
        ChildRegistry children;
        StillEncoder encoder(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        try {
            encoder.fitAll(tracks, 2);
            QFAIL("a picture ffmpeg cannot read was encoded");
        } catch (const MuxError &e) {
            QCOMPARE(e.track(), 3);
            QVERIFY2(e.reason().contains("ffmpeg failed while encoding its picture")
                         || e.reason().contains("ffmpeg wrote a still that cannot be used"),
                     qPrintable(e.reason()));
        }

        tracks[2] = track(3, dir.write("d.bmp", corvala::test::detailedBmp(720, 576)), {720, 576});
        tracks << track(4, dir.write("e.bmp", corvala::test::detailedBmp(640, 480)), {640, 480});
        StillEncoder second(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        const QList<int> steps = second.fitAll(tracks, 2);
        QCOMPARE(steps[0], 0);
        QCOMPARE(steps[1], 0);
        QVERIFY(steps[2] > 0 && steps[3] > 0);
        const int before = runs(dir);
        second.measure({{&tracks[2], steps[2]}, {&tracks[3], steps[3]}});
        QCOMPARE(runs(dir), before + 1);
        for (int i : {2, 3}) {
            const double db = second.psnr(tracks[i], steps[i]);
            QVERIFY2(db > 10 && db < 60, qPrintable(QString::number(db)));
        }
        QCOMPARE(runs(dir), before + 1);
    }

    void guessesGiveTheSameSteps_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("standard");
        QTest::newRow("PAL") << QSize(720, 576) << int(VideoStandard::Pal);
        QTest::newRow("NTSC") << QSize(720, 480) << int(VideoStandard::Ntsc);
        QTest::newRow("off-size") << QSize(1000, 500) << int(VideoStandard::Pal);
    }

    // A detailed picture searched alone, with likely steps guessed beside each round, reaches the step,
    // GOP bytes and PSNR of the same picture searched among more pictures than workers, one step a
    // round; so does a chapter's tighter opening budget, searched on from the next step.
    void guessesGiveTheSameSteps()
    {
        QFETCH(QSize, size);
        QFETCH(int, standard);
        const auto vs = VideoStandard(standard);
        TempFolder dir;
        const TrackPlan t = track(1, dir.write("p.bmp", corvala::test::detailedBmp(size.width(), size.height())), size);
        QList<TrackPlan> many{t};
        for (int i = 2; i <= 3; ++i)
            many << track(i, dir.write(QStringLiteral("o%1.bmp").arg(i), corvala::test::detailedBmp(size.width() + i, size.height())),
                          {size.width() + i, size.height()});
        dir.mkdir("alone");
        dir.mkdir("among");
        ChildRegistry children;
        StillEncoder alone(vs, QStringLiteral("ffmpeg"), dir.file("alone"), &children, 500000);
        StillEncoder among(vs, QStringLiteral("ffmpeg"), dir.file("among"), &children, 500000);

        const int step = alone.fitAll({t}, 2).front();
        QVERIFY(step > 0);
        QCOMPARE(among.fitAll(many, 2).front(), step);
        QCOMPARE(gopBytes(alone.gop(t, step)), gopBytes(among.gop(t, step)));
        QCOMPARE(alone.psnr(t, step), among.psnr(t, step));

        // An opening picture of about a third of the I picture.
        const qint64 budget = alone.gop(t, step).iFrameSize() / 3;
        const int opening = alone.fit(t, budget, step + 1);
        QCOMPARE(among.fit(t, budget, step + 1), opening);
        QCOMPARE(gopBytes(alone.gop(t, opening)), gopBytes(among.gop(t, opening)));
        QVERIFY(alone.gop(t, opening).iFrameSize() <= budget);
    }
};

QTEST_MAIN(TestStillEncoder)
#include "test_still_encoder.moc"
