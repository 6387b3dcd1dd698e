// Reading discs back into their tracks: our own discs, discs of dvdauthor, images, FLAC and damage.
#include "album_fixture.h"
#include "mux_fixture.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux/extract/disc_extract.h"
#include "mux/input/mux_error.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

using namespace corvala::mux;
using namespace corvala::test;

namespace {

// Runs a tool; its standard output. Fails the test when it does not end well.
QByteArray runTool(const QString &program, const QStringList &args, const QString &dir = {})
{
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIDEO_FORMAT"), QStringLiteral("PAL"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// A one-title dvdauthor disc in dir/name made from an ffmpeg program stream of 3 s with the audio codec
// and a chapter at 1.5 s; the program stream's path.
QString dvdauthorDisc(const TempFolder &dir, const QString &name, const QString &codec)
{
    const QString mpg = dir.file(name + ".mpg");
    runTool("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-f",
                       "lavfi", "-i", "color=c=blue:s=720x576:r=25:d=3", "-ac", "2", "-target", "pal-dvd", "-c:a", codec,
                       "-f", "dvd", mpg});
    const QString disc = dir.file(name);
    runTool("dvdauthor", {"-o", disc, "-t", "-c", "0,1.5", mpg});
    runTool("dvdauthor", {"-o", disc, "-T"});
    return disc;
}

QByteArray filesJoined(const QString &folder, const QStringList &names)
{
    QByteArray all;
    for (const QString &n : names)
        all += readAll(folder + "/" + n);
    return all;
}

QStringList namesOf(const QList<ExtractedTrack> &tracks)
{
    QStringList names;
    for (const ExtractedTrack &t : tracks)
        names << t.fileName;
    return names;
}

} // namespace

class TestExtract : public QObject
{
    Q_OBJECT

private slots:
    void ownDiscs_data();
    void ownDiscs();
    void dvdauthorDiscs_data();
    void dvdauthorDiscs();
    void flacOutput();
    void damagedDiscs_data();
    void damagedDiscs();
    void commandLine();
};

void TestExtract::ownDiscs_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QList<qint64>>("lengths");
    QTest::addColumn<bool>("asSource"); // every file equals its source track
    QTest::newRow("48/16") << 48000 << 16 << QList<qint64>{24001, 20000, 19999} << true;
    QTest::newRow("48/24 even boundaries") << 48000 << 24 << QList<qint64>{24000, 20002, 20000} << true;
    QTest::newRow("48/24 odd boundaries") << 48000 << 24 << QList<qint64>{24001, 20000, 19999} << false;
    QTest::newRow("96/24 odd boundaries") << 96000 << 24 << QList<qint64>{48001, 40000, 40001} << false;
}

// Each file holds what its chapter cell holds: the source track, except that at an odd 24-bit boundary the
// sample group shared by two tracks, and so the last sample of the first, opens the next file.
void TestExtract::ownDiscs()
{
    QFETCH(int, rate);
    QFETCH(int, bits);
    QFETCH(QList<qint64>, lengths);
    QFETCH(bool, asSource);
    QList<AlbumTrack> tracks;
    for (qint64 n : lengths)
        tracks << AlbumTrack{n, {}};
    Album album(rate, bits, true, tracks);
    QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder out;
    const QList<ExtractedTrack> got = extractDisc(album.destination, out.path(), {});
    QCOMPARE(namesOf(got), (QStringList{"01 disc.wav", "02 disc.wav", "03 disc.wav"}));
    const int frameBytes = 2 * bits / 8, group = bits == 16 ? 1 : 2;
    qint64 first = 0;
    for (int i = 0; i < 3; ++i) {
        const qint64 from = first / group * group;
        const qint64 end = i == 2 ? (first + lengths[i] + group - 1) / group * group : (first + lengths[i]) / group * group;
        WavSpec w;
        w.sampleRate = rate;
        w.bitsPerSample = qint16(bits);
        w.blockAlign = qint16(frameBytes);
        w.audio = album.signal.mid(from * frameBytes, (end - from) * frameBytes);
        w.audio.append(QByteArray((end - from) * frameBytes - w.audio.size(), '\0')); // the title's zero padding
        QCOMPARE(readAll(out.file(got[i].fileName)), makeWav(w));
        QCOMPARE(got[i].seconds, double(end - from) / rate);
        QCOMPARE(w.audio == album.signal.mid(first * frameBytes, lengths[i] * frameBytes), asSource);
        first += lengths[i];
    }
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), 3); // no temporary file left
}

