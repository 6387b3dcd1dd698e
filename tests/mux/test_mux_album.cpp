#include "mux/app/plain_summary.h"
#include "mux/app/text_progress.h"
#include "mux/check/disc_checks.h"
#include "mux/stream/ps_muxer.h"
#include "mux/stream/title_plan.h"

#include "album_fixture.h"
#include "mux_fixture.h"
#include "dvdnav_walker.h"
#include "mux/check/dvdread_handle.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <cstdarg>

using namespace corvala::mux;
using namespace corvala::test;

Q_DECLARE_METATYPE(QList<corvala::test::AlbumTrack>)

namespace {

struct AlbumCase
{
    int sampleRate;
    bool pal;
    QList<AlbumTrack> tracks;
};

// 24 tracks of about 1 s at 48 kHz, odd and even lengths; every fifth ends exactly on a PAL frame
// (1920 samples), tracks 4, 9 and 14 have subtitles: inside, running past the end, starting after it.
AlbumCase twentyFour()
{
    AlbumCase c{48000, true, {}};
    qint64 total = 0;
    for (int i = 0; i < 24; ++i) {
        qint64 len = 48000 + i * 37 + (i % 2);
        if (i % 5 == 4)
            len += (1920 - (total + len) % 1920) % 1920;
        AlbumTrack t{len, {}};
        if (i == 3)
            t.subtitle = std::pair{0.1, 0.6};
        if (i == 8)
            t.subtitle = std::pair{0.5, 3.0};
        if (i == 13)
            t.subtitle = std::pair{1.5, 2.0};
        c.tracks << t;
        total += len;
    }
    return c;
}

const QList<AlbumCase> &albums()
{
    static const QList<AlbumCase> all{
        // 96/24 PAL (3840 samples a frame): track 1 ends on frame 50; subtitles inside, past the end, after it.
        {96000, true, {{3840 * 50, std::pair{0.5, 1.5}}, {144001, std::pair{1.0, 3.0}}, {115207, std::pair{2.0, 2.5}}}},
        // 96/24 NTSC (16016 samples every 5 frames): track 1 ends on frame 50.
        {96000, false, {{16016 * 10, {}}, {100001, {}}, {120000, {}}, {77777, std::pair{0.1, 0.7}}}},
        twentyFour(),
    };
    return all;
}

} // namespace

class TestMuxAlbum : public QObject
{
    Q_OBJECT

private slots:
    void playsStraightThrough_data()
    {
        QTest::addColumn<int>("album");
        QTest::newRow("3 tracks 96/24 PAL") << 0;
        QTest::newRow("4 tracks 96/24 NTSC") << 1;
        QTest::newRow("24 tracks 48/24 PAL") << 2;
    }

