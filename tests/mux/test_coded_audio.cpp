/*
 * Checks how readCodedAudioInfo() reads Dolby Digital and DTS files: what it reports for good
 * streams and the exact message it gives for bad ones. initTestCase() has ffmpeg encode four
 * streams once, and the data functions, which run after it, use them whole, cut, joined or with
 * single fields changed. As the frame sizes are constant and checked up front, the byte and frame
 * numbers in the expected messages follow from simple arithmetic. The tests need an ffmpeg on the
 * PATH with the ac3, eac3 and dca encoders.
 */
#include "mux/input/coded_audio.h"

#include "fixtures/temp_folder.h"

#include <QProcess>
#include <QTest>

using namespace corvala::mux;
using namespace corvala::test;
using Coding = TrackAudio::Coding;

// Needed for the Coding columns of the data tables, which Qt stores by metatype.
Q_DECLARE_METATYPE(TrackAudio::Coding)

namespace {

// One second of a tone encoded by ffmpeg; empty (and a warning) when ffmpeg fails.
QByteArray encoded(const QStringList &codecArgs, int channels, int rate, const QString &format)
{
    QProcess p;
    QStringList args{"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ac", QString::number(channels),
                     "-ar", QString::number(rate)};
    p.start("ffmpeg", args + codecArgs + QStringList{"-f", format, "-"});
    // Waits without a time limit. A failed encoding comes back as an empty array, which
    // initTestCase() and refused() then reject, so it cannot pass for a test result.
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("ffmpeg failed: %s", p.readAllStandardError().constData());
        return {};
    }
    return p.readAllStandardOutput();
}

QByteArray ac3(int channels, int rate, const char *bitRate)
{
    return encoded({"-c:a", "ac3", "-b:a", bitRate}, channels, rate, "ac3");
}

QByteArray dts(int channels, int rate, const char *bitRate)
{
    // ffmpeg counts its DTS encoder as experimental and refuses to use it without "-strict -2".
    return encoded({"-c:a", "dca", "-strict", "-2", "-b:a", bitRate}, channels, rate, "dts");
}

// Overwrites put.size() bytes in place, so the length and the later frame positions stay the same
// as long as the range lies within bytes.
QByteArray with(QByteArray bytes, qsizetype at, const QByteArray &put)
{
    bytes.replace(at, put.size(), put);
    return bytes;
}

QByteArray flipped(QByteArray bytes, qsizetype at)
{
    // Flipping a bit, rather than setting a value, guarantees that the byte really changes,
    // whatever the encoder wrote there.
    bytes[at] = char(bytes[at] ^ 0x10);
    return bytes;
}

// Every 16-bit word with its bytes swapped.
QByteArray swapped(QByteArray bytes)
{
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
        std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

// The DTS RATE field (bits 70 to 74 of a core frame) of the frame at pos set to code.
QByteArray dtsRate(QByteArray bytes, qsizetype pos, int code)
{
    // The field straddles two bytes and is written from its highest bit down. Bits 70 and 71 are
    // the masks 0x02 and 0x01 of byte 8, bits 72 to 74 the masks 0x80, 0x40 and 0x20 of byte 9;
    // code 25 is 11001 in binary.
    for (int i = 0; i < 5; ++i) {
        const int bit = 70 + i;
        const uchar mask = uchar(0x80 >> (bit % 8));
        char &b = bytes[pos + bit / 8];
        b = char(((code >> (4 - i)) & 1) ? (uchar(b) | mask) : (uchar(b) & ~mask));
    }
    return bytes;
}

// Bytes per frame are bit rate * samples / sample rate / 8: 448000 * 1536 / 48000 / 8 = 1792. The
// DTS sizes follow in the same way, with 512 samples per frame.
constexpr int kAc3Frame = 1792;  // 448 kbit/s at 48 kHz: 896 words
constexpr int kDtsFrame = 2048;  // 1536 kbit/s, 512 samples at 48 kHz
constexpr int kDts768Frame = 1024;

} // namespace

class TestCodedAudio : public QObject
{
    Q_OBJECT

    TempFolder m_dir;
    QByteArray m_ac3Stereo, m_ac3Surround, m_dtsSurround, m_dtsStereo768;

