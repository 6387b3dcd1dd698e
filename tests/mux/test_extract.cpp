// Reading discs back into their tracks: our own discs, discs of dvdauthor, images, FLAC and damage.
#include "album_fixture.h"
#include "coded_album.h"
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
    // A tool that exits with a code other than 0 leaves a warning with its standard error, and the
    // caller gets an empty array. The tests notice the failure in the comparisons that follow.
    QProcess p;
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    // The tool inherits the whole environment with one variable added. dvdauthor takes its default
    // television standard from VIDEO_FORMAT, which matters most for the run with -T, where no
    // video is given to tell it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIDEO_FORMAT"), QStringLiteral("PAL"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    // -1 lifts QProcess's default limit of 30 seconds, so a slow encode is not taken for a
    // failure.
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray();
}

// A one-title dvdauthor disc in dir/name made from an ffmpeg program stream of 3 s with the audio codec
// and a chapter at 1.5 s. Coded audio is made first, as dir/name.ac3 or .dts, and muxed unchanged.
QString dvdauthorDisc(const TempFolder &dir, const QString &name, const QString &codec)
{
    const QStringList sine{"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000"};
    // For pcm_dvd these options stand as they are: the sine is encoded in the same ffmpeg run that
    // muxes the program stream.
    QStringList audioIn = sine, audioOut{"-ac", "2", "-c:a", codec};
    // AC-3 and DTS are encoded to a file of their own, then copied into the stream. That file
    // stays in dir as the exact bytes the extracted tracks are later compared with; encoding
    // during the mux would leave no such reference.
    if (codec != "pcm_dvd") {
        const QString coded = dir.file(name + (codec == "ac3" ? ".ac3" : ".dts"));
        // ffmpeg marks its DTS encoder as experimental and refuses it without -strict -2. The
        // encoder is called dca but the container dts, hence the separate choice for -f.
        runTool("ffmpeg", QStringList{"-v", "error"} + sine
                              + QStringList{"-ac", "2", "-c:a", codec, "-strict", "-2", "-f", codec == "ac3" ? "ac3" : "dts", coded});
        audioIn = {"-i", coded};
        audioOut = {"-c:a", "copy"};
    }
    const QString mpg = dir.file(name + ".mpg");
    // The order of the options counts: -target pal-dvd sets an audio codec of its own, and
    // audioOut has to come after it to override that choice.
    runTool("ffmpeg", QStringList{"-v", "error"} + audioIn
                          + QStringList{"-f", "lavfi", "-i", "color=c=blue:s=720x576:r=25:d=3", "-target", "pal-dvd", "-aspect", "4:3"}
                          + audioOut + QStringList{"-f", "dvd", mpg});
    const QString disc = dir.file(name);
    // Two runs, in this order: the first writes the title set with its chapters at 0 and 1.5 s,
    // the second writes the disc's table of contents from the title sets it finds in the folder.
    runTool("dvdauthor", {"-o", disc, "-t", "-c", "0,1.5", mpg});
    runTool("dvdauthor", {"-o", disc, "-T"});
    return disc;
}

// The bytes of the named files in the order given. Joined files can be compared with one source
// without knowing where the chapter cut fell.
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

// Qt Test runs each slot once for every row of the _data slot with its name, or once where there
// is none. The tests build real discs, so ffmpeg, dvdauthor, genisoimage and flac are needed. The
// rows share no output folder; untrustedNotes and damagedDiscs keep a built album in a static
// variable between rows and damage copies of it.
class TestExtract : public QObject
{
    Q_OBJECT

private slots:
    void ownDiscs_data();
    void ownDiscs();
    void codedDiscs_data();
    void codedDiscs();
    void untrustedNotes_data();
    void untrustedNotes();
    void dvdauthorDiscs_data();
    void dvdauthorDiscs();
    void flacOutput();
    void damagedDiscs_data();
    void damagedDiscs();
    void commandLine();
};

