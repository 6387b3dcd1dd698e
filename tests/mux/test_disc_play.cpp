/*
 * Builds one small PAL audio disc, plays it through playDisc and checkDisc, and expects both to
 * accept it and count the right samples, chapters and VOBUs. The members filled in initTestCase
 * are shared by the later tests, so a test that needs a damaged disc changes a copy and compares
 * the refusal with a message worked out from the undamaged disc. Separate tests cover the
 * sub-picture sync calculation, the audio digest, how failures are carried through a data stream,
 * a crashing helper, a cancel during a blocked read and a spoiled build that must leave the older
 * disc untouched.
 */
#include "mux/check/disc_checks.h"
#include "mux/check/disc_play.h"
#include "mux/check/nav_checks.h"
#include "mux/check/play_request.h"
#include "mux/run/disc_run.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/title_plan.h"

#include "album_fixture.h"
#include "mux_fixture.h"
#include "fixtures/disc_bytes.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include <sys/stat.h>

using namespace corvala::mux;
using namespace corvala::test;

// QTest keeps table cells as QVariant, so a column of ShownUnit lists needs the type known to Qt's
// meta-type system.
Q_DECLARE_METATYPE(QList<ShownUnit>)

namespace {

// A navigation pack's PCI and DSI data start after their sub-stream bytes.
constexpr int kPci = 0x2D, kDsi = 0x407;
// Byte offsets from the start of the 2048-byte pack. The VOBU end address counts sectors from the
// pack itself, the cell id is one byte, and the forward pointers are a row of four-byte entries.
constexpr int kVobuEa = kDsi + 8, kCellId = kDsi + 27, kFwda = kDsi + 238, kNextVobu = kDsi + 314;
// PCI: the sequence end time and the highlight status; DSI: the first audio gap's start and length, the
// audio sync address.
constexpr int kSeqEnd = kPci + 20, kHighlight = kPci + 0x60, kAudioGap = kDsi + 52, kAudioSync = kDsi + 402;
// The audio sync addresses before it take 16 bytes: eight streams of two bytes each.
constexpr int kSubPictureSync = kAudioSync + 16;

} // namespace

// After initTestCase the members are only read. Tests that alter a disc or a plan work on copies,
// so they do not depend on the order they run in.
class TestDiscPlay : public QObject
{
    Q_OBJECT

    std::unique_ptr<Album> m_album;
    // Positions and lengths are in sample frames; one stereo 24-bit frame takes six bytes.
    TitlePlan m_title;
    // The digests of the audio that a correct playback has to reproduce.
    AudioDigests m_digests;
    QList<quint32> m_navs; // sectors of the title's navigation packs
    // Cell sectors read from the undamaged IFO; the expected values for the damaged copies are
    // worked out from them.
    IfoFacts m_facts;

private slots:
    // Runs once before the other tests; if a check in here fails, QTest runs none of them.
    void initTestCase()
    {
        // 48/24 PAL, three tracks of 1.2 to 2 s, two with subtitles: cells of 2 to 4 VOBUs.
        m_album = std::make_unique<Album>(48000, 24, true,
                                          QList<AlbumTrack>{{57601, std::pair{0.2, 0.9}}, {1920 * 40, {}},
                                                            {96002, std::pair{0.5, 9.0}}});
        const QString error = m_album->build();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_title = planTitle(m_album->plan);
        // What the muxer digests: the signal in LPCM order, the last group completed with zeros.
        QByteArray wav = m_album->signal;
        // The tracks hold 57,601 + 76,800 + 96,002 = 230,403 frames. One frame of padding makes
        // 230,404, so six zero bytes go on the end.
        wav.append(QByteArray(m_title.paddingSamples * 6, '\0'));
        QByteArray lpcm(wav.size(), '\0');
        // LPCM at 24 bits is reordered in groups of two stereo frames, 12 bytes each. The division
        // is exact only because the padding has already made the frame count even.
        wavToLpcm(wav.constData(), lpcm.data(), wav.size() / 12, 24, 2);
        // Byte positions where tracks 2 and 3 start: 57,601 * 6 = 345,606 and 134,401 * 6 =
        // 806,406. The first track needs no cut.
        QList<qint64> cuts;
        for (int i = 1; i < m_title.tracks.size(); ++i)
            cuts << m_title.tracks[i].firstSample * 6;
        AudioDigest digest(cuts);
        digest.add(lpcm.constData(), lpcm.size());
        m_digests = digest.result();

        const QByteArray vob = readFile(m_album->destination + "/VTS_01_1.VOB");
        // The VOB is a plain run of 2048-byte sectors, so the index of a pack is also the sector
        // number that the IFO tables use for it.
        for (qsizetype at = 0; at + 2048 <= vob.size(); at += 2048) {
            const Result<Pack> p = readPack(reinterpret_cast<const uchar *>(vob.constData() + at));
            if (p && p->isNav())
                m_navs << quint32(at / 2048);
        }
        const Result<IfoFacts> facts = readIfoFacts(muxProgram(), m_album->destination);
        QVERIFY2(facts, qPrintable(facts.error()));
        m_facts = *facts;
        // Later tests index this list directly, up to m_navs[3], without checking its size again.
        QVERIFY(m_navs.size() >= 8);
    }

