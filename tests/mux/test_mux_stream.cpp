/*
 * Tests the path from WAV input to a finished program stream, plus two separate helpers: the
 * subtitle overlay and the sink that writes to a pipe. The smaller cases pin byte order, header
 * parsing and GOP splitting. The packs test then joins these pieces: it writes generated WAVs,
 * plans a title, muxes it into memory and reads the result back in 2048-byte packs, rebuilding
 * audio, video and sub-picture from the payloads. Its pack loop depends on stream order, because
 * the bytes and navigation packs counted so far give the expected values for the next pack.
 */
#include "mux/stream/lpcm.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/ps_muxer.h"
#include "mux/stream/title_plan.h"
#include "mux/stream/still_video.h"
#include "mux/stream/subtitle_image.h"
#include "mux/input/wav_source.h"
#include "mux/input/mux_error.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"

#include <QTest>

#include <limits>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

using namespace corvala::mux;
using corvala::test::TempFolder;

namespace {

// Keeps the whole muxed stream in memory, in the order written, so that a test can walk it by
// offset once muxing is done.
class MemorySink : public PackSink
{
public:
    void write(const char *data, qsizetype size) override { bytes.append(data, size); }
    QByteArray bytes;
};

// A stand-in MPEG-2 GOP: sequence header, GOP header, an I picture and 14 P pictures.
QByteArray fakeGop(int iBytes, int pBytes)
{
    return corvala::test::handMadeGop(iBytes, pBytes, '\x11', '\x22');
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// the slot of the same name without the suffix, which then runs once per row and fetches its
// columns by name and type.
class TestMuxStream : public QObject
{
    Q_OBJECT

private slots:
    void lpcmByteOrder()
    {
        // 16 bit: each sample big-endian.
        const QByteArray in16("\x01\x02\x03\x04", 4);
        // The output is sized beforehand because the converter writes through a raw pointer. The
        // third argument counts groups, not bytes: one stereo frame (4 bytes) at 16 bits, two
        // stereo frames (12 bytes) at 24 bits.
        QByteArray out16(4, '\0');
        wavToLpcm(in16.constData(), out16.data(), 1, 16, 2);
        QCOMPARE(out16, QByteArray("\x02\x01\x04\x03", 4));
        // 24 bit: two frames per group, the upper 16 bits of L0 R0 L1 R1, then their low bytes.
        const QByteArray in24("\xA0\xA1\xA2\xB0\xB1\xB2\xC0\xC1\xC2\xD0\xD1\xD2", 12);
        QByteArray out24(12, '\0');
        wavToLpcm(in24.constData(), out24.data(), 1, 24, 2);
        QCOMPARE(out24, QByteArray("\xA2\xA1\xB2\xB1\xC2\xC1\xD2\xD1\xA0\xB0\xC0\xD0", 12));
        QByteArray back16(4, '\0'), back24(12, '\0');
        lpcmToWav(out16.constData(), back16.data(), 1, 16, 2);
        lpcmToWav(out24.constData(), back24.data(), 1, 24, 2);
        QCOMPARE(back16, in16);
        QCOMPARE(back24, in24);
        QCOMPARE(lpcmFormatByte(48000, 16, 2), quint8(0x01));
        QCOMPARE(lpcmFormatByte(48000, 24, 2), quint8(0x81));
        QCOMPARE(lpcmFormatByte(96000, 24, 2), quint8(0x91));
        // An LPCM frame lasts 1/600 s. At 96 kHz that is 160 samples, times 2 channels and 3 bytes
        // gives 960 bytes; at 48 kHz it is 80 samples, so 480 bytes at 24 bits and 320 at 16 bits.
        QCOMPARE(lpcmFrameBytes(96000, 24, 2), 960);
        QCOMPARE(lpcmFrameBytes(48000, 24, 2), 480);
        QCOMPARE(lpcmFrameBytes(48000, 16, 2), 320);
    }

    // Tracks read back to back: a 24-bit group spans the join, only the title's last group is padded.
    void titleAudioRunsAcrossTracks()
    {
        TempFolder dir;
        QList<TrackAudio> tracks;
        QByteArray source;
        // The odd first length makes a group straddle the first join: track 1 ends after 6006
        // bytes, in the middle of a 12-byte group. The sum, 1780 frames, is even, so no padding is
        // expected.
        for (qint64 frames : {qint64(1001), qint64(2), qint64(777)}) {
            const QByteArray bytes = corvala::test::makePcmWav(96000, 24, frames);
            const Result<TrackAudio> w = readWavInfo(dir.write(QStringLiteral("t%1.wav").arg(tracks.size()), bytes));
            QVERIFY2(w, qPrintable(w.error()));
            tracks << *w;
            // The generated WAVs have a 44-byte header, so this leaves just the samples, in WAV
            // byte order, to compare with after converting back.
            source += bytes.mid(44);
        }
        TitleAudio audio(tracks);
        QCOMPARE(audio.total(), qint64(1780 * 6));
        QCOMPARE(audio.paddingBytes(), qint64(0));
        QByteArray lpcm(audio.total(), '\0');
        // Two reads of unequal size show that the position carries over between calls. The first
        // 600 bytes are 50 whole groups, and the second read crosses both joins.
        audio.read(lpcm.data(), 600);
        audio.read(lpcm.data() + 600, audio.total() - 600);
        QByteArray back(lpcm.size(), '\0');
        lpcmToWav(lpcm.constData(), back.data(), lpcm.size() / 12, 24, 2);
        QVERIFY(back == source);

        // Without the last track 1001 + 2 = 1003 frames remain, an odd count. One more stereo
        // frame of 6 bytes completes the last group, and the total includes it.
        tracks.removeLast();
        TitleAudio odd(tracks);
        QCOMPARE(odd.total(), qint64(1004 * 6));
        QCOMPARE(odd.paddingBytes(), qint64(6));
    }

    void wavHeaders_data()
    {
        using corvala::test::WavSpec;
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error"); // empty: accepted

        // Builds a consistent header with exactly 100 frames of audio; the rows below then spoil
        // one property at a time. The fill byte 0x5A also lets the check find where the audio
        // starts.
        auto spec = [](int rate, int bits, int channels = 2) {
            WavSpec s;
            s.sampleRate = rate;
            s.bitsPerSample = qint16(bits);
            s.channels = qint16(channels);
            s.blockAlign = qint16(channels * bits / 8);
            s.audio = QByteArray(s.blockAlign * 100, '\x5A');
            return s;
        };
        QTest::newRow("48/16") << corvala::test::makeWav(spec(48000, 16)) << QString();
        QTest::newRow("48/24") << corvala::test::makeWav(spec(48000, 24)) << QString();
        QTest::newRow("96/24") << corvala::test::makeWav(spec(96000, 24)) << QString();
        QTest::newRow("96/16") << corvala::test::makeWav(spec(96000, 16)) << QString();
        WavSpec junk = spec(48000, 16);
        // RIFF aligns chunks to even offsets, so a chunk of 27 bytes calls for a pad byte that its
        // size field does not count. A parser that ignores this loses its place before it reaches
        // the fmt chunk.
        junk.extraBeforeFmt = corvala::test::chunk("JUNK", QByteArray(27, 'j'));
        junk.extraBeforeData = corvala::test::chunk("LIST", QByteArray("INFOdata", 8));
        QTest::newRow("chunks before fmt and data") << corvala::test::makeWav(junk) << QString();
        WavSpec ext = spec(48000, 24);
        // 0xFFFE is the extensible format tag, which leaves the actual format to the extra fields.
        // The fmt size of 40 is the basic 16 bytes plus the 24 bytes of fmtExtra, so the two must
        // change together.
        ext.formatTag = qint16(0xFFFE);
        ext.fmtSize = 40;
        ext.fmtExtra = QByteArray("\x16\x00\x18\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 24);
        QTest::newRow("extensible PCM") << corvala::test::makeWav(ext) << QString();
        QTest::newRow("44.1 kHz") << corvala::test::makeWav(spec(44100, 16)) << "44100 Hz";
        // The rate field of a WAV is unsigned 32-bit. Storing -1 sets all its bits, so the message
        // has to show 4294967295 and not a negative number; the next row does the same with only
        // the top bit set.
        QTest::newRow("4294967295 Hz") << corvala::test::makeWav(spec(-1, 16))
                                       << " is sampled at 4294967295 Hz; only 48 kHz and 96 kHz can go on the disc.";
        QTest::newRow("2147483648 Hz") << corvala::test::makeWav(spec(std::numeric_limits<qint32>::min(), 24))
                                       << " is sampled at 2147483648 Hz; only 48 kHz and 96 kHz can go on the disc.";
        QTest::newRow("mono") << corvala::test::makeWav(spec(48000, 16, 1)) << "1 channels";
        QTest::newRow("8 bit") << corvala::test::makeWav(spec(48000, 8)) << "8-bit";
        WavSpec flt = spec(48000, 24);
        flt.formatTag = 3;
        QTest::newRow("float") << corvala::test::makeWav(flt) << "not linear PCM";
        WavSpec cut = spec(48000, 16);
        // The header announces 10000 bytes, but only 100 frames of 4 bytes, 400 bytes, follow.
        cut.dataSize = 10000;
        QTest::newRow("truncated") << corvala::test::makeWav(cut) << "truncated";
        WavSpec partial = spec(48000, 24);
        // This leaves 598 bytes, which is 99 frames of 6 bytes and 4 bytes over.
        partial.audio.chop(2);
        QTest::newRow("partial frame") << corvala::test::makeWav(partial) << "incomplete sample";
        QTest::newRow("not RIFF") << QByteArray("RIFX1234WAVEfmt ") << "not a WAV";
        WavSpec empty = spec(48000, 16);
        empty.audio.clear();
        QTest::newRow("no audio") << corvala::test::makeWav(empty) << "holds no audio";
    }

    void wavHeaders()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, error);
        TempFolder dir;
        const QString path = dir.write("t.wav", file);
        const Result<TrackAudio> info = readWavInfo(path);
        // Taken before the branch so that both outcomes can print it when a check fails.
        const QString why = info.error();
        if (error.isEmpty()) {
            QVERIFY2(info.ok(), qPrintable(why));
            QCOMPARE(info->frames, qint64(100));
            // The first pair of fill bytes marks the start of the audio, wherever extra chunks
            // have pushed it. This needs headers that do not contain the pair themselves.
            QCOMPARE(info->dataOffset, qint64(file.indexOf("\x5A\x5A")));
        } else {
            QVERIFY(!info.ok());
            QVERIFY2(why.contains(error), qPrintable(why));
            QVERIFY2(why.contains(path), qPrintable(why));
        }
        const Result<TrackAudio> missing = readWavInfo(dir.file("missing.wav"));
        QVERIFY(!missing);
        QVERIFY(missing.error().contains("missing"));
    }

    void gopSplitAndTimeCodes()
    {
        const StillGop gop(fakeGop(30000, 300));
        QCOMPARE(gop.pictures(), 15);
        // The first picture carries the 12-byte sequence header and the 8-byte GOP header along
        // with its own 30000 bytes; the later ones are bare pictures.
        QCOMPARE(gop.pictureSize(0), qsizetype(12 + 8 + 30000));
        QCOMPARE(gop.pictureSize(14), qsizetype(300));
        // A PAL GOP starting at frame 45: 00:00:01:20, closed GOP.
        const QByteArray pal = gop.picture(0, 45, FrameRate::of(VideoStandard::Pal));
        // The GOP header starts at byte 12, after the sequence header, and its start code takes 4
        // bytes, so the time code begins at byte 16. At 25 frames a second, frame 45 is one second
        // and 20 frames.
        QCOMPARE(pal.mid(16, 4), QByteArray("\x00\x08\x2A\x40", 4));
        // NTSC counts 30 time-code frames a second: frame 45 is 00:00:01:15.
        const QByteArray ntsc = gop.picture(0, 45, FrameRate::of(VideoStandard::Ntsc));
        QCOMPARE(ntsc.mid(16, 4), QByteArray("\x00\x08\x27\xC0", 4));
        // Here a picture start code follows the sequence header directly. With no GOP header there
        // is no time code to rewrite, so construction must throw.
        QVERIFY_THROWS_EXCEPTION(std::exception, StillGop(QByteArray("\0\0\1\xB3\0\0\1\0\0\x1F", 10)));
    }

    void packs_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<QList<qint64>>("lengths");
        // The lengths add up to 327401 samples, an odd number, so the last 24-bit group needs
        // padding.
        QTest::newRow("96/24 PAL, odd total") << 96000 << 24 << true << QList<qint64>{96000 * 2 + 1, 38400, 96000 + 1000};
        // At 48 kHz an NTSC frame lasts 1601.6 samples, so 48048 samples are exactly 30 frames and
        // the first track ends on a frame boundary.
        QTest::newRow("48/24 NTSC, one ends on a frame") << 48000 << 24 << false << QList<qint64>{48048, 48000 + 38, 30000};
        QTest::newRow("48/16 PAL") << 48000 << 16 << true << QList<qint64>{48000 + 7, 20000, 19200};
        // Chapters 3 and 2 samples before a frame ends (3840 samples a frame): the tightest budgets.
        QTest::newRow("96/24 PAL, chapters at a frame's end")
            << 96000 << 24 << true << QList<qint64>{3840 * 75 - 3, 3840 * 75 + 1, 96000};
    }