// The marker is CVL1, the chapter count in two digits, then 25 hex digits read as bits from the
// left: the bit of chapter n says that it shares its first sample pair with the chapter before,
// and the very last bit says that the title ends with a padding sample.
void TestExtract::ownDiscs_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("bits");
    QTest::addColumn<QList<qint64>>("lengths");
    QTest::addColumn<QByteArray>("marker"); // VIDEO_TS.IFO's provider name, before its closing NUL
    // Track 2 starts at the odd sample 24001, but 16-bit audio has no sample pairs, so every digit
    // stays 0.
    QTest::newRow("48/16") << 48000 << 16 << QList<qint64>{24001, 20000, 19999} << QByteArray("CVL103" "0000000000000000000000000");
    QTest::newRow("48/24 even boundaries") << 48000 << 24 << QList<qint64>{24000, 20002, 20000}
                                          << QByteArray("CVL103" "0000000000000000000000000");
    // Tracks 2 and 3 start at samples 24001 and 44001, both odd, so the bits of chapters 2 and 3
    // are set: binary 0110, the digit 6. The total of 64000 is even and needs no padding.
    QTest::newRow("48/24 odd boundaries") << 48000 << 24 << QList<qint64>{24001, 20000, 19999}
                                         << QByteArray("CVL103" "6000000000000000000000000");
    QTest::newRow("96/24 odd boundaries") << 96000 << 24 << QList<qint64>{48001, 40000, 40001}
                                         << QByteArray("CVL103" "6000000000000000000000000");
    // Track 2 starts at 24000, track 3 at 44001, so chapter 3 alone is marked: binary 0010, the
    // digit 2. The total of 64001 is odd, so a padding sample completes the last pair and the
    // closing digit is 1.
    QTest::newRow("48/24 odd second boundary, padded") << 48000 << 24 << QList<qint64>{24000, 20001, 20000}
                                                      << QByteArray("CVL103" "2000000000000000000000001");
}

// Each file is its source track, sample for sample: where two tracks share a 24-bit sample pair, the disc's
// note moves the pair's first sample back to the track before, and the title's padding is left out.
void TestExtract::ownDiscs()
{
    QFETCH(int, rate);
    QFETCH(int, bits);
    QFETCH(QList<qint64>, lengths);
    QFETCH(QByteArray, marker);
    QList<AlbumTrack> tracks;
    for (qint64 n : lengths)
        tracks << AlbumTrack{n, {}};
    Album album(rate, bits, true, tracks);
    QVERIFY2(album.build(true).isEmpty(), qPrintable(album.outcome.error)); // the check holds the note too
    // The BUP is the IFO's backup copy, so it has to carry the same note. The provider name is 32
    // bytes at 0x40: 31 of marker and the NUL.
    for (const char *file : {"/VIDEO_TS.IFO", "/VIDEO_TS.BUP"})
        QCOMPARE(readAll(album.destination + file).mid(0x40, 32), marker + QByteArray(1, '\0'));
    const TempFolder out;
    QStringList notes;
    const QList<ExtractedTrack> got = extractDisc(album.destination, out.path(), {}, {}, [&](const QString &n) { notes << n; });
    QCOMPARE(notes, QStringList());
    QCOMPARE(namesOf(got), (QStringList{"01 disc.wav", "02 disc.wav", "03 disc.wav"}));
    // Bytes of one stereo sample frame: 4 at 16 bits, 6 at 24 bits.
    const int frameBytes = 2 * bits / 8;
    qint64 first = 0;
    for (int i = 0; i < 3; ++i) {
        // The expected file is built from the source signal cut at the track's own length. As
        // whole files are compared, a sample too many or too few at either end shows, and so does
        // a wrong header.
        WavSpec w;
        w.sampleRate = rate;
        w.bitsPerSample = qint16(bits);
        w.blockAlign = qint16(frameBytes);
        w.audio = album.signal.mid(first * frameBytes, lengths[i] * frameBytes);
        QCOMPARE(readAll(out.file(got[i].fileName)), makeWav(w));
        QCOMPARE(got[i].seconds, double(lengths[i]) / rate);
        first += lengths[i];
    }
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden).size(), 3); // no temporary file left
}