    // Each unit is its start time, its end time and the sector that holds it. In the expected
    // value the top bit means backward and the low bits are the distance in sectors to the VOBU
    // holding the unit; 0x7FFFFFFF means the VOBU itself.
    void subPictureSyncAddress_data()
    {
        QTest::addColumn<QList<ShownUnit>>("units");
        QTest::addColumn<int>("vobu");
        // The address is an unsigned 32-bit value, and kept in 64 bits it leaves -1 free as a
        // marker.
        QTest::addColumn<qint64>("sync"); // -1: any value
        // Six VOBUs of 100 ticks, ten sectors each; cell 1 holds the first three, cell 2 the others.
        const qint64 never = std::numeric_limits<qint64>::max();
        // VOBU 2 starts at sector 20 and sector 12 lies in the VOBU that starts at 10, so the
        // address is 10 sectors back: 0x80000000 with 0x0A.
        QTest::newRow("on screen, held by an earlier VOBU") << QList<ShownUnit>{{150, 450, 12}} << 2 << qint64(0x8000000A);
        // VOBU 1 runs from tick 100 to 200, so the unit appears halfway through it. Sector 25
        // belongs to the VOBU at 20, which is 10 sectors ahead of this one at 10.
        QTest::newRow("on screen, held by a later VOBU") << QList<ShownUnit>{{150, 450, 25}} << 1 << qint64(0x0A);
        QTest::newRow("on screen, held by this VOBU") << QList<ShownUnit>{{110, 450, 12}} << 1 << qint64(0x7FFFFFFF);
        // VOBU 3 is the first of cell 2, while sector 25 is in cell 1. The address does not reach
        // across the cell border, even for a unit that is never taken off.
        QTest::newRow("on screen, held by the cell before") << QList<ShownUnit>{{250, never, 25}} << 3 << qint64(0x7FFFFFFF);
        // VOBU 3 covers ticks 300 up to 400, so a start at 399 still counts as inside it, and
        // sector 41 leads to the VOBU at 40.
        QTest::newRow("on screen from the VOBU's last tick") << QList<ShownUnit>{{399, 450, 41}} << 3 << qint64(0x0A);
        // VOBU 2 starts at tick 200, exactly when the unit ends, and the unit still counts: sector
        // 1 is in the VOBU at 0, which is 20 (0x14) sectors back.
        QTest::newRow("taken off at the VOBU's start") << QList<ShownUnit>{{150, 200, 1}} << 2 << qint64(0x80000014);
        QTest::newRow("none on screen, none to come") << QList<ShownUnit>{{0, 50, 1}} << 2 << qint64(0x7FFFFFFF);
        QTest::newRow("none on screen, the next comes during it")
            << QList<ShownUnit>{{0, 50, 1}, {350, 380, 41}} << 3 << qint64(0x0A);
        // The next unit starts at 450, after this VOBU's end at 400, so the VOBU points at itself
        // instead of ahead.
        QTest::newRow("none on screen, the next comes later")
            << QList<ShownUnit>{{0, 50, 1}, {450, 480, 41}} << 3 << qint64(0x7FFFFFFF);
        // VOBU 3 starts at sector 30 and the answer is 0x14, 20 sectors ahead. That is the VOBU at
        // 50 with the second unit, not the one at 40 with the first.
        QTest::newRow("before the first of two: the second's VOBU")
            << QList<ShownUnit>{{450, 480, 45}, {520, 580, 55}} << 3 << qint64(0x14);
        QTest::newRow("before the only one: any value") << QList<ShownUnit>{{450, 480, 45}} << 3 << qint64(-1);
        // With no units at all the address is plain 0, which differs from the value for a VOBU
        // that points at itself.
        QTest::newRow("no units") << QList<ShownUnit>{} << 3 << qint64(0);
    }

    // The sub-picture sync address is the one dvdauthor writes: the subtitled99 album's 1,683 VOBUs
    // cover the cases inside a cell; this table covers them and the others.
    void subPictureSyncAddress()
    {
        QFETCH(QList<ShownUnit>, units);
        QFETCH(int, vobu);
        QFETCH(qint64, sync);
        std::vector<SyncVobu> vobus;
        // The fields are first sector, start tick, end tick and cell index. The integer division
        // puts VOBUs 0 to 2 in cell 0 and 3 to 5 in cell 1.
        for (int i = 0; i < 6; ++i)
            vobus.push_back(SyncVobu{quint32(10 * i), 100 * i, 100 * (i + 1), i / 3});
        const std::optional<quint32> got = subPictureSync(vobus, std::vector<ShownUnit>(units.begin(), units.end()), vobu);
        // Where no particular value is required, subPictureSync has to return nothing. In the
        // other rows a missing result becomes 0xDEAD, which matches no expected value and so fails
        // the comparison.
        if (sync < 0)
            QVERIFY(!got);
        else
            QCOMPARE(qint64(got.value_or(0xDEAD)), sync);
    }

    // Pieces of any size give the digests of the whole; one changed byte changes its block only.
    void digestsTheStreamInAnyPieces()
    {
        // Two full blocks and a short one of 1,001 bytes, so a partly filled last block is covered
        // as well.
        QByteArray bytes(qsizetype(kAudioDigestBlock) * 2 + 1001, '\0');
        // The bytes must differ between the first two blocks, otherwise the check that their
        // digests differ could not hold.
        for (qsizetype i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 2654435761u) >> 13);
        AudioDigest whole;
        whole.add(bytes.constData(), bytes.size());
        AudioDigest pieces;
        // The pieces grow as 1, 8, 15, 22 bytes and so on, and the remainder by 4093 keeps them
        // from growing without end. The last one is cut to the bytes that are left.
        for (qsizetype at = 0, step = 1; at < bytes.size(); at += step, step = step % 4093 + 7)
            pieces.add(bytes.constData() + at, std::min<qsizetype>(step, bytes.size() - at));
        const AudioDigests a = whole.result(), b = pieces.result();
        QCOMPARE(a.bytes, bytes.size());
        QCOMPARE(a.blocks.size(), 3);
        QCOMPARE(b.blocks, a.blocks);
        QVERIFY(a.blocks[0] != a.blocks[1]);

