/*
 * Compares the script text that composeScript makes from a template, a project model and a job
 * with expected bytes, and tests scenename and audioSize on their own. Example builds a two-track
 * project in its own temporary folder, and the golden file becomes the expected text once that
 * folder's path is put in. Expected texts for one track, no subtitle, NTSC or a failed track are
 * derived from the same golden lines by range or replacement. Line numbers given to lines() count
 * from 1, while out.at() and template entries count from 0.
 */
#include "create/muxman_script.h"
#include "model/project_model.h"
#include "platform/errors.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace corvala;
using namespace corvala::test;

namespace {

// A plain 44-byte-header 48 kHz 24-bit file of the given total length, sparse after the header.
QString bigWav(const TempFolder &dir, const QString &name, qint64 length)
{
    WavSpec s;
    s.blockAlign = 6;
    s.bitsPerSample = 24;
    // The header states the final data length in advance, since the later resize changes only the
    // file's length: 28800044 - 44 = 28800000 bytes, which is 100 s at 48000 * 6 bytes a second.
    // The cast needs that length to fit in 31 bits.
    s.dataSize = qint32(length - 44);
    const QString path = dir.write(name, makeWav(s));
    QFile f(path);
    f.resize(length);
    return path;
}

// The worked example's golden file, with @DIR@ standing for the test's folder; one string per line, CR LF kept.
QList<QByteArray> goldenLines(const QString &dir)
{
    QFile f(QStringLiteral(TEST_DATA_DIR "/worked_example.96k"));
    // An unreadable file gives an empty list. The count check in workedExample reports that; tests
    // that pass the list to lines() need the file to be there.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QByteArray text = f.readAll();
    text.replace("@DIR@", dir.toUtf8());
    QList<QByteArray> lines;
    qsizetype from = 0;
    // Text after the last CR LF is dropped here, whereas split() keeps it, so a script whose last
    // line is unterminated cannot match the golden lines.
    for (qsizetype at; (at = text.indexOf("\r\n", from)) >= 0; from = at + 2)
        lines << text.mid(from, at + 2 - from);
    return lines;
}

// Lines first..last (1-based, inclusive) joined.
QByteArray lines(const QList<QByteArray> &all, int first, int last)
{
    QByteArray out;
    // Both ends must lie within the list, as at() does no clamping; first > last gives an empty
    // result.
    for (int i = first; i <= last; ++i)
        out += all.at(i - 1);
    return out;
}

// Cuts after each CR LF and keeps the pair in the line, so a wrong or missing line end shows up in
// a comparison.
QList<QByteArray> split(const QByteArray &bytes)
{
    QList<QByteArray> out;
    qsizetype from = 0;
    for (qsizetype at; (at = bytes.indexOf("\r\n", from)) >= 0; from = at + 2)
        out << bytes.mid(from, at + 2 - from);
    if (from != bytes.size())
        out << bytes.mid(from); // an unterminated tail shows up as a line of its own
    return out;
}

// The worked example: two 48 kHz 24-bit tracks, the first with a subtitle.
struct Example
{
    // Declared first because the constructor body and goldenLines() both build on its path. Golden
    // text made for one Example does not fit another, whose folder differs.
    TempFolder dir;
    ProjectModel model;
    ScriptJob job;

    Example()
    {
        model.slottrack[0] = bigWav(dir, QStringLiteral("Audio/Prelude.wav"), 28800044);
        model.slottrack[1] = bigWav(dir, QStringLiteral("Audio/Fugue.wav"), 57600044);
        model.slotimage[0] = dir.path() + QStringLiteral("/Pics/p1.bmp");
        model.slotimage[1] = dir.path() + QStringLiteral("/Pics/p2.bmp");
        model.slotsubtitle[0] = QStringLiteral("Prelude");
        model.slotcolour.fill(kDefaultColour);
        for (int s : {0, 1}) {
            // The script's stream lines follow these model values, not the file's header, so they
            // are set by hand to agree with what bigWav writes.
            model.slotrate[s] = 48000;
            model.slotalign[s] = 6;
        }
        job.muxmanFolder = dir.path() + QStringLiteral("/MuxMan/");
        job.nome = QStringLiteral("Recital");
        job.provider = QStringLiteral("AB");
        job.outputPath = dir.path() + QStringLiteral("/Disc/Video_ts/");
        job.trackcount = 2;
    }
    ComposedScript compose(bool pal = true) const
    {
        // A fresh template for each call keeps one call's PAL or NTSC choice from reaching the
        // next, which ntscLines relies on.
        ScriptTemplate t = makeScriptTemplate();
        t.setStandard(pal);
        return composeScript(t, model, job);
    }
};

} // namespace