namespace {

// The album's tracks as its chapters' cells hold them: at a shared 24-bit sample pair the last sample of
// one track opens the next file, and the last file ends with the title's zero padding.
QList<QByteArray> cellTracks(const Album &album, const QList<qint64> &lengths, int bits)
{
    // A 24-bit DVD stores its LPCM in groups of two sample frames, and a cell cannot begin inside
    // one. At 16 bits a group of 1 makes the rounding below do nothing.
    const int frameBytes = 2 * bits / 8, group = bits == 16 ? 1 : 2;
    QList<QByteArray> out;
    qint64 first = 0;
    for (qsizetype i = 0; i < lengths.size(); ++i) {
        // The start is rounded down to a whole group, so a track that begins on the second sample
        // of a pair also gets the first, which belongs to the track before.
        const qint64 from = first / group * group, last = i + 1 == lengths.size();
        // The end is rounded down as well, except for the last track, which is rounded up. With
        // 24001, 20000 and 19999 samples at 24 bits the files hold samples 0 to 24000, 24000 to
        // 44000 and 44000 to 64000, each end excluded.
        const qint64 end = (first + lengths[i] + (last ? group - 1 : 0)) / group * group;
        WavSpec w;
        // The rate is fixed, so this helper fits albums of 48 kHz only.
        w.sampleRate = 48000;
        w.bitsPerSample = qint16(bits);
        w.blockAlign = qint16(frameBytes);
        w.audio = album.signal.mid(from * frameBytes, (end - from) * frameBytes);
        // mid() stops at the signal's end. When the last end was rounded up past it, the missing
        // sample frame is filled with zeros here; otherwise nothing is appended.
        w.audio.append(QByteArray((end - from) * frameBytes - w.audio.size(), '\0'));
        out << makeWav(w);
        first += lengths[i];
    }
    return out;
}

} // namespace

void TestExtract::codedDiscs_data()
{
    QTest::addColumn<QStringList>("codec");
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("pal");
    QTest::addColumn<QList<double>>("seconds");
    QTest::addColumn<bool>("image");
    QTest::newRow("AC-3 5.1 448k PAL") << (kAc3 + QStringList{"-b:a", "448k"}) << 6 << true << QList<double>{2.3, 3.1, 2.05} << false;
    QTest::newRow("AC-3 2.0 192k NTSC image") << (kAc3 + QStringList{"-b:a", "192k"}) << 2 << false << QList<double>{1.5, 2.2} << true;
    QTest::newRow("DTS 5.1 1536k PAL") << (kDts + QStringList{"-b:a", "1536k"}) << 6 << true << QList<double>{2.1, 2.6, 1.9} << false;
    QTest::newRow("DTS 2.0 768k NTSC image") << (kDts + QStringList{"-b:a", "768k"}) << 2 << false << QList<double>{2.4, 2.0} << true;
}

// A Dolby Digital or DTS album built by corvala-mux gives back its files byte for byte, each with how long
// it plays.
void TestExtract::codedDiscs()
{
    QFETCH(QStringList, codec);
    QFETCH(int, channels);
    QFETCH(bool, pal);
    QFETCH(QList<double>, seconds);
    QFETCH(bool, image);
    // The codec column holds ffmpeg arguments, and the encoder name dca among them tells the DTS
    // rows apart.
    const bool dts = codec.contains("dca");
    QList<QByteArray> tracks;
    for (int i = 0; i < seconds.size(); ++i)
        tracks << encodeNoise(codec, channels, 48000, seconds[i], i + 1);
    CodedAlbum album(dts ? "dts" : "ac3", pal, tracks);
    // The plan is checked before the build because the comparison of playing times below reads
    // from it.
    QVERIFY2(album.plan, qPrintable(album.plan.error()));
    const DiscRunOutcome built = album.build(true);
    QVERIFY2(built.ok, qPrintable(built.error + '\n' + built.toolOutput.join('\n')));
    QString input = album.destination, title = "disc";
    // A folder gives its own name to the files, here disc, while an image gives its volume label.
    // The label differs from the folder's name so that a mix-up would show.
    if (image) {
        input = album.dir.file("album.iso");
        runTool("genisoimage", {"-quiet", "-dvd-video", "-udf", "-V", "CODED", "-o", input, album.dir.file("disc")});
        title = "CODED";
    }
    const TempFolder out;
    QStringList notes;
    const QList<ExtractedTrack> got = extractDisc(input, out.path(), {}, {}, [&](const QString &n) { notes << n; });
    QCOMPARE(notes, QStringList());
    QCOMPARE(got.size(), tracks.size());
    for (int i = 0; i < tracks.size(); ++i) {
        // The number is padded to two digits: the first AC-3 track of a folder is "01 disc.ac3".
        QCOMPARE(got[i].fileName, QStringLiteral("%1 %2.%3").arg(i + 1, 2, 10, QLatin1Char('0')).arg(title, dts ? "dts" : "ac3"));
        // An encode that gave no bytes would otherwise match an empty output file.
        QVERIFY(!tracks[i].isEmpty());
        QVERIFY(readAll(out.file(got[i].fileName)) == tracks[i]);
        QCOMPARE(got[i].seconds, album.plan->tracks[i].audio.seconds());
        QCOMPARE(got[i].format, dts ? "DTS 48 kHz" : "AC-3 48 kHz");
    }
}