    QString path(const QString &name) const { return m_dir.file(name); }

private slots:
    void initTestCase()
    {
        m_ac3Stereo = ac3(2, 48000, "448k");
        m_ac3Surround = ac3(6, 48000, "448k");
        m_dtsSurround = dts(6, 48000, "1536k");
        m_dtsStereo768 = dts(2, 48000, "768k");
        // The deepest change made in refused_data() lies in the fifth AC-3 frame, at byte 4 * 1792
        // + 20 = 7188, so more than 8192 bytes are enough for all rows.
        for (const QByteArray *b : {&m_ac3Stereo, &m_ac3Surround, &m_dtsSurround, &m_dtsStereo768})
            QVERIFY(b->size() > 4 * kDtsFrame);
        // A stream of whole frames is what lets the tables compute where the last frame starts and
        // where an appended stream begins.
        QCOMPARE(m_ac3Stereo.size() % kAc3Frame, 0);
        QCOMPARE(m_ac3Surround.size() % kAc3Frame, 0);
        QCOMPARE(m_dtsSurround.size() % kDtsFrame, 0);
        QCOMPARE(m_dtsStereo768.size() % kDts768Frame, 0);
    }

    void accepted_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Coding>("coding");
        QTest::addColumn<int>("channelMode");
        QTest::addColumn<bool>("lfe");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bitRate");
        QTest::addColumn<int>("frameBytes");
        QTest::addColumn<int>("samplesPerFrame");
        QTest::addColumn<QString>("format");

