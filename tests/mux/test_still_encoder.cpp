#include "mux/input/mux_error.h"
#include "mux/run/child_process.h"
#include "mux/run/still_encoder.h"
#include "mux/stream/title_plan.h"

#include "fixtures/temp_folder.h"
#include "mux_fixture.h"

#include <QFile>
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
    // Distinct pictures that fit at full quality cost one ffmpeg run per batch, and each GOP is the
    // one the picture gets when it is encoded alone; a picture used twice is encoded once.
    void picturesShareOneRun()
    {
        TempFolder dir;
        const QString ffmpeg = countingFfmpeg(dir);
        QList<TrackPlan> tracks;
        tracks << track(1, dir.write("a.bmp", corvala::test::plainBmp(720, 576, 0x304880)), {720, 576});
        tracks << track(2, dir.write("b.bmp", corvala::test::plainBmp(800, 300, 0x806040)), {800, 300});
        tracks << track(3, dir.write("c.bmp", corvala::test::plainBmp(400, 576, 0x20a020)), {400, 576});
        tracks << track(4, tracks[0].picture, {720, 576});
        dir.mkdir("work");
        ChildRegistry children;
        StillEncoder together(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        const QList<int> steps = together.fitAll(tracks, 2);
        QCOMPARE(steps, QList<int>({0, 0, 0, 0}));
        QCOMPARE(runs(dir), 1);
        for (int i = 0; i < 3; ++i) {
            const StillGop alone = encodeStillGop(tracks[i], VideoStandard::Pal, QStringLiteral("ffmpeg"), dir.file("work"),
                                                  &children, 500000);
            QCOMPARE(gopBytes(together.gop(tracks[i], 0)), gopBytes(alone));
        }
    }

    // A picture the shared run cannot read is encoded alone and its failure names its own track;
    // with no failure the lowered pictures' PSNR is known once fitAll() returns.
    void aBadPictureIsToldForItsTrack()
    {
        TempFolder dir;
        const QString ffmpeg = countingFfmpeg(dir);
        QList<TrackPlan> tracks;
        tracks << track(1, dir.write("a.bmp", corvala::test::plainBmp(720, 576, 0x304880)), {720, 576});
        tracks << track(2, dir.write("b.bmp", QByteArray("BM") + QByteArray(600, '\x7f')), {720, 576});
        tracks << track(3, dir.write("c.bmp", corvala::test::plainBmp(720, 576, 0x806040)), {720, 576});
        dir.mkdir("work");
        ChildRegistry children;
        StillEncoder encoder(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        try {
            encoder.fitAll(tracks, 2);
            QFAIL("a picture ffmpeg cannot read was encoded");
        } catch (const MuxError &e) {
            QCOMPARE(e.track(), 2);
            QVERIFY2(e.reason().contains("ffmpeg failed while encoding its picture"), qPrintable(e.reason()));
        }

        tracks.removeAt(1);
        tracks << track(2, dir.write("d.bmp", corvala::test::detailedBmp(720, 576)), {720, 576});
        StillEncoder second(VideoStandard::Pal, ffmpeg, dir.file("work"), &children, 500000);
        const QList<int> steps = second.fitAll(tracks, 2);
        QCOMPARE(steps[0], 0);
        QVERIFY(steps[2] > 0);
        const int before = runs(dir);
        const double db = second.psnr(tracks[2], steps[2]);
        QVERIFY2(db > 10 && db < 60, qPrintable(QString::number(db)));
        QCOMPARE(runs(dir), before);
    }
};

QTEST_MAIN(TestStillEncoder)
#include "test_still_encoder.moc"