void TestExtract::untrustedNotes_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QByteArray>("providerName"); // written over the note, both in the IFO and the BUP
    QTest::addColumn<bool>("asSource");
    QTest::addColumn<QString>("note");
    const QString trailer = "; each file holds what its chapter holds";
    const QString head = "VIDEO_TS.IFO's note of where tracks share a 24-bit sample pair ";
    // A name that does not follow the note's form counts as no note at all: the chapters come out
    // as their cells hold them, and nothing is reported.
    QTest::newRow("another tool's provider name") << 24 << QByteArray("dvdauthor") << false << QString();
    // 67 is the hexadecimal code of the letter g.
    QTest::newRow("a digit spoilt") << 24 << QByteArray("CVL103" "6g00000000000000000000000") << false
                                    << head + "is damaged: it holds the byte 67 where an upper-case hex digit belongs" + trailer;
    // The digit 6 marks chapters 2 and 3, but the count says there are 2.
    QTest::newRow("chapter count") << 24 << QByteArray("CVL102" "6000000000000000000000000") << false << head + "is damaged: it names chapter 3 of 2" + trailer;
    QTest::newRow("chapter count not a number") << 24 << QByteArray("CVL1 3" "6000000000000000000000000") << false
                                                << head + "is damaged: its chapter count \" 3\" is no number from 01 to 99" + trailer;
    // E is binary 1110, which marks chapter 1 too, and no chapter comes before it to own the
    // sample.
    QTest::newRow("chapter 1 paired") << 24 << QByteArray("CVL103" "E000000000000000000000000") << false
                                      << head + "is damaged: it gives chapter 1 a sample of a chapter before it" + trailer;
    // This note is sound in itself; it is refused only when compared with the title, which has 3
    // chapters.
    QTest::newRow("more chapters than the title's") << 24 << QByteArray("CVL104" "6000000000000000000000000") << false
                                                    << head + "gives 4 chapters, where the title has 3" + trailer;
    // The note is refused here too, yet the files equal the sources, since 16-bit cells can be cut
    // at any sample.
    QTest::newRow("pairs on a 16-bit disc") << 16 << QByteArray("CVL103" "2000000000000000000000000") << true
                                            << head + "gives shared sample pairs, where the title's audio is no 20- or 24-bit LPCM" + trailer;
    // Only the padding bit is refused. The pairs marked by the 6 are right and still applied, so
    // the files equal the sources and the last one keeps its final sample. {disc} is filled in by
    // the test, as the copy's folder name is not known here.
    QTest::newRow("padding that is not zero") << 24 << QByteArray("CVL103" "6000000000000000000000001") << true
                                              << head + "says the title's last sample frame is a zero that completes its last "
                                                        "pair, but it is not: 03 {disc}.wav keeps it";
}