void TestExtract::dvdauthorDiscs_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<bool>("image");
    QTest::newRow("LPCM folder") << "pcm_dvd" << false;
    QTest::newRow("AC-3 folder") << "ac3" << false;
    QTest::newRow("LPCM image") << "pcm_dvd" << true;
    QTest::newRow("AC-3 image") << "ac3" << true;
}

// A plain dvdauthor disc gives back what ffmpeg put in: the PCM, or the AC-3 frames unchanged.
void TestExtract::dvdauthorDiscs()
{
    QFETCH(QString, codec);
    QFETCH(bool, image);
    const TempFolder dir;
    const QString disc = dvdauthorDisc(dir, "Concert", codec);
    QString input = disc + "/VIDEO_TS", title = "Concert";
    if (image) {
        input = dir.file("concert.iso");
        runTool("genisoimage", {"-quiet", "-dvd-video", "-udf", "-V", "LIVE_1", "-o", input, disc});
        title = "LIVE_1";
    }
    const TempFolder out;
    const QList<ExtractedTrack> got = extractDisc(input, out.path(), {});
    const bool pcm = codec == "pcm_dvd";
    const QString ext = pcm ? "wav" : "ac3";
    QCOMPARE(namesOf(got), (QStringList{"01 " + title + "." + ext, "02 " + title + "." + ext}));
    const QString mpg = dir.file("Concert.mpg");
    if (pcm) {
        QByteArray decoded;
        for (const ExtractedTrack &t : got)
            decoded += runTool("ffmpeg", {"-v", "error", "-i", out.file(t.fileName), "-f", "s16le", "-"});
        QCOMPARE(decoded, runTool("ffmpeg", {"-v", "error", "-i", mpg, "-map", "0:a", "-f", "s16le", "-"}));
        QCOMPARE(readAll(out.file(got[0].fileName)).mid(20, 16),
                 QByteArray::fromHex("01000200 80bb0000 00ee0200 04001000"));
    } else {
        QCOMPARE(filesJoined(out.path(), namesOf(got)),
                 runTool("ffmpeg", {"-v", "error", "-i", mpg, "-map", "0:a", "-c:a", "copy", "-f", "ac3", "-"}));
        QCOMPARE(readAll(out.file(got[1].fileName)).left(2), QByteArray("\x0b\x77")); // it starts on a frame
    }
    QVERIFY(got[0].seconds > 0.2 && got[0].seconds + got[1].seconds > 2.9 && got[0].seconds + got[1].seconds < 3.1);
}

// FLAC files decode to the WAV files' samples and carry the MD5 signature of them.
void TestExtract::flacOutput()
{
    Album album(48000, 24, true, {AlbumTrack{24001, {}}, AlbumTrack{20000, {}}});
    QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder wavs, flacs;
    const QList<ExtractedTrack> wav = extractDisc(album.destination, wavs.path(), {});
    ExtractOptions options;
    options.flac = true;
    const QList<ExtractedTrack> flac = extractDisc(album.destination, flacs.path(), options);
    QCOMPARE(namesOf(flac), (QStringList{"01 disc.flac", "02 disc.flac"}));
    for (int i = 0; i < 2; ++i) {
        const QByteArray f = readAll(flacs.file(flac[i].fileName));
        QCOMPARE(f.left(4), QByteArray("fLaC"));
        QVERIFY(f.mid(26, 16) != QByteArray(16, '\0')); // STREAMINFO's MD5 signature
        const QString decoded = flacs.file(QStringLiteral("d%1.raw").arg(i));
        // flac -d fails on a signature that does not match the samples.
        runTool("flac", {"-s", "-d", "--force-raw-format", "--endian=little", "--sign=signed", "-o", decoded,
                         flacs.file(flac[i].fileName)});
        QCOMPARE(readAll(decoded), readAll(wavs.file(wav[i].fileName)).mid(44));
        QCOMPARE(flac[i].seconds, wav[i].seconds);
    }
}

