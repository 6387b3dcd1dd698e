/*
 * Tests the planning that turns a list of tracks into one video title, the sub-picture units that
 * carry subtitles, and the text written for dvdauthor. Synthetic album plans go through planTitle,
 * and the resulting chapter frames, GOPs, subtitle spans and padding are compared with figures
 * worked out by hand from the sample and frame rates. Sub-pictures are checked in both directions:
 * an encoded picture is decoded again, and a byte stream is cut into packets and joined back. The
 * expected values rest on a 90000 Hz tick and on sample counts per frame, so both must be kept in
 * mind when a row is changed.
 */
#include "mux/input/album_plan.h"
#include "mux/stream/sub_picture.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"

#include <QTest>

#include <numeric>

using namespace corvala::mux;

namespace {

// Builds a plan with one track for each entry in lengths, given in samples at the stated rate. The
// fixed 24 bits and two channels reappear in the dvdauthor XML that xmlAndTimes expects, and the
// names in the refusal message of tooShortTracksAreRefused.
AlbumPlan album(VideoStandard standard, int rate, const QList<qint64> &lengths)
{
    AlbumPlan plan;
    plan.standard = standard;
    for (qint64 n : lengths) {
        TrackPlan t;
        // Taken before the track is appended, so numbering starts at 1 and the second track is
        // "Piece 2".
        t.number = int(plan.tracks.size()) + 1;
        t.name = QStringLiteral("Piece %1").arg(t.number);
        t.audio.sampleRate = rate;
        t.audio.bits = 24;
        t.audio.channels = 2;
        t.audio.frames = n;
        plan.tracks << t;
    }
    return plan;
}

} // namespace

class TestMuxTitle : public QObject
{
    Q_OBJECT

private slots:
    // Chapter frames hold each track's first sample; GOPs restart there and never exceed 15 frames.
    void chaptersAndGops_data()
    {
        // Qt Test runs chaptersAndGops once for each row below. A chapter frame is the sum of the
        // earlier lengths divided by the samples per frame, rounded down; the total is rounded up.
        // In the first row 480001 / 3840 gives chapter 125 and 880004 / 3840 = 229.2 gives 230
        // frames.
        QTest::addColumn<bool>("pal");
        QTest::addColumn<QList<qint64>>("lengths");
        QTest::addColumn<QList<qint64>>("chapterFrames");
        QTest::addColumn<qint64>("totalFrames");
        // 96 kHz PAL: 3840 samples a frame. Track 2 starts at sample 288001, inside frame 75.
        QTest::newRow("PAL") << true << QList<qint64>{288001, 192000, 400003} << QList<qint64>{0, 75, 125} << qint64(230);
        // A track ending exactly on a frame: the next one starts on frame 50 itself.
        QTest::newRow("PAL exact") << true << QList<qint64>{192000, 40000} << QList<qint64>{0, 50} << qint64(61);
        // NTSC: 3203.2 samples a frame at 96 kHz.
        QTest::newRow("NTSC") << false << QList<qint64>{96000, 96001, 38439} << QList<qint64>{0, 29, 59} << qint64(72);
        // Tracks of 16 and 19 frames: no GOP inside a cell shorter than 0.4 s.
        QTest::newRow("PAL 16 and 19 frames") << true << QList<qint64>{61440, 72960, 38400} << QList<qint64>{0, 16, 35}
                                              << qint64(45);
        // NTSC: 0.4 s is 12 frames; tracks of 31, 17 and 13 frames.
        QTest::newRow("NTSC 31, 17 and 13 frames") << false << QList<qint64>{99300, 54454, 38439}
                                                   << QList<qint64>{0, 31, 48} << qint64(61);
    }