    // The title's stream, read back pack by pack with the shared pack reader.
    void packs()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(QList<qint64>, lengths);
        TempFolder dir;
        QList<QByteArray> files;
        QByteArray source;
        for (qint64 n : lengths) {
            files << corvala::test::makePcmWav(rate, bits, n);
            source += files.last().mid(44);
        }
        corvala::test::WavAlbum album = corvala::test::planOfWavs(dir, pal, files);
        QVERIFY2(album.error.isEmpty(), qPrintable(album.error));
        const AlbumPlan &plan = album.plan;
        const QList<TrackAudio> &wavs = album.wavs;
        const TitlePlan title = planTitle(plan);
        // Track 1 shows a big I picture, the others one of exactly their chapter's budget; track 2 has a
        // sub-picture at its start.
        QList<StillGop> gops{StillGop(fakeGop(150000, 340))};
        for (int n = 1; n < title.tracks.size(); ++n) {
            const qint64 budget = chapterPictureBudget(title, n);
            QVERIFY2(budget >= 8192, qPrintable(QString::number(budget)));
            gops << StillGop(fakeGop(int(budget) - 20, 300));
            QCOMPARE(gops.last().iFrameSize(), budget);
        }
        // The muxer takes pointers into gops, so they are collected only once that list is
        // complete: a later append could move its elements and leave the pointers dangling.
        QList<const StillGop *> stills;
        for (const StillGop &g : gops)
            stills << &g;
        QByteArray unit(5000, '\x33');
        const qint64 spuPts = kStartPts + title.sampleTime(title.tracks[1].firstSample);
        const QList<SubPictureUnit> spus{{unit, spuPts, 1}};
        TitleAudio audio(wavs);
        MemorySink sink;
        double lastProgress = 0;
        const MuxStats stats = muxTitle(title, stills, audio, spus, sink, [&](double f) { lastProgress = f; });
        QCOMPARE(lastProgress, 1.0);
        QCOMPARE(stats.lateUnits, 0);
        // Both limits leave 5% of the decoder buffer unused: 225689 of 237568 bytes for video and
        // 56422 of 59392 for audio.
        QVERIFY(stats.maxVideoBuffer <= 232 * 1024 * 95 / 100);
        QVERIFY(stats.maxAudioBuffer <= 58 * 1024 * 95 / 100);
        // There is one spill value for each join between tracks, and none may be above zero even
        // with pictures that use the full budget.
        QCOMPARE(stats.spillMs.size(), lengths.size() - 1);
        for (double ms : stats.spillMs)
            QCOMPARE(ms, 0.0);

