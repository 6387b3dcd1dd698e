/*
 * Builds one small album disc and tests checkDisc on it: the disc as built must pass, a copy with
 * one deliberate fault must be refused in the right words, and randomly damaged IFO files must
 * still give an answer. The album, its title plan and the facts read from its IFO are made once in
 * initTestCase and shared by the tests, which do their damage on temporary copies. A fault is
 * written into the bytes of the VOB, IFO or source WAV; findPack locates the pack to change and
 * putTimestamp rewrites its times. checkFailure then runs the check and turns its outcome into
 * text that the tests compare with the words expected.
 */
#include "mux/check/disc_checks.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/title_plan.h"

#include "album_fixture.h"
#include "mux_fixture.h"
#include "fixtures/disc_bytes.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <cstring>
#include <functional>
#include <memory>

using namespace corvala::mux;
using namespace corvala::test;

namespace {

// The words in the program chain table that this seed writes make libdvdread 6.1 crash.
constexpr int kCrashSeed = 9;

// Writes a 33-bit MPEG time stamp over the five bytes at p. The bits are split 3, 8, 7, 8 and 7,
// and bytes 0, 2 and 4 end in a marker bit that must be 1. The top four bits of p[0] tell a PTS
// from a DTS, so they are kept, and p must already hold a time stamp. For ts = 3600 the bytes
// after the first are 00 01 1C 21.
void putTimestamp(uchar *p, qint64 ts)
{
    // Read before p[0] is overwritten, since the new first byte is made from it.
    const int prefix = p[0] >> 4;
    p[0] = uchar((prefix << 4) | ((ts >> 29) & 0x0E) | 1);
    p[1] = uchar(ts >> 22);
    p[2] = uchar(((ts >> 14) & 0xFE) | 1);
    p[3] = uchar(ts >> 7);
    p[4] = uchar(((ts << 1) & 0xFE) | 1);
}

// Calls visit on each pack of the title's only VOB file from sector first on until it returns true.
// Without one, every pack is visited and none need be found.
void findPack(QByteArray &vob, quint32 first, const std::function<bool(uchar *, const Pack &)> &visit, bool one = true)
{
    // A last piece shorter than 2048 bytes is not visited. first counts sectors from the start of
    // the file, which are also the title's sectors as this album has a single VOB file.
    for (qsizetype at = qsizetype(first) * 2048; at + 2048 <= vob.size(); at += 2048) {
        auto *p = reinterpret_cast<uchar *>(vob.data() + at);
        // A sector that readPack refuses is passed over. The pack is parsed before visit changes
        // the bytes, so the offsets and time stamps that visit gets are those from before the
        // change.
        const Result<Pack> pack = readPack(p);
        if (pack && visit(p, *pack) && one)
            return;
    }
    // Ends the whole test program: a fault that was never planted would otherwise be tested on an
    // unspoilt disc.
    if (one)
        qFatal("no such pack");
}

// The check's failure in the user's words, empty when the disc passes; a fault that names a
// track in its words must carry that track.
QString checkFailure(const QString &folder, const AlbumPlan &plan, const TitlePlan &title,
                     const std::atomic<bool> *cancel = nullptr)
{
    try {
        checkDisc(muxProgram(), folder, plan, title, cancel);
        return {};
    } catch (const MuxError &e) {
        const QString text = failureText(e, plan);
        // A fault with a track number above 0 must open with that number, for example "Checking
        // the disc, track 2 (". A mismatch, or an error that is no check fault, gets a prefix, so
        // the text no longer starts with "Checking the disc", which answersForDamagedIfos
        // requires.
        if (!e.isCheckFault() || (e.track() > 0) != text.startsWith(QStringLiteral("Checking the disc, track %1 (").arg(e.track())))
            return QStringLiteral("a fault without its track: ") + text;
        return text;
    }
}

} // namespace

// Qt Test runs initTestCase first and skips the other tests if it fails, so they can rely on the
// members below being filled. A function whose name ends in _data supplies the rows for the test
// of the same name, which then runs once for each row.
class TestMuxChecks : public QObject
{
    Q_OBJECT