// A note that is damaged or disagrees with the disc is not trusted: the files are the chapters' cells, and
// the extraction says why.
void TestExtract::untrustedNotes()
{
    QFETCH(int, bits);
    QFETCH(QByteArray, providerName);
    QFETCH(bool, asSource);
    QFETCH(QString, note);
    const QList<qint64> lengths{24001, 20000, 19999}; // tracks 2 and 3 share a sample pair with the one before at 24 bit
    // Building a disc is slow, so there is one album for each bit depth, built by the first row
    // that needs it. Each row changes a copy, which keeps the built disc intact for the next.
    static QHash<int, std::shared_ptr<Album>> albums;
    // operator[] inserts an empty pointer for a new depth. The reference stays valid because
    // nothing else is inserted into the hash during the test.
    std::shared_ptr<Album> &album = albums[bits];
    if (!album) {
        QList<AlbumTrack> tracks;
        for (qint64 n : lengths)
            tracks << AlbumTrack{n, {}};
        album = std::make_shared<Album>(48000, bits, true, tracks);
        QVERIFY2(album->build().isEmpty(), qPrintable(album->outcome.error));
    }
    const TempFolder copy, out;
    const QString disc = album->copyDisc(copy);
    for (const char *file : {"/VIDEO_TS.IFO", "/VIDEO_TS.BUP"}) {
        QByteArray ifo = readAll(disc + file);
        // Filled up with NULs to exactly 32 bytes, so nothing after the name moves and the file
        // keeps its size.
        ifo.replace(0x40, 32, providerName.leftJustified(32, '\0'));
        QFile f(disc + file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(ifo) == ifo.size());
    }
    QStringList notes;
    const QList<ExtractedTrack> got = extractDisc(disc, out.path(), {}, {}, [&](const QString &n) { notes << n; });
    note.replace("{disc}", QFileInfo(copy.path()).fileName()); // a copy is named after the folder above VIDEO_TS
    QCOMPARE(notes, note.isEmpty() ? QStringList() : QStringList{note});
    const QList<QByteArray> cells = cellTracks(*album, lengths, bits);
    QCOMPARE(got.size(), 3);
    const int frameBytes = 2 * bits / 8;
    // The comma matters: first grows by the length of the current track before i moves on.
    for (int i = 0, first = 0; i < 3; first += int(lengths[i]), ++i) {
        WavSpec w;
        w.bitsPerSample = qint16(bits);
        w.blockAlign = qint16(frameBytes);
        w.audio = album->signal.mid(first * frameBytes, lengths[i] * frameBytes);
        QCOMPARE(readAll(out.file(got[i].fileName)), asSource ? makeWav(w) : cells[i]);
    }
}

void TestExtract::dvdauthorDiscs_data()
{
    QTest::addColumn<QString>("codec");
    QTest::addColumn<bool>("image");
    QTest::newRow("LPCM folder") << "pcm_dvd" << false;
    QTest::newRow("AC-3 folder") << "ac3" << false;
    QTest::newRow("DTS folder") << "dca" << false;
    QTest::newRow("LPCM image") << "pcm_dvd" << true;
    QTest::newRow("AC-3 image") << "ac3" << true;
    QTest::newRow("DTS image") << "dca" << true;
}

