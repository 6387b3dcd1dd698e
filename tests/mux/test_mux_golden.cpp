// The title stream of a small fixed album against its size and MD5 in tests/data: any change of
// the stream's bytes shows here and is reviewed with the new reference.
// CORVALA_REGENERATE_GOLDEN=1 writes the reference anew instead of comparing.
#include "mux/input/album_plan.h"
#include "mux/input/wav_source.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/ps_muxer.h"
#include "mux/stream/still_video.h"
#include "mux/stream/sub_picture.h"
#include "mux/stream/title_plan.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImage>
#include <QTest>

using namespace corvala::mux;
using corvala::test::TempFolder;

namespace {

// Muxes three small generated albums and compares each resulting stream with a stored line of size
// and MD5. titleStream builds the WAVs, plans the title, adds stills and one subtitle, and lets
// muxTitle write into a sink that keeps a digest and a byte count instead of the stream.
// initTestCase must load the reference before the cases run. Each case files its result in
// m_measured, which cleanupTestCase writes out when regenerating. All inputs are computed from
// fixed numbers, so equal code gives equal bytes.
const QString kReference = QStringLiteral(TEST_DATA_DIR "/mux_title_stream.ref");

// Digest and count run on from one write to the next, so the result depends on the order of the
// bytes but not on how the muxer divides them into writes. Use a fresh sink for each title.
class HashSink : public PackSink
{
public:
    void write(const char *data, qsizetype size) override
    {
        hash.addData(QByteArrayView(data, size));
        bytes += size;
    }
    QCryptographicHash hash{QCryptographicHash::Md5};
    qint64 bytes = 0;
};

// Sample frame n of the album: left a scrambled counter, right a slow ramp.
QByteArray audio(qint64 first, qint64 frames, int bits)
{
    const int bytes = bits / 8;
    QByteArray out(frames * 2 * bytes, '\0');
    for (qint64 i = 0; i < frames; ++i) {
        const qint64 n = first + i;
        const quint32 left = quint32(n) * 2654435761u;
        const quint32 right = quint32(n * 97) << 8;
        for (int b = 0; b < bytes; ++b) {
            // The shift picks the top bits / 8 bytes of the 32-bit value, lowest byte first as WAV
            // wants: shifts 8, 16, 24 for 24 bits, and 16, 24 for 16 bits. For n = 1000 the right
            // value is 97000 << 8, stored as E8 7A 01 in 24 bits and as 7A 01 in 16 bits.
            out[i * 2 * bytes + b] = char(left >> (32 - 8 * bytes + 8 * b));
            out[i * 2 * bytes + bytes + b] = char(right >> (32 - 8 * bytes + 8 * b));
        }
    }
    return out;
}

// A subtitle overlay: a band of text pixels with an outline, drawn pixel by pixel.
QImage overlay(int height)
{
    QImage img(720, height, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    // The band is 40 rows high and 320 pixels wide, at rows 456 to 495 for height 576. Blocks of 9
    // by 6 pixels alternate, one black to three white. No font is involved, so the picture does
    // not depend on the machine's fonts.
    for (int y = height - 120; y < height - 80; ++y)
        for (int x = 200; x < 520; ++x)
            img.setPixel(x, y, (x / 9 + y / 6) % 4 == 0 ? qRgba(0, 0, 0, 255) : qRgba(0xFF, 0xFF, 0xFF, 255));
    return img;
}

QMap<QString, QString> readReference()
{
    QMap<QString, QString> out;
    QFile f(kReference);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // Only the first space divides the line: the name comes before it, and "size MD5" stays
        // together as the value, just as titleStream formats it. Case names must therefore hold no
        // space.
        const qsizetype space = line.indexOf(' ');
        out[QString::fromLatin1(line.left(space))] = QString::fromLatin1(line.mid(space + 1));
    }
    return out;
}

} // namespace

class TestMuxGolden : public QObject
{
    Q_OBJECT

    QMap<QString, QString> m_reference;
    // Filled before the comparison is skipped, so that cleanupTestCase has the results to write.
    QMap<QString, QString> m_measured;

private slots:
    void initTestCase() { m_reference = readReference(); }