        const QByteArray &ps = sink.bytes;
        QCOMPARE(ps.size() % 2048, 0);
        // Counted without reading or writing, the title has the same packs.
        const MuxStats counted = countTitle(title, stills, spus);
        QCOMPARE(counted.packs, ps.size() / 2048);
        QCOMPARE(counted.navPacks, stats.navPacks);
        QCOMPARE(counted.videoPacks, stats.videoPacks);
        QCOMPARE(counted.audioPacks, stats.audioPacks);
        QCOMPARE(counted.subPicturePacks, stats.subPicturePacks);
        QCOMPARE(counted.navPacks + counted.videoPacks + counted.audioPacks + counted.subPicturePacks, counted.packs);
        const int group = bits == 24 ? 12 : 4;
        // Bytes in one 1/600 s audio frame, for example 96000 / 600 * 2 * 24 / 8 = 960. The
        // multiplication comes before the division by 8, and the rate divides evenly by 600 for
        // both rates used.
        const int frameBytes = rate / 600 * 2 * bits / 8;
        QByteArray lpcm, video, spu;
        qint64 lastScr = -1;
        bool navBefore = false;
        QList<qint64> gopPts;  // PTS of the first picture after each navigation pack
        qint64 spuAfterNav = -1; // navigation packs before the sub-picture's first pack
        int navPacks = 0;
        QList<qint64> audioAtChapter; // audio bytes sent before each chapter's navigation pack
        const auto *all = reinterpret_cast<const uchar *>(ps.constData());
        for (qsizetype off = 0; off < ps.size(); off += 2048) {
            const uchar *p = all + off;
            const Result<Pack> pack = readPack(p);
            QVERIFY2(pack, qPrintable(pack.error()));
            QVERIFY(pack->scr > lastScr);
            lastScr = pack->scr;
            // The mux rate is in units of 50 bytes a second, so 25200 means 10.08 Mbit/s. The
            // arrival time of a pack used further down follows from it.
            QCOMPARE(pack->muxRate, 25200);
            if (off == 0)
                QVERIFY(pack->isNav()); // the stream opens with a navigation pack
            if (pack->isNav()) {
                // navPacks has not been incremented yet, so it is the index of the GOP this pack
                // opens. The first track is left out because no audio comes before its chapter.
                const TitleGop &g = title.gops[navPacks];
                if (g.track > 0 && g.firstFrame == title.tracks[g.track].chapterFrame)
                    audioAtChapter << lpcm.size();
                ++navPacks;
                navBefore = true;
                continue;
            }
            // A pack holds one packet of content, with a padding packet (0xBE) behind it at most.
            // A pack of nothing but padding fails here, since it would have one packet where two
            // are expected.
            QCOMPARE(pack->packets.size(), pack->packets.back().streamId == 0xBE ? 2 : 1);
            const PesPacket &pes = pack->packets.front();
            const uchar *body = p + pes.payloadOffset;
            if (pes.pts) {
                // Decoding time after the pack's arrival, at most 0.7 s ahead (a frame more for a picture
                // that starts inside the packet).
                const qint64 decode = pes.dts ? *pes.dts : *pes.pts;
                // The SCR runs at 27 MHz and time stamps at 90 kHz, hence the factor 300. A pack
                // of 2048 bytes at 10.08 Mbit/s takes 43886 ticks of 27 MHz to arrive, and nothing
                // may be decoded before its pack is in.
                QVERIFY(decode * 300 >= pack->scr + 43886);
                // 63000 ticks of 90 kHz are 0.7 s, and 3600 are one PAL frame of 1/25 s.
                QVERIFY2(decode * 300 - pack->scr <= (63000 + 3600) * 300, qPrintable(QString::number(decode)));
            }
            if (pes.streamId == 0xE0) {
                // A sequence header at the start of the payload marks a new GOP. Audio or
                // sub-picture packs may come between it and its navigation pack, but other video
                // may not, because any video packet clears navBefore.
                if (pes.payloadSize >= 4 && body[0] == 0 && body[1] == 0 && body[2] == 1 && body[3] == 0xB3) {
                    QVERIFY2(navBefore, "a GOP starts without a navigation pack before it");
                    QVERIFY(pes.pts);
                    gopPts << *pes.pts;
                }
                navBefore = false;
                video.append(reinterpret_cast<const char *>(body), pes.payloadSize);
            } else if (pes.subStream == 0x20) {
                // Only the first packet of the unit has to carry the time stamp. The number of
                // navigation packs seen so far is kept, to check below which GOP the unit was sent
                // in.
                if (spu.isEmpty()) {
                    QCOMPARE(pes.pts.value_or(-1), spuPts);
                    spuAfterNav = navPacks;
                }
                // The first payload byte is the sub-stream number, not part of the unit.
                spu.append(reinterpret_cast<const char *>(body + 1), pes.payloadSize - 1);
            } else {
                QCOMPARE(pes.subStream, 0xA0);
                const LpcmHeader h = readLpcmHeader(p, pes);
                const int payload = pes.payloadSize - kLpcmHeaderBytes;
                QCOMPARE(payload % group, 0);
                const qint64 pos = lpcm.size();
                // Index of the first audio frame that starts at or after this payload, rounded up;
                // count is how many start inside it. With 320-byte frames, 1000 bytes already sent
                // and a payload of 2000, first is 4 (byte 1280) and count is 10 - 4 = 6.
                const qint64 first = (pos + frameBytes - 1) / frameBytes;
                const int count = int((pos + payload + frameBytes - 1) / frameBytes - first);
                QCOMPARE(h.frames, count);
                // The pointer is 4 when a frame starts at the first sample byte, and grows by the
                // bytes left over from the frame before: 4 + 1280 - 1000 = 284 in the example
                // above. Zero means that no frame starts in this packet.
                QCOMPARE(h.pointer, count ? int(4 + first * frameBytes - pos) : 0);
                QCOMPARE(h.formatByte, int(lpcmFormatByte(rate, bits, 2)));
                QCOMPARE(pes.pts.has_value(), count > 0);
                // The time stamp belongs to the first frame that starts in the packet, not to the
                // packet's first byte. One frame is 90000 / 600 = 150 ticks.
                if (pes.pts)
                    QCOMPARE(*pes.pts, kStartPts + first * 150);
                // Appended only after the checks, because the size of lpcm is the stream position
                // they start from.
                lpcm.append(reinterpret_cast<const char *>(body + kLpcmHeaderBytes), payload);
            }
        }
        // A navigation pack and a new GOP at every GOP of the plan, chapters on their tracks' frames.
        QCOMPARE(navPacks, int(title.gops.size()));
        QCOMPARE(gopPts.size(), title.gops.size());
        for (int g = 0; g < title.gops.size(); ++g)
            QCOMPARE(gopPts[g], kStartPts + title.frameTime(title.gops[g].firstFrame));
        int chapterGop = 0;
        // Relies on the plan starting a GOP at every chapter; without one at this frame the search
        // would run off the end of the list.
        while (title.gops[chapterGop].firstFrame != title.tracks[1].chapterFrame)
            ++chapterGop;
        // spuAfterNav is a count and chapterGop an index, so greater means the chapter's own
        // navigation pack has already gone out. For GOP 3 at least 4 packs must have been seen.
        QVERIFY2(spuAfterNav > chapterGop, "the sub-picture is sent before its track's chapter starts");
        QCOMPARE(spu, unit);
        // Each cell holds exactly its own track's audio: the 24-bit pair holding a track's first
        // sample and the last of the one before goes with the later track.
        QCOMPARE(audioAtChapter.size(), lengths.size() - 1);
        for (int n = 1; n < lengths.size(); ++n) {
            const qint64 first = title.tracks[n].firstSample;
            // At 24 bits the boundary is rounded down to an even sample. A track starting at
            // sample 192001 has 192000 samples, or 1152000 bytes, in front of its chapter.
            QCOMPARE(audioAtChapter[n - 1], (bits == 24 ? first / 2 * 2 : first) * 2 * bits / 8);
        }
        // The video has to close with a sequence end code. The next check counts picture start
        // codes, one for each frame of the title, so a lost or repeated picture shows up.
        QVERIFY(video.endsWith(QByteArray("\0\0\1\xB7", 4)));
        QCOMPARE(video.count(QByteArray("\0\0\1\0", 4)), int(title.totalFrames));

