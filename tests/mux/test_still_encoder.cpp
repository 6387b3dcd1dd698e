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

    void besideGivesTheSameSteps_data()
    {
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("standard");
        QTest::newRow("plain cover") << false << QSize(720, 576) << int(VideoStandard::Pal);
        QTest::newRow("detailed PAL") << true << QSize(720, 576) << int(VideoStandard::Pal);
        QTest::newRow("detailed NTSC") << true << QSize(720, 480) << int(VideoStandard::Ntsc);
        QTest::newRow("detailed off-size") << true << QSize(1000, 500) << int(VideoStandard::Pal);
    }

    // A single picture searched with a guessed next step encoded beside each step reaches the step,
    // GOP bytes and PSNR of the search that encodes one step at a time, for the share and for a
    // chapter's tighter opening budget.
    void besideGivesTheSameSteps()
    {
        QFETCH(bool, detailed);
        QFETCH(QSize, size);
        QFETCH(int, standard);
        const auto vs = VideoStandard(standard);
        TempFolder dir;
        const QString picture = dir.write("p.bmp", detailed ? corvala::test::detailedBmp(size.width(), size.height())
                                                            : corvala::test::plainBmp(size.width(), size.height(), 0x305080));
        const TrackPlan t = track(1, picture, size);
        dir.mkdir("one");
        dir.mkdir("beside");
        ChildRegistry children;
        StillEncoder oneByOne(vs, QStringLiteral("ffmpeg"), dir.file("one"), &children, 500000);
        StillEncoder beside(vs, QStringLiteral("ffmpeg"), dir.file("beside"), &children, 500000);

        const int step = oneByOne.fit(t, kMaxIFrame);
        QCOMPARE(beside.fitAll({t}, 2), QList<int>({step}));
        QCOMPARE(gopBytes(beside.gop(t, step)), gopBytes(oneByOne.gop(t, step)));
        QCOMPARE(step > 0, detailed);
        if (!detailed)
            return;
        QCOMPARE(beside.psnr(t, step), oneByOne.psnr(t, step));

        // An opening picture of about a third of the I picture, searched on from the next step.
        const qint64 budget = beside.gop(t, step).iFrameSize() / 3;
        const int opening = oneByOne.fit(t, budget, step + 1);
        QCOMPARE(beside.fit(t, budget, step + 1), opening);
        QCOMPARE(gopBytes(beside.gop(t, opening)), gopBytes(oneByOne.gop(t, opening)));
        QVERIFY(oneByOne.gop(t, opening).iFrameSize() <= budget);
    }
};

QTEST_MAIN(TestStillEncoder)
#include "test_still_encoder.moc"
