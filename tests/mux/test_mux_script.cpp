/*
 * Checks parseScript, which turns the bytes of a disc script into settings, segments and programs,
 * and parseTimeCode, which turns a time code into a frame count. Good input comes from the shared
 * muxScript fixture, from composeScript and from small(), whose lines the fault tests edit before
 * lines() joins them into bytes. A parse yields either a script or an error with a line number and
 * a message, and the fault tables pin down both. Since those tables address small() by index,
 * inserting or removing a line there shifts the target of the rows for later lines.
 */
#include "mux/input/mux_script.h"

#include "create/muxman_script.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "model/project_model.h"
#include "mux_fixture.h"

#include <QTest>

using namespace corvala::mux;

namespace {

// A short but complete script; every line ends in CR LF.
QByteArray lines(const QStringList &l)
{
    // An entry may itself hold CR LF and then counts as several lines of the script, which lets a
    // test swap one entry for two. Characters outside Latin-1 would be lost here, so tests that
    // need special bytes patch the joined result instead.
    QByteArray b;
    for (const QString &s : l) {
        b.append(s.toLatin1());
        b.append("\r\n");
    }
    return b;
}

QStringList small()
{
    return {"Section=Settings", "{", "\tProject Name=Recital", "\tDestination Folder=/discs/out",
            "\tItem=Palette", "\t{", "\t\tName=DefaultPalette", "\t\tColor 3=255, 255, 255", "\t\tColor 12=0, 0, 125",
            "\t}", "}", "Section=Content", "{",
            "\tItem=Segment", "\t{", "\t\tName=Prelude", "\t\tItem=Video Stream", "\t\t{", "\t\t\tStandard=NTSC",
            "\t\t\tItem=Video Play", "\t\t\t{", "\t\t\t\tFile=/p/a.bmp", "\t\t\t}", "\t\t}",
            "\t\tItem=Audio Stream", "\t\t{", "\t\t\tItem=Audio Play", "\t\t\t{", "\t\t\t\tFile=/a/Prelude.wav", "\t\t\t}", "\t\t}",
            "\t\tItem=Sub-Picture Stream", "\t\t{", "\t\t\tItem=Sub-Picture Play", "\t\t\t{", "\t\t\t\tFile=/m/subpict1.bmp",
            "\t\t\t\tTime Code=NTSC", "\t\t\t\tDisplay=00:00:01:00", "\t\t\t\tDuration=00:00:05:15", "\t\t\t\tColor=9 3 15 3",
            "\t\t\t}", "\t\t}", "\t}",
            "}", "Section=Navigation", "{", "\tItem=Title", "\t{", "\t\tItem=PGC", "\t\t{", "\t\t\tItem=Program List", "\t\t\t{",
            "\t\t\t\tItem=Program", "\t\t\t\t{", "\t\t\t\t\tItem=Cell", "\t\t\t\t\t{", "\t\t\t\t\t\tLinked Scene=Prelude",
            "\t\t\t\t\t}", "\t\t\t\t}", "\t\t\t}", "\t\t}", "\t\tItem=Part of Title List", "\t\t{", "\t\t\tItem=VTS01_TTL01_pg1",
            "\t\t}", "\t}", "}"};
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in "_data" only fills a table, and its
// partner without the suffix runs once per row. A failed QVERIFY returns from the slot at once, so
// reads of a parse result come after the check on p.ok().
class TestMuxScript : public QObject
{
    Q_OBJECT

private slots:
    void readsTheFrontEndScript()
    {
        using corvala::test::ScriptTrack;
        // Tracks one and three share a name but not their audio file, and only the first has a
        // bitmap, so a mix-up of segments shows in the checks below.
        const QByteArray bytes = corvala::test::muxScript(
            "/discs/Video_ts", true,
            {ScriptTrack{"Prelude", "/a/Prelude.wav", "/p/p1.bmp", "/m/subpict1.bmp", 2},
             ScriptTrack{"Fugue", "/a/Fugue.wav", "/p/p2.bmp", {}, 4},
             ScriptTrack{"Prelude", "/b/Prelude.wav", "/p/p3.bmp", {}, 4}});
        const ScriptParse p = parseScript(bytes);
        QVERIFY2(p.ok(), qPrintable(p.error().text()));
        const MuxScript &s = *p;
        QCOMPARE(s.projectName, QString("Recital"));
        QCOMPARE(s.destination, QString("/discs/Video_ts"));
        QCOMPARE(s.portfolio, QString("C:\\MuxManTemp"));
        QCOMPARE(s.palette[13], 0xDE00FF);
        QCOMPARE(s.segments.size(), 3);
        QCOMPARE(s.segments[0].videoFile, QString("/p/p1.bmp"));
        QCOMPARE(s.segments[0].audioFile, QString("/a/Prelude.wav"));
        QVERIFY(s.segments[0].subPicture.has_value());
        // 25 and 125 frames are one and five seconds at 25 frames a second.
        QCOMPARE(s.segments[0].subPicture->displayFrames, 25);
        QCOMPARE(s.segments[0].subPicture->durationFrames, 125);
        // The third of the four sub-picture colours carries the track's own choice, here the 2
        // that ends its ScriptTrack.
        QCOMPARE(s.segments[0].subPicture->colour[2], 2);
        QVERIFY(!s.segments[1].subPicture.has_value());
        // Two cells link the scene name "Prelude": the first plays the first such segment, the second the next.
        QCOMPARE(s.programs.size(), 3);
        QCOMPARE(s.programs[0].segment, 0);
        QCOMPARE(s.programs[1].segment, 1);
        QCOMPARE(s.programs[2].segment, 2);
    }

    // The front end's own script writer and this reader agree on the disc.
    void readsWhatTheScriptWriterWrites()
    {
        corvala::test::TempFolder dir;
        const QString a = dir.write("Prelude.wav", corvala::test::makePcmWav(48000, 24, 1000));
        const QString b = dir.write("Fugue.wav", corvala::test::makePcmWav(48000, 24, 1000));
        corvala::ProjectModel model;
        model.slottrack[0] = a;
        model.slottrack[1] = b;
        model.slotimage[0] = "/p/one.bmp";
        model.slotimage[1] = "/p/two.bmp";
        model.slotsubtitle[0] = "Prelude";
        model.slotcolour[0] = 15;
        model.slotcolour[1] = 4;
        model.slotrate[0] = model.slotrate[1] = 48000;
        model.slotalign[0] = model.slotalign[1] = 6;
        corvala::ScriptTemplate t = corvala::makeScriptTemplate();
        // False selects NTSC. The checks on the standard and on the 30 display frames, one second
        // at 30 a second, depend on it.
        t.setStandard(false);
        corvala::ScriptJob job;
        job.muxmanFolder = dir.path() + "/";
        job.nome = "Recital";
        job.provider = "AB";
        job.outputPath = "/discs/Video_ts/";
        job.trackcount = 2;
        const corvala::ComposedScript script = corvala::composeScript(t, model, job);
        // -1 means that no slot was refused; only then are the composed bytes worth parsing.
        QCOMPARE(script.invalidSlot, -1);
        const ScriptParse p = parseScript(script.bytes);
        QVERIFY2(p.ok(), qPrintable(p.error().text()));
        // The job's output path ends in a slash, the destination read back does not.
        QCOMPARE(p->destination, QString("/discs/Video_ts"));
        QCOMPARE(p->programs.size(), 2);
        // Going through the program's own segment index keeps this check true whatever order the
        // segments are stored in.
        QCOMPARE(p->segments[p->programs[1].segment].audioFile, b);
        QCOMPARE(p->segments[0].standard, VideoStandard::Ntsc);
        // The bitmap is never created here, so this also shows that parsing succeeds without the
        // files a script names.
        QCOMPARE(p->segments[0].subPicture->file, dir.path() + "/subpict1.bmp");
        QCOMPARE(p->segments[0].subPicture->colour[2], 15);
        QCOMPARE(p->segments[0].subPicture->displayFrames, 30);
        // Only slot 0 was given a subtitle text, so the second segment must come back without a
        // sub-picture.
        QVERIFY(!p->segments[1].subPicture);
    }

    void readsWindowsCodePageAndNtscTimeCodes()
    {
        QStringList l = small();
        QByteArray b = lines(l);
        // Bytes 0xE9 and 0x80 are put in after the Latin-1 conversion. 0x80 is the telling one:
        // the euro sign in Windows-1252, but a control code in Latin-1. The literal is split
        // because the "c" of "cital" would otherwise be read as a further hex digit of the escape.
        b.replace("Recital", "R\xE9" "cital \x80");
        const ScriptParse p = parseScript(b);
        QVERIFY2(p.ok(), qPrintable(p.error().text()));
        QCOMPARE(p->projectName, QString::fromUtf8("R\u00e9cital \u20ac"));
        QCOMPARE(p->segments[0].standard, VideoStandard::Ntsc);
        QCOMPARE(p->segments[0].subPicture->durationFrames, 5 * 30 + 15);
        QCOMPARE(p->palette[3], 0xFFFFFF);
        // An entry the script does not set stays -1, which no packed colour can equal.
        QCOMPARE(p->palette[0], -1);
    }

    void reportsFaultsWithTheirLine_data()
    {
        // The line is 1-based, so a fault seen on the changed line itself gives index + 1. The
        // numbers differ where the parser blames another line, such as the opening of the block
        // that lacks a key.
        QTest::addColumn<int>("index");     // line (0-based) to change
        QTest::addColumn<QString>("text");  // its new text; "<drop>" removes it
        QTest::addColumn<int>("line");      // line number the error names
        QTest::addColumn<QString>("words"); // part of the message

        QTest::newRow("not name=value") << 7 << "\t\tColour three" << 8 << "not a \"name=value\" line";
        QTest::newRow("bad palette colour") << 7 << "\t\tColor 3=255, 255" << 8 << "not a palette colour";
        QTest::newRow("stray brace") << 10 << "}}" << 11 << "not a \"name=value\"";
        QTest::newRow("extra closing brace") << 9 << "\t}\r\n}" << 12 << "closes no open block";
        QTest::newRow("block never closed") << 42 << "<drop>" << 12 << "\"Section=Content\" is never closed";
        QTest::newRow("bad standard") << 18 << "\t\t\tStandard=SECAM" << 19 << "neither PAL nor NTSC";
        QTest::newRow("bad time code") << 37 << "\t\t\t\tDisplay=00:00:01" << 38 << "not a time code";
        QTest::newRow("frames past the rate") << 38 << "\t\t\t\tDuration=00:00:05:30" << 39 << "not a time code";
        QTest::newRow("colour needs four numbers") << 39 << "\t\t\t\tColor=9 3 15" << 40 << "four numbers";
        QTest::newRow("unknown scene") << 56 << "\t\t\t\t\t\tLinked Scene=Fugue" << 57 << "no segment named \"Fugue\"";
        QTest::newRow("no destination") << 3 << "\tDestination=/x" << 1 << "Destination Folder";
        QTest::newRow("empty destination") << 3 << "\tDestination Folder=" << 4 << "destination folder is empty";
        QTest::newRow("no audio file") << 28 << "\t\t\t\tName=x" << 27 << "no \"File=\"";
        QTest::newRow("brace without item") << 15 << "{" << 16 << "without an \"Item=\"";
        QTest::newRow("section without brace") << 12 << "<drop>" << 12 << "not followed by \"{\"";
        QTest::newRow("origin past int") << 39 << "\t\t\t\tOrigin=2147483647,2147483647" << 40 << "outside 0 to 719";
        QTest::newRow("origin below the frame") << 39 << "\t\t\t\tOrigin=0,576" << 40 << "outside 0 to 575";
        QTest::newRow("negative origin") << 39 << "\t\t\t\tOrigin=-1,0" << 40 << "outside 0 to 719";
        QTest::newRow("colour past int") << 39 << "\t\t\t\tColor=9 3 99999999999 3" << 40 << "outside 0 to 255";
        // 4294967299 is 2^32 + 3: cut to 32 bits it would pass for the valid index 3.
        QTest::newRow("palette index past int") << 7 << "\t\tColor 4294967299=1, 2, 3" << 8 << "not a palette colour";
        QTest::newRow("palette value past a byte") << 7 << "\t\tColor 3=1, 2, 99999999999" << 8 << "not a palette colour";
        QTest::newRow("relative destination") << 3 << "\tDestination Folder=discs/out" << 4 << "not an absolute path";
        QTest::newRow("destination in the home folder") << 3 << "\tDestination Folder=~/out" << 4 << "not an absolute path";
        // Keys match whatever their case, so "project name" repeats "Project Name". The error
        // carries the line of the second one and quotes both.
        QTest::newRow("key given twice") << 2 << "\tProject Name=Recital\r\n\tproject name=Other" << 4
                                         << "\"project name=\" is given twice in one block, on lines 3 and 4";
        QTest::newRow("file given twice") << 21 << "\t\t\t\tFile=/p/a.bmp\r\n\t\t\t\tFile=/p/b.bmp" << 23 << "on lines 22 and 23";
    }

    void reportsFaultsWithTheirLine()
    {
        QFETCH(int, index);
        QFETCH(QString, text);
        QFETCH(int, line);
        QFETCH(QString, words);
        QStringList l = small();
        // Dropping an entry moves up all later lines, which the expected numbers of those rows
        // already take into account.
        if (text == "<drop>")
            l.removeAt(index);
        else
            l[index] = text;
        const ScriptParse p = parseScript(lines(l));
        QVERIFY(!p.ok());
        QCOMPARE(p.error().line, line);
        QVERIFY2(p.error().text().contains(words), qPrintable(p.error().text()));
        QVERIFY2(p.error().text().startsWith(QStringLiteral("Line %1 of the script").arg(line)) || line == 0,
                 qPrintable(p.error().text()));
    }

    // Every text field of the script: a control character is refused with its line, markup is text.
    void textFieldsRefuseControlCharacters_data()
    {
        QTest::addColumn<int>("index"); // line of small() that holds the field
        QTest::addColumn<QString>("added"); // a line put in at index first, if any
        QTest::addColumn<QByteArray>("inserted");
        struct Field
        {
            const char *name;
            int index;
            QString added;
        };
        // A field that small() lacks brings its own line, put in at index; the field to spoil is
        // then at index in either case.
        const QList<Field> fields{{"project name", 2, {}},
                                  {"provider id", 3, "\tProvider ID=AB"},
                                  {"portfolio", 3, "\tPortfolio=C:\\MuxManTemp"},
                                  {"destination", 3, {}},
                                  {"segment name", 15, {}},
                                  {"picture file", 21, {}},
                                  {"audio file", 28, {}},
                                  {"bitmap file", 35, {}},
                                  {"linked scene", 56, {}}};
        // NUL needs the sized constructor, since a literal starting with it would give an empty
        // array. The lone CR has no LF after it, so it must count as part of the value and not as
        // a line end.
        const QList<QPair<const char *, QByteArray>> chars{{"NUL", QByteArray(1, '\0')}, {"escape", "\x1b[2J\x1b]0;x\x07"},
                                                           {"tab", "a\tb"},              {"lone CR", "a\rb"},
                                                           {"DEL", "\x7f"},              {"C1 control", "\x81"}};
        for (const auto &f : fields)
            for (const auto &c : chars)
                QTest::addRow("%s, %s", f.name, c.first) << f.index << f.added << c.second;
    }

    void textFieldsRefuseControlCharacters()
    {
        QFETCH(int, index);
        QFETCH(QString, added);
        QFETCH(QByteArray, inserted);
        QStringList l = small();
        if (!added.isEmpty())
            l.insert(index, added);
        // The marker holds the place until the lines are bytes: NUL and 0x81 go in unchanged that
        // way, without passing through QString.
        l[index] += "@@";
        QByteArray bytes = lines(l);
        bytes.replace("@@", inserted);
        const ScriptParse p = parseScript(bytes);
        QVERIFY(!p.ok());
        QCOMPARE(p.error().line, index + 1);
        QVERIFY2(p.error().message.contains("control character"), qPrintable(p.error().text()));
    }

    void markupIsKeptAsText()
    {
        const QString html = "<h1>Disc built OK</h1><img src=x>&amp;";
        QStringList l = small();
        // Indexes 15 and 56, the segment's name and the cell's link, get the same suffix, so the
        // link must still find its segment.
        for (int i : {2, 3, 15, 21, 28, 35, 56})
            l[i] += html;
        const ScriptParse p = parseScript(lines(l));
        QVERIFY2(p.ok(), qPrintable(p.error().text()));
        QCOMPARE(p->projectName, "Recital" + html);
        QCOMPARE(p->destination, "/discs/out" + html);
        QCOMPARE(p->segments[0].name, "Prelude" + html);
        QCOMPARE(p->segments[0].videoFile, "/p/a.bmp" + html);
        QCOMPARE(p->segments[0].audioFile, "/a/Prelude.wav" + html);
        QCOMPARE(p->segments[0].subPicture->file, "/m/subpict1.bmp" + html);
        QCOMPARE(p->programs[0].segment, 0);
    }

    // Size and line limits: 16 MiB at most; a long bad line is not echoed whole.
    void limits()
    {
        QByteArray big = lines(small());
        // Empty lines ending in a bare LF fill the script to exactly the limit, which is still
        // accepted; one byte more is refused.
        big.append(QByteArray(kMaxScriptBytes - big.size(), '\n'));
        QVERIFY2(parseScript(big).ok(), qPrintable(parseScript(big).error().text()));
        big.append('\n');
        const ScriptParse tooBig = parseScript(big);
        QVERIFY(!tooBig.ok());
        QVERIFY(tooBig.error().message.contains("larger than 16 MiB"));

        QStringList l = small();
        l[7] = QString(1'000'000, 'x');
        const ScriptParse longLine = parseScript(lines(l));
        QVERIFY(!longLine.ok());
        QCOMPARE(longLine.error().line, 8);
        QVERIFY2(longLine.error().text().size() < 200, qPrintable(longLine.error().text().left(300)));
    }

    // Many segments linked by name, several of one name: each cell plays the next segment of its name.
    void manySegments()
    {
        QList<corvala::test::ScriptTrack> tracks;
        // The names T0 to T6 recur every seven tracks, while the audio file's number is unique and
        // tells which segment a cell got.
        for (int i = 0; i < 20000; ++i)
            tracks.append({QStringLiteral("T%1").arg(i % 7), QStringLiteral("/a/%1.wav").arg(i), "/p/a.bmp", {}, 4});
        const ScriptParse p = parseScript(corvala::test::muxScript("/discs/out", true, tracks));
        QVERIFY2(p.ok(), qPrintable(p.error().text()));
        QCOMPARE(p->programs.size(), 20000);
        // Tracks 0 and 7 are the first and second T0, and 19999 = 7 * 2857 is the last one.
        for (int i : {0, 7, 13, 19999})
            QCOMPARE(p->segments[p->programs[i].segment].audioFile, QStringLiteral("/a/%1.wav").arg(i));
    }

    void segmentWithoutProgramIsAnError()
    {
        QStringList l = small();
        // A second segment that no cell plays.
        const int end = int(l.indexOf("}", 13));
        // Each insert goes in at the same index and pushes the earlier ones down, so the pieces
        // are added last to first. The segment has picture and audio of its own, leaving the
        // missing cell as what is wrong with it.
        l.insert(end, "\t}");
        l.insert(end, "\t\tItem=Audio Stream\r\n\t\t{\r\n\t\t\tItem=Audio Play\r\n\t\t\t{\r\n\t\t\t\tFile=/a/b.wav\r\n\t\t\t}\r\n\t\t}");
        l.insert(end, "\t\tItem=Video Stream\r\n\t\t{\r\n\t\t\tStandard=PAL\r\n\t\t\tItem=Video Play\r\n\t\t\t{\r\n\t\t\t\tFile=/p/b.bmp\r\n\t\t\t}\r\n\t\t}");
        l.insert(end, "\tItem=Segment\r\n\t{\r\n\t\tName=Lonely");
        const ScriptParse p = parseScript(lines(l));
        QVERIFY(!p.ok());
        QVERIFY2(p.error().message.contains("\"Lonely\" is not played"), qPrintable(p.error().text()));
    }

    void survivesGarbage()
    {
        QVERIFY(!parseScript(QByteArray()).ok());
        QVERIFY(!parseScript(QByteArray(5000, '{')).ok());
        QByteArray deep;
        // None of these blocks is closed, yet the depth must be reported first.
        for (int i = 0; i < 200; ++i)
            deep += "Item=x\r\n{\r\n";
        const ScriptParse p = parseScript(deep);
        QVERIFY(!p.ok());
        QVERIFY(p.error().message.contains("nested too deeply"));
        // The explicit length keeps the leading zero bytes, at which a plain literal would end.
        QVERIFY(!parseScript(QByteArray("\0\0\r\n=\r\n\xff", 9)).ok());
    }

    void timeCodes()
    {
        QCOMPARE(parseTimeCode("00:00:01:00", 25), std::optional<int>(25));
        // 62 minutes and 3 seconds are 3723 seconds; times 30, plus 4, that makes 111694 frames,
        // with no drop-frame correction.
        QCOMPARE(parseTimeCode("01:02:03:04", 30), std::optional<int>(((60 + 2) * 60 + 3) * 30 + 4));
        // Frames run from 0 to rate - 1, so 25 is already too many at 25 a second.
        QCOMPARE(parseTimeCode("00:00:01:25", 25), std::nullopt);
        QCOMPARE(parseTimeCode("00:60:01:00", 25), std::nullopt);
        QCOMPARE(parseTimeCode("1:2:3", 25), std::nullopt);
    }
};

// The generated main creates no application object. The .moc file has to be included below because
// the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(TestMuxScript)
#include "test_mux_script.moc"
