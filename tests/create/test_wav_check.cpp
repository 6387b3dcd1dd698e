/*
 * Feeds hand-built wave files to the header check and to two searches for the data tag:
 * findDataChunk, which walks the chunks, and findTag, which scans plain bytes. spec() gives a
 * stereo PCM file, and the rows then spoil a detail of it. messages() expects the matching text
 * after one beep, and looks at the rate and block align left in the model's slot. The same bytes
 * also go through checkWaveBytes, which must agree with checkwave. Message texts are compared
 * exactly, spelling included.
 */
#include "create/tag_search.h"
#include "create/wav_check.h"
#include "model/project_model.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"

#include <QFileInfo>
#include <QTest>
#include <QtEndian>

using namespace corvala;
using namespace corvala::test;

namespace {

constexpr int kSlot = 3;
// No row's header holds these two values, so finding them afterwards shows that the check stopped
// before it stored a rate and block align.
constexpr qint32 kUntouchedRate = 777;
constexpr qint16 kUntouchedAlign = 77;

QByteArray audioBytes(qsizetype n)
{
    QByteArray a(n, '\0');
    // The mask keeps the values at 0 to 63 and 'd' is 100, so the samples cannot hold a false data
    // tag.
    for (qsizetype i = 0; i < n; ++i)
        a[i] = char((i * 13) & 0x3f); // never 'd'
    return a;
}

WavSpec spec(int rate, int bits, qsizetype audio = 2400)
{
    WavSpec s;
    s.sampleRate = rate;
    s.bitsPerSample = qint16(bits);
    s.blockAlign = qint16(2 * bits / 8);
    s.byteRate = rate / 8 * 2 * bits;
    s.audio = audioBytes(audio);
    return s;
}

QByteArray le32(qint32 v)
{
    char c[4];
    qToLittleEndian<qint32>(v, c);
    return QByteArray(c, 4);
}

} // namespace