    std::unique_ptr<Album> m_album;
    // Gives the tests the title position of a track's first sample, from which expected sample
    // numbers are worked out.
    TitlePlan m_title;
    // Its cells give the sector ranges in which faults are planted. The list counts from 0, so
    // cells[1] belongs to track 2.
    IfoFacts m_facts;

private slots:
    // The lengths are 57601, 76800 and 96002 sample frames, or 30 video frames and 1 sample,
    // exactly 40 frames, and 50 frames and 2 samples. Tracks 2 and 3 thus begin at the odd
    // positions 57601 and 134401, in the middle of a 24-bit sample pair, which is the case that
    // the provider name note and the exact sample comparison have to deal with.
    void initTestCase()
    {
        // 48/24 PAL: an odd, a frame-exact (1920 samples a frame) and an even track; subtitles on 1 and 3,
        // the one of track 3 running past its end.
        m_album = std::make_unique<Album>(48000, 24, true,
                                          QList<AlbumTrack>{{57601, std::pair{0.2, 0.9}}, {1920 * 40, {}},
                                                            {96002, std::pair{0.5, 9.0}}});
        const QString error = m_album->build();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_title = planTitle(m_album->plan);
        const Result<IfoFacts> facts = readIfoFacts(muxProgram(), m_album->destination);
        QVERIFY2(facts, qPrintable(facts.error()));
        m_facts = *facts;
    }

    // Runs the check on the built disc itself and tests its report as well as its success, so that
    // a check which quietly skipped a subject would show up as missing words.
    void provesTheBuiltDisc()
    {
        QList<double> fractions;
        CheckReport r;
        try {
            r = checkDisc(muxProgram(), m_album->destination, m_album->plan, m_title, nullptr, [&](double f) { fractions << f; });
        } catch (const MuxError &e) {
            QFAIL(qPrintable(failureText(e, m_album->plan)));
        }
        const QString all = r.checks.join('\n');
        // The total is 57601 + 76800 + 96002 = 230403 sample frames. 24-bit LPCM is stored in
        // groups of two sample frames, so the odd total needs one zero sample frame at the end.
        for (const char *words : {"VIDEO_TS.BUP and VTS_01_0.BUP equal their IFO files byte for byte.",
                                  "One title with 3 chapters; first play starts it.",
                                  "The title makes audio stream 0 available and selects it before it plays.",
                                  "Audio stream: LPCM 48 kHz 24-bit stereo, as the sources.", "Video: PAL 4:3.",
                                  "Cells 2 to 3 are seamless with no clock break.",
                                  "equals the 3 tracks back to back sample for sample: 230403 sample frames, then 1 "
                                  "zero sample frame completing the last group.",
                                  "Each of the 2 subtitles is on the disc once, inside its track."})
            QVERIFY2(all.contains(QLatin1String(words)), words);
        QCOMPARE(r.spillMs.size(), 2);
        for (double ms : r.spillMs)
            QVERIFY2(ms >= 0 && ms < 700, qPrintable(QString::number(ms)));
        QVERIFY(r.maxVideoBuffer > 0 && r.maxVideoBuffer < 0.95);
        QVERIFY(r.maxAudioBuffer > 0 && r.maxAudioBuffer < 0.95);
        QVERIFY(!fractions.isEmpty());
        // Progress has to end at the full 1.0, not merely come near it.
        QCOMPARE(fractions.last(), 1.0);
    }