        // Flips a single bit inside the second block, so only the middle digest may change.
        bytes[kAudioDigestBlock + 5] = char(bytes[kAudioDigestBlock + 5] ^ 1);
        AudioDigest changed;
        changed.add(bytes.constData(), bytes.size());
        const AudioDigests c = changed.result();
        QCOMPARE(c.blocks[0], a.blocks[0]);
        QVERIFY(c.blocks[1] != a.blocks[1]);
        QCOMPARE(c.blocks[2], a.blocks[2]);
        // Zeros added at the end are not nothing.
        AudioDigest longer;
        // Starts from the same changed bytes as c, so the one extra zero is the only difference
        // between the two.
        longer.add(bytes.constData(), bytes.size());
        longer.add("\0", 1);
        QVERIFY(longer.result().blocks.last() != c.blocks.last());
    }

    void playsTheBuiltDisc()
    {
        // The last argument turns the strict chapter key check on or off; here it is off.
        const PlayReport r = playDisc(muxProgram(), m_album->destination, m_title, m_digests, false);
        QVERIFY2(r.ok(), qPrintable(r.failure ? r.failure->reason() : QString()));
        QCOMPARE(r.chapters, 3);
        QCOMPARE(r.samples, m_title.totalSamples + m_title.paddingSamples);
        // Each VOBU begins with one navigation pack, so the packs found by scanning the VOB must
        // equal the VOBUs played.
        QCOMPARE(r.vobus, m_navs.size());
        QCOMPARE(r.chapterKeyOffset.size(), 3);
        // Only the first chapter has to start exactly on its track here; chapter 2 starts one
        // frame early, which the chapter key test below pins down.
        QCOMPARE(r.chapterKeyOffset[0], 0);
        const QString all = r.checks.join('\n');
        for (const char *words :
             {"Played from first play to the end as a player would: 3 chapters, 9 VOBUs each once and in order, "
              "230,404 samples, equal to the album, with no still, pause or wait, and the stop after the last track.",
              "the search pointers 0.5 to 120 s forward and back", "Every chapter key lands on its track's cell"})
            QVERIFY2(all.contains(QLatin1String(words)), qPrintable(all));

        // The whole check says the same.
        CheckReport c;
        // checkDisc throws a MuxError where playDisc puts the failure in its report, so the
        // exception is caught to show its text in the test log.
        try {
            c = checkDisc(muxProgram(), m_album->destination, m_album->plan, m_title, nullptr, {}, m_digests);
        } catch (const MuxError &e) {
            QFAIL(qPrintable(failureText(e, m_album->plan)));
        }
        QVERIFY(c.checks.join('\n').contains("Played from first play to the end as a player would: 3 chapters"));
    }

    // The first column picks a branch in the test below, and the second is text the message must
    // contain. Sector numbers depend on how the disc was laid out, so they stay as %1, %2 and so
    // on until the branch fills them in.
    void refusesWhatAPlayerDoesWrong_data()
    {
        QTest::addColumn<QString>("spoil");
        QTest::addColumn<QString>("words");
        QTest::newRow("still after cell 1") << "still" << "track 1 (Part 1): its cell ends with a still of 3 s: a player holds the picture in silence after the track.";
        QTest::newRow("next VOBU two ahead") << "next vobu" << "track 2 (Part 2): a player skips sectors %1 to %2 of the track (%3 sectors, 1 VOBU): the navigation pack at sector %4";
        QTest::newRow("VOBU end address short") << "vobu end" << "track 2 (Part 2): a player skips sectors %1 to %2 of the track (10 sectors, 0 VOBUs)";
        // The mode is printed in hexadecimal: it is the byte 0x82 that the branch writes.
        QTest::newRow("random playback mode") << "random" << "Checking the disc: the title's program chain plays its programs in random or shuffled order (playback mode 82): a player plays the tracks out of order.";
        QTest::newRow("still at the end") << "pgc still" << "track 3 (Part 3): the title's program chain ends with a still of 5 s: a player holds the last picture in silence before it stops.";
        QTest::newRow("post-command jumps back") << "post" << "track 3 (Part 3): the title's post-command is 30 02 00 00 00 01 00 00 instead of Exit: a player does not stop after the last track.";
        QTest::newRow("forbidden keys") << "uops" << "the title's program chain forbids user operations: a player refuses keys";
        QTest::newRow("cell 1 ends early") << "cell end" << "track 1 (Part 1): its cell ends at sector %1, %2 sectors before the next cell starts: a player skips what lies between.";
        QTest::newRow("chapter table") << "ptt" << "track 2 (Part 2): its chapter points at program 3 of program chain 1: a player's chapter key 2 starts another track.";
        QTest::newRow("cell address table") << "c_adt" << "track 2 (Part 2): the cell address table gives its cell as cell 2 of VOB 1 at sectors %1 to %2, the program chain at %3 to %2";
        // QString::arg replaces every %1 at once, so both counts come from a single argument. They
        // are equal because the damage changes one address and leaves the length of the map alone.
        QTest::newRow("VOBU address map") << "admap" << "the VOBU address map lists %1 VOBUs where the title has %1, the first wrong one at sector %2 instead of %3";
        QTest::newRow("time map") << "tmap" << "the time map sends 2.000 s to sector %1 instead of the VOBU at %2: a player's time search lands on the wrong place.";
        QTest::newRow("search pointer") << "fwda" << "track 1 (Part 1): the navigation pack at sector 0 points forward 1 s to %1 sectors away: a player scanning forward lands off the VOBU playing then.";
        QTest::newRow("cell id") << "cell id" << "track 2 (Part 2): the navigation pack at sector %1 says its VOBU belongs to cell 3 of VOB 1 instead of cell 2 of VOB 1";
        // The text stops before the times themselves, so this row does not pin their values.
        QTest::newRow("VOBU time") << "ptm" << "track 2 (Part 2): the navigation pack at sector %1 gives its VOBU the time";
        QTest::newRow("audio byte") << "audio" << "track 3 (Part 3): the audio a player plays differs from the album's between";
        QTest::newRow("highlight") << "highlight" << "track 2 (Part 2): the navigation pack at sector %1 carries highlight information for 0 buttons: a player shows buttons or a highlight over the picture.";
        QTest::newRow("sequence end") << "seq end" << "track 2 (Part 2): the navigation pack at sector %1 says the video ends at %2 s: a player takes the picture to end before the album does.";
        QTest::newRow("audio gap") << "gap" << "track 2 (Part 2): the navigation pack at sector %1 declares an audio gap of 0.100 s at %2 s: a player leaves a gap in the sound.";
        QTest::newRow("audio sync") << "sync" << "track 2 (Part 2): the navigation pack at sector %1 points its audio sync to %2 instead of %3: a player that starts here finds the sound at the wrong place.";
        QTest::newRow("reference picture end") << "ref" << "track 2 (Part 2): the navigation pack at sector %1 gives the ends of its reference pictures as %2, %2 and %2 sectors on, where they end %3, %4 and %5 sectors on: a player scanning forward or back shows a broken picture.";
        QTest::newRow("second and third reference picture ends, in order") << "ref2" << "track 2 (Part 2): the navigation pack at sector %1 gives the ends of its reference pictures as %2, %3 and %4 sectors on, where they end %5, %6 and %7 sectors on: a player scanning forward or back shows a broken picture.";
        QTest::newRow("sub-picture sync") << "sp sync" << "track 2 (Part 2): the navigation pack at sector %1 points its sub-picture sync to the VOBU %2 sectors back instead of its own VOBU: a player that starts here shows the wrong subtitle or none.";
        QTest::newRow("button colours") << "buttons" << "track 2 (Part 2): the navigation pack at sector %1 carries button colours or buttons: a player shows a menu over the picture.";
        QTest::newRow("cell's last VOBU") << "last vobu" << "track 2 (Part 2): its cell gives its last VOBU as the one at sector %1 instead of %2: a player that steps back from the next track or ends the cell lands off a VOBU.";
        QTest::newRow("time map table's end") << "tmapt end" << "Checking the disc: the time map table says it ends at byte %1, where its maps end at %2: a player reads past them or misses some.";
        QTest::newRow("time map cell change") << "tmap mark" << "track 1 (Part 1): the time map does not mark a cell change between 1.000 and 2.000 s: a player's time search runs on across the track change.";
    }

    // Each spoil of the navigation a player follows gets its own message; the whole check refuses it too.
    void refusesWhatAPlayerDoesWrong()
    {
        QFETCH(QString, spoil);
        QFETCH(QString, words);
        TempFolder copy;
        const QString folder = m_album->copyDisc(copy);
        // Both files are changed in memory and written back together after the branches. Where a
        // branch first compares the old value, it proves that the offset hits the intended field
        // before overwriting it.
        QByteArray ifo = readFile(folder + "/VTS_01_0.IFO");
        QByteArray vob = readFile(folder + "/VTS_01_1.VOB");
        const QList<IfoCell> &cells = m_facts.cells;
        // The VOBUs of cell 2.
        QList<quint32> cell2;
        for (quint32 s : m_navs)
            if (s >= cells[1].firstSector && s <= cells[1].lastSector)
                cell2 << s;
        // The branches use the first three VOBUs of cell 2: the one to damage, and its neighbours
        // on either side for the distances.
        QVERIFY(cell2.size() >= 3);
        auto nav = [&](quint32 sector, int offset) { return qsizetype(sector) * 2048 + offset; };

        if (spoil == "still") {
            // Byte 2 of a cell's playback entry is its still time in seconds.
            ifo[cellEntry(ifo, 1) + 2] = 3;
        } else if (spoil == "next vobu") {
            // The low 30 bits are the distance in sectors and the top bits are flags, so the flags
            // are masked off before comparing.
            QCOMPARE(be(vob, nav(cell2[0], kNextVobu), 4) & 0x3FFFFFFF, cell2[1] - cell2[0]);
            // Points from the first VOBU straight to the third. The sectors from cell2[1] to
            // cell2[2] - 1 are then never reached, and those are the numbers the message gives.
            putBe(vob, nav(cell2[0], kNextVobu), 4, 0x80000000u | (cell2[2] - cell2[0]));
            words = words.arg(cell2[1]).arg(cell2[2] - 1).arg(cell2[2] - cell2[1]).arg(cell2[0]);
        } else if (spoil == "vobu end") {
            const qsizetype at = nav(cell2[1], kVobuEa);
            // The end address is the last sector counted from the navigation pack, hence the - 1.
            // Taking 10 off it loses the ten sectors just before the next VOBU.
            QCOMPARE(be(vob, at, 4), cell2[2] - cell2[1] - 1);
            putBe(vob, at, 4, be(vob, at, 4) - 10);
            words = words.arg(cell2[2] - 10).arg(cell2[2] - 1);
        } else if (spoil == "random") {
            // Playback mode 0 plays the programs in order.
            QCOMPARE(uchar(ifo[titlePgc(ifo) + 0xA2]), 0);
            ifo[titlePgc(ifo) + 0xA2] = char(0x82);
        } else if (spoil == "pgc still") {
            ifo[titlePgc(ifo) + 0xA3] = 5;
        } else if (spoil == "post") {
            // The command table's offset counts from the start of the program chain. The table
            // opens with the number of pre-commands, then the number of post-commands, each in two
            // bytes.
            const qsizetype commands = titlePgc(ifo) + be(ifo, titlePgc(ifo) + 0xE4, 2);
            QCOMPARE(be(ifo, commands + 2, 2), 1u); // one post-command, after the pre-commands
            // Commands are eight bytes long and follow an eight-byte header, with the pre-commands
            // first. With one pre-command, for example, the post-command would be at commands +
            // 16.
            const qsizetype post = commands + 8 + be(ifo, commands, 2) * 8;
            QCOMPARE(ifo.mid(post, 8), QByteArray("\x30\x01\0\0\0\0\0\0", 8)); // Exit
            ifo.replace(post, 8, QByteArray("\x30\x02\0\0\0\x01\0\0", 8)); // JumpTT 1
        } else if (spoil == "uops") {
            // Sets one bit of the 32-bit mask of forbidden user operations; a single forbidden key
            // is enough to be refused.
            putBe(ifo, titlePgc(ifo) + 0x08, 4, 2);
        } else if (spoil == "cell end") {
            // Cell 1 now ends after its first VOBU. The sectors from m_navs[1] up to the start of
            // cell 2 belong to no cell, which gives the count in the message.
            putBe(ifo, cellEntry(ifo, 1) + 20, 4, m_navs[1] - 1);
            words = words.arg(m_navs[1] - 1).arg(cells[1].firstSector - m_navs[1]);
        } else if (spoil == "ptt") {
            const qsizetype srpt = ifoTable(ifo, kPttSrpt);
            // The title's chapter list is found through the offset at byte 8. Each chapter takes
            // four bytes, so + 4 reaches chapter 2.
            const qsizetype chapter2 = srpt + be(ifo, srpt + 8, 4) + 4;
            QCOMPARE(be(ifo, chapter2, 4), 0x00010002u);
            // 0x00010002 is program chain 1, program 2. Only the low half is changed, so the
            // chapter still names the right chain but the wrong program.
            putBe(ifo, chapter2 + 2, 2, 3);
        } else if (spoil == "c_adt") {
            // An eight-byte header and one twelve-byte entry come before the entry for cell 2; its
            // start sector is four bytes in.
            const qsizetype entry = ifoTable(ifo, kCellAdt) + 8 + 12;
            QCOMPARE(be(ifo, entry + 4, 4), cells[1].firstSector);
            putBe(ifo, entry + 4, 4, cells[1].firstSector + 1);
            words = words.arg(cells[1].firstSector + 1).arg(cells[1].lastSector).arg(cells[1].firstSector);
        } else if (spoil == "admap") {
            // A four-byte header, then one four-byte sector for each VOBU: this is the entry of
            // the fourth.
            const qsizetype at = ifoTable(ifo, kVobuAdmap) + 4 + 4 * 3;
            QCOMPARE(be(ifo, at, 4), m_navs[3]);
            putBe(ifo, at, 4, m_navs[3] + 1);
            words = words.arg(m_navs.size()).arg(m_navs[3] + 1).arg(m_navs[3]);
        } else if (spoil == "tmap") {
            const qsizetype tmapt = ifoTable(ifo, kTmapt);
            // Map entries start four bytes into the map, and the first stands for one time unit,
            // not for zero. With a unit of one second, map + 4 is 1 s and map + 8 is 2 s.
            const qsizetype map = tmapt + be(ifo, tmapt + 8, 4);
            QCOMPARE(uchar(ifo[map]), 1); // one entry a second
            const quint32 second = be(ifo, map + 8, 4) & 0x7FFFFFFF;
            const quint32 first = be(ifo, map + 4, 4);
            // The entry for 2 s now repeats the one for 1 s. The top bit is a flag and not part of
            // the sector, so the message takes both numbers without it.
            putBe(ifo, map + 8, 4, first);
            words = words.arg(first & 0x7FFFFFFF).arg(second);
        } else if (spoil == "fwda") {
            const qsizetype at = nav(0, kFwda + 17 * 4); // 1 s forward
            // From sector 0 a distance is the same as a sector number, so the VOBU playing 1 s
            // later is simply m_navs[1].
            QCOMPARE(be(vob, at, 4) & 0x3FFFFFFF, m_navs[1]);
            putBe(vob, at, 4, 0x80000000u | (m_navs[1] + 1));
            words = words.arg(m_navs[1] + 1);
        } else if (spoil == "cell id") {
            QCOMPARE(uchar(vob[nav(cell2[1], kCellId)]), 2);
            vob[nav(cell2[1], kCellId)] = 3;
            words = words.arg(cell2[1]);
        } else if (spoil == "ptm") {
            const qsizetype at = nav(cell2[1], kPci + 12);
            // Times run at 90 kHz, so 3600 is 0.04 s, one PAL picture.
            putBe(vob, at, 4, be(vob, at, 4) + 3600);
            words = words.arg(cell2[1]);
        } else if (spoil == "highlight") {
            putBe(vob, nav(cell2[1], kHighlight), 2, 1);
            words = words.arg(cell2[1]);
        } else if (spoil == "seq end") {
            // The field at + 16 is the time this VOBU ends. Copied into the sequence end, it makes
            // the video seem to stop here, although the cell goes on.
            const quint32 end = be(vob, nav(cell2[1], kPci + 16), 4);
            putBe(vob, nav(cell2[1], kSeqEnd), 4, end);
            // The title's time zero lies at 45000 on the 90 kHz clock. A value of 225000, for
            // example, reads as (225000 - 45000) / 90000 = 2.000 s.
            words = words.arg(cell2[1]).arg(QString::number((end - 45000) / 90000.0, 'f', 3));
        } else if (spoil == "gap") {
            const quint32 start = be(vob, nav(cell2[1], kPci + 12), 4);
            putBe(vob, nav(cell2[1], kAudioGap), 4, start);
            // The length of the gap is eight bytes after its start time; 9000 ticks are 0.100 s.
            putBe(vob, nav(cell2[1], kAudioGap + 8), 4, 9000);
            words = words.arg(cell2[1]).arg(QString::number((start - 45000) / 90000.0, 'f', 3));
        } else if (spoil == "sync") {
            const quint32 sync = be(vob, nav(cell2[1], kAudioSync), 2);
            // The address must be a plain forward distance: with the top bit set, adding one would
            // move it further back, not further ahead.
            QVERIFY(sync > 0 && sync < 0x8000);
            putBe(vob, nav(cell2[1], kAudioSync), 2, sync + 1);
            words = words.arg(cell2[1]).arg(sync + 1, 4, 16, QChar('0')).arg(sync, 4, 16, QChar('0'));
        } else if (spoil == "ref") {
            // All three one sector after the first's end, still in order and inside the VOBU.
            const quint32 end = be(vob, nav(cell2[1], kDsi + 12), 4);
            // arg fills the lowest free number first, so the sector and the wrong value shared by
            // all three ends go in before the loop adds the true ends as %3 to %5.
            words = words.arg(cell2[1]).arg(end + 1);
            for (int k = 0; k < 3; ++k) {
                // The true end is read before the next line overwrites it.
                words = words.arg(be(vob, nav(cell2[1], kDsi + 12 + 4 * k), 4));
                putBe(vob, nav(cell2[1], kDsi + 12 + 4 * k), 4, end + 1);
            }
        } else if (spoil == "ref2") {
            // The first right, the second and third one sector late: still in order and inside the VOBU.
            quint32 r[3];
            for (int k = 0; k < 3; ++k)
                r[k] = be(vob, nav(cell2[1], kDsi + 12 + 4 * k), 4);
            // The third end moves one sector on, so there must be room for it before the end of
            // the VOBU; otherwise this would no longer be a test of the ends alone.
            QVERIFY(r[2] + 1 <= be(vob, nav(cell2[1], kDsi + 8), 4));
            putBe(vob, nav(cell2[1], kDsi + 16), 4, r[1] + 1);
            putBe(vob, nav(cell2[1], kDsi + 20), 4, r[2] + 1);
            words = words.arg(cell2[1]).arg(r[0]).arg(r[1] + 1).arg(r[2] + 1).arg(r[0]).arg(r[1]).arg(r[2]);
        } else if (spoil == "sp sync") {
            // Track 2 has no subtitle, and track 1's is over: the VOBU points at itself.
            const qsizetype at = nav(cell2[1], kSubPictureSync);
            QCOMPARE(be(vob, at, 4), 0x7FFFFFFFu);
            // The top bit marks a backward address, here to the first VOBU of the cell.
            putBe(vob, at, 4, 0x80000000u | (cell2[1] - cell2[0]));
            words = words.arg(cell2[1]).arg(cell2[1] - cell2[0]);
        } else if (spoil == "buttons") {
            QCOMPARE(uchar(vob[nav(cell2[1], kHighlight + 0x16)]), 0);
            // The highlight status is left as built, so the check has to look at the colour bytes
            // themselves and not only at the status.
            vob[nav(cell2[1], kHighlight + 0x16)] = char(0x11); // the first button colour
            words = words.arg(cell2[1]);
        } else if (spoil == "last vobu") {
            // Bytes 16 to 19 of the cell entry hold the first sector of its last VOBU, and the
            // cell's last sector follows at byte 20.
            const qsizetype at = cellEntry(ifo, 2) + 16;
            QCOMPARE(be(ifo, at, 4), cell2.last());
            putBe(ifo, at, 4, cell2[0]);
            words = words.arg(cell2[0]).arg(cell2.last());
        } else if (spoil == "tmapt end") {
            const qsizetype at = ifoTable(ifo, kTmapt) + 4;
            const quint32 end = be(ifo, at, 4);
            // The maps stay as they are and only the stated end moves four bytes on, the length of
            // one entry.
            putBe(ifo, at, 4, end + 4);
            words = words.arg(end + 4).arg(end);
        } else if (spoil == "tmap mark") {
            const qsizetype tmapt = ifoTable(ifo, kTmapt);
            const qsizetype map = tmapt + be(ifo, tmapt + 8, 4);
            QCOMPARE(be(ifo, map + 4, 4) >> 31, 1u); // entry 1 s in cell 1, entry 2 s in cell 2
            // Track 1 ends at 1.2 s, so the cell changes between the entries for 1 s and 2 s, and
            // the top bit of the first marks it. Only that bit is cleared; the sector stays right.
            putBe(ifo, map + 4, 4, be(ifo, map + 4, 4) & 0x7FFFFFFF);
        } else if (spoil == "audio") {
            // One LPCM byte in the middle of cell 3.
            for (quint32 s = (cells[2].firstSector + cells[2].lastSector) / 2;; ++s) {
                auto *p = reinterpret_cast<uchar *>(vob.data() + qsizetype(s) * 2048);
                const Result<Pack> pack = readPack(p);
                QVERIFY2(pack, qPrintable(QString("%1 %2 %3").arg(s).arg(pack.error()).arg(vob.size())));
                const PesPacket &pes = pack->packets[0];
                // Navigation and video packs may come first, so the search goes on to the first
                // LPCM pack. The size condition keeps the changed byte inside the payload and past
                // the LPCM header, so it is sound data that changes.
                if (pes.streamId == 0xBD && pes.subStream == 0xA0 && pes.payloadSize > kLpcmHeaderBytes + 40) {
                    p[pes.payloadOffset + kLpcmHeaderBytes + 40] ^= 0x04;
                    break;
                }
            }
        }
        writeFile(folder + "/VTS_01_0.IFO", ifo);
        // The backup gets the same bytes as the IFO, so the two files still agree and the damage
        // itself is what gets reported.
        writeFile(folder + "/VTS_01_0.BUP", ifo);
        writeFile(folder + "/VTS_01_1.VOB", vob);

        const PlayReport r = playDisc(muxProgram(), folder, m_title, m_digests, false);
        QVERIFY(r.failure);
        // Track 0 stands for a failure that belongs to the whole disc and gets the other prefix.
        const int track = r.failure->track();
        const QString reason = r.failure->reason();
        // Rebuilds the sentence with its track prefix and closing full stop, so the rows of the
        // table can hold whole sentences. %1 appears twice because track n is titled Part n.
        const QString said = track ? QStringLiteral("track %1 (Part %1): %2.").arg(track).arg(reason)
                                   : QStringLiteral("Checking the disc: %1.").arg(reason);
        QVERIFY2(said.contains(words), qPrintable(said + "\n" + words));
        // Stays empty if checkDisc throws nothing, and the last check then fails.
        QString failure;
        try {
            checkDisc(muxProgram(), folder, m_album->plan, m_title, nullptr, {}, m_digests);
        } catch (const MuxError &e) {
            // Both ways of checking must blame the same track, and the whole check must carry the
            // same reason within its longer text.
            QCOMPARE(e.track(), track);
            failure = failureText(e, m_album->plan);
        }
        QVERIFY2(!failure.isEmpty() && failure.contains(reason), qPrintable(failure + "\n" + reason));
    }

    // Told that track 2 starts 480 sample frames (10 ms) later or earlier than its cell does, the strict
    // check refuses its chapter key with the offset; the lenient one only reports the offset. (Cell 2
    // really starts one sample frame early: track 1 has an odd count of 24-bit frames.)
    void refusesAChapterKeyOffTheTrackStart_data()
    {
        QTest::addColumn<qint64>("shift");
        QTest::addColumn<QString>("words");
        // The offset is -1 - 480 = -481 frames; 481 at 48 kHz rounds to 10.0 ms.
        QTest::newRow("cell starts early") << qint64(480) << "its chapter key plays %1 sample frames (10.0 ms) of the track before first";
        // The offset is -1 + 480 = 479 frames, which also rounds to 10.0 ms.
        QTest::newRow("cell starts late") << qint64(-480) << "its chapter key misses the track's first %1 sample frames (10.0 ms): the cell before holds them";
    }

    void refusesAChapterKeyOffTheTrackStart()
    {
        QFETCH(qint64, shift);
        QFETCH(QString, words);
        TitlePlan told = m_title;
        // Only the border between tracks 1 and 2 moves. Track 2 gives up what track 1 gains, so
        // track 3 and the total length stay where they were.
        told.tracks[0].samples += shift;
        told.tracks[1].firstSample += shift;
        told.tracks[1].samples -= shift;
        // No digests go into these runs, since m_digests was cut at the real track starts and not
        // at the moved border. value(1) gives 0 for a list that is too short, which the next line
        // would catch.
        const qint64 real = playDisc(muxProgram(), m_album->destination, m_title, std::nullopt, true).chapterKeyOffset.value(1);
        QCOMPARE(real, -1);
        const PlayReport lenient = playDisc(muxProgram(), m_album->destination, told, std::nullopt, false);
        QVERIFY2(lenient.ok(), qPrintable(lenient.failure ? lenient.failure->reason() : QString()));
        QCOMPARE(lenient.chapterKeyOffset.value(1), real - shift);
        const PlayReport strict = playDisc(muxProgram(), m_album->destination, told, std::nullopt, true);
        QVERIFY(!strict.ok());
        QVERIFY(strict.failure);
        QCOMPARE(strict.failure->track(), 2);
        QCOMPARE(strict.failure->reason(), words.arg(qAbs(real - shift)));
    }

    // A helper that dies while it plays the disc, as one does on a failed assertion in libdvdnav, is a
    // fault of the check that names libdvdnav and the signal; this process goes on.
    void aCrashWhilePlayingIsAFaultOfTheCheck()
    {
        try {
            checkDisc(QStringLiteral(ISOLATED_TEST_HELPER), m_album->destination, m_album->plan, m_title, nullptr, {}, m_digests);
            QFAIL("the check passed");
        } catch (const MuxError &e) {
            QVERIFY(e.isCheckFault());
            // Signal 6 is SIGABRT, which a failed assertion raises through abort().
            QCOMPARE(e.reason(), QStringLiteral("playing the disc with libdvdnav crashed (signal 6)"));
            // The crash is not blamed on an outside tool, so the tool name stays empty.
            QCOMPARE(e.tool(), QString());
        }
    }

    // A failure comes back from the helper whole: a tool's failure with its tool and output, a check's
    // fault still a check's, each with its track.
    void aFailureCrossesFromTheHelperWhole()
    {
        const MuxError tool(QStringLiteral("the source cannot be decoded"), QStringLiteral("libFLAC"),
                            {QStringLiteral("line 1"), QStringLiteral("line 2")}, 3);
        const MuxError check = MuxError::foundByCheck(QStringLiteral("its cell holds no video"), 2);
        for (const MuxError &sent : {tool, check}) {
            QByteArray bytes;
            QDataStream out(&bytes, QIODevice::WriteOnly);
            writeFailure(out, sent);
            // An absent failure written right behind the first shows that readFailure takes
            // exactly the bytes of one record; a byte too many or too few would spoil the second
            // read.
            writeFailure(out, std::nullopt);
            QDataStream in(bytes);
            const std::optional<MuxError> got = readFailure(in);
            QVERIFY(got);
            QCOMPARE(got->reason(), sent.reason());
            QCOMPARE(got->tool(), sent.tool());
            QCOMPARE(got->toolOutput(), sent.toolOutput());
            QCOMPARE(got->track(), sent.track());
            QCOMPARE(got->isCheckFault(), sent.isCheckFault());
            QVERIFY(!readFailure(in));
            // QDataStream sets another status once a read runs past the end of the data.
            QCOMPARE(in.status(), QDataStream::Ok);
        }
    }

    // A cancel ends the helper that plays the disc, even one stuck in a read (here a VOB that is a FIFO
    // no one writes). There is no time limit: a cancel that did not end it would leave it blocked for ever.
    void aCancelEndsTheWalk()
    {
        TempFolder copy;
        const QString folder = m_album->copyDisc(copy);
        // mkfifo fails if the name already exists, so the real VOB has to go first.
        QVERIFY(QFile::remove(folder + "/VTS_01_1.VOB"));
        QCOMPARE(::mkfifo(QFile::encodeName(folder + "/VTS_01_1.VOB").constData(), 0600), 0);
        std::atomic<bool> cancel{false};
        PlayOptions options;
        options.cancel = &cancel;
        std::thread canceller([&] {
            // Gives the helper time to start and block on the FIFO before the flag is set.
            QThread::msleep(300);
            cancel = true;
        });
        const PlayReport r = playDisc(muxProgram(), folder, m_title, m_digests, true, 0, options);
        // The join comes before any check that could leave the function: destroying a thread that
        // is still joinable ends the whole program, and the thread refers to the local cancel
        // flag.
        canceller.join();
        QVERIFY(!r.ok());
        QVERIFY(r.cancelled);
        QVERIFY(r.failure);
        QCOMPARE(r.failure->reason(), QStringLiteral("the check was cancelled"));
    }

    // A build whose dvdauthor leaves a 3 s still on cell 1 (IFO and BUP alike) is refused with the
    // check's message, says nothing of a verified disc, and the old disc stays.
    void aSpoiledBuildLeavesTheOldDisc()
    {
        TempFolder dir;
        // The script runs the real dvdauthor, then follows the big-endian offsets in each file:
        // the program chain table's sector at byte 204, the first chain at + 12 and the cell table
        // at + 232. It writes 3 into byte 2 of the first cell entry, and conv=notrunc keeps the
        // rest of the file.
        const QString spoiler = dir.write(
            "spoiling-dvdauthor",
            "#!/bin/sh\n"
            "dvdauthor \"$@\" || exit $?\n"
            "be() { od -An -tu1 -j\"$2\" -N\"$3\" \"$1\" | awk '{v=0; for(i=1;i<=NF;i++) v=v*256+$i; print v}'; }\n"
            "for f in \"$2/VIDEO_TS/VTS_01_0.IFO\" \"$2/VIDEO_TS/VTS_01_0.BUP\"; do\n"
            "  pgcit=$(( $(be \"$f\" 204 4) * 2048 ))\n"
            "  pgc=$(( pgcit + $(be \"$f\" $((pgcit + 12)) 4) ))\n"
            "  cells=$(( pgc + $(be \"$f\" $((pgc + 232)) 2) ))\n"
            "  printf '\\003' | dd of=\"$f\" bs=1 seek=$((cells + 2)) conv=notrunc 2>/dev/null\n"
            "done\n");
        // The script is started as a program, so its owner needs the execute permission.
        QFile::setPermissions(spoiler, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        AlbumPlan plan = m_album->plan;
        plan.destination = dir.path() + "/out/VIDEO_TS";
        QDir().mkpath(plan.destination);
        // A single small file stands for the older disc; its bytes only have to be recognisable
        // afterwards.
        const QByteArray old = "an older disc";
        writeFile(plan.destination + "/VIDEO_TS.IFO", old);

        DiscRunOptions options;
        options.helper = muxProgram();
        options.dvdauthor = spoiler;
        DiscRunObserver observer;
        RunControl control;
        const DiscRunOutcome out = runDisc(plan, options, observer, control);
        QVERIFY(!out.ok);
        QVERIFY2(out.error.contains("track 1 (Part 1)") && out.error.contains("its cell ends with a still of 3 s: a "
                                                                                "player holds the picture in silence"),
                 qPrintable(out.error));
        // An error text that still spoke of a verified disc would contradict the refusal.
        QVERIFY(!out.error.contains("verified"));
        // The folder must hold exactly the one old file, so nothing of the refused build may have
        // been left beside it.
        QCOMPARE(QDir(plan.destination).entryList(QDir::Files), QStringList{"VIDEO_TS.IFO"});
        QCOMPARE(readFile(plan.destination + "/VIDEO_TS.IFO"), old);
    }
};

// The class with Q_OBJECT is defined in this source file, so the moc output has to be included
// after it.
QTEST_MAIN(TestDiscPlay)
#include "test_disc_play.moc"