    void chaptersAndGops()
    {
        QFETCH(bool, pal);
        QFETCH(QList<qint64>, lengths);
        QFETCH(QList<qint64>, chapterFrames);
        QFETCH(qint64, totalFrames);
        const AlbumPlan plan = album(pal ? VideoStandard::Pal : VideoStandard::Ntsc, 96000, lengths);
        QVERIFY(checkTrackLengths(plan));
        const TitlePlan title = planTitle(plan);
        QCOMPARE(title.totalFrames, totalFrames);
        // The frame at which the next GOP has to start. Comparing it with every GOP's first frame,
        // and at the end with the total, proves that the GOPs cover the title without gap or
        // overlap.
        qint64 next = 0;
        for (int i = 0; i < title.tracks.size(); ++i) {
            const TitleTrack &t = title.tracks[i];
            QCOMPARE(t.chapterFrame, chapterFrames[i]);
            // Within one frame of the true start, never after it.
            QVERIFY(title.frameTime(t.chapterFrame) <= title.sampleTime(t.firstSample));
            // Together with the check above this pins the chapter to the frame containing the
            // first sample. For sample 288001 at 96 kHz, frame 75 begins at sample 288000 and
            // frame 76 at 291840.
            QVERIFY(title.frameTime(t.chapterFrame + 1) > title.sampleTime(t.firstSample));
            QVERIFY(t.frames() >= kMinTrackFrames);
        }
        for (const TitleGop &g : title.gops) {
            QCOMPARE(g.firstFrame, next);
            // Each VOBU but the cell's last lasts 0.4 to 1.0 s.
            const double seconds = title.rate.seconds(g.frames);
            // A cell's last GOP takes whatever frames remain before the next chapter, so it alone
            // may fall below 0.4 s.
            const bool lastOfCell = g.firstFrame + g.frames == title.tracks[g.track].endFrame;
            QVERIFY2(g.frames >= 1 && g.frames <= kMaxGopFrames && seconds <= 1.0 && (lastOfCell || seconds >= 0.4),
                     qPrintable(QStringLiteral("GOP at frame %1: %2 frames").arg(g.firstFrame).arg(g.frames)));
            QVERIFY(g.firstFrame >= title.tracks[g.track].chapterFrame);
            QVERIFY(g.firstFrame + g.frames <= title.tracks[g.track].endFrame);
            next += g.frames;
        }
        QCOMPARE(next, totalFrames);
        // One sample is added when the album's sum is odd. The last NTSC row covers that: 99300 +
        // 54454 + 38439 = 192193, so one padding sample is expected; the other rows have even sums
        // and expect none.
        QCOMPARE(title.paddingSamples, qint64(std::accumulate(lengths.begin(), lengths.end(), qint64(0)) % 2));
    }

    void tooShortTracksAreRefused_data()
    {
        QTest::addColumn<bool>("pal");
        QTest::addColumn<qint64>("samples");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("words");
        // A sample short: the track's length and the minimum must not read the same.
        QTest::newRow("PAL 0.4 s") << true << qint64(19200) << false << QString();
        // 19199 / 48 is 399.98 ms. The track's length is rounded down to 399 and the minimum stays
        // 400, so the message cannot claim that 400 ms is less than 400 ms.
        QTest::newRow("PAL a sample short") << true << qint64(19199) << true
                                            << "lasts 399 ms (19199 samples); every track must last at least 400 ms "
                                               "(19200 samples, 10 video frames)";
        QTest::newRow("NTSC 10 frames") << false << qint64(16016) << false << QString();
        // Ten NTSC frames are 10 * 1601.6 = 16016 samples, or 333.67 ms. The minimum is rounded up
        // to 334 while the track's 333.65 ms is rounded down to 333; rounding both the same way
        // would print equal figures.
        QTest::newRow("NTSC a sample short") << false << qint64(16015) << true
                                             << "lasts 333 ms (16015 samples); every track must last at least 334 ms "
                                                "(16016 samples, 10 video frames)";
    }

    void tooShortTracksAreRefused()
    {
        QFETCH(bool, pal);
        QFETCH(qint64, samples);
        QFETCH(bool, refused);
        QFETCH(QString, words);
        // The short track sits between two tracks of one second, so the refusal has to name track
        // 2 and not simply the first or last.
        const AlbumPlan plan = album(pal ? VideoStandard::Pal : VideoStandard::Ntsc, 48000, {48000, samples, 48000});
        const Result<Done> lengths = checkTrackLengths(plan);
        const QString why = lengths.error();
        QCOMPARE(!lengths, refused);
        if (refused) {
            QVERIFY2(why.startsWith("Track 2 (Piece 2)"), qPrintable(why));
            QVERIFY2(why.contains(words), qPrintable(why));
        } else {
            // Long enough always means ten frames of its own, wherever the track starts.
            for (qint64 lead : {qint64(0), qint64(1), qint64(1919), qint64(1601)}) {
                // The leads move the start of track 2 within a frame. At 48 kHz a PAL frame has
                // 1920 samples, so 1919 starts the track on a frame's last sample: 49919 / 1920
                // rounds down to 25 and the end, 69119 / 1920, to 35, which still leaves ten
                // frames. 1601 is the similar case for NTSC's 1601.6 samples.
                const TitlePlan t = planTitle(album(pal ? VideoStandard::Pal : VideoStandard::Ntsc, 48000,
                                                   {48000 + lead, samples, 48000}));
                QVERIFY(t.tracks[1].frames() >= kMinTrackFrames);
            }
        }
    }