    void playsStraightThrough()
    {
        QFETCH(int, album);
        const AlbumCase &c = albums()[album];
        Album a(c.sampleRate, 24, c.pal, c.tracks);
        const QString error = a.build();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const int n = int(c.tracks.size());
        const qint64 ticks = c.pal ? 3600 : 3003;
        const int frameBytes = 6;

        // Where each track starts, in samples and in 90 kHz ticks from the first frame.
        QList<qint64> first;
        qint64 total = 0;
        for (const AlbumTrack &t : c.tracks) {
            first << total;
            total += t.samples;
        }
        auto timeOf = [&](qint64 sample) { return sample * 90000 / c.sampleRate; };

        // Cells 2..n seamless without a clock break, as the IFO says.
        {
            DvdPtr disc = openDvd(a.destination);
            dvd_reader_t *dvd = disc.get();
            QVERIFY(dvd);
            ifo_handle_t *vts = ifoOpen(dvd, 1);
            QVERIFY(vts && vts->vts_pgcit);
            const pgc_t *pgc = vts->vts_pgcit->pgci_srp[0].pgc;
            QCOMPARE(int(pgc->nr_of_cells), n);
            for (int i = 1; i < n; ++i) {
                QVERIFY2(pgc->cell_playback[i].seamless_play == 1, qPrintable(QString::number(i + 1)));
                QVERIFY2(pgc->cell_playback[i].stc_discontinuity == 0, qPrintable(QString::number(i + 1)));
            }
            ifoClose(vts);
            disc.reset();
        }

        // Played through by libdvdnav from first play.
        const Walk walk = walkDisc(a.destination);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        QCOMPARE(walk.audioBits, 24);
        QCOMPARE(walk.audioChannels, 2);
        // The audio: the signal exactly, then one zero frame when the title's frame count is odd.
        const qsizetype padding = (total % 2) * frameBytes;
        QCOMPARE(walk.audio.size(), a.signal.size() + padding);
        if (walk.audio.left(a.signal.size()) != a.signal) {
            qsizetype i = 0;
            while (walk.audio[i] == a.signal[i])
                ++i;
            QFAIL(qPrintable(QStringLiteral("the played audio differs at sample frame %1").arg(i / frameBytes)));
        }
        QCOMPARE(walk.audio.mid(a.signal.size()), QByteArray(padding, '\0'));

        // Each cell in turn, chapter n on track n, its first picture the frame holding the track's first sample.
        const QList<WalkCell> cells = walk.cellsOf(1);
        QCOMPARE(cells.size(), n);
        for (int i = 0; i < n; ++i) {
            const WalkCell &cell = cells[i];
            QCOMPARE(cell.cell, i + 1);
            QCOMPARE(cell.program, i + 1);
            QCOMPARE(cell.position.chapter, i + 1);
            QVERIFY(cell.firstVideoPts);
            const qint64 picture = *cell.firstVideoPts - kStartPts;
            QVERIFY2(picture <= timeOf(first[i]) && timeOf(first[i]) < picture + ticks,
                     qPrintable(QStringLiteral("chapter %1 at %2, its track at %3").arg(i + 1).arg(picture).arg(timeOf(first[i]))));
            QVERIFY2(qAbs(cell.cellStart - timeOf(first[i])) < ticks,
                     qPrintable(QStringLiteral("cell %1 starts at %2").arg(i + 1).arg(cell.cellStart)));
            const qint64 end = i + 1 < n ? cells[i + 1].block : qint64(walk.blocks.size());
            for (qint64 b = cell.block; b < end; ++b)
                QVERIFY2(walk.blocks[size_t(b)].title == 1 && walk.blocks[size_t(b)].chapter == i + 1,
                         qPrintable(QStringLiteral("block %1").arg(b)));
        }

        // Sub-pictures only inside their tracks: one per subtitle that starts before its track ends.
        QList<int> expected, found;
        for (int i = 0; i < n; ++i)
            if (c.tracks[i].subtitle && c.tracks[i].subtitle->first * c.sampleRate < c.tracks[i].samples)
                expected << i + 1;
        for (const WalkSubPicture &spu : walk.subPictures) {
            int track = 0;
            for (int i = 0; i < n; ++i)
                if (*cells[i].firstVideoPts <= spu.start)
                    track = i + 1;
            QVERIFY(track > 0);
            QVERIFY(spu.end);
            const qint64 trackStart = kStartPts + timeOf(first[track - 1]);
            const qint64 nextChapter =
                track < n ? *cells[track].firstVideoPts : kStartPts + timeOf(total) + ticks;
            QVERIFY2(spu.start >= trackStart && *spu.end <= nextChapter,
                     qPrintable(QStringLiteral("sub-picture of track %1 from %2 to %3").arg(track).arg(spu.start).arg(*spu.end)));
            QCOMPARE(spu.start, trackStart + qint64(c.tracks[track - 1].subtitle->first * 90000 + 0.5));
            found << track;
        }
        QCOMPARE(found, expected);

        // Interlaced sequences only.
        QVERIFY(walk.sequenceExtensions > 0);
        QCOMPARE(walk.progressiveSequences, 0);

        // The full check passes, with both buffers under 95%.
        CheckReport r;
        try {
            r = checkDisc(muxProgram(), a.destination, a.plan, planTitle(a.plan));
        } catch (const MuxError &e) {
            QFAIL(qPrintable(failureText(e, a.plan)));
        }
        QVERIFY(r.maxVideoBuffer < 0.95 && r.maxAudioBuffer < 0.95);
        QCOMPARE(r.spillMs.size(), n - 1);
        qInfo("%s: buffers %.1f%% video, %.1f%% audio; spill per boundary (ms): %s", QTest::currentDataTag(),
              r.maxVideoBuffer * 100, r.maxAudioBuffer * 100,
              qPrintable([&] {
                  QStringList s;
                  for (double ms : r.spillMs)
                      s << QString::number(ms, 'f', 1);
                  return s.join(' ');
              }()));
    }

