// The front end's own STREAMINFO reader: one row per rule, each over bytes written by hand.
#include "create/flac_check.h"

#include <QTest>

using namespace corvala;

namespace {

// "fLaC", block header (last block, type 0, length 34), block and frame size limits, then the packed
// rate, channels, bits and total samples given, and 16 bytes of signature.
QByteArray head(const char packed[8], const char header[4] = "\x80\x00\x00\x22")
{
    return QByteArray("fLaC", 4) + QByteArray(header, 4) + QByteArray("\x10\x00\x10\x00\x00\x00\x0E\x00\x00\x00", 10)
           + QByteArray(packed, 8) + QByteArray(16, '\x5A');
}

// 96000 Hz (0x17700), 2 channels (1), 24 bit (23), 480000 samples (0x75300).
const char k96[8] = {'\x17', '\x70', '\x03', '\x70', '\x00', '\x07', '\x53', '\x00'};
// 48000 Hz (0xBB80), 2 channels, 16 bit (15), 1000 samples (0x3E8).
const char k48[8] = {'\x0B', '\xB8', '\x02', '\xF0', '\x00', '\x00', '\x03', '\xE8'};

} // namespace

class TestFlacCheck : public QObject
{
    Q_OBJECT
private slots:
    void streamInfo_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("rate"); // 0: no STREAMINFO read
        QTest::addColumn<int>("align");
        QTest::addColumn<qint64>("audioBytes");
        QTest::newRow("96 kHz 24 bit") << head(k96) << 96000 << 6 << qint64(480000) * 6;
        QTest::newRow("48 kHz 16 bit, more blocks follow") << head(k48, "\x00\x00\x00\x22") << 48000 << 4 << qint64(4000);
        QTest::newRow("trailing bytes ignored") << head(k48) + "frames" << 48000 << 4 << qint64(4000);
        QTest::newRow("41 bytes") << head(k48).chopped(1) << 0 << 0 << qint64(0);
        QTest::newRow("no mark") << "fLaX" + head(k48).mid(4) << 0 << 0 << qint64(0);
        QTest::newRow("a WAV file") << QByteArray("RIFF").append(38, '\0') << 0 << 0 << qint64(0);
        QTest::newRow("first block a comment") << head(k48, "\x84\x00\x00\x22") << 0 << 0 << qint64(0);
        QTest::newRow("block of 33 bytes") << head(k48, "\x80\x00\x00\x21") << 0 << 0 << qint64(0);
        QTest::newRow("rate 0") << head("\x00\x00\x02\xF0\x00\x00\x03\xE8") << 0 << 0 << qint64(0);
        QTest::newRow("length unknown") << head("\x0B\xB8\x02\xF0\x00\x00\x00\x00") << 0 << 0 << qint64(0);
        // 5 channels (4) of 20 bit (19): read as they are; the muxer refuses them.
        QTest::newRow("5 channels 20 bit") << head("\x0B\xB8\x09\x30\x00\x00\x03\xE8") << 48000 << 12 << qint64(12000);
    }
    void streamInfo()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, rate);
        QFETCH(int, align);
        QFETCH(qint64, audioBytes);
        const std::optional<FlacStreamInfo> info = parseStreamInfo(bytes);
        QCOMPARE(info.has_value(), rate != 0);
        if (!info)
            return;
        QCOMPARE(info->sampleRate, rate);
        QCOMPARE(int(info->blockAlign()), align);
        QCOMPARE(info->audioBytes(), audioBytes);
    }

    void flacPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("flac");
        QTest::newRow("lower case") << "/m/a.flac" << true;
        QTest::newRow("upper case") << "/m/A.FLAC" << true;
        QTest::newRow("no dot") << "/m/aflac" << false;
        QTest::newRow("wav") << "/m/a.wav" << false;
        QTest::newRow("fla") << "/m/a.fla" << false;
    }
    void flacPaths()
    {
        QFETCH(QString, path);
        QFETCH(bool, flac);
        QCOMPARE(isFlacPath(path), flac);
    }
};

QTEST_MAIN(TestFlacCheck)
#include "test_flac_check.moc"