// A plain dvdauthor disc gives back what ffmpeg put in: the PCM, or the AC-3 or DTS frames unchanged.
void TestExtract::dvdauthorDiscs()
{
    QFETCH(QString, codec);
    QFETCH(bool, image);
    const TempFolder dir;
    const QString disc = dvdauthorDisc(dir, "Concert", codec);
    // The VIDEO_TS folder itself is passed, and the title still comes from the folder above it.
    QString input = disc + "/VIDEO_TS", title = "Concert";
    if (image) {
        input = dir.file("concert.iso");
        runTool("genisoimage", {"-quiet", "-dvd-video", "-udf", "-V", "LIVE_1", "-o", input, disc});
        title = "LIVE_1";
    }
    const TempFolder out;
    const QList<ExtractedTrack> got = extractDisc(input, out.path(), {});
    const bool pcm = codec == "pcm_dvd";
    const QString ext = pcm ? "wav" : codec == "ac3" ? "ac3" : "dts";
    QCOMPARE(namesOf(got), (QStringList{"01 " + title + "." + ext, "02 " + title + "." + ext}));
    const QString mpg = dir.file("Concert.mpg");
    if (pcm) {
        QByteArray decoded;
        // The tracks are compared as decoded samples, joined, because the program stream is no WAV
        // file and has no cut at the chapter.
        for (const ExtractedTrack &t : got)
            decoded += runTool("ffmpeg", {"-v", "error", "-i", out.file(t.fileName), "-f", "s16le", "-"});
        QCOMPARE(decoded, runTool("ffmpeg", {"-v", "error", "-i", mpg, "-map", "0:a", "-f", "s16le", "-"}));
        // The body of the WAV format chunk: PCM, 2 channels, 48000 Hz, 192000 bytes a second, 4
        // bytes a sample frame, 16 bits.
        QCOMPARE(readAll(out.file(got[0].fileName)).mid(20, 16),
                 QByteArray::fromHex("01000200 80bb0000 00ee0200 04001000"));
    } else {
        // The coded file that dvdauthorDisc left beside the disc.
        const QByteArray source = readAll(dir.file("Concert." + ext));
        QVERIFY(source.size() > 50000); // 3 s at 192 kbit/s or more
        QCOMPARE(filesJoined(out.path(), namesOf(got)), source);
        // The joined files would equal the source even if the cut fell inside a frame; the sync
        // word at the start of the second file rules that out.
        const QByteArray sync = ext == "ac3" ? QByteArray("\x0b\x77") : QByteArray("\x7f\xfe\x80\x01");
        QCOMPARE(readAll(out.file(got[1].fileName)).left(sync.size()), sync); // it starts on a frame
        QCOMPARE(got[0].format, ext == "ac3" ? "AC-3 48 kHz" : "DTS 48 kHz");
    }
    // The sum is held close to the stream's 3 s. The first track gets just a lower bound, since a
    // DVD chapter starts at a video object unit and need not fall exactly on 1.5 s.
    QVERIFY(got[0].seconds > 0.2 && got[0].seconds + got[1].seconds > 2.9 && got[0].seconds + got[1].seconds < 3.1);
}

// FLAC files decode to the WAV files' samples and carry the MD5 signature of them.
void TestExtract::flacOutput()
{
    // Track 2 starts at the odd sample 24001 and the total of 44001 is odd, so the FLAC path meets
    // both a shared pair and the padding.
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
        // The signature lies behind the 4-byte marker, the 4-byte block header and 18 bytes of
        // STREAMINFO, which makes 26. All zeros would mean that none was stored, and flac -d would
        // then have nothing to check.
        QVERIFY(f.mid(26, 16) != QByteArray(16, '\0')); // STREAMINFO's MD5 signature
        const QString decoded = flacs.file(QStringLiteral("d%1.raw").arg(i));
        // flac -d fails on a signature that does not match the samples.
        runTool("flac", {"-s", "-d", "--force-raw-format", "--endian=little", "--sign=signed", "-o", decoded,
                         flacs.file(flac[i].fileName)});
        // The raw output is asked for in the byte order and sign of 24-bit WAV data, so past the
        // 44-byte header the two must be equal.
        QCOMPARE(readAll(decoded), readAll(wavs.file(wav[i].fileName)).mid(44));
        QCOMPARE(flac[i].seconds, wav[i].seconds);
    }
}

