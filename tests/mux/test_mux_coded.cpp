// Dolby Digital and DTS albums: the frames pass through unchanged, back to back, one chapter per track
// on its first frame, verified by the builder's check; what DVD-Video cannot carry is refused.
#include "mux/app/plain_summary.h"
#include "mux/check/disc_checks.h"
#include "mux/input/mux_script.h"
#include "mux/run/disc_run.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/title_plan.h"

#include "coded_album.h"
#include "dvdnav_walker.h"
#include "fixtures/disc_bytes.h"
#include "fixtures/temp_folder.h"
#include "mux_fixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

using namespace corvala::mux;
using namespace corvala::test;

namespace {

QByteArray joined(const QList<QByteArray> &parts)
{
    QByteArray all;
    for (const QByteArray &p : parts)
        all += p;
    return all;
}

} // namespace

// Qt Test runs each slot ending in _data first and then its partner once per row, so the column
// names and types in a _data slot must match the QFETCH lines of its partner.
class TestMuxCoded : public QObject
{
    Q_OBJECT

private slots:
    void albumsBuildAndVerify_data()
    {
        QTest::addColumn<QStringList>("codec");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<QList<double>>("seconds");
        // Besides being the expected id on the disc, this value picks the file ending in the test:
        // 0x88 gives .dts, and the 0x80 of the AC-3 rows gives .ac3.
        QTest::addColumn<int>("subStream");
        QTest::addColumn<QString>("format");
        QTest::newRow("AC-3 5.1 448k PAL") << (kAc3 + QStringList{"-b:a", "448k"}) << 6 << true
                                           << QList<double>{2.3, 3.1, 2.05} << 0x80
                                           << "Dolby Digital 48 kHz 3/2+LFE 448 kbit/s";
        QTest::newRow("AC-3 2.0 192k NTSC") << (kAc3 + QStringList{"-b:a", "192k"}) << 2 << false
                                            << QList<double>{2.5, 2.2} << 0x80 << "Dolby Digital 48 kHz 2/0 192 kbit/s";
        QTest::newRow("DTS 5.1 1536k PAL") << (kDts + QStringList{"-b:a", "1536k"}) << 6 << true
                                           << QList<double>{2.1, 2.6, 1.9} << 0x88 << "DTS 48 kHz 3/2+LFE 1536 kbit/s";
        QTest::newRow("DTS 2.0 768k NTSC") << (kDts + QStringList{"-b:a", "768k"}) << 2 << false
                                           << QList<double>{2.4, 2.0} << 0x88 << "DTS 48 kHz 2/0 768 kbit/s";
    }