class TestWavCheck : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after every test and data row, failed ones too, so a fault hook cannot
    // leak into the next.
    void cleanup() { setFaultHook({}); }

    void messages_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("fragment"); // empty: pass
        QTest::addColumn<qint32>("rate");      // slotrate afterwards
        QTest::addColumn<qint16>("align");

        const QString shortFile = QStringLiteral(" : insubstantial file lenght");
        // 500 frames of 4 bytes plus 44 make 2044 bytes, the shortest length accepted. One byte
        // less is refused before anything is stored in the slot.
        QTest::newRow("48k 16 bit, 2044 bytes passes") << makePcmWav(48000, 16, 500) << QString() << 48000 << qint16(4);
        QTest::newRow("2043 bytes") << makePcmWav(48000, 16, 500).chopped(1) << shortFile << kUntouchedRate << kUntouchedAlign;
        QTest::newRow("39 bytes") << makePcmWav(48000, 16, 500).left(39) << shortFile << kUntouchedRate << kUntouchedAlign;
        QTest::newRow("empty") << QByteArray() << shortFile << kUntouchedRate << kUntouchedAlign;
        {
            WavSpec s = spec(48000, 16);
            // At 2444 bytes the file is long enough, so the message comes from the tag: upper case
            // does not match, and a file without the tag is reported as too short.
            s.dataId = "DATA";
            QTest::newRow("no data tag") << makeWav(s) << shortFile << kUntouchedRate << kUntouchedAlign;
        }
        QTest::newRow("48k 24 bit passes") << makeWav(spec(48000, 24)) << QString() << 48000 << qint16(6);
        QTest::newRow("96k 24 bit passes") << makeWav(spec(96000, 24)) << QString() << 96000 << qint16(6);
        {
            WavSpec s = spec(48000, 24);
            s.riff = "RIFX";
            // The file is refused, yet its rate and block align are expected in the slot: they are
            // stored before the header checks speak.
            QTest::newRow("RIFF") << makeWav(s) << QStringLiteral(" : wrong preample (RIFF)") << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            s.wave = "AVI ";
            QTest::newRow("WAVE") << makeWav(s) << QStringLiteral(" : wrong preample (WAVE)") << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            // This 36-byte chunk pushes "fmt " from 12 to 48. Offsets 24 and 32, where rate and
            // block align are read, then fall among its zeros.
            s.extraBeforeFmt = chunk("JUNK", QByteArray(28, '\0'));
            // The fields are read at their fixed offsets, so the rate comes from inside the junk.
            QTest::newRow("JUNK before fmt") << makeWav(s) << QStringLiteral(" : wrong preample (fmt )") << 0 << qint16(0);
        }
        {
            WavSpec s = spec(48000, 24);
            s.fmtSize = 40;
            s.formatTag = qint16(0xFFFE);
            s.fmtExtra = QByteArray(24, '\x01');
            QTest::newRow("extensible fmt") << makeWav(s) << QStringLiteral(" : not PCM file") << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            s.formatTag = 3;
            QTest::newRow("float") << makeWav(s) << QStringLiteral(" : linear quantization required") << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            s.channels = 1;
            QTest::newRow("mono") << makeWav(s) << QStringLiteral(" : not stereo file") << 48000 << qint16(6);
        }
        QTest::newRow("44100 Hz") << makeWav(spec(44100, 16))
                                  << QStringLiteral(" : not admitted Fs (44100: only 48k or 96k)") << 44100 << qint16(4);
        {
            WavSpec s = spec(48000, 24);
            s.sampleRate = -48000;
            QTest::newRow("negative rate") << makeWav(s)
                                           << QStringLiteral(" : not admitted Fs (-48000: only 48k or 96k)") << -48000
                                           << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            s.byteRate = 288001;
            QTest::newRow("byte rate") << makeWav(s) << QStringLiteral(" : header internal dicrepancy") << 48000 << qint16(6);
        }
        const QString only48 = QStringLiteral(" : this software admits 16 bit sampling only for Fs=48 kHz");
        // One text covers both refused pairs of rate and block align: 4 at 96 kHz and 8 at 48 kHz.
        QTest::newRow("96k block align 4") << makeWav(spec(96000, 16)) << only48 << 96000 << qint16(4);
        QTest::newRow("48k block align 8") << makeWav(spec(48000, 32)) << only48 << 48000 << qint16(8);
        {
            WavSpec s = spec(48000, 20);
            // 20-bit samples in 3-byte containers. The byte rate has to fit the bits, 48000 x 2 x
            // 20 / 8 = 240000, and not the block align, which would give 288000.
            s.blockAlign = 6;
            s.byteRate = 240000;
            QTest::newRow("48k 20 bit passes") << makeWav(s) << QString() << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            s.dataSize = qint32(s.audio.size() + 1);
            QTest::newRow("data size past end") << makeWav(s) << QStringLiteral(" : wrong preample (DATA)") << 48000 << qint16(6);
        }
        {
            WavSpec s = spec(48000, 24);
            // The size counts as a signed number, so -100 does not reach past the end.
            s.dataSize = -100;
            QTest::newRow("negative data size passes") << makeWav(s) << QString() << 48000 << qint16(6);
        }
        {
            // A "data" inside a LIST chunk whose size after it points far past the end: the walk skips it.
            WavSpec s = spec(48000, 24);
            // A plain byte search would take the inner tag at 48 and the size 0x40000000 behind
            // it.
            s.extraBeforeData = chunk("LIST", "INFOdata" + le32(0x40000000) + "xx");
            QTest::newRow("data inside another chunk is skipped") << makeWav(s) << QString() << 48000 << qint16(6);
        }
        {
            // ffmpeg -metadata title="Big data": an odd-sized INFO text, padded to even.
            WavSpec s = spec(96000, 24);
            // On the level that is walked, only the last chunk is odd. Its 3 bytes are followed by
            // a pad byte, and a walk that did not skip it would read the next header one byte
            // early.
            s.extraBeforeData = chunk("LIST", "INFO" + chunk("INAM", "Big data!") + chunk("ISFT", "Lavf59.27.100"))
                                + chunk("JUNK", "abc");
            QTest::newRow("title holding data, odd chunk padded") << makeWav(s) << QString() << 96000 << qint16(6);
        }
        {
            // Not RIFF/WAVE at all: nothing to walk, so the bytes are searched and step a speaks.
            WavSpec s = spec(48000, 24);
            s.riff = "RIFX";
            s.wave = "AVI ";
            QTest::newRow("no RIFF form, tag searched") << makeWav(s) << QStringLiteral(" : wrong preample (RIFF)") << 48000
                                                       << qint16(6);
        }
        {
            // A chunk size that runs past the end hides everything after it.
            WavSpec s = spec(48000, 24);
            s.extraBeforeData = chunk("JUNK", QByteArray(8, '\0'));
            QByteArray bytes = makeWav(s);
            // The JUNK chunk starts at 36, so its size field is at 40. With no tag found, the file
            // is reported as too short and the slot is left alone.
            bytes.replace(36 + 4, 4, le32(0x7ffffff0));
            QTest::newRow("chunk size past the end") << bytes << QStringLiteral(" : insubstantial file lenght")
                                                    << kUntouchedRate << kUntouchedAlign;
        }
        {
            // Editors write LIST chunks of tens of kilobytes before "data".
            WavSpec s = spec(48000, 24);
            s.extraBeforeData = chunk("LIST", "INFO" + QByteArray(40000 - 4, 'x'));
            QTest::newRow("40 KB LIST chunk passes") << makeWav(s) << QString() << 48000 << qint16(6);
        }
    }
    void messages()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, fragment);
        QFETCH(qint32, rate);
        QFETCH(qint16, align);

        TempFolder dir;
        const QString path = dir.write(QStringLiteral("music/track one.wav"), bytes);
        ProjectModel model;
        model.slottrack[kSlot] = path;
        model.slotrate[kSlot] = kUntouchedRate;
        model.slotalign[kSlot] = kUntouchedAlign;
        WavHeader header;
        RecorderHost host;

        const bool pass = checkwave(model, header, kSlot, host);

        QCOMPARE(pass, fragment.isEmpty());
        if (pass) {
            QVERIFY(host.events.isEmpty());
        } else {
            QCOMPARE(host.events, QStringList({QStringLiteral("beep"), QStringLiteral("message:") + path + fragment}));
        }
        QCOMPARE(model.slotrate[kSlot], rate);
        QCOMPARE(model.slotalign[kSlot], align);
        if (rate != kUntouchedRate) {
            QCOMPARE(header.sampleRate, rate);
            QCOMPARE(header.blockAlign, align);
        }
        // The pure check over the same bytes agrees.
        WavHeader again;
        const WavCheckResult result = checkWaveBytes(bytes, again);
        QCOMPARE(result.pass, pass);
        QCOMPARE(result.fragment, fragment);
    }

    // Extensible files pass only for Corvala's own muxer, and only with PCM samples filling the container.
    void extensibleByMuxer_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("fragment");

        const QString notPcm = QStringLiteral(" : not PCM file");
        const QByteArray pcm96 = makeWav(extensibleSpec(96000, 24, 500));
        // The same bytes pass in the next row with variant 2, so the refusal can only come from
        // the variant.
        for (int variant : {0, 1})
            QTest::addRow("muxer %d refuses", variant) << variant << pcm96 << notPcm;
        QTest::newRow("own muxer, 96k 24 bit") << 2 << pcm96 << QString();
        QTest::newRow("own muxer, 48k 16 bit") << 2 << makeWav(extensibleSpec(48000, 16, 600)) << QString();
        QTest::newRow("own muxer, 20 valid bits in 24") << 2 << makeWav(extensibleSpec(96000, 24, 500, 20)) << notPcm;
        QTest::newRow("own muxer, float sub-format")
            << 2 << makeWav(extensibleSpec(96000, 24, 500, -1, QByteArray::fromHex("0300000000001000800000aa00389b71")))
            << notPcm;
        {
            WavSpec s = extensibleSpec(96000, 24, 500);
            s.fmtExtra[0] = 0; // cbSize 0: no extension fields
            QTest::newRow("own muxer, cbSize 0") << 2 << makeWav(s) << notPcm;
        }
        {
            WavSpec s = extensibleSpec(96000, 24, 500);
            s.channels = 6;
            s.blockAlign = 18;
            QTest::newRow("own muxer, 6 channels") << 2 << makeWav(s) << QStringLiteral(" : not stereo file");
        }
        {
            WavSpec s = extensibleSpec(44100, 24, 500);
            QTest::newRow("own muxer, 44100 Hz") << 2 << makeWav(s)
                                                 << QStringLiteral(" : not admitted Fs (44100: only 48k or 96k)");
        }
    }
    void extensibleByMuxer()
    {
        QFETCH(int, variant);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, fragment);

        TempFolder dir;
        ProjectModel model;
        model.muxvariant = variant;
        model.slottrack[0] = dir.write(QStringLiteral("sox.wav"), bytes);
        WavHeader header;
        RecorderHost host;
        QCOMPARE(checkwave(model, header, 0, host), fragment.isEmpty());
        QCOMPARE(host.messages, fragment.isEmpty() ? QStringList() : QStringList(model.slottrack[0] + fragment));
        // This is checked for refused files too, so the data chunk must have been found before the
        // format is judged.
        QCOMPARE(header.dataoffset, 68); // 12 + 48 of "fmt " + 8
    }

    // A data chunk far behind many small chunks, read in blocks smaller than the file.
    void chunkWalkAcrossBlocks()
    {
        // Chunks of 0 to 6 bytes, the odd ones padded, keep shifting the headers against the block
        // borders, and their 'd' filler looks like the start of a tag. Blocks of 8 and 9 bytes
        // hold hardly more than one chunk header.
        WavSpec s = spec(48000, 24);
        for (int i = 0; i < 300; ++i)
            s.extraBeforeData += chunk("JUNK", QByteArray(i % 7, 'd'));
        const QByteArray bytes = makeWav(s);
        const qint64 expected = bytes.indexOf("data" + le32(qint32(s.audio.size())));
        for (qint64 block : {8, 9, 64, 4096})
            QCOMPARE(findDataChunk(memoryReader(bytes), bytes.size(), 35, bytes.size() - 5, block), expected);

        // Zero bytes walk as empty chunks; a long run of them, then a chunk whose size hides a "data".
        WavSpec z = spec(48000, 24);
        // 1500 empty chunks before "fmt " and 700 after it carry the walk over many blocks, while
        // the largest block, 262144 bytes, holds the whole file at once. The JUNK chunk then
        // offers a false tag with a believable size of 8, which must be stepped over.
        z.extraBeforeFmt = QByteArray(8 * 1500, '\0');
        z.extraBeforeData = QByteArray(8 * 700, '\0') + chunk("JUNK", "..data" + le32(8) + "xx");
        const QByteArray zeros = makeWav(z);
        // The samples come last, so the real tag is 8 bytes before them. The next compare guards
        // this sum.
        const qint64 real = zeros.size() - 8 - z.audio.size();
        QCOMPARE(zeros.mid(real, 4), QByteArray("data"));
        for (qint64 block : {8, 64, 100, 5000, 1 << 18})
            QCOMPARE(findDataChunk(memoryReader(zeros), zeros.size(), 35, zeros.size() - 5, block), real);
    }

    void headerFieldsOfAFileWithALongListChunk()
    {
        WavSpec s = spec(48000, 24);
        s.extraBeforeData = chunk("LIST", "INFO" + QByteArray(40000 - 4, 'x'));
        const QByteArray bytes = makeWav(s);
        WavHeader h;
        QVERIFY(checkWaveBytes(bytes, h).pass);
        // dataoffset points to the samples, not to the tag: the usual 44 plus the LIST chunk's 8 +
        // 40000 bytes.
        QCOMPARE(h.dataoffset, 44 + 40008);
        QCOMPARE(h.dataTag, QByteArray("data"));
        QCOMPARE(h.dataSize, qint32(s.audio.size()));
        QCOMPARE(h.chunkId, QByteArray("RIFF"));
        QCOMPARE(h.riffSize, qint32(bytes.size() - 8));
        QCOMPARE(h.byteRate, 288000);
        QCOMPARE(h.bitsPerSample, qint16(24));
    }

    void missingFileCountsAsEmpty()
    {
        TempFolder dir;
        const QString path = dir.file(QStringLiteral("gone.wav"));
        ProjectModel model;
        model.slottrack[0] = path;
        WavHeader header;
        RecorderHost host;
        QVERIFY(!checkwave(model, header, 0, host));
        QCOMPARE(host.messages, QStringList(path + QStringLiteral(" : insubstantial file lenght")));
        QCOMPARE(host.beeps, 1);
        // The check must not leave an empty file behind, as opening for writing would.
        QVERIFY(!QFileInfo::exists(path));
    }

    void openFailuresOtherThanMissingPropagate()
    {
        TempFolder dir;
        ProjectModel model;
        model.slottrack[0] = dir.write(QStringLiteral("a.wav"), makePcmWav(48000, 16, 600));
        // The file exists and is long enough, so only the hook can make the open fail: a non-zero
        // return becomes that error, and 0 lets other operations go on. The error has to reach the
        // caller without a beep or message, since only a missing file counts as empty.
        setFaultHook([](FileOp op, const QString &) { return op == FileOp::OpenRead ? errcode::PermissionDenied : 0; });
        WavHeader header;
        RecorderHost host;
        try {
            checkwave(model, header, 0, host);
            QFAIL("no failure raised");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), errcode::PermissionDenied);
        }
        QVERIFY(host.events.isEmpty());
    }

    // Every position of the tag around block boundaries, against a plain scan.
    void tagSearchAcrossBlocks()
    {
        for (int blockSize : {4, 5, 7, 8, 64}) {
            for (int at = 0; at < 40; ++at) {
                QByteArray bytes(48, 'x');
                bytes.replace(at, 4, "data");
                // The tag starts at 39 at the latest, so 44 bytes are left each time and the first
                // two limits below are 38 and 40.
                bytes.truncate(std::max(at + 4, 44));
                for (qint64 first : {0, 3, 35}) {
                    // Both limits are inclusive: with last equal to at the tag counts, with at - 1
                    // it does not. Small blocks split the tag at different letters as at moves,
                    // and a block of 64 holds everything in one read.
                    for (qint64 last : {qint64(bytes.size() - 6), qint64(bytes.size() - 4), qint64(at), qint64(at - 1)}) {
                        const qint64 expected = (at >= first && at <= last) ? at : -1;
                        QCOMPARE(findTag(memoryReader(bytes), "data", first, last, blockSize), expected);
                    }
                }
            }
        }
    }

    void tagSearchFindsTheFirstOfSeveral()
    {
        // Every filler 'd' could begin a tag, so a failed match has to resume at the very next
        // byte. The tags are at 3000 and 6004 in 6008 bytes.
        const QByteArray bytes = QByteArray(3000, 'd') + "data" + QByteArray(3000, 'a') + "data";
        QCOMPARE(findTag(memoryReader(bytes), "data", 0, bytes.size() - 4, 16), qint64(3000));
        // Starting at 3001 passes over the first tag. A limit of size - 4 is 6004 and just admits
        // the second one; size - 5 shuts it out.
        QCOMPARE(findTag(memoryReader(bytes), "data", 3001, bytes.size() - 4, 16), qint64(6004));
        QCOMPARE(findTag(memoryReader(bytes), "data", 3001, bytes.size() - 5, 16), qint64(-1));
    }
};

QTEST_MAIN(TestWavCheck)
#include "test_wav_check.moc"