namespace {

// Overwrites length bytes in place. ReadWrite keeps the rest of the file, where WriteOnly alone
// would empty it.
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
    // Built by the first row and kept for the others; the check for its folder below tells whether
    // that has happened. Each row damages a copy of its own.
    static Album album(48000, 16, true, {AlbumTrack{48000, {}}, AlbumTrack{48000, {}}});
    if (!QFileInfo::exists(album.destination))
        QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder copy, out;
    const QString disc = album.copyDisc(copy);
    const QString vob = disc + "/VTS_01_1.VOB";
    // Both tracks last one second, so three quarters of the way through the VOB lies in the second
    // chapter and the first track can still be completed.
    const qint64 sectors = QFileInfo(vob).size() / 2048, at = sectors * 3 / 4; // inside the second chapter
    QString expected;
    if (damage == "cut") {
        // Sectors count from 0, so after the cut to at sectors the first one missing has the
        // number at.
        QVERIFY(QFile::resize(vob, at * 2048));
        expected = QStringLiteral("sector %1 of title set 1's VOBs cannot be read (the disc is damaged or cut short)").arg(at);
    } else if (damage == "sector") {
        spoil(vob, at * 2048, 2048);
        expected = QStringLiteral("sector %1 of title set 1's VOBs holds a sector without an MPEG-2 pack header").arg(at);
    } else {
        // Both are spoilt because the BUP is there to stand in for a damaged IFO.
        spoil(disc + "/VTS_01_0.IFO", 0, 2048);
        spoil(disc + "/VTS_01_0.BUP", 0, 2048);
        expected = QStringLiteral("VTS_01_0.IFO cannot be read");
    }
    QStringList told;
    try {
        // The callback records each finished track, so the names told before the exception show
        // what was completed.
        extractDisc(disc, out.path(), {}, [&](const ExtractedTrack &t) { told << t.fileName; });
        QFAIL("the damaged disc was read");
    } catch (const MuxError &e) {
        QCOMPARE(e.reason(), expected);
    }
    const QString first = "01 " + QFileInfo(copy.path()).fileName() + ".wav"; // named after the folder above VIDEO_TS
    // With the title set's IFO unreadable there are no chapters to read, so no track is told.
    QCOMPARE(told, damage == "ifo" ? QStringList() : QStringList{first});
    // Hidden files are listed too, so a leftover temporary file would make the folder differ from
    // the names told.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), told);
}

// The command line tells each file with its length, a note it does not trust, and a fault with its sector
// and what was kept.
void TestExtract::commandLine()
{
    Album album(48000, 16, true, {AlbumTrack{48000, {}}, AlbumTrack{24000, {}}});
    QVERIFY2(album.build().isEmpty(), qPrintable(album.outcome.error));
    const TempFolder out;
    QProcess p;
    // The folder above VIDEO_TS is given here, while the later runs give VIDEO_TS itself; the
    // files are named after disc either way.
    p.start(muxProgram(), {"--extract", album.dir.path() + "/disc", out.path()});
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardOutput()),
             QStringLiteral("Wrote 01 disc.wav: 0:01.000, LPCM 48 kHz 16 bit 2 channels.\n"
                            "Wrote 02 disc.wav: 0:00.500, LPCM 48 kHz 16 bit 2 channels.\n"
                            "2 files in %1.\n")
                 .arg(out.path()));
    for (const char *file : {"/VIDEO_TS.IFO", "/VIDEO_TS.BUP"}) { // the note of another album
        QFile f(album.destination + file);
        // 0x44 is where the two digits of the chapter count stand, after the four characters CVL1
        // at 0x40. Writing 03 makes the note disagree with a title of 2 chapters. The file is
        // closed at the end of each turn, so the program started next reads the changed bytes.
        QVERIFY(f.open(QIODevice::ReadWrite) && f.seek(0x44) && f.write("03") == 2);
    }
    p.start(muxProgram(), {"--extract", album.destination, out.file("noted")});
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 0);
    // An untrusted note is no failure: the exit code stays 0 and the note comes on standard
    // output, ahead of the files.
    const QByteArray told = p.readAllStandardOutput();
    QVERIFY2(told.startsWith("Note: VIDEO_TS.IFO's note of where tracks share a 24-bit sample pair "
                                                  "gives 3 chapters, where the title has 2; each file holds what its "
                                                  "chapter holds.\nWrote 01 disc.wav: 0:01.000"),
             told.constData());
    // An emptied VOB fails at its very first sector, so no file is completed and the message
    // counts 0.
    QVERIFY(QFile::resize(album.destination + "/VTS_01_1.VOB", 0));
    p.start(muxProgram(), {"--extract", album.destination, out.file("again")});
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(p.readAllStandardError()),
             QStringLiteral("corvala-mux: sector 0 of title set 1's VOBs cannot be read (the disc is damaged or cut "
                            "short).\ncorvala-mux: stopped after 0 complete files; the file being written was removed.\n"));
}

// The class with Q_OBJECT is defined in this source file, so the generated moc code has to be
// included after it.
QTEST_MAIN(TestExtract)
#include "test_extract.moc"