    // The title's audio stream is the files back to back, byte for byte, each chapter's cell starting
    // with its track's first frame; the check says what it proved and the summary says it in plain words.
    void albumsBuildAndVerify()
    {
        QFETCH(QStringList, codec);
        QFETCH(int, channels);
        QFETCH(bool, pal);
        QFETCH(QList<double>, seconds);
        QFETCH(int, subStream);
        QFETCH(QString, format);
        QList<QByteArray> tracks;
        for (int i = 0; i < seconds.size(); ++i)
            tracks << encodeNoise(codec, channels, 48000, seconds[i], i + 1);
        // An encode that yields nothing stops the test here, before an empty track could show up
        // as a confusing plan error.
        for (const QByteArray &t : tracks)
            QVERIFY(!t.isEmpty());
        CodedAlbum album(subStream == 0x88 ? "dts" : "ac3", pal, tracks);
        QVERIFY2(album.plan, qPrintable(album.plan.error()));

        const DiscRunOutcome out = album.build(true);
        QVERIFY2(out.ok, qPrintable(out.error + '\n' + out.toolOutput.join('\n')));
        // This asks the list for a whole line, not for part of one, so the sentence must match to
        // the final full stop.
        QVERIFY2(out.checks.contains(QStringLiteral("Audio stream: %1, as the sources.").arg(format)),
                 qPrintable(out.checks.join('\n')));
        QVERIFY(plainSummaryLines(*album.plan, out)
                    .contains(QStringLiteral("The sound on the disc is exactly that of your files, their %1 frames "
                                             "unchanged.")
                                  .arg(format)));

        // The finished folder is read a second time here, so the bytes compared below do not rest
        // on the builder's own report.
        const Walk walk = walkDisc(album.destination);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        QCOMPARE(walk.codedSubStream, subStream);
        QVERIFY(walk.audio.isEmpty());
        // The sizes are compared first because QCOMPARE prints both numbers. The content is then
        // tested with a plain ==, which spares the log a dump of the streams.
        QCOMPARE(walk.coded.size(), joined(album.files).size());
        QVERIFY(walk.coded == joined(album.files));
        const QList<WalkCell> cells = walk.cellsOf(1);
        QCOMPARE(cells.size(), tracks.size());
        // The running sum of the track sizes is where each cell must begin in the coded stream.
        // Tracks of a, b and c bytes must give 0, a and a + b; a frame put into the wrong cell
        // shifts one of these.
        qint64 before = 0;
        for (int i = 0; i < cells.size(); ++i) {
            QCOMPARE(cells[i].codedBefore, before);
            before += tracks[i].size();
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QList<QByteArray>>("tracks");
        // The ending names the files and so decides which format they are read as, whatever their
        // bytes hold.
        QTest::addColumn<QString>("ending");
        // Where a message has %1, the test puts in the album's temporary folder, which is known
        // only once the album exists.
        QTest::addColumn<QString>("message");
        const QByteArray good = encodeNoise(kAc3 + QStringList{"-b:a", "448k"}, 6, 48000, 1.0, 1);
        QByteArray damaged = good;
        // An AC-3 frame lasts 1536 samples, 32 ms at 48 kHz, so 448 kbit/s makes 1792 bytes. The
        // changed byte is 5476, inside the frame that starts at 3 * 1792 = 5376, the fourth
        // counted from 1. Flipping a single bit keeps the length and the frame start intact, so
        // the checksum is what must find it.
        damaged[3 * 1792 + 100] = char(damaged[3 * 1792 + 100] ^ 0x01);
        QTest::newRow("AC-3 at 44.1 kHz") << QList<QByteArray>{good, encodeNoise(kAc3, 2, 44100, 1.0, 2)} << "ac3"
                                          << "Track 2 (Part 2): %1/part2.ac3 is sampled at 44100 Hz; DVD-Video carries "
                                             "Dolby Digital (AC-3) at 48 kHz only.";
        QTest::newRow("AC-3 at 640 kbit/s") << QList<QByteArray>{encodeNoise(kAc3 + QStringList{"-b:a", "640k"}, 6, 48000, 1.0, 2)}
                                            << "ac3"
                                            << "Track 1 (Part 1): %1/part1.ac3 is Dolby Digital (AC-3) at 640 kbit/s; "
                                               "DVD-Video carries it up to 448 kbit/s.";
        QTest::newRow("a damaged frame") << QList<QByteArray>{good, damaged} << "ac3"
                                         << "Track 2 (Part 2): %1/part2.ac3 is damaged: the checksum of frame 4 (at byte "
                                            "5376) is wrong.";
        // Both tracks would be accepted alone; the second is refused because it differs from the
        // first, which sets the format of the disc.
        QTest::newRow("two formats") << QList<QByteArray>{good, encodeNoise(kAc3 + QStringList{"-b:a", "192k"}, 2, 48000, 1.0, 2)}
                                     << "ac3"
                                     << "Track 2 (Part 2) is Dolby Digital 48 kHz 2/0 192 kbit/s but track 1 is Dolby "
                                        "Digital 48 kHz 3/2+LFE 448 kbit/s; all tracks of a disc need the same format.";
        QTest::newRow("an AC-3 file named .dts") << QList<QByteArray>{good} << "dts"
                                                            << "Track 1 (Part 1): %1/part1.dts has no DTS frame at byte 0.";
    }

    // Before any work, naming the track.
    void refusals()
    {
        QFETCH(QList<QByteArray>, tracks);
        QFETCH(QString, ending);
        QFETCH(QString, message);
        CodedAlbum album(ending, true, tracks);
        // The constructor does not fail on a bad album: the refusal is held in plan, and no build
        // is called here.
        QVERIFY(!album.plan);
        // Calling arg() on a text without a place marker makes Qt print a warning, so the messages
        // that name no file are compared as they are.
        QCOMPARE(album.plan.error(), message.contains("%1") ? message.arg(album.dir.path()) : message);
    }

    void spoiltStreamsRefused_data()
    {
        // The first column is a keyword that selects one of the three changes in the test; the
        // second is a part of the failure text it must lead to.
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<QString>("words");
        QTest::newRow("a frame byte") << "byte" << "track 2 (Part 2): the title's audio differs from the sources";
        QTest::newRow("the frame count") << "count" << "track 2 (Part 2): an audio packet's frame count";
        QTest::newRow("the pointer") << "pointer" << "first-access-unit pointer";
    }

    // A changed byte in the middle of track 2's audio, or a changed sub-stream header, fails the check.
    void spoiltStreamsRefused()
    {
        QFETCH(QString, spoil);
        QFETCH(QString, words);
        const QStringList codec = kAc3 + QStringList{"-b:a", "448k"};
        // Track 2 must be long enough to hold ten packets: 3 s at 448 kbit/s are 168000 bytes,
        // which need over 80 packs of 2048 bytes.
        CodedAlbum album("ac3", true, {encodeNoise(codec, 6, 48000, 2.0, 1), encodeNoise(codec, 6, 48000, 3.0, 2)});
        QVERIFY2(album.plan, qPrintable(album.plan.error()));
        // The disc must be built without error first, so that a later failure can come from the
        // spoiling alone. The check is called by hand below, after the file has been changed.
        const DiscRunOutcome out = album.build(false);
        QVERIFY2(out.ok, qPrintable(out.error));

        const QString vobPath = album.destination + "/VTS_01_1.VOB";
        QByteArray vob = readFile(vobPath);
        // The tenth audio packet after the audio of track 1.
        qint64 seen = 0;
        int after = 0;
        // The file is walked one 2048-byte pack at a time. The pointer p leads into vob itself, so
        // a write through it changes the bytes that are saved afterwards.
        for (qint64 at = 0; at + 2048 <= vob.size(); at += 2048) {
            auto *p = reinterpret_cast<uchar *>(vob.data() + at);
            const Result<Pack> pack = readPack(p);
            if (!pack || pack->packets.isEmpty() || pack->packets[0].subStream != 0x80)
                continue;
            const PesPacket &pes = pack->packets[0];
            // Four bytes of sub-stream header stand before the audio in each packet: the id, the
            // frame count and a two-byte pointer. They are taken off so that seen counts audio
            // bytes and can be held against the size of track 1's file.
            seen += pes.payloadSize - 4;
            // The second test runs only when the first is false, so after starts counting at the
            // packet whose end lies beyond track 1. That packet may still hold some of track 1's
            // bytes; the tenth is well inside track 2.
            if (seen <= album.files[0].size() || ++after < 10)
                continue;
            if (spoil == "byte")
                p[pes.payloadOffset + 4 + 200] ^= 0x40;
            else if (spoil == "count")
                p[pes.payloadOffset + 1] += 1;
            else
                p[pes.payloadOffset + 3] += 1;
            break;
        }
        // Reaching 10 proves that a packet was really changed. Without this, a loop that found too
        // few packets would leave the disc whole and the failure would be blamed on the check.
        QVERIFY(after == 10);
        writeFile(vobPath, vob);
        // The title is planned from the untouched album, so the check compares the spoilt disc
        // with what should have been written.
        const TitlePlan title = planTitle(*album.plan);
        try {
            checkDisc(muxProgram(), album.destination, *album.plan, title);
            QFAIL("the spoilt disc passed the check");
        } catch (const MuxError &e) {
            // It is not enough that the check throws: the text must name the fault that was put
            // in, so a failure for another reason does not pass.
            QVERIFY2(failureText(e, *album.plan).contains(words), qPrintable(failureText(e, *album.plan)));
        }
    }
};

QTEST_MAIN(TestMuxCoded)
#include "test_mux_coded.moc"