// Qt Test runs each private slot as a test and feeds a slot from the one of the same name ending
// in _data. Each test builds its own folder and model, so none depends on the order they run in.
class TestMuxmanScript : public QObject
{
    Q_OBJECT
private slots:
    void workedExample()
    {
        Example ex;
        const QList<QByteArray> golden = goldenLines(ex.dir.path());
        QCOMPARE(golden.size(), 298);
        const ComposedScript script = ex.compose();
        // -1 means that no track was refused; otherwise this is the zero-based slot at which
        // composing stopped.
        QCOMPARE(script.invalidSlot, -1);
        QCOMPARE(split(script.bytes), golden);
        // A byte order mark in the golden file would pass the comparison above, so its absence is
        // checked separately.
        QVERIFY(!script.bytes.startsWith("\xEF\xBB\xBF"));
    }

    void oneTrackWithAndWithoutSubtitle()
    {
        Example ex;
        const QList<QByteArray> golden = goldenLines(ex.dir.path());
        ex.job.trackcount = 1;
        const QByteArray tail = lines(golden, 140, 273) + lines(golden, 289, 293) + lines(golden, 295, 298);

        const QByteArray with = ex.compose().bytes;
        QCOMPARE(split(with).size(), 240);
        QCOMPARE(with, lines(golden, 1, 97) + tail);

        ex.model.slotsubtitle[0].clear();
        const QByteArray without = ex.compose().bytes;
        QCOMPARE(split(without).size(), 219);
        QCOMPARE(without, lines(golden, 1, 66) + lines(golden, 88, 97) + tail);
    }

    void ntscLines()
    {
        Example ex;
        QByteArray expected = lines(goldenLines(ex.dir.path()), 1, 298);
        // The tabs and CR LF are part of each pattern, so the replacement cannot hit a longer
        // value that merely begins the same way.
        expected.replace("\t\t\tStandard=PAL\r\n", "\t\t\tStandard=NTSC\r\n");
        expected.replace("\t\t\t\tTime Code=PAL\r\n", "\t\t\t\tTime Code=NTSC\r\n");
        expected.replace("\t\t\t\tDisplay Area=0,2,719,574\r\n", "\t\t\t\tDisplay Area=0,2,719,478\r\n");
        QCOMPARE(ex.compose(false).bytes, expected);
        // and back
        QCOMPARE(ex.compose(true).bytes, lines(goldenLines(ex.dir.path()), 1, 298));
    }

    void templateStandardLines()
    {
        ScriptTemplate t = makeScriptTemplate();
        const ScriptTemplate pal = makeScriptTemplate();
        QCOMPARE(t.size(), 241);
        t.setStandard(false);
        for (int i = 0; i < t.size(); ++i) {
            const bool changed = t.entry(i).text != pal.entry(i).text;
            // Fails both when one of the three entries stays the same and when any other entry
            // changes.
            QCOMPARE(changed, i == 43 || i == 74 || i == 79);
            QCOMPARE(t.entry(i).tabs, pal.entry(i).tabs);
            QCOMPARE(t.entry(i).crlf, pal.entry(i).crlf);
        }
        QCOMPARE(t.entry(79).text, QStringLiteral("Display Area=0,2,719,478"));
        QCOMPARE(pal.entry(232).text, QStringLiteral("}"));
        QCOMPARE(pal.entry(232).tabs, 4);
    }