        // channelMode is the codec's own code, so 3/2 is 7 for Dolby Digital but 9 for DTS. The
        // channels column counts the LFE channel too: 3/2+LFE makes 6.
        QTest::newRow("AC-3 2.0 448k") << m_ac3Stereo << Coding::DolbyDigital << 2 << false << 2 << 448000 << kAc3Frame
                                       << 1536 << "Dolby Digital 48 kHz 2/0 448 kbit/s";
        QTest::newRow("AC-3 5.1 448k") << m_ac3Surround << Coding::DolbyDigital << 7 << true << 6 << 448000 << kAc3Frame
                                       << 1536 << "Dolby Digital 48 kHz 3/2+LFE 448 kbit/s";
        QTest::newRow("AC-3 one frame") << m_ac3Stereo.left(kAc3Frame) << Coding::DolbyDigital << 2 << false << 2 << 448000
                                        << kAc3Frame << 1536 << "Dolby Digital 48 kHz 2/0 448 kbit/s";
        QTest::newRow("DTS 5.1 1536k") << m_dtsSurround << Coding::Dts << 9 << true << 6 << 1536000 << kDtsFrame << 512
                                       << "DTS 48 kHz 3/2+LFE 1536 kbit/s";
        QTest::newRow("DTS 2.0 768k") << m_dtsStereo768 << Coding::Dts << 2 << false << 2 << 768000 << kDts768Frame << 512
                                      << "DTS 48 kHz 2/0 768 kbit/s";
    }

    void accepted()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Coding, coding);
        // Each row overwrites the same file, whose name has no extension, so the coding can come
        // only from the argument.
        const QString file = m_dir.write(QStringLiteral("track"), bytes);
        const Result<TrackAudio> info = readCodedAudioInfo(file, coding);
        QVERIFY2(info.ok(), qPrintable(info.error()));
        QCOMPARE(info->path, file);
        QCOMPARE(info->coding, coding);
        QCOMPARE(info->sampleRate, 48000);
        QTEST(info->channelMode, "channelMode");
        QTEST(info->lfe, "lfe");
        QTEST(info->channels, "channels");
        QTEST(info->bitRate, "bitRate");
        QTEST(info->codedFrameBytes, "frameBytes");
        QTEST(info->codedFrameSamples, "samplesPerFrame");
        QFETCH(int, frameBytes);
        QFETCH(int, samplesPerFrame);
        // The single-frame row shows the sums: 1792 / 1792 = 1 coded frame, and 1 * 1536 = 1536
        // sample frames.
        QCOMPARE(info->codedFrames(), bytes.size() / frameBytes);
        QCOMPARE(info->frames, bytes.size() / frameBytes * samplesPerFrame);
        QCOMPARE(info->dataBytes(), qint64(bytes.size()));
        QTEST(info->formatText(), "format");
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Coding>("coding");
        QTest::addColumn<QString>("message"); // {path}: the file's path

        const Coding dd = Coding::DolbyDigital;
        const QByteArray &a = m_ac3Stereo;
        const QByteArray &d = m_dtsSurround;
        // Start of the last whole frame, the position that the messages about a cut file must
        // name.
        const qsizetype lastAc3 = a.size() - kAc3Frame, lastDts = d.size() - kDtsFrame;
        QTest::newRow("empty") << QByteArray() << dd << "{path} holds no audio.";
        QTest::newRow("AC-3 at 640k") << ac3(2, 48000, "640k") << dd
                                      << "{path} is Dolby Digital (AC-3) at 640 kbit/s; DVD-Video carries it up to 448 kbit/s.";
        QTest::newRow("AC-3 at 44.1 kHz") << ac3(2, 44100, "448k") << dd
                                          << "{path} is sampled at 44100 Hz; DVD-Video carries Dolby Digital (AC-3) at 48 kHz "
                                             "only.";
        QTest::newRow("E-AC-3") << encoded({"-c:a", "eac3", "-b:a", "448k"}, 2, 48000, "eac3") << dd
                                << "{path} is Dolby Digital Plus (E-AC-3); DVD-Video carries only Dolby Digital (AC-3).";
        // The version fills the top five bits of byte 5 of an AC-3 frame, hence the shift by
        // three. Changing the second frame shows that the check goes beyond the first.
        QTest::newRow("AC-3 version 9") << with(a, kAc3Frame + 5, QByteArray(1, char(9 << 3))) << dd
                                        << "{path} has an AC-3 frame of version 9 at byte 1792; DVD-Video carries versions "
                                           "up to 8.";
        QTest::newRow("AC-3 sync spoilt") << flipped(a, 2 * kAc3Frame + 1) << dd
                                          << "{path} has no Dolby Digital (AC-3) frame at byte 3584.";
        // Byte 4 holds the sample rate code in two bits and the frame size code in six; 0x3F keeps
        // 48 kHz but sets size code 63, and the codes end at 37.
        QTest::newRow("AC-3 frame size code spoilt")
            << with(a, kAc3Frame + 4, QByteArray(1, char(0x3F))) << dd
            << "{path} has a Dolby Digital (AC-3) frame at byte 1792 whose header cannot be read.";
        QTest::newRow("AC-3 cut short") << a.chopped(100) << dd
                                        << QStringLiteral("{path} is cut short inside its frame at byte %1.").arg(lastAc3);
        // Only three bytes of the last frame are left, too few to read its size from, yet the
        // message is the same as for a longer remainder.
        QTest::newRow("AC-3 cut short in a header")
            << a.left(lastAc3 + 3) << dd << QStringLiteral("{path} is cut short inside its frame at byte %1.").arg(lastAc3);
        QTest::newRow("AC-3 byte after the last frame")
            << a + QByteArray(1, '\0') << dd << QStringLiteral("{path} has no Dolby Digital (AC-3) frame at byte %1.").arg(a.size());
        // The first AC-3 checksum covers five eighths of the frame, here 1120 bytes. Byte 1700
        // lies beyond that part and byte 20 of the next row within it, so the two rows together
        // show that damage in either part is noticed.
        QTest::newRow("AC-3 checksum spoilt late in a frame")
            << flipped(a, kAc3Frame + 1700) << dd << "{path} is damaged: the checksum of frame 2 (at byte 1792) is wrong.";
        QTest::newRow("AC-3 checksum spoilt early in a frame")
            << flipped(a, 4 * kAc3Frame + 20) << dd << "{path} is damaged: the checksum of frame 5 (at byte 7168) is wrong.";
        // Both streams have frames of 1792 bytes, so only the header fields give the change away.
        // The frame number counts from 1: after 30 frames the change is in frame 31.
        QTest::newRow("AC-3 2.0 then 5.1")
            << a + m_ac3Surround << dd
            << QStringLiteral("{path} changes its format at byte %1 (frame %2), from Dolby Digital 48 kHz 2/0 448 kbit/s to Dolby Digital 48 kHz 3/2+LFE "
                              "448 kbit/s; a track keeps one format.")
                   .arg(a.size())
                   .arg(a.size() / kAc3Frame + 1);
        QTest::newRow("AC-3 read as DTS") << a << Coding::Dts << "{path} has no DTS frame at byte 0.";

        // Only the rate field of the first frame is changed; its real size stays 2048 bytes. The
        // expected message is about the rate, so the rate has to be judged before any mismatch
        // further on.
        QTest::newRow("DTS at 1920k") << dtsRate(d, 0, 25) << Coding::Dts
                                      << "{path} is DTS at 1920 kbit/s; DVD-Video carries it up to 1536 kbit/s.";
        QTest::newRow("DTS at a variable rate") << dtsRate(d, 0, 30) << Coding::Dts
                                                << "{path} is DTS at a variable bit rate; DVD-Video carries it up to 1536 "
                                                   "kbit/s.";
        QTest::newRow("DTS at 44.1 kHz") << dts(2, 44100, "768k") << Coding::Dts
                                         << "{path} is sampled at 44100 Hz; DVD-Video carries DTS at 48 kHz only.";
        QTest::newRow("DTS little-endian") << swapped(d) << Coding::Dts
                                           << "{path} is DTS with its bytes swapped (little-endian); only DTS in 16-bit "
                                              "big-endian words can go on the disc.";
        // Only the first six bytes are replaced, so the form has to be recognised from the start
        // of the file alone; the rest is still an ordinary 16-bit frame.
        QTest::newRow("DTS 14-bit") << with(d, 0, QByteArray("\x1F\xFF\xE8\x00\x07\xF0", 6)) << Coding::Dts
                                    << "{path} is DTS in 14-bit words; only DTS in 16-bit big-endian words can go on the disc.";
        // The sync word of a DTS extension is put where the second core frame would begin, so the
        // message names byte 2048.
        QTest::newRow("DTS-HD") << with(d, kDtsFrame, QByteArray("\x64\x58\x20\x25", 4)) << Coding::Dts
                                << "{path} carries DTS-HD at byte 2048; only the DTS core can go on the disc.";
        QTest::newRow("DTS sync spoilt") << flipped(d, 3 * kDtsFrame + 2) << Coding::Dts
                                         << "{path} has no DTS frame at byte 6144.";
        // One missing byte is the smallest cut there can be, and it must already be noticed.
        QTest::newRow("DTS cut short") << d.chopped(1) << Coding::Dts
                                       << QStringLiteral("{path} is cut short inside its frame at byte %1.").arg(lastDts);
        // The frame size drops from 2048 to 1024 here, so the frame number has to be worked out
        // with the size of the first stream.
        QTest::newRow("DTS 5.1 then 768k 2.0")
            << d + m_dtsStereo768 << Coding::Dts
            << QStringLiteral("{path} changes its format at byte %1 (frame %2), from DTS 48 kHz 3/2+LFE 1536 kbit/s to DTS 48 kHz 2/0 "
                              "768 kbit/s; a track keeps one format.")
                   .arg(d.size())
                   .arg(d.size() / kDtsFrame + 1);
        QTest::newRow("DTS read as AC-3") << d << dd << "{path} has no Dolby Digital (AC-3) frame at byte 0.";
    }

    void refused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Coding, coding);
        QFETCH(QString, message);
        // An empty input is meant only in the row named "empty"; anywhere else it means that
        // ffmpeg failed, and the row would test the wrong thing.
        QVERIFY(!bytes.isEmpty() || QByteArray(QTest::currentDataTag()) == "empty"); // ffmpeg made it
        const QString file = m_dir.write(QStringLiteral("track"), bytes);
        const Result<TrackAudio> info = readCodedAudioInfo(file, coding);
        QVERIFY(!info.ok());
        // The whole message is compared, so any change to its wording in the reader has to be
        // repeated in the table.
        QCOMPARE(info.error(), message.replace(QLatin1String("{path}"), file));
    }

    // What is no regular file is never opened.
    void notAFile()
    {
        // The folder's name ends like an audio file's, so the refusal must come from what the
        // entry is and not from what it is called.
        const QString folder = m_dir.mkdir(QStringLiteral("folder.ac3"));
        const Result<TrackAudio> info = readCodedAudioInfo(folder, Coding::DolbyDigital);
        QCOMPARE(info.error(), QStringLiteral("the file %1 is a folder, not a file.").arg(folder));
    }
};

// No widgets are involved, so a plain QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(TestCodedAudio)
#include "test_coded_audio.moc"