        // The audio comes back as the tracks back to back, zero samples completing the last group.
        source.append(QByteArray(title.paddingSamples * 2 * bits / 8, '\0'));
        QCOMPARE(lpcm.size(), source.size());
        QByteArray back(lpcm.size(), '\0');
        lpcmToWav(lpcm.constData(), back.data(), lpcm.size() / group, bits, 2);
        QVERIFY(back == source);
    }
    void subtitleOverlayOutlinesText_data()
    {
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<int>("textX");
        QTest::addColumn<int>("textY");
        QTest::newRow("middle of the frame") << QPoint(0, 0) << 40 << 30;
        QTest::newRow("touching the frame's corner") << QPoint(-5, -5) << 5 << 8;
        // Row 39 of the bitmap lands on row 59, the last of the 60-row frame, so the outline below
        // the text has to be cut off.
        QTest::newRow("bitmap shifted, text on the bottom edge") << QPoint(10, 20) << 60 << 39;
        // The top pixel of the L falls on frame row -1. It is not drawn, but its outline still
        // reaches into the frame.
        QTest::newRow("text partly off the frame") << QPoint(-5, -3) << 6 << 5;
    }

    // Text pixels take the text colour and every pixel within two of them, and only those, the
    // outline; the rest stays transparent, wherever the text lies on the frame.
    void subtitleOverlayOutlinesText()
    {
        QFETCH(QPoint, origin);
        QFETCH(int, textX);
        QFETCH(int, textY);
        const QSize frame(100, 60);
        QImage bitmap(80, 40, QImage::Format_RGB32);
        bitmap.fill(qRgb(200, 200, 200));
        // A small glyph: an L of dark pixels, with one near-background pixel that is not text.
        QList<QPoint> text;
        for (int i = 0; i < 4; ++i)
            text << QPoint(textX, textY - i) << QPoint(textX + i, textY);
        for (const QPoint &p : text)
            if (bitmap.valid(p))
                bitmap.setPixel(p, qRgb(20, 10, 30));
        // This pixel is three columns from the nearest text pixel, just beyond the outline. If it
        // were taken for text, it and its surroundings would differ from the expected
        // transparency.
        if (bitmap.valid(textX + 6, textY))
            bitmap.setPixel(textX + 6, textY, qRgb(150, 150, 150));
        const quint32 colour = 0xF0E010;
        const QImage out = subtitleOverlay(bitmap, frame, colour, origin);
        QCOMPARE(out.size(), frame);
        // Takes frame coordinates and subtracts the origin to get back to the bitmap. Positions
        // outside the frame are allowed, which is how text beyond the edge still counts for the
        // outline.
        auto isText = [&](int fx, int fy) {
            const QPoint b(fx - origin.x(), fy - origin.y());
            return bitmap.valid(b) && text.contains(b);
        };
        int wrong = 0, texts = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x) {
                bool near = false;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx)
                        near = near || isText(x + dx, y + dy);
                // Text wins over outline, since a text pixel also lies near itself.
                const QRgb want = isText(x, y) ? qRgba(0xF0, 0xE0, 0x10, 255) : near ? qRgba(0, 0, 0, 255) : qRgba(0, 0, 0, 0);
                texts += isText(x, y);
                wrong += out.pixel(x, y) != want;
            }
        // Guards against a row whose text lies wholly off the frame, where the comparison would
        // prove little.
        QVERIFY(texts > 0);
        QCOMPARE(wrong, 0);
    }

    // Into a pipe the sink reuses its ring only once the reader has taken what it held: a slow
    // reader gets every byte as written, over many turns of the ring; a reader that is gone is an
    // error, not a wait.
    void pipeSinkDeliversEveryByte()
    {
        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
        QVERIFY(capacity > 0);
        const qint64 total = 6 * 2 * qint64(capacity) + 12345; // six turns of the ring and an odd tail
        // The first term repeats every 256 bytes, so alone it would look the same in every turn of
        // a ring whose size is a multiple of 256. The slow second term shifts the pattern every
        // 4099 bytes, so that stale or misplaced blocks show up as wrong values.
        auto byteAt = [](qint64 i) { return char((i * 7 + i / 4099) & 0xFF); };
        QByteArray got;
        // Only this thread touches got until the join. The loop ends when read reports the end of
        // the stream, which needs the write end to be closed.
        std::thread reader([&] {
            char buf[1000];
            for (int reads = 0;; ++reads) {
                if (reads % 64 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1)); // lets the pipe fill
                const ssize_t n = ::read(fds[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, n);
            }
        });
        {
            FdSink sink(fds[1], QStringLiteral("the test pipe"));
            QByteArray piece;
            // Sizes from one byte up to 262144, mostly out of step with each other, so that writes
            // start and end at varied places in the ring. The last piece is cut to what remains of
            // the total.
            const qint64 sizes[] = {1, 2048, 5000, 262144, 100003, 65536};
            for (qint64 at = 0, k = 0; at < total; at += piece.size(), ++k) {
                const qint64 size = std::min(sizes[k % 6], total - at);
                piece.resize(size);
                for (qint64 i = 0; i < size; ++i)
                    piece[i] = byteAt(at + i);
                sink.write(piece.constData(), piece.size());
                std::fill(piece.begin(), piece.end(), '\0'); // the sink holds its own copy
            }
        }
        ::close(fds[1]);
        // The write end has to be closed before this join: while it is open the reader waits in
        // read for more data and the join never returns.
        reader.join();
        ::close(fds[0]);
        QCOMPARE(got.size(), total);
        qint64 wrong = 0;
        for (qint64 i = 0; i < total; ++i)
            wrong += got[i] != byteAt(i);
        QCOMPARE(wrong, 0);

        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        ::close(fds[0]);
        // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process.
        // Ignoring it turns the failure into an error return that the sink can throw as MuxError;
        // the old handler is put back afterwards.
        const auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
        FdSink sink(fds[1], QStringLiteral("the test pipe"));
        const QByteArray data(4096, 'x');
        QVERIFY_THROWS_EXCEPTION(MuxError, sink.write(data.constData(), data.size()));
        ::signal(SIGPIPE, oldPipe);
        ::close(fds[1]);
    }
};

// The class is declared in a .cpp file with Q_OBJECT, so its moc output has to be included here,
// after the class definition.
QTEST_APPLESS_MAIN(TestMuxStream)
#include "test_mux_stream.moc"