    void cleanupTestCase()
    {
        if (!qEnvironmentVariableIsSet("CORVALA_REGENERATE_GOLDEN"))
            return;
        QFile f(kReference);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("# Title streams of the albums of test_mux_golden: case, size in bytes, MD5.\n"
                "# Written with CORVALA_REGENERATE_GOLDEN=1; a change here is a change of the stream's bytes.\n");
        // The file was truncated above and receives just the cases measured in this run, sorted by
        // name. Regenerate with all cases, or the others lose their reference.
        for (auto it = m_measured.cbegin(); it != m_measured.cend(); ++it)
            f.write((it.key() + ' ' + it.value() + '\n').toLatin1());
        qInfo("wrote %s", qPrintable(kReference));
    }

    void titleStream_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("pal");
        QTest::addColumn<QList<qint64>>("lengths");
        // Odd totals, a track ending on a frame, a subtitle on track 2.
        QTest::newRow("48k24-pal") << 48000 << 24 << true << QList<qint64>{48000 + 7, 1920 * 20, 30001};
        QTest::newRow("48k16-ntsc") << 48000 << 16 << false << QList<qint64>{40000, 24024, 19219};
        QTest::newRow("96k24-pal") << 96000 << 24 << true << QList<qint64>{96000 + 3, 48000};
    }

    void titleStream()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(bool, pal);
        QFETCH(QList<qint64>, lengths);
        TempFolder dir;
        QList<QByteArray> files;
        qint64 first = 0;
        for (qint64 n : lengths) {
            corvala::test::WavSpec spec;
            spec.sampleRate = rate;
            spec.bitsPerSample = qint16(bits);
            spec.blockAlign = qint16(2 * bits / 8);
            spec.audio = audio(first, n, bits);
            // The counter runs on across the tracks, so track 2 starts where track 1 stopped and
            // samples lost or swapped at a join change the MD5.
            first += n;
            files << corvala::test::makeWav(spec);
        }
        corvala::test::WavAlbum album = corvala::test::planOfWavs(dir, pal, files);
        QVERIFY2(album.error.isEmpty(), qPrintable(album.error));
        AlbumPlan &plan = album.plan;
        const QList<TrackAudio> &wavs = album.wavs;
        SubtitlePlan sub;
        sub.startSeconds = 0.1;
        // The end must fit the shortest second track: 48000 frames at 96 kHz last exactly 0.5 s.
        sub.endSeconds = 0.5;
        plan.tracks[1].subtitle = sub;
        const TitlePlan title = planTitle(plan);
        QVERIFY(title.tracks[1].subtitle);

        const StillGop one(corvala::test::handMadeGop(60000, 400, '\x11', '\x12')),
            two(corvala::test::handMadeGop(24000, 300, '\x33', '\x34'));
        QList<const StillGop *> stills;
        for (int i = 0; i < lengths.size(); ++i)
            stills << (i % 2 ? &two : &one);
        SubPictureColours colours;
        colours.palette = {0, 4, 1, 1};
        const SubtitleSpan span = *title.tracks[1].subtitle;
        const QByteArray unit = encodeSubPicture(overlay(pal ? 576 : 480), 0xFFFFFF, span.end - span.start, colours);
        QVERIFY(!unit.isEmpty());
        TitleAudio lpcm(wavs);
        HashSink sink;
        // The span counts from the start of the title, so kStartPts is added to get the time in
        // the stream.
        muxTitle(title, stills, lpcm, {{unit, kStartPts + span.start, 1}}, sink);

        const QString measured = QStringLiteral("%1 %2").arg(sink.bytes).arg(QString::fromLatin1(sink.hash.result().toHex()));
        const QString name = QString::fromLatin1(QTest::currentDataTag());
        m_measured[name] = measured;
        if (qEnvironmentVariableIsSet("CORVALA_REGENERATE_GOLDEN"))
            QSKIP("writing the reference instead of comparing (CORVALA_REGENERATE_GOLDEN is set)");
        QVERIFY2(m_reference.contains(name), qPrintable("no reference for " + name + " in " + kReference));
        QVERIFY2(m_reference[name] == measured,
                 qPrintable(QStringLiteral("the title stream changed: reference %1, now %2").arg(m_reference[name], measured)));
    }
};

QTEST_APPLESS_MAIN(TestMuxGolden)
#include "test_mux_golden.moc"