    // Subtitle times count from the track's start; cut where the next chapter starts, or left out.
    void subtitleSpans_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<int>("fate");
        QTest::addColumn<qint64>("spanEnd"); // ticks from the track's start
        QTest::newRow("inside") << 1.0 << 2.0 << int(SubtitleFate::Shown) << qint64(180000);
        // The track lasts 3 s, so the end is pulled back from 9 s to 3 * 90000 = 270000 ticks.
        QTest::newRow("runs past the end") << 1.0 << 9.0 << int(SubtitleFate::Cut) << qint64(270000);
        QTest::newRow("starts after the end") << 3.5 << 5.0 << int(SubtitleFate::LeftOut) << qint64(0);
        QTest::newRow("starts at the end") << 3.0 << 4.0 << int(SubtitleFate::LeftOut) << qint64(0);
        // A sub-picture shows for at least one delay unit (1024 ticks) and must end inside its track.
        QTest::newRow("starts one display unit before the end")
            << 268976.2 / 90000 << 4.0 << int(SubtitleFate::Cut) << qint64(270000);
        // 270000 - 269000 leaves 1000 ticks, too few for one unit of 1024. The row above starts at
        // tick 268976 and leaves exactly 1024. Its extra 0.2 keeps the start from falling to
        // 268975 when the seconds are multiplied by 90000 again and truncated.
        QTest::newRow("starts less than a display unit before the end")
            << 269000.0 / 90000 << 4.0 << int(SubtitleFate::LeftOut) << qint64(0);
    }

    void subtitleSpans()
    {
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(int, fate);
        QFETCH(qint64, spanEnd);
        // Track 2 starts 2 s in and lasts exactly 3 s (75 frames), so its cell ends where it ends.
        AlbumPlan plan = album(VideoStandard::Pal, 48000, {96000, 144000, 48000});
        SubtitlePlan s;
        s.startSeconds = start;
        s.endSeconds = end;
        plan.tracks[1].subtitle = s;
        const TitlePlan title = planTitle(plan);
        const TitleTrack &t = title.tracks[1];
        QCOMPARE(int(t.subtitleFate), fate);
        QCOMPARE(t.subtitle.has_value(), fate != int(SubtitleFate::LeftOut));
        if (t.subtitle) {
            // Planned times count from the start of the title: track 2 begins after 96000 samples
            // at 48 kHz, which is 2 s or 180000 ticks.
            QCOMPARE(t.subtitle->start, 180000 + qint64(start * 90000));
            QCOMPARE(t.subtitle->end, 180000 + spanEnd);
        }
        // A track without a subtitle reports None, which differs from LeftOut, where a subtitle
        // was given but could not be shown.
        QCOMPARE(title.tracks[0].subtitleFate, SubtitleFate::None);
    }

    // The encoder's units decode back to the picture, its area, colours and timing.
    void subPictureRoundTrip()
    {
        QImage overlay(720, 576, QImage::Format_ARGB32);
        overlay.fill(Qt::transparent);
        const quint32 text = 0xFF8000;
        // Mixes black blocks, text colour and transparent holes so that runs of many lengths
        // occur. On lines whose number is a multiple of 5 there is no text colour, just black and
        // transparent stretches. The painted area, x 250 to 599 and y 401 to 439, is what the unit
        // must report.
        for (int y = 401; y < 440; ++y)
            for (int x = 250; x < 600; ++x)
                overlay.setPixel(x, y, (x / 7 + y / 5) % 3 == 0 ? qRgba(0, 0, 0, 255)
                                       : (x * y) % 5 ? qRgba(0xFF, 0x80, 0x00, 255)
                                                     : qRgba(0, 0, 0, 0));
        SubPictureColours colours;
        colours.palette = {0, 5, 1, 1};
        // The duration is deliberately not a multiple of 1024: 360007 / 1024 = 351.6, so the unit
        // is expected to hold 351 steps, or 359424 ticks.
        const QByteArray unit = encodeSubPicture(overlay, text, 90000 * 4 + 7, colours);
        QVERIFY(!unit.isEmpty());
        const Result<SubPictureInfo> read = readSubPicture(unit);
        QVERIFY2(read, qPrintable(read.error()));
        const SubPictureInfo &info = *read;
        QVERIFY(info.forced);
        QCOMPARE(info.x0, 250);
        QCOMPARE(info.x1, 599);
        QCOMPARE(info.y0, 401);
        QCOMPARE(info.y1, 439);
        QCOMPARE(info.palette, (std::array<int, 4>{0, 5, 1, 1}));
        // One entry for each pixel value, like the palette: value 0 is fully transparent and the
        // other three are opaque.
        QCOMPARE(info.contrast, (std::array<int, 4>{0, 15, 15, 15}));
        QCOMPARE(info.durationTicks, qint64(351 * 1024)); // rounded down to whole 1024-tick units
        const QImage decoded = decodeSubPicture(unit);
        QCOMPARE(decoded.size(), QSize(350, 39));
        for (int y = 0; y < decoded.height(); ++y)
            for (int x = 0; x < decoded.width(); ++x) {
                // The decoded picture holds just the painted area, so its pixel (0, 0) is (250,
                // 401) in the overlay.
                const QRgb px = overlay.pixel(x + 250, y + 401);
                // Pixel values the encoder must choose: 0 for transparent, 1 for the text colour,
                // 2 for the black around it. The mask removes alpha so that the colour can be
                // compared with text.
                const int want = qAlpha(px) == 0 ? 0 : (px & 0xFFFFFF) == text ? 1 : 2;
                QCOMPARE(int(decoded.scanLine(y)[x]), want);
            }
        // Nothing to show: no unit.
        QImage empty(720, 576, QImage::Format_ARGB32);
        empty.fill(Qt::transparent);
        QVERIFY(encodeSubPicture(empty, text, 9000, colours).isEmpty());
    }

    void subPictureJoiner_data()
    {
        QTest::addColumn<QList<int>>("cuts");   // packet sizes; a negative size carries a time stamp
        QTest::addColumn<QList<int>>("wholeAt"); // the packets that complete a unit
        QTest::addColumn<int>("dropped");       // the packet that drops something, -1 none
        QTest::addColumn<int>("why");           // 1 cut short, 2 no time stamp
        // Two units of 300 bytes.
        QTest::newRow("one packet each") << QList<int>{-300, -300} << QList<int>{0, 1} << -1 << 0;
        // The first packet holds one byte, half of the two-byte size, so the joiner cannot know
        // the unit's length until the second arrives. 1 + 150 + 149 = 300 completes the unit at
        // packet 2.
        QTest::newRow("split, the size split too") << QList<int>{-1, 150, 149, -300} << QList<int>{2, 3} << -1 << 0;
        // Packet 1 both reports the loss of the first unit, 100 bytes short, and completes the
        // second.
        QTest::newRow("cut short by the next time stamp") << QList<int>{-200, -300} << QList<int>{1} << 1 << 1;
        QTest::newRow("a first packet without a time stamp") << QList<int>{100, -300} << QList<int>{1} << 0 << 2;
    }

    // Packets join into whole units whatever their sizes; what does not fit is said.
    void subPictureJoiner()
    {
        QFETCH(QList<int>, cuts);
        QFETCH(QList<int>, wholeAt);
        QFETCH(int, dropped);
        QFETCH(int, why);
        QByteArray stream;
        for (int u = 0; u < 2; ++u) {
            QByteArray unit(300, char('a' + u));
            // A unit begins with its own length, high byte first: 300 is stored as 1 and 44. The
            // rest is filled with 'a' or 'b', so a mix-up of the two units shows.
            unit[0] = char(300 >> 8);
            unit[1] = char(300 & 0xFF);
            stream += unit;
        }
        SubPictureJoiner joiner;
        QList<int> whole;
        int at = 0;
        for (int k = 0; k < cuts.size(); ++k) {
            const int n = qAbs(cuts[k]);
            const std::optional<qint64> pts = cuts[k] < 0 ? std::optional<qint64>(1000 * k) : std::nullopt;
            // A time stamp marks the start of a unit. After a packet of 200 bytes, at moves from
            // 200 to 300, so the stamped packet is fed from the second unit's beginning.
            if (cuts[k] < 0 && at % 300 != 0)
                at = (at / 300 + 1) * 300; // the cut unit's rest is lost
            const bool done = joiner.add(reinterpret_cast<const uchar *>(stream.constData() + at % 600), n, pts);
            at += n;
            // Checked after each packet: a drop has to be reported for the packet that caused it
            // and be gone again at the next.
            QCOMPARE(joiner.dropped() != SubPictureJoiner::Dropped::Nothing, k == dropped);
            if (k == dropped)
                QCOMPARE(joiner.dropped(), why == 1 ? SubPictureJoiner::Dropped::CutShort : SubPictureJoiner::Dropped::NoTimeStamp);
            if (done) {
                whole << k;
                // at already points past the packet, hence the - 1: with at = 300 the finished
                // unit is the one at offset 0, with at = 600 the one at offset 300.
                QCOMPARE(joiner.unit(), stream.mid((at - 1) / 300 % 2 * 300, 300));
                // The unit must carry the time stamp of the packet that began it, not of the one
                // that completed it. Walking back to the nearest negative size finds it; in the
                // split row packet 2 leads back to packet 0.
                int started = k;
                while (cuts[started] > 0)
                    --started;
                QCOMPARE(joiner.pts(), 1000 * started);
            }
        }
        QCOMPARE(whole, wholeAt);
    }

    void xmlAndTimes()
    {
        QCOMPARE(xmlAttribute(QStringLiteral("/a b/\"x\" & <y>'z'")), QStringLiteral("/a b/&quot;x&quot; &amp; &lt;y&gt;&apos;z&apos;"));
        // A tab becomes a character reference because an XML parser would turn a literal one in an
        // attribute into a space. Characters beyond ASCII are written as decimal references:
        // U+00E9 is 233 and U+03A9 is 937.
        QCOMPARE(xmlAttribute(QStringLiteral("/t\tab/\u00E9\u03A9")), QStringLiteral("/t&#9;ab/&#233;&#937;"));
        // XML 1.0 cannot represent the character U+0001, not even as a reference, so it has to be
        // refused rather than escaped.
        QVERIFY_THROWS_EXCEPTION(std::exception, xmlAttribute(QStringLiteral("/a\x01")));
        QCOMPARE(dvdauthorTime(0), QStringLiteral("0:00:00.000000"));
        QCOMPARE(dvdauthorTime(270000), QStringLiteral("0:00:03.000000"));
        // An NTSC frame lasts 3003 ticks; 29 of them are 87087 ticks, or 0.9676333 s, cut to six
        // decimals.
        QCOMPARE(dvdauthorTime(3003 * 29), QStringLiteral("0:00:00.967633"));
        QCOMPARE(dvdauthorTime(90000LL * 3725), QStringLiteral("1:02:05.000000"));

        // Track 2 starts at sample 288001, but its chapter is written as the start of frame 75,
        // exactly 3 s.
        const TitlePlan title = planTitle(album(VideoStandard::Pal, 96000, {288001, 192000}));
        const QString xml = dvdauthorXml(title, VideoStandard::Pal, QStringLiteral("/w/title&1.vob"),
                                         QStringLiteral("/w/palette.rgb"), true);
        QVERIFY2(xml.contains(QStringLiteral("<vob file=\"/w/title&amp;1.vob\" chapters=\"0:00:00.000000,0:00:03.000000\"/>")),
                 qPrintable(xml));
        QVERIFY(xml.contains(QStringLiteral("<pgc palette=\"/w/palette.rgb\">")));
        QVERIFY(xml.contains(QStringLiteral("<pre>audio=0; subtitle=64;</pre>")));
        QVERIFY(xml.contains(QStringLiteral("samplerate=\"96khz\" quant=\"24bps\" channels=\"2\"")));
        // With the last argument false, the pre command selects audio alone and the subtitle
        // setting is absent.
        QVERIFY(dvdauthorXml(title, VideoStandard::Ntsc, QStringLiteral("/v"), {}, false).contains(QStringLiteral("<pre>audio=0;</pre>")));
    }
};

// Supplies main. The moc include after it is needed because the Q_OBJECT class is declared in a
// source file and not in a header.
QTEST_MAIN(TestMuxTitle)
#include "test_mux_title.moc"
