#include "mux/lpcm.h"
#include "mux/ps_muxer.h"
#include "mux/still_video.h"
#include "mux/wav_source.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"

#include <QTest>

using namespace corvala::mux;
using corvala::test::TempFolder;

namespace {

class MemorySink : public PackSink
{
public:
    void write(const char *data, qsizetype size) override { bytes.append(data, size); }
    QByteArray bytes;
};

// A stand-in MPEG-2 GOP: sequence header, GOP header, an I picture and 14 P pictures.
QByteArray fakeGop(int iBytes, int pBytes)
{
    QByteArray es("\0\0\1\xB3\x2D\x02\x40\x23\xFF\xFF\xE0\x18", 12);
    es += QByteArray("\0\0\1\xB8\x00\x08\x00\x40", 8); // 00:00:00:00, closed
    QByteArray i("\0\0\1\0\x00\x0F\xFF\xF8", 8);       // temporal reference 0, I
    i += QByteArray(iBytes - 8, '\x11');
    es += i;
    for (int n = 1; n < 15; ++n) {
        QByteArray p("\0\0\1\0", 4);
        p += char(n >> 2);
        p += char(((n & 3) << 6) | (2 << 3) | 0x07); // P, vbv_delay 0xFFFF
        p += QByteArray("\xFF\xF8", 2);
        p += QByteArray(pBytes - 8, '\x22');
        es += p;
    }
    return es;
}

qint64 readTs(const uchar *p)
{
    return (qint64(p[0] & 0x0E) << 29) | (qint64(p[1]) << 22) | (qint64(p[2] & 0xFE) << 14) | (qint64(p[3]) << 7)
           | (p[4] >> 1);
}

} // namespace

class TestMuxStream : public QObject
{
    Q_OBJECT

private slots:
    void lpcmByteOrder()
    {
        // 16 bit: each sample big-endian.
        const QByteArray in16("\x01\x02\x03\x04", 4);
        QByteArray out16(4, '\0');
        wavToLpcm(in16.constData(), out16.data(), 1, 16, 2);
        QCOMPARE(out16, QByteArray("\x02\x01\x04\x03", 4));
        // 24 bit: two frames per group, the upper 16 bits of L0 R0 L1 R1, then their low bytes.
        const QByteArray in24("\xA0\xA1\xA2\xB0\xB1\xB2\xC0\xC1\xC2\xD0\xD1\xD2", 12);
        QByteArray out24(12, '\0');
        wavToLpcm(in24.constData(), out24.data(), 1, 24, 2);
        QCOMPARE(out24, QByteArray("\xA2\xA1\xB2\xB1\xC2\xC1\xD2\xD1\xA0\xB0\xC0\xD0", 12));
        QCOMPARE(lpcmFormatByte(48000, 16, 2), quint8(0x01));
        QCOMPARE(lpcmFormatByte(48000, 24, 2), quint8(0x81));
        QCOMPARE(lpcmFormatByte(96000, 24, 2), quint8(0x91));
        QCOMPARE(lpcmFrameBytes(96000, 24, 2), 960);
        QCOMPARE(lpcmFrameBytes(48000, 24, 2), 480);
        QCOMPARE(lpcmFrameBytes(48000, 16, 2), 320);
    }

    void oddTwentyFourBitTracksGetOneZeroFrame()
    {
        WavInfo w;
        w.channels = 2;
        w.bits = 24;
        w.frames = 1001;
        QCOMPARE(lpcmBytes(w), qint64(1002 * 6));
        w.frames = 1000;
        QCOMPARE(lpcmBytes(w), qint64(1000 * 6));
        w.bits = 16;
        w.frames = 1001;
        QCOMPARE(lpcmBytes(w), qint64(1001 * 4));
    }