    void refusesASpoiltDisc_data()
    {
        // Names the fault; refusesASpoiltDisc picks its branch by this exact text, so a new row
        // needs a branch there too.
        QTest::addColumn<QString>("fault");
        // Must occur somewhere in the failure text. A %1 stands for a sector or sample number
        // known only once the fault is planted, and the branch that plants it has to fill it in.
        QTest::addColumn<QString>("words");
        QTest::newRow("audio byte flipped") << "audio" << "track 2 (Part 2): the title's audio differs from the sources at sample frame %1 of the title";
        QTest::newRow("audio byte flipped before a bad LPCM header") << "audio+header" << "track 2 (Part 2): the title's audio differs from the sources at sample frame %1 of the title";
        QTest::newRow("BUP differs") << "bup" << "Checking the disc: VTS_01_0.BUP differs from VTS_01_0.IFO.";
        QTest::newRow("IFO cut short") << "ifo" << "Checking the disc: VTS_01_0.IFO cannot be read.";
        QTest::newRow("audio stream 0 not available") << "stream control" << "Checking the disc: the title's program chain does not make audio stream 0 available.";
        QTest::newRow("seamless flag cleared") << "seamless" << "track 3 (Part 3): its cell is not marked seamless.";
        QTest::newRow("clock break flagged") << "stc" << "track 2 (Part 2): its cell is marked with a clock break";
        QTest::newRow("VOB cut short") << "truncate" << "track 3 (Part 3): sector %1 of the title cannot be read";
        QTest::newRow("LPCM frame count") << "frames" << "track 2 (Part 2): an LPCM packet's frame count";
        QTest::newRow("LPCM format byte") << "format" << "an LPCM packet's format byte is 21 instead of 81";
        QTest::newRow("progressive still") << "progressive" << "track 1 (Part 1): its video is a progressive sequence";
        QTest::newRow("chapter a frame late") << "chapter" << "track 3 (Part 3): its cell does not start with frame";
        // The subtitle starts at 0.2 + 0.4 = 0.600 s. Its length of 0.7 s is stored in units of
        // 1024/90000 s, of which 61 whole ones fit, or 0.694 s, so it ends at 1.294 s and not at
        // 1.300 s.
        QTest::newRow("sub-picture moved past its track") << "subpicture" << "track 1 (Part 1): a sub-picture from 0.600 to 1.294 s lies outside its track (0.000 to 1.200 s).";
        QTest::newRow("a source changed") << "source" << "track 3 (Part 3): the title's audio differs from the sources at sample frame";
        // One row per family of fields a player reads that a check once left alone.
        QTest::newRow("two camera angles") << "angles" << "Checking the disc: VIDEO_TS.IFO's title table gives the title's camera angle count as 2 instead of 1: a player looks for angle blocks and may lose the album's first moments.";
        QTest::newRow("a region shut out") << "region" << "Checking the disc: VIDEO_TS.IFO gives the disc's category and region mask as 65536 instead of 0: a player in a region the mask shuts out refuses the disc.";
        QTest::newRow("karaoke category") << "category" << "Checking the disc: VTS_01_0.IFO gives the title set's category as 1 instead of 0: a player treats the album as a karaoke disc.";
        QTest::newRow("the VMG's copy of the audio attributes") << "vmg copy" << "Checking the disc: VIDEO_TS.IFO's copy of the title set's attributes gives the title's audio attributes as";
        QTest::newRow("sub-picture stream mapping") << "subp control" << "Checking the disc: the title's program chain maps audio stream 0 to 8000 and sub-picture stream 0 to 81000000 instead of 8000 and 80000000: a player plays another stream or none.";
        QTest::newRow("colour table all black") << "palette" << "Checking the disc: the title's program chain gives colour 2 of its colour table as #000000 instead of #FFFFFF: a player draws a subtitle in the wrong colour.";
        QTest::newRow("first play to a missing title") << "first play" << "Checking the disc: first play jumps to title 2, which the disc does not have: a player starts nothing or crashes.";
        // The explicit length of 32 keeps the closing zero byte, which belongs to the field and so
        // shows in the hex text. The two strings differ in one character, the one at offset 6.
        QTest::newRow("note of shared sample pairs") << "pair note" << "Checking the disc: VIDEO_TS.IFO gives the provider name (where tracks share a 24-bit sample pair) as "
                                                                + QString::fromLatin1(QByteArray("CVL1034000000000000000000000001\0", 32).toHex(' ')) + " instead of "
                                                                + QString::fromLatin1(QByteArray("CVL1036000000000000000000000001\0", 32).toHex(' '))
                                                                + ": --extract gives a track's first or last sample to the wrong file.";
        // The field holds the number of the last sector counted from 0, so 768 sectors end at 767,
        // and the 10 added by the test make it 777.
        QTest::newRow("title set's last sector") << "last sector" << "Checking the disc: VTS_01_0.IFO ends the title set at sector 777, where its files take 768 sectors: a player reads the wrong sectors.";
        QTest::newRow("LPCM dynamic range") << "dynamic range" << "an LPCM packet's dynamic range byte is 00 instead of 80 (none): a player plays no sound or changes its level.";
        QTest::newRow("LPCM mute flag") << "mute" << "an LPCM packet's emphasis, mute and frame number byte says";
        QTest::newRow("pack mux rate") << "mux rate" << "track 2 (Part 2): the pack at sector %1 gives its mux rate as 1260050 bytes/s instead of 1260000: a player reads the disc at the wrong speed.";
        QTest::newRow("SCRs out of order") << "scr" << "track 2 (Part 2): the pack at sector %1 is due at";
        QTest::newRow("end code in mid-title") << "end code" << "track 2 (Part 2): the pack at sector %1 holds a program end code in the middle of the title: a player stops there.";
        QTest::newRow("system header") << "system header" << "track 2 (Part 2): the pack at sector %1 has another system header than the title's: a player sets its buffers up otherwise.";
        QTest::newRow("scrambled PES") << "pes flags" << "track 2 (Part 2): the pack at sector %1 has PES flags 91 c0 where the title has only time stamps";
    }