namespace {

void spoil(const QString &path, qint64 offset, qint64 length)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.seek(offset));
    f.write(QByteArray(length, '\x5a'));
}

} // namespace

void TestExtract::damagedDiscs_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("VOB cut short") << "cut";
    QTest::newRow("spoilt sector") << "sector";
    QTest::newRow("title set IFO and BUP spoilt") << "ifo";
}

// A damaged disc stops with one message naming the sector or the file; what was written before is
// complete and nothing half-written is left.
void TestExtract::damagedDiscs()
{
    QFETCH(QString, damage);
    static Album album(48000, 16, true, {AlbumTrack{48000, {}}, AlbumTrack{48000, {}}});
    if (!QFileInfo::exists(album.destination))
        QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder copy, out;
    const QString disc = album.copyDisc(copy);
    const QString vob = disc + "/VTS_01_1.VOB";
    const qint64 sectors = QFileInfo(vob).size() / 2048, at = sectors * 3 / 4; // inside the second chapter
    QString expected;
    if (damage == "cut") {
        QVERIFY(QFile::resize(vob, at * 2048));
        expected = QStringLiteral("sector %1 of title set 1's VOBs cannot be read (the disc is damaged or cut short)").arg(at);
    } else if (damage == "sector") {
        spoil(vob, at * 2048, 2048);
        expected = QStringLiteral("sector %1 of title set 1's VOBs holds a sector without an MPEG-2 pack header").arg(at);
    } else {
        spoil(disc + "/VTS_01_0.IFO", 0, 2048);
        spoil(disc + "/VTS_01_0.BUP", 0, 2048);
        expected = QStringLiteral("VTS_01_0.IFO cannot be read");
    }
    QStringList told;
    try {
        extractDisc(disc, out.path(), {}, [&](const ExtractedTrack &t) { told << t.fileName; });
        QFAIL("the damaged disc was read");
    } catch (const MuxError &e) {
        QCOMPARE(e.reason(), expected);
    }
    const QString first = "01 " + QFileInfo(copy.path()).fileName() + ".wav"; // named after the folder above VIDEO_TS
    QCOMPARE(told, damage == "ifo" ? QStringList() : QStringList{first});
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), told);
}

// The command line tells each file with its length, and a fault with its sector and what was kept.
void TestExtract::commandLine()
{
    Album album(48000, 16, true, {AlbumTrack{48000, {}}, AlbumTrack{24000, {}}});
    QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder out;
    QProcess p;
    p.start(muxProgram(), {"--extract", album.dir.path() + "/disc", out.path()});
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardOutput()),
             QStringLiteral("Wrote 01 disc.wav: 0:01.000, LPCM 48 kHz 16 bit 2 channels.\n"
                            "Wrote 02 disc.wav: 0:00.500, LPCM 48 kHz 16 bit 2 channels.\n"
                            "2 files in %1.\n")
                 .arg(out.path()));
    QVERIFY(QFile::resize(album.destination + "/VTS_01_1.VOB", 0));
    p.start(muxProgram(), {"--extract", album.destination, out.file("again")});
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()),
             QStringLiteral("corvala-mux: sector 0 of title set 1's VOBs cannot be read (the disc is damaged or cut "
                            "short).\ncorvala-mux: stopped after 0 complete files; the file being written was removed.\n"));
}

QTEST_MAIN(TestExtract)
#include "test_extract.moc"