    void wavHeaders_data()
    {
        using corvala::test::WavSpec;
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("error"); // empty: accepted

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
        junk.extraBeforeFmt = corvala::test::chunk("JUNK", QByteArray(27, 'j'));
        junk.extraBeforeData = corvala::test::chunk("LIST", QByteArray("INFOdata", 8));
        QTest::newRow("chunks before fmt and data") << corvala::test::makeWav(junk) << QString();
        WavSpec ext = spec(48000, 24);
        ext.formatTag = qint16(0xFFFE);
        ext.fmtSize = 40;
        ext.fmtExtra = QByteArray("\x16\x00\x18\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 24);
        QTest::newRow("extensible PCM") << corvala::test::makeWav(ext) << QString();
        QTest::newRow("44.1 kHz") << corvala::test::makeWav(spec(44100, 16)) << "44100 Hz";
        QTest::newRow("mono") << corvala::test::makeWav(spec(48000, 16, 1)) << "1 channels";
        QTest::newRow("8 bit") << corvala::test::makeWav(spec(48000, 8)) << "8-bit";
        WavSpec flt = spec(48000, 24);
        flt.formatTag = 3;
        QTest::newRow("float") << corvala::test::makeWav(flt) << "not linear PCM";
        WavSpec cut = spec(48000, 16);
        cut.dataSize = 10000;
        QTest::newRow("truncated") << corvala::test::makeWav(cut) << "truncated";
        WavSpec partial = spec(48000, 24);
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
        QString why;
        const auto info = readWavInfo(path, &why);
        if (error.isEmpty()) {
            QVERIFY2(info.has_value(), qPrintable(why));
            QCOMPARE(info->frames, qint64(100));
            QCOMPARE(info->dataOffset, qint64(file.indexOf("\x5A\x5A")));
        } else {
            QVERIFY(!info.has_value());
            QVERIFY2(why.contains(error), qPrintable(why));
            QVERIFY2(why.contains(path), qPrintable(why));
        }
        QVERIFY(!readWavInfo(dir.file("missing.wav"), &why));
        QVERIFY(why.contains("missing"));
    }

    void gopSplitAndTimeCodes()
    {
        const StillGop gop(fakeGop(30000, 300));
        QCOMPARE(gop.pictures(), 15);
        QCOMPARE(gop.pictureSize(0), qsizetype(12 + 8 + 30000));
        QCOMPARE(gop.pictureSize(14), qsizetype(300));
        // Repetition 3 of a PAL GOP starts at frame 45: 00:00:01:20, closed GOP.
        const QByteArray pal = gop.picture(0, 3, FrameRate::of(VideoStandard::Pal));
        QCOMPARE(pal.mid(16, 4), QByteArray("\x00\x08\x2A\x40", 4));
        // NTSC counts 30 time-code frames a second: frame 45 is 00:00:01:15.
        const QByteArray ntsc = gop.picture(0, 3, FrameRate::of(VideoStandard::Ntsc));
        QCOMPARE(ntsc.mid(16, 4), QByteArray("\x00\x08\x27\xC0", 4));
        QVERIFY_THROWS_EXCEPTION(std::exception, StillGop(QByteArray("\0\0\1\xB3\0\0\1\0\0\x1F", 10)));
    }

    void packs_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<qint64>("frames");
        QTest::newRow("96/24 PAL odd") << 96000 << 24 << true << qint64(96000 * 3 + 1);
        QTest::newRow("48/24 NTSC even") << 48000 << 24 << false << qint64(48000 * 2 + 38);
        QTest::newRow("48/16 PAL odd") << 48000 << 16 << true << qint64(48000 * 2 + 7);
    }

    // The stream is checked pack by pack with a parser of its own.
    void packs()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(qint64, frames);
        TempFolder dir;
        const QByteArray wavBytes = corvala::test::makePcmWav(rate, bits, frames);
        const QString path = dir.write("t.wav", wavBytes);
        QString why;
        const auto wav = readWavInfo(path, &why);
        QVERIFY(wav);
        const StillGop gop(fakeGop(120000, 340));
        const FrameRate fr = FrameRate::of(pal ? VideoStandard::Pal : VideoStandard::Ntsc);
        const qint64 videoFrames = fr.framesFor(frames, rate);
        MemorySink sink;
        double lastProgress = 0;
        const MuxStats stats = muxSegment(gop, videoFrames, fr, *wav, sink, [&](double f) { lastProgress = f; });
        QCOMPARE(lastProgress, 1.0);
        QCOMPARE(stats.lateUnits, 0);
        QVERIFY(stats.maxVideoBuffer <= 232 * 1024);
        QVERIFY(stats.maxAudioBuffer <= 58 * 1024);