    // Reads the files of a fresh copy into memory, plants the fault named by the row and expects
    // the check to refuse the disc in the row's words. Where an IFO is spoilt the same bytes go
    // into its BUP, so that the failure cannot be a mere difference between the two; only the
    // "bup" row leaves them unequal.
    void refusesASpoiltDisc()
    {
        QFETCH(QString, fault);
        QFETCH(QString, words);
        TempFolder copy;
        const QString folder = m_album->copyDisc(copy);
        const QString vobPath = folder + "/VTS_01_1.VOB";
        QByteArray vob = readFile(vobPath);
        QByteArray ifo = readFile(folder + "/VTS_01_0.IFO");
        // A copy of the plan, as the "source" branch points a track at another WAV and the shared
        // plan must stay as it is.
        AlbumPlan plan = m_album->plan;

        if (fault.startsWith("audio")) {
            // The first byte of a sample group halfway through cell 2; its frame from the LPCM bytes before it.
            const IfoCell &cell = m_facts.cells[1];
            const quint32 middle = (cell.firstSector + cell.lastSector) / 2;
            qint64 lpcmBefore = 0;
            // Starts at sector 0 although the fault lies in cell 2, because the LPCM bytes of all
            // earlier packs have to be added up to learn the title position of the changed byte.
            findPack(vob, 0, [&](uchar *p, const Pack &pack) {
                for (const PesPacket &pes : pack.packets)
                    if (pes.streamId == 0xBD && pes.subStream == 0xA0) {
                        const int payload = pes.payloadSize - kLpcmHeaderBytes;
                        // At least 24 bytes, so that the second 12-byte group of the payload,
                        // where the change goes, is there in full.
                        if ((p - reinterpret_cast<uchar *>(vob.data())) / 2048 >= middle && payload >= 24) {
                            // Byte 12 starts the payload's second group and is the high byte of
                            // its first sample, so the first sample frame that differs is exactly
                            // the one counted in lpcmBefore.
                            p[pes.payloadOffset + kLpcmHeaderBytes + 12] ^= 0x10;
                            lpcmBefore += 12;
                            return true;
                        }
                        lpcmBefore += payload;
                    }
                return false;
            });
            // A stereo sample frame of 24 bits takes 6 bytes: 1200 bytes before the change would
            // put it in sample frame 200.
            words = words.arg(lpcmBefore / 6);
            QVERIFY(lpcmBefore / 6 > m_title.tracks[1].firstSample + 4800); // well inside track 2
            // The expected words stay those of the audio fault: the bad header comes later in the
            // title and must not be reported in its place.
            if (fault == "audio+header") // a fault further on is told after the audio's
                findPack(vob, middle + 4, [&](uchar *p, const Pack &pack) {
                    for (const PesPacket &pes : pack.packets)
                        if (pes.streamId == 0xBD && pes.subStream == 0xA0) {
                            p[pes.payloadOffset + 1] += 1;
                            return true;
                        }
                    return false;
                });
        } else if (fault == "bup") {
            QByteArray bup = ifo;
            bup[bup.size() - 100] = char(bup[bup.size() - 100] ^ 1);
            writeFile(folder + "/VTS_01_0.BUP", bup);
        } else if (fault == "ifo") {
            writeFile(folder + "/VTS_01_0.IFO", ifo.left(300));
            writeFile(folder + "/VTS_01_0.BUP", ifo.left(300));
        } else if (fault == "stream control") {
            // The first audio control word of the program chain, 0x0C bytes into it.
            const qsizetype pgcit = qsizetype(be(ifo, 0xCC, 4)) * 2048;
            // The first search pointer starts 8 bytes into the table, and its last four bytes, at
            // 12, give the chain's offset counted from the start of the table.
            const qsizetype at = pgcit + be(ifo, pgcit + 12, 4) + 0x0C;
            // Makes sure that the bit is set as built. Clearing a bit that was already clear would
            // plant no fault.
            QCOMPARE(uchar(ifo[at]) & 0x80, 0x80);
            ifo[at] = char(uchar(ifo[at]) & 0x7F);
            writeFile(folder + "/VTS_01_0.IFO", ifo);
            writeFile(folder + "/VTS_01_0.BUP", ifo);
        } else if (fault == "seamless" || fault == "stc") {
            // Counted from 1, like the track numbers in the expected words.
            const int n = fault == "seamless" ? 3 : 2;
            const qsizetype at = cellEntry(ifo, n);
            QCOMPARE(uchar(ifo[at]) & 0x0A, 0x08); // seamless, no clock break, as built
            ifo[at] = char(fault == "seamless" ? uchar(ifo[at]) & ~0x08 : uchar(ifo[at]) | 0x02);
            writeFile(folder + "/VTS_01_0.IFO", ifo);
            writeFile(folder + "/VTS_01_0.BUP", ifo);
        } else if (fault == "truncate") {
            // Sectors 0 to keep - 1 remain, so the first one that cannot be read is keep itself,
            // the number put into the words.
            const quint32 keep = m_facts.cells[2].firstSector + 20;
            vob.truncate(qsizetype(keep) * 2048);
            words = words.arg(keep);
        } else if (fault == "frames" || fault == "format") {
            // Changes only the first audio packet found from 30 sectors into cell 2. The header
            // bytes are counted from the sub-stream number at payloadOffset: the frame count is
            // byte 1 and the format byte 5.
            findPack(vob, m_facts.cells[1].firstSector + 30, [&](uchar *p, const Pack &pack) {
                for (const PesPacket &pes : pack.packets)
                    if (pes.streamId == 0xBD && pes.subStream == 0xA0) {
                        if (fault == "frames")
                            p[pes.payloadOffset + 1] += 1;
                        else
                            p[pes.payloadOffset + 5] = 0x21; // another format
                        return true;
                    }
                return false;
            });
        } else if (fault == "progressive") {
            // 00 00 01 B5 opens every kind of MPEG-2 extension, and the upper four bits of the
            // next byte tell which. Only kind 1, the sequence extension, has the progressive flag,
            // as bit 0x08 of the byte after that. If none is found ext is -1, the loop ends and
            // the QVERIFY below fails.
            qsizetype ext = vob.indexOf(QByteArray("\x00\x00\x01\xB5", 4));
            while (ext >= 0 && uchar(vob[ext + 4]) >> 4 != 1) // not a sequence extension
                ext = vob.indexOf(QByteArray("\x00\x00\x01\xB5", 4), ext + 4);
            QVERIFY(ext > 0);
            QCOMPARE(uchar(vob[ext + 4]) >> 4, 1); // a sequence extension
            QCOMPARE(uchar(vob[ext + 5]) & 0x08, 0);
            vob[ext + 5] = char(uchar(vob[ext + 5]) | 0x08);
        } else if (fault == "chapter") {
            // The first picture of cell 3 claims to be one frame later.
            findPack(vob, m_facts.cells[2].firstSector, [&](uchar *p, const Pack &pack) {
                for (const PesPacket &pes : pack.packets)
                    if (pes.streamId == 0xE0 && pes.pts) {
                        // A PAL frame lasts 90000 / 25 = 3600 ticks. The PTS follows the 9 fixed
                        // bytes of the PES header, and the 5-byte DTS comes after it at 14. Both
                        // move together, so the distance between decoding and showing stays the
                        // same.
                        putTimestamp(p + pes.headerOffset + 9, *pes.pts + 3600);
                        if (pes.dts)
                            putTimestamp(p + pes.headerOffset + 14, *pes.dts + 3600);
                        return true;
                    }
                return false;
            });
        } else if (fault == "subpicture") {
            // Track 1's subtitle (0.2 to 0.9 s of 1.2 s) shown 0.4 s later.
            findPack(vob, 0, [&](uchar *p, const Pack &pack) {
                // Sub-stream 0x20 is the first sub-picture stream. The packet must have a PTS,
                // since that is the value to be moved.
                for (const PesPacket &pes : pack.packets)
                    if (pes.streamId == 0xBD && pes.subStream == 0x20 && pes.pts) {
                        // 0.4 s is 36000 ticks of the 90 kHz clock.
                        putTimestamp(p + pes.headerOffset + 9, *pes.pts + 36000);
                        return true;
                    }
                return false;
            });
        } else if (fault == "angles" || fault == "region" || fault == "vmg copy" || fault == "first play" || fault == "pair note") {
            QByteArray vmg = readFile(folder + "/VIDEO_TS.IFO");
            // The pointers at 0xC4 and 0xD0 count sectors and are multiplied by 2048, while the
            // one at 0x84 for first play counts bytes. The byte at 0x23 is the second of the four
            // that start at 0x22, so a 1 there reads as 65536.
            if (fault == "angles")
                vmg[qsizetype(be(vmg, 0xC4, 4)) * 2048 + 8 + 1] = 2;
            else if (fault == "region")
                vmg[0x23] = 0x01;
            else if (fault == "pair note")
                vmg[0x46] = '4'; // only track 2 shares a sample pair with the one before, not 3
            else if (fault == "vmg copy")
                vmg[qsizetype(be(vmg, 0xD0, 4)) * 2048 + 12 + 0x10D] = 0x01; // its audio: 16 bits
            else
                vmg[be(vmg, 0x84, 4) + 0xEC + 8 + 5] = 2; // JumpTT 2
            writeFile(folder + "/VIDEO_TS.IFO", vmg);
            writeFile(folder + "/VIDEO_TS.BUP", vmg);
        } else if (fault == "category" || fault == "subp control" || fault == "palette" || fault == "last sector") {
            // The stream control and the colour table belong to the title's program chain and are
            // found from pgc; the category at 0x22 and the last sector at 0x0C are counted from
            // the start of the file. The colour 0x00108080 is black: luma 16 with both chroma
            // values at their neutral 128.
            const qsizetype pgc = titlePgc(ifo);
            if (fault == "category")
                putBe(ifo, 0x22, 4, 1);
            else if (fault == "subp control")
                putBe(ifo, pgc + 0x1C, 4, 0x81000000u);
            else if (fault == "palette")
                for (int i = 0; i < 16; ++i)
                    putBe(ifo, pgc + 0xA4 + 4 * i, 4, 0x00108080u);
            else
                putBe(ifo, 0x0C, 4, be(ifo, 0x0C, 4) + 10);
            writeFile(folder + "/VTS_01_0.IFO", ifo);
            writeFile(folder + "/VTS_01_0.BUP", ifo);
        } else if (fault == "dynamic range" || fault == "mute") {
            // Run with one = false, so the visitor's result does not stop the walk. The mute flag
            // is set only beyond the first 100 packs, which tests that the check reads LPCM
            // headers further into the title than its beginning; the dynamic range byte is cleared
            // from the first audio packet on.
            findPack(vob, 0, [&](uchar *p, const Pack &pack) {
                for (const PesPacket &pes : pack.packets)
                    if (pes.streamId == 0xBD && pes.subStream == 0xA0) {
                        if (fault == "dynamic range")
                            p[pes.payloadOffset + 6] = 0;
                        else if (p - reinterpret_cast<uchar *>(vob.data()) > 2048 * 100)
                            return p[pes.payloadOffset + 4] |= 0x40, true;
                    }
                return false; // every pack, as a spoiling tool does
            }, false);
        } else if (fault == "mux rate" || fault == "scr" || fault == "end code" || fault == "system header"
                   || fault == "pes flags") {
            quint32 sector = 0;
            findPack(vob, m_facts.cells[1].firstSector + 5, [&](uchar *p, const Pack &pack) {
                // Noted for each pack visited, so after the walk it holds the sector of the pack
                // that was changed.
                sector = quint32((p - reinterpret_cast<uchar *>(vob.data())) / 2048);
                if (fault == "mux rate") {
                    // The rate is a 22-bit number in units of 50 bytes/s, followed by two marker
                    // bits. 25201 is written as 01 89 C7 and stands for 1260050 bytes/s, one unit
                    // above the 1260000 of the built disc.
                    p[10] = uchar(25201 >> 14), p[11] = uchar(25201 >> 6), p[12] = uchar(((25201 << 2) & 0xFC) | 3);
                    return true;
                }
                if (fault == "scr") { // the pack header of the pack before
                    // Two packs in a row now have the same SCR. The search begins at least 5
                    // sectors into the file, so there is always a pack before this one.
                    std::memcpy(p + 4, p - 2048 + 4, 6);
                    return true;
                }
                if (fault == "system header") {
                    if (!pack.isNav())
                        return false;
                    // The system header follows the 14-byte pack header, and its byte 14 is the
                    // low byte of the first buffer size listed.
                    p[14 + 14] = 0xE9; // another video buffer size
                    return true;
                }
                for (const PesPacket &pes : pack.packets) {
                    // Stream 0xBE is padding, so the end code overwrites no picture or sound, and
                    // the code itself is the only fault.
                    if (fault == "end code" && pes.streamId == 0xBE && pes.payloadSize >= 4) {
                        std::memcpy(p + pes.payloadOffset, "\x00\x00\x01\xB9", 4);
                        return true;
                    }
                    if (fault == "pes flags" && pes.streamId == 0xE0 && pes.pts) {
                        // The byte after the packet length. 0x91 keeps the leading bits 10 that an
                        // MPEG-2 PES header needs and sets the scrambling bits to 01.
                        p[pes.headerOffset + 6] = 0x91;
                        return true;
                    }
                }
                return false;
            });
            words = words.arg(sector);
        } else if (fault == "source") {
            // A WAV that changed after the build: one sample in the middle of track 3.
            QByteArray wav = readFile(plan.tracks[2].audio.path);
            // Sample frame 40000 of the track, at 6 bytes each. WAV samples are little-endian, so
            // this is the low byte of the left sample, and the change is only 64 steps of a 24-bit
            // range.
            const qsizetype at = plan.tracks[2].audio.dataOffset + 6 * 40000;
            wav[at] = char(wav[at] ^ 0x40);
            TempFolder sources;
            plan.tracks[2].audio.path = sources.write("part3.wav", wav);
            // With track 3 starting at 134401, the number is 134401 + 40000 = 174401.
            words += QStringLiteral(" %1 of the title (frame 40000 of the track)")
                         .arg(m_title.tracks[2].firstSample + 40000);
            // Checked here and not at the end, because the changed WAV lies in the folder of
            // sources, a local of this branch. The disc itself stays as built.
            const QString failure = checkFailure(folder, plan, m_title);
            QVERIFY2(failure.contains(words), qPrintable(failure + "\n" + words));
            return;
        }
        writeFile(vobPath, vob);
        const QString failure = checkFailure(folder, plan, m_title);
        QVERIFY2(failure.contains(words), qPrintable(failure + "\n" + words));
    }