    // The stream and size lines by the track's kind; every file is the same 84-byte WAV, so a coded
    // track's size line shows that its file's length is taken, not the "data" search.
    void audioFormatLines_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<qint32>("rate");
        QTest::addColumn<qint16>("align");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<qint64>("size");
        // The file's length less the offset of "data" less 5: 84 - 36 - 5 = 43.
        const qint64 wavSize = 44 + 40 - 36 - 5;
        QTest::newRow("48k 24 bit") << "a.wav" << 48000 << qint16(6) << QByteArray("\t\t\tType=8481\r\n") << QByteArray("\t\t\tFrame Size=480\r\n") << wavSize;
        QTest::newRow("48k 16 bit") << "a.wav" << 48000 << qint16(4) << QByteArray("\t\t\tType=8401\r\n") << QByteArray("\t\t\tFrame Size=320\r\n") << wavSize;
        QTest::newRow("48k 16 bit, .WAV") << "a.WAV" << 48000 << qint16(4) << QByteArray("\t\t\tType=8401\r\n") << QByteArray("\t\t\tFrame Size=320\r\n") << wavSize;
        QTest::newRow("96k 24 bit") << "a.wav" << 96000 << qint16(6) << QByteArray("\t\t\tType=8491\r\n") << QByteArray("\t\t\tFrame Size=960\r\n") << wavSize;
        // An ending that is neither WAV nor coded gets the same stream lines as 96 kHz 24-bit,
        // whatever the model's format, but its size still comes from the "data" search.
        QTest::newRow("unknown ending") << "a.mp3" << 48000 << qint16(4) << QByteArray("\t\t\tType=8491\r\n") << QByteArray("\t\t\tFrame Size=960\r\n") << wavSize;
        QTest::newRow("Dolby Digital") << "a.ac3" << 0 << qint16(0) << QByteArray("\t\t\tType=0401\r\n") << QByteArray("\t\t\tFrame Size=1792\r\n") << qint64(84);
        QTest::newRow("DTS") << "a.dts" << 0 << qint16(0) << QByteArray("\t\t\tType=C401\r\n") << QByteArray("\t\t\tFrame Size=2048\r\n") << qint64(84);
        // The file ending wins over the rate and align left in the model, and its case does not
        // matter.
        QTest::newRow(".Ac3 with a stale 48k 16-bit format") << "a.Ac3" << 48000 << qint16(4) << QByteArray("\t\t\tType=0401\r\n") << QByteArray("\t\t\tFrame Size=1792\r\n") << qint64(84);
        QTest::newRow(".DTS") << "a.DTS" << 0 << qint16(0) << QByteArray("\t\t\tType=C401\r\n") << QByteArray("\t\t\tFrame Size=2048\r\n") << qint64(84);
    }
    void audioFormatLines()
    {
        QFETCH(QString, name);
        QFETCH(qint32, rate);
        QFETCH(qint16, align);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, frame);
        QFETCH(qint64, size);
        TempFolder dir;
        ProjectModel model;
        // The file is always 48 kHz 16-bit, 10 samples of 4 bytes after the header; only its name
        // and the model's values vary between rows.
        model.slottrack[0] = dir.write(name, makePcmWav(48000, 16, 10));
        model.slotimage[0] = QStringLiteral("p.bmp");
        model.slotrate[0] = rate;
        model.slotalign[0] = align;
        ScriptJob job;
        job.trackcount = 1;
        const QList<QByteArray> out = split(composeScript(makeScriptTemplate(), model, job).bytes);
        // One track without a subtitle, the same count as in oneTrackWithAndWithoutSubtitle, which
        // keeps the fixed indexes below valid.
        QCOMPARE(out.size(), 219);
        QCOMPARE(out.at(58), type);
        QCOMPARE(out.at(59), frame);
        QCOMPARE(out.at(62), "\t\t\t\tFile=" + model.slottrack[0].toUtf8() + "\r\n");
        QCOMPARE(out.at(63), QByteArray("\t\t\t\tSize=") + QByteArray::number(size) + "\r\n");
        QCOMPARE(out.at(36), QByteArray("\t\tName=a\r\n"));
    }

    void settingsLines()
    {
        Example ex;
        ex.job.outputPath.clear();
        ex.job.nome = QStringLiteral("Récital à € 2");
        ex.model.slotcolour[0] = 2;
        const QList<QByteArray> out = split(ex.compose().bytes);
        // The euro sign as the single byte 80 shows Windows-1252 rather than Latin-1 or UTF-8. The
        // literal is split after E9 because the following "c" would otherwise be read as another
        // hex digit.
        QCOMPARE(out.at(2), QByteArray("\tProject Name=R\xE9" "cital \xE0 \x80 2\r\n"));
        // An empty output path drops the equals sign along with the value.
        QCOMPARE(out.at(4), QByteArray("\tDestination Folder\r\n"));
        QCOMPARE(out.at(83), QByteArray("\t\t\t\tColor=9 3 2 3\r\n"));
    }

    void longFileNameGivesA31CharacterSceneName()
    {
        TempFolder dir;
        ProjectModel model;
        const QString name = QStringLiteral("Abcdefghijklmnopqrstuvwxyz012345678.wav");
        QCOMPARE(name.size(), 35 + 4);
        // The dot in the folder name must not be taken for the start of the file's ending.
        model.slottrack[0] = dir.write(QStringLiteral("x.y/") + name, makePcmWav(48000, 16, 10));
        model.slotimage[0] = QStringLiteral("p.bmp");
        ScriptJob job;
        job.trackcount = 1;
        const QList<QByteArray> out = split(composeScript(makeScriptTemplate(), model, job).bytes);
        QCOMPARE(out.at(36), QByteArray("\t\tName=Abcdefghijklmnopqrstuvwxyz01234\r\n"));
        QCOMPARE(out.at(70), QByteArray("\t\t\t\tName=Abcdefghijklmnopqrstuvwxyz01234\r\n"));
        // The link refers to the scene by name, so it has to be shortened exactly as the Name
        // lines are: 26 letters and 5 digits make 31.
        QCOMPARE(out.at(201), QByteArray("\t\t\t\t\t\t\tLinked Scene=Abcdefghijklmnopqrstuvwxyz01234\r\n"));
    }

    void sceneNames()
    {
        QCOMPARE(scenename(QStringLiteral("/music/Prelude.wav")), QStringLiteral("Prelude"));
        QCOMPARE(scenename(QStringLiteral("Prelude.wav")), QStringLiteral("Prelude"));
        QCOMPARE(scenename(QStringLiteral("/music/.wav")), QString());
        // Only the slash separates folders; a backslash stays part of the name.
        QCOMPARE(scenename(QStringLiteral("/a.b/c\\d.wav")), QStringLiteral("c\\d"));
        try {
            // "a.w" has three characters, too few for a dot and a three-letter ending, so it
            // raises an error instead of giving a name.
            scenename(QStringLiteral("/music/a.w"));
            QFAIL("no failure raised");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), errcode::BadArgument);
        }
    }

    void lineCountGrowsBy79PerTrack()
    {
        for (int n : {1, 3, 99}) {
            TempFolder dir;
            ProjectModel model;
            const QString wav = dir.write(QStringLiteral("t.wav"), makePcmWav(48000, 16, 10));
            for (int s = 0; s < n; ++s) {
                model.slottrack[s] = wav;
                model.slotimage[s] = QStringLiteral("p.bmp");
                model.slotsubtitle[s] = QStringLiteral("s");
            }
            ScriptJob job;
            job.trackcount = n;
            const QList<QByteArray> out = split(composeScript(makeScriptTemplate(), model, job).bytes);
            // Every track has a subtitle here, so each adds 58 + 21 = 79 lines: 240 for one track,
            // 398 for three, 7982 for 99.
            QCOMPARE(out.size(), 161 + 79 * n);
            const auto opens = std::count_if(out.begin(), out.end(), [](const QByteArray &l) { return l.trimmed() == "{"; });
            const auto closes = std::count_if(out.begin(), out.end(), [](const QByteArray &l) { return l.trimmed() == "}"; });
            QCOMPARE(opens, closes);
            QCOMPARE(out.last(), QByteArray("}\r\n"));
        }
    }

    void trackWithoutDataStopsAfterItsFileLine()
    {
        Example ex;
        const QList<QByteArray> golden = goldenLines(ex.dir.path());
        ex.dir.write(QStringLiteral("Audio/Fugue.wav"), QByteArray(5000, 'x'));
        const ComposedScript script = ex.compose();
        QCOMPARE(script.invalidSlot, 1);
        QCOMPARE(script.bytes, lines(golden, 1, 126));
    }

    void audioSizes()
    {
        TempFolder dir;
        QCOMPARE(audioSize(dir.file(QStringLiteral("missing.wav"))), qint64(-1));
        // "data" must start at L - 6 or before.
        QCOMPARE(audioSize(dir.write(QStringLiteral("a"), "xxdatayz")), qint64(8 - 2 - 5));
        // Here L is 7, so "data" would have to start at 1 or before, but it starts at 2.
        QCOMPARE(audioSize(dir.write(QStringLiteral("b"), "xxdatay")), qint64(-1));
        // The match at offset 0 counts, and the second "data", starting at L - 4, is too late to
        // qualify.
        QCOMPARE(audioSize(dir.write(QStringLiteral("c"), "dataxx" + QByteArray(3 << 20, 'd') + "data")), qint64((3 << 20) + 10 - 5));
        // A RIFF file: the data chunk, not a "data" in the metadata before it.
        WavSpec s;
        s.audio = QByteArray(4000, 'a');
        // The LIST chunk takes 8 + 4 + 8 + 8 = 28 bytes, which moves the data chunk from offset 36
        // to 64. A plain search would stop earlier, inside "Big data".
        s.extraBeforeData = chunk("LIST", "INFO" + chunk("INAM", "Big data"));
        const QByteArray wav = makeWav(s);
        QCOMPARE(audioSize(dir.write(QStringLiteral("d.wav"), wav)), qint64(wav.size() - (36 + 28) - 5));
        // Dolby Digital and DTS: the file's length, with or without "data" in it; none when missing or empty.
        QCOMPARE(audioSize(dir.write(QStringLiteral("e.AC3"), "xxdatayz")), qint64(8));
        QCOMPARE(audioSize(dir.write(QStringLiteral("f.dts"), QByteArray(3 << 20, '\x7f'))), qint64(3 << 20));
        QCOMPARE(audioSize(dir.write(QStringLiteral("g.ac3"), "x")), qint64(1));
        QCOMPARE(audioSize(dir.write(QStringLiteral("h.dts"), QByteArray())), qint64(-1));
        QCOMPARE(audioSize(dir.file(QStringLiteral("missing.ac3"))), qint64(-1));
        // A folder with a coded ending counts as no file, even though the path exists.
        QCOMPARE(audioSize(dir.mkdir(QStringLiteral("folder.dts"))), qint64(-1));
    }
};

QTEST_MAIN(TestMuxmanScript)
#include "test_muxman_script.moc"