    // Each chapter cell holds exactly its own track's audio (a 24-bit pair holding the last sample of
    // one track and the first of the next goes with the next), and the chapter key starts the track at
    // its first sample.
    void eachChapterHoldsItsTrack_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QList<qint64>>("lengths");
        // Odd lengths, first samples early, middle and late in their frames (3840 samples a frame).
        QTest::newRow("96/24 PAL, detailed picture")
            << 96000 << 24 << true << true << QList<qint64>{100001, 77777, 123457, 99839, 50001, 42000};
        QTest::newRow("48/24 NTSC") << 48000 << 24 << false << false << QList<qint64>{48001, 30031, 40000, 16817, 52345};
        QTest::newRow("48/16 PAL, 10-frame tracks")
            << 48000 << 16 << true << false << QList<qint64>{19200, 19201, 19250, 19399, 19200, 21111};
    }

    void eachChapterHoldsItsTrack()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(bool, detailed);
        QFETCH(QList<qint64>, lengths);
        QList<AlbumTrack> tracks;
        for (qint64 n : lengths)
            tracks << AlbumTrack{n, {}};
        Album a(rate, bits, pal, tracks, detailed);
        const QString error = a.build();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // A detailed picture is lowered once, and its note says how far from full quality it is.
        static const QRegularExpression lowered(QStringLiteral(
            "^Track 1 \\(.*\\): the picture .*busy\\.bmp was lowered to fit the pictures' share of the disc "
            "\\(500 kbit/s\\): quantiser \\d+( and a blur of \\d+ pixels)?, PSNR \\d+\\.\\d dB against full quality\\.$"));
        QCOMPARE(a.outcome.notes.filter(lowered).size(), detailed ? 1 : 0);
        const int n = int(lengths.size());
        const int frameBytes = 2 * bits / 8;
        const int group = bits == 24 ? 2 : 1;
        QList<qint64> cellStart; // byte where each cell's audio starts in the signal
        qint64 total = 0;
        for (qint64 len : lengths) {
            cellStart << total / group * group * frameBytes;
            total += len;
        }
        const QByteArray padding((total % group) * frameBytes, '\0');
        cellStart << a.signal.size() + padding.size();
        const QByteArray whole = a.signal + padding;

        const Walk walk = walkDisc(a.destination);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        QVERIFY(walk.audio == whole);
        const QList<WalkCell> cells = walk.cellsOf(1);
        QCOMPARE(cells.size(), n);
        for (int i = 0; i < n; ++i) {
            const qint64 from = cells[i].lpcmBefore;
            const qint64 to = i + 1 < n ? cells[i + 1].lpcmBefore : walk.audio.size();
            QVERIFY2(from == cellStart[i] && to == cellStart[i + 1],
                     qPrintable(QStringLiteral("cell %1 holds audio bytes %2 to %3, its track %4 to %5")
                                    .arg(i + 1).arg(from).arg(to).arg(cellStart[i]).arg(cellStart[i + 1])));
        }

        // The chapter key: the track from its first sample (or its pair) to the end, nothing before.
        for (int chapter = 2; chapter <= n; ++chapter) {
            const Walk key = playChapter(a.destination, chapter);
            QVERIFY2(key.error.isEmpty(), qPrintable(key.error));
            QVERIFY2(!key.cells.isEmpty() && key.cells.first().cell == chapter, qPrintable(QString::number(chapter)));
            QVERIFY2(key.audio == whole.mid(cellStart[chapter - 1]),
                     qPrintable(QStringLiteral("chapter %1: %2 bytes of audio, %3 expected")
                                    .arg(chapter).arg(key.audio.size()).arg(whole.size() - cellStart[chapter - 1])));
        }

        try {
            checkDisc(muxProgram(), a.destination, a.plan, planTitle(a.plan));
        } catch (const MuxError &e) {
            QFAIL(qPrintable(failureText(e, a.plan)));
        }
    }

    // The summary says exactly where a chapter starts with one sample of the track before: at a track
    // whose first sample shares a 24-bit pair with the track before, and only there.
    void summaryTellsPairedStarts_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QList<qint64>>("lengths");
        QTest::addColumn<QString>("paired"); // what the lines say of it, empty when nothing
        QTest::newRow("48/24, tracks 2 and 3 start on an odd sample")
            << 48000 << 24 << QList<qint64>{48001, 48000, 48001, 48000, 48000}
            << ", except that at tracks 2 and 3 one sample (20.8 \u00b5s) of the track before comes first, as it "
               "shares their first 24-bit sample pair.";
        QTest::newRow("96/24, track 2 starts on an odd sample")
            << 96000 << 24 << QList<qint64>{96001, 96001, 96000}
            << ", except that at track 2 one sample (10.4 \u00b5s) of the track before comes first, as it shares its "
               "first 24-bit sample pair.";
        QTest::newRow("48/24, even starts") << 48000 << 24 << QList<qint64>{48000, 48002, 47998} << QString();
        QTest::newRow("48/16, odd starts, one sample a group") << 48000 << 16 << QList<qint64>{48001, 48001, 48001}
                                                               << QString();
    }

    void summaryTellsPairedStarts()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(QList<qint64>, lengths);
        QFETCH(QString, paired);
        QList<AlbumTrack> tracks;
        for (qint64 n : lengths)
            tracks << AlbumTrack{n, {}};
        Album a(rate, bits, true, tracks);
        const QString error = a.build(true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QStringList summary = summaryLines(a.plan, a.outcome, 1);
        const QString gapless = QStringLiteral("Gapless: one title, one chapter per track, each chapter's cell holding "
                                               "its own track's audio");
        const QString key = QStringLiteral("  Every chapter key lands on its track's cell and starts with the track's "
                                           "first sample");
        QVERIFY2(summary.contains(paired.isEmpty() ? gapless + " and nothing of the track before." : gapless + paired),
                 qPrintable(summary.join('\n')));
        QVERIFY2(summary.contains(key + (paired.isEmpty() ? QStringLiteral(".") : paired)), qPrintable(summary.join('\n')));
    }

    // The summary opens with a listener's words on a real disc, with a lowered picture and without;
    // the technical lines follow under "Details:".
    void plainSummaryTellsTheListener_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<bool>("detailed");
        QTest::addColumn<QList<qint64>>("lengths");
        QTest::addColumn<QString>("gapless");
        QTest::addColumn<QString>("pictures");
        QTest::addColumn<QStringList>("more"); // the plain words' last lines
        QTest::newRow("96/24, a detailed picture on every track, odd starts")
            << 96000 << true << QList<qint64>{100001, 77777, 123457, 99839, 50001, 42000}
            << "The tracks play one into the next with no gap. Skipping to tracks 2, 4 and 6 starts them 10.4 millionths "
               "of a second early, far too little to hear; every other track starts exactly at its beginning."
            << "The picture of tracks 1, 2, 3, 4, 5 and 6 is shown %1, so that the pictures fit in their share of the disc."
            << QStringList{"See Details for one more note."}; // the zero sample completing the last pair
        QTest::newRow("48/24, plain pictures, even starts")
            << 48000 << false << QList<qint64>{48000, 48002, 47998}
            << "The tracks play one into the next with no gap, and skipping to a track starts it exactly at its beginning."
            << "Every picture is shown at full quality." << QStringList();
    }

    void plainSummaryTellsTheListener()
    {
        QFETCH(int, rate);
        QFETCH(bool, detailed);
        QFETCH(QList<qint64>, lengths);
        QFETCH(QString, gapless);
        QFETCH(QString, pictures);
        QFETCH(QStringList, more);
        QList<AlbumTrack> tracks;
        qint64 samples = 0;
        for (qint64 n : lengths) {
            tracks << AlbumTrack{n, {}};
            samples += n;
        }
        Album a(rate, 24, true, tracks, detailed);
        const QString error = a.build(true);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qint64 written = 0;
        for (const QFileInfo &f : QDir(a.destination).entryInfoList(QDir::Files))
            written += f.size();
        if (detailed) {
            // The plain degree comes from the PSNR the note tells.
            static const QRegularExpression psnr(QStringLiteral("PSNR (\\d+\\.\\d) dB against full quality\\.$"));
            const QStringList notes = a.outcome.notes.filter(psnr);
            QCOMPARE(notes.size(), 1);
            QCOMPARE(a.outcome.lowered.size(), 1);
            QCOMPARE(QString::number(a.outcome.lowered.first().psnr, 'f', 1), psnr.match(notes.first()).captured(1));
            pictures = pictures.arg(softerText(a.outcome.lowered.first().psnr));
        }
        const QString where = QDir::cleanPath(a.destination);
        const QStringList said =
            QStringList{QStringLiteral("The disc is ready in %1.").arg(where),
                        QStringLiteral("%1 tracks, %2 in all.").arg(lengths.size()).arg(durationText(double(samples) / rate)),
                        QStringLiteral("It takes %1 and fits on a single-layer DVD (DVD-R or DVD+R).").arg(sizeText(written)),
                        gapless,
                        QStringLiteral("The sound on the disc is exactly that of your files, %1 kHz 24-bit stereo, "
                                       "sample for sample.")
                            .arg(rate / 1000),
                        pictures}
            + more;
        const QStringList summary = summaryLines(a.plan, a.outcome, 1);
        QCOMPARE(summary.mid(0, said.size()), said);
        QCOMPARE(summary.mid(said.size(), 3),
                 QStringList({QString(), "Details:", "The disc is built and verified in " + where + "."}));
    }

    // The size told before the title is muxed, in the run's step, the window's bar and the summary, is
    // the size of the VIDEO_TS files written, to the byte: with and without subtitles, with many tracks.
    void toldSizeIsWrittenSize_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<QList<AlbumTrack>>("tracks");
        QList<AlbumTrack> plain;
        for (qint64 n : {100001, 77777, 123457, 99839, 50001, 42000})
            plain << AlbumTrack{n, {}};
        QTest::newRow("6 tracks 96/24 PAL") << 96000 << 24 << true << plain;
        QTest::newRow("3 subtitled tracks 96/24 PAL") << 96000 << 24 << true << albums()[0].tracks;
        QTest::newRow("24 tracks 48/24 PAL, 3 subtitled") << 48000 << 24 << true << albums()[2].tracks;
        // 99 tracks of about half a second, each with a subtitle, some cut at the track's end.
        auto many = [](int rate) {
            QList<AlbumTrack> tracks;
            for (int i = 0; i < 99; ++i)
                tracks << AlbumTrack{rate * 6 / 10 + i * 7, std::pair{0.05, i % 3 ? 0.3 : 2.0}};
            return tracks;
        };
        QTest::newRow("99 subtitled tracks 48/16 NTSC") << 48000 << 16 << false << many(48000);
        QTest::newRow("99 subtitled tracks 96/24 PAL") << 96000 << 24 << true << many(96000);
    }

    void toldSizeIsWrittenSize()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(QList<AlbumTrack>, tracks);
        Album a(rate, bits, pal, tracks);
        const QString error = a.build();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qint64 written = 0;
        for (const QFileInfo &f : QDir(a.destination).entryInfoList(QDir::Files))
            written += f.size();
        const DiscSize &planned = a.outcome.planned;
        QCOMPARE(planned.total(), written);
        QCOMPARE(a.outcome.discBytes, written);
        // The plan's figure, told as "at most" before the stills are encoded, is an upper bound.
        QVERIFY2(a.plan.estimatedBytes >= written, qPrintable(QStringLiteral("%1 %2").arg(a.plan.estimatedBytes).arg(written)));
        QCOMPARE(a.toldSize.total(), written);
        QCOMPARE(a.toldSize.subtitles, planned.subtitles);
        QCOMPARE(planned.subtitles > 0, std::any_of(tracks.begin(), tracks.end(), [](const AlbumTrack &t) { return t.subtitle.has_value(); }));
        // The run's steps tell the counted size.
        QCOMPARE(a.steps.filter(QStringLiteral("The disc will take %1 bytes (").arg(written)).size(), 1);
        QVERIFY(a.steps.join('\n').contains(plannedSizeSteps(planned).join('\n')));
        const QStringList summary = summaryLines(a.plan, a.outcome, 1);
        QCOMPARE(summary.filter(QStringLiteral("Disc size: ")).size(), 1);
        QVERIFY2(summary.filter(QStringLiteral("Disc size: ")).first().contains(QStringLiteral(" (%1 bytes), ").arg(written)),
                 qPrintable(summary.join('\n')));
        QVERIFY2(summary.contains(QStringLiteral("Told before the title was muxed: %1 bytes; pictures %2% of the disc.")
                                      .arg(written)
                                      .arg(100.0 * double(planned.pictures) / double(written), 0, 'f', 1)),
                 qPrintable(summary.join('\n')));
    }
};

QTEST_MAIN(TestMuxAlbum)
#include "test_mux_album.moc"