    void answersForDamagedIfos_data()
    {
        QTest::addColumn<bool>("inTable"); // random words in the program chain table, or anywhere after the identifier
        QTest::addColumn<int>("seed");
        QTest::addColumn<bool>("cut");      // also cut short inside its tables
        QTest::addColumn<QString>("words"); // what the report says; empty: any answer
        // The same damage as the row "program chain table 9" below, but here the crash must be
        // reported, while that row takes any answer.
        QTest::newRow("words that crash libdvdread") << true << kCrashSeed << false << "crashed (signal 11)";
        for (int v = 0; v < 40; ++v)
            QTest::addRow("program chain table %d", v) << true << v << false << QString();
        // Both rows of a pair use the same seed and get the same eight words, as the length of the
        // cut is drawn only after them.
        for (int v = 0; v < 20; ++v) {
            QTest::addRow("anywhere %d", v) << false << v << false << QString();
            QTest::addRow("anywhere and cut short %d", v) << false << v << true << QString();
        }
    }

    // Damaged title set IFOs (the backup damaged alike), read by libdvdread: every one gives a report,
    // none ends this process, and a crash of libdvdread is reported as one.
    void answersForDamagedIfos()
    {
        QFETCH(bool, inTable);
        QFETCH(int, seed);
        QFETCH(bool, cut);
        QFETCH(QString, words);
        TempFolder copy;
        const QString folder = m_album->copyDisc(copy);
        QByteArray bad = readFile(folder + "/VTS_01_0.IFO");
        const qsizetype pgcit = qsizetype(be(bad, 0xCC, 4)) * 2048;
        // The words go into the first 512 bytes of the table, so these must lie inside the file.
        QVERIFY(pgcit > 0 && pgcit + 512 <= bad.size());
        // A fixed seed gives the same numbers on every run. What a seed does depends on the order
        // and number of the draws below: changing them changes the damage of kCrashSeed too, and a
        // new seed that crashes the reader would have to be found.
        QRandomGenerator same{quint32(seed)};
        for (int k = 0; k < 8; ++k) {
            // Rounded down to an even offset, as the words are two bytes long. From 12 on, the
            // identifier at the start of the file stays whole, so the file still passes for a
            // title set IFO.
            const qsizetype at = (inTable ? pgcit + same.bounded(0, 508) : same.bounded(12, int(bad.size()) - 4)) & ~1;
            // A shift by 16 to 31 leaves a number of 16 bits down to 1, so small counts and
            // offsets turn up as well as large ones. C++17 evaluates the left side of >> first,
            // which keeps the order of the two draws fixed.
            const quint32 word = same.generate() >> same.bounded(16, 32);
            bad[at] = char(word >> 8);
            bad[at + 1] = char(word);
        }
        // At least 256 bytes remain, and at least one byte is lost.
        if (cut)
            bad.truncate(same.bounded(256, int(bad.size())));
        writeFile(folder + "/VTS_01_0.IFO", bad);
        writeFile(folder + "/VTS_01_0.BUP", bad);
        const QString failure = checkFailure(folder, m_album->plan, m_title);
        // A pass is accepted too, since a random word may fall where it changes nothing that the
        // check looks at.
        QVERIFY2(failure.isEmpty() || failure.startsWith("Checking the disc"), qPrintable(failure));
        if (!words.isEmpty()) {
            QVERIFY2(failure.contains(words), qPrintable(failure));
        }
    }

    // The flag is set before the check starts, so even a good disc must end in the cancelled error
    // and not in a pass.
    void stopsWhenCancelled()
    {
        const std::atomic<bool> cancel{true};
        const QString failure = checkFailure(m_album->destination, m_album->plan, m_title, &cancel);
        QVERIFY2(failure.contains("cancelled"), qPrintable(failure));
    }
};

QTEST_MAIN(TestMuxChecks)
#include "test_mux_checks.moc"