        const QByteArray &ps = sink.bytes;
        QCOMPARE(ps.size() % 2048, 0);
        const int group = bits == 24 ? 12 : 4;
        const int frameBytes = rate / 600 * 2 * bits / 8;
        QByteArray lpcm, video;
        qint64 lastScr = -1;
        bool navBefore = false;
        int navPacks = 0, gopStarts = 0;
        const auto *all = reinterpret_cast<const uchar *>(ps.constData());
        for (qsizetype off = 0; off < ps.size(); off += 2048) {
            const uchar *p = all + off;
            QVERIFY(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xBA);
            QCOMPARE((p[4] & 0xC4), 0x44); // MPEG-2 pack header markers
            const qint64 scr = (qint64(p[4] & 0x38) << 27) | (qint64(p[4] & 3) << 28) | (qint64(p[5]) << 20)
                               | (qint64(p[6] & 0xF8) << 12) | (qint64(p[6] & 3) << 13) | (qint64(p[7]) << 5) | (p[8] >> 3);
            QVERIFY(scr > lastScr);
            lastScr = scr;
            QCOMPARE((p[10] << 14) | (p[11] << 6) | (p[12] >> 2), 25200);
            int at = 14;
            if (off == 0)
                QCOMPARE(p[17], uchar(0xBB)); // the stream opens with a navigation pack
            const bool nav = p[17] == 0xBB;
            if (nav) {
                ++navPacks;
                QCOMPARE(p[14 + 24 + 3], uchar(0xBF));
                QCOMPARE(p[14 + 24 + 6], uchar(0x00)); // PCI
                QCOMPARE(p[14 + 24 + 986 + 6], uchar(0x01)); // DSI
                navBefore = true;
                continue;
            }
            while (at < 2048) {
                QVERIFY(p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1);
                const int id = p[at + 3];
                const int len = (p[at + 4] << 8) | p[at + 5];
                QVERIFY(at + 6 + len <= 2048);
                if (id == 0xE0 || id == 0xBD) {
                    const int hdl = p[at + 8];
                    const bool hasPts = p[at + 7] & 0x80;
                    const uchar *body = p + at + 9 + hdl;
                    if (hasPts) {
                        // Decoding time (DTS, else PTS) after the pack's arrival; at most 0.7 s ahead for the
                        // first byte sent, so one frame more for a picture that starts inside the packet.
                        const qint64 decode = (p[at + 7] & 0x40) ? readTs(p + at + 14) : readTs(p + at + 9);
                        QVERIFY(decode * 300 >= scr * 300 + 43886);
                        QVERIFY2(decode - scr <= 63000 + 3600, qPrintable(QString::number(decode - scr)));
                    }
                    const int n = len - 3 - hdl;
                    if (id == 0xE0) {
                        if (n >= 4 && body[0] == 0 && body[1] == 0 && body[2] == 1 && body[3] == 0xB3) {
                            QVERIFY2(navBefore, "a GOP starts without a navigation pack before it");
                            ++gopStarts;
                        }
                        video.append(reinterpret_cast<const char *>(body), n);
                    } else {
                        QCOMPARE(body[0], uchar(0xA0));
                        const int payload = n - 7;
                        QCOMPARE(payload % group, 0);
                        const qint64 pos = lpcm.size();
                        const qint64 first = (pos + frameBytes - 1) / frameBytes;
                        const int count = int((pos + payload + frameBytes - 1) / frameBytes - first);
                        QCOMPARE(int(body[1]), count);
                        QCOMPARE((body[2] << 8) | body[3], count ? int(4 + first * frameBytes - pos) : 0);
                        QCOMPARE(body[5], lpcmFormatByte(rate, bits, 2));
                        QCOMPARE(hasPts, count > 0);
                        if (hasPts)
                            QCOMPARE(readTs(p + at + 9), 45000 + first * 150);
                        lpcm.append(reinterpret_cast<const char *>(body + 7), payload);
                    }
                    navBefore = navBefore && id != 0xE0;
                } else {
                    QCOMPARE(id, 0xBE); // padding
                }
                at += 6 + len;
            }
            QCOMPARE(at, 2048);
        }
        const qint64 gops = (videoFrames + 14) / 15;
        QCOMPARE(gopStarts, int(gops));
        QCOMPARE(navPacks, int(gops));
        QVERIFY(video.endsWith(QByteArray("\0\0\1\xB7", 4)));
        QCOMPARE(video.count(QByteArray("\0\0\1\0", 4)), int(videoFrames));

        // The audio comes back as the source in LPCM order, one zero frame added for odd 24-bit tracks.
        QByteArray source = wavBytes.mid(44);
        if (bits == 24 && frames % 2)
            source.append(QByteArray(6, '\0'));
        QCOMPARE(lpcm.size(), source.size());
        // Back to WAV order, written out here from the LPCM layout.
        QByteArray back(lpcm.size(), '\0');
        for (qsizetype g = 0; g < lpcm.size(); g += group) {
            const char *in = lpcm.constData() + g;
            char *out = back.data() + g;
            if (bits == 16) {
                for (int i = 0; i < 4; i += 2) {
                    out[i] = in[i + 1];
                    out[i + 1] = in[i];
                }
            } else {
                for (int s = 0; s < 4; ++s) { // L0 R0 L1 R1
                    out[3 * s + 2] = in[2 * s];
                    out[3 * s + 1] = in[2 * s + 1];
                    out[3 * s] = in[8 + s];
                }
            }
        }
        QVERIFY(back == source);
    }
};

QTEST_APPLESS_MAIN(TestMuxStream)
#include "test_mux_stream.moc"
