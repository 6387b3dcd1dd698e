#include "create/create_command.h"
#include "create/muxman_script.h"
#include "create/wav_check.h"
#include "model/state_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"

#include <QFileInfo>
#include <QTest>

using namespace corvala;
using namespace corvala::test;

namespace {

// The part of the main window a build talks to, recording what it is asked.
class FakeWindow : public CreateClient
{
public:
    // Returns the current inputs at every call, so a test can change them between two runs and the
    // next build picks up the change.
    CreateInputs createInputs() const override { return inputs; }
    void clearShownSubtitles() override { calls << QStringLiteral("clearShownSubtitles"); }
    SavedState stateToSave() const override { return state; }
    void showError(qint32 errnum) override
    {
        // Copies the model's error number at the moment of the report. Looking at it after the run
        // could not show whether the code was stored before or after showError() was called.
        // Without a model the copy is -1.
        errors << errnum;
        errnumAtReport = model ? model->errnum : -1;
        calls << QStringLiteral("showError");
    }

    CreateInputs inputs;
    SavedState state;
    QStringList calls;
    QList<qint32> errors;
    const ProjectModel *model = nullptr;
    qint32 errnumAtReport = -1;
};

const QString kSpaces = QStringLiteral(
    "Warning: MUXMAN PATH and OUTPUT PATH cannot contain empty spaces. Please rename replacing them with underscore (_)");
const QString kNoTracks = QStringLiteral("No wav file selected !");
const QString kHole = QStringLiteral("Wav files must be without void in between");
const QString kNoImage = QStringLiteral("Each wav files must be associated with an image");
const QString kMixed = QStringLiteral("All wav files must have the same Fs and bit resolution");
const QString kSame = QStringLiteral("The names of the input files must be different");

// A program folder with a muxer folder, an output folder and a few WAV files.
struct Bench
{
    // Declared first and so destroyed last: the other members hold paths inside this folder.
    TempFolder prog;
    QString mux;
    QString out;
    ProjectModel model;
    ScriptTemplate scriptTemplate = makeScriptTemplate();
    WavHeader header;
    FakeWindow window;
    RecorderHost host;

    Bench()
    {
        mux = prog.mkdir(QStringLiteral("MuxMan")) + QStringLiteral("/");
        out = prog.mkdir(QStringLiteral("Disc/Video_ts")) + QStringLiteral("/");
        // The stray blanks around the output path and the name are deliberate. Every test using
        // these defaults also relies on the build trimming them: " Recital " has to reach the
        // script as "Recital", and the path check must not take the outer blanks for spaces within
        // the path.
        window.inputs = {mux, QStringLiteral("  ") + out + QStringLiteral(" "), QStringLiteral(" Recital "),
                         QStringLiteral("AB"), true};
        window.state = defaultState(prog.path());
        // Differs from the name typed in the inputs, so a test reading the state file back can
        // tell that it came from stateToSave() and not from createInputs().
        window.state.nome = QStringLiteral("Saved by the build");
        // Variant 2 keeps the subtitles and makes sub-pictures; variant 1 empties them, so tests
        // of that behaviour set it themselves.
        model.muxvariant = 2;
        model.slotcolour.fill(kDefaultColour);
        // Points at a sibling member. A copied Bench would still point at the model of the one it
        // was copied from, so build it in place and don't copy it.
        window.model = &model;
    }
    // The defaults give a file that passes the header check and agrees with the other default
    // files in rate and block align, so a test names only the values it wants to be different.
    QString wav(const QString &name, int rate = 48000, int bits = 24)
    {
        return prog.write(QStringLiteral("music/") + name, makePcmWav(rate, bits, 1000));
    }
    // Fills one slot completely, replacing what was there; leaving out the subtitle clears an
    // older one. The picture is only named, not written, because a build needs a non-empty image
    // path to go on, as the launches in these tests show.
    void track(int slot, const QString &path, const QString &subtitle = {})
    {
        model.slottrack[slot] = path;
        model.slotimage[slot] = prog.path() + QStringLiteral("/images/p%1.bmp").arg(slot);
        model.slotsubtitle[slot] = subtitle;
    }
    CreateOutcome run() { return runCreate(model, scriptTemplate, header, window, host, prog.path()); }
    QString file(const QString &name) const { return mux + name; }
};

// The complete event list of a stopped build. Since tests compare whole lists, a match also proves
// that no muxer was started, no folder opened and no quit requested. The stop for spaces in a path
// is the one without a beep.
QStringList stopEvents(const QString &text, bool beep = true)
{
    QStringList e;
    if (beep)
        e << QStringLiteral("beep");
    e << QStringLiteral("message:") + text;
    return e;
}

// Counts CR LF pairs, so a line ending in a bare LF would be missed and make the total too small.
int lineCount(const QByteArray &bytes)
{
    return int(bytes.count("\r\n"));
}

} // namespace

class TestCreateCommand : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and each data row, even when a QCOMPARE has
    // returned early. The fault hook is set globally, so without this an injected file error would
    // carry over into the next test.
    void cleanup() { setFaultHook({}); }

    void pathsWithSpacesStopWithoutABeep_data()
    {
        QTest::addColumn<bool>("inMuxman");
        QTest::newRow("muxman folder") << true;
        QTest::newRow("output folder") << false;
    }
    void pathsWithSpacesStopWithoutABeep()
    {
        QFETCH(bool, inMuxman);
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("kept"));
        // Variant 1 would empty the subtitles. The text "kept" surviving the run therefore shows
        // that the path check comes before that step.
        b.model.muxvariant = 1;
        (inMuxman ? b.window.inputs.muxmanPath : b.window.inputs.outputPath) = b.prog.path() + QStringLiteral("/My Disc/");
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(kSpaces, false));
        // Nothing else happened: the subtitles are still there.
        QCOMPARE(b.model.slotsubtitle[0], QStringLiteral("kept"));
        QVERIFY(b.window.calls.isEmpty());
    }

    void leadingAndTrailingSpacesPassThePathCheck()
    {
        Bench b;
        // Only an inner space is refused. With a leading one the build gets past the path check
        // and stops at the next one, for having no tracks.
        b.window.inputs.muxmanPath = QStringLiteral(" ") + b.mux;
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(kNoTracks));
    }

    void trackTableStops_data()
    {
        QTest::addColumn<QList<int>>("trackSlots");
        QTest::addColumn<int>("withoutImage");
        QTest::addColumn<QString>("message");
        QTest::newRow("no tracks") << QList<int>{} << -1 << kNoTracks;
        // Slot 2 is empty while slot 3 is filled. In the next row the two tracks are adjacent, yet
        // slots 0 to 24 before them are empty, which counts as a hole too: tracks have to start at
        // slot 0.
        QTest::newRow("hole at slot 2") << QList<int>{0, 1, 3} << -1 << kHole;
        QTest::newRow("only group 2") << QList<int>{25, 26} << -1 << kHole;
        QTest::newRow("missing picture") << QList<int>{0, 1, 2} << 1 << kNoImage;
    }
    void trackTableStops()
    {
        QFETCH(QList<int>, trackSlots);
        QFETCH(int, withoutImage);
        QFETCH(QString, message);
        Bench b;
        for (int s : trackSlots)
            b.track(s, b.wav(QStringLiteral("t%1.wav").arg(s)));
        if (withoutImage >= 0) {
            // Its WAV file is invalid too: the picture check comes first.
            b.model.slottrack[withoutImage] = b.prog.write(QStringLiteral("bad.wav"), "RIFF");
            b.model.slotimage[withoutImage].clear();
        }
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(message));
        // A rate of 0 shows that no header had been read when the build stopped: the checks on the
        // track table come before any file is examined. Where slot 0 has a valid 48000 Hz file,
        // reading it would have left 48000 here.
        QCOMPARE(b.model.slotrate[0], 0);
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("progettobatch.96k"))));
    }

    // Every fault at once, then mended one at a time from the first: each stop in its turn.
    void stopsComeInOrder()
    {
        Bench b;
        const QString a = b.wav(QStringLiteral("a.wav"));
        b.track(0, a);
        b.track(1, b.wav(QStringLiteral("b.wav"), 48000, 16));
        // Slot 2 repeats the path of slot 0, slot 1 is 16 bit among 24-bit files, slot 3 has a
        // refused rate and no image, and slot 4 stays empty below slot 5. With the space in the
        // output path that makes six faults, mended below in the order in which they are reported.
        b.track(2, a);
        b.track(3, b.wav(QStringLiteral("c.wav"), 44100, 16));
        b.model.slotimage[3].clear();
        b.track(5, b.wav(QStringLiteral("d.wav")));
        const QString goodOutput = b.window.inputs.outputPath;
        b.window.inputs.outputPath = b.prog.path() + QStringLiteral("/Disc one/");

        CreateOutcome outcome{};
        // The events are cleared before each run because the host keeps adding to one list;
        // otherwise a later stop would be compared together with the earlier ones.
        auto next = [&b, &outcome]() {
            b.host.events.clear();
            outcome = b.run();
            return b.host.events;
        };
        QCOMPARE(next(), stopEvents(kSpaces, false));
        b.window.inputs.outputPath = goodOutput;
        QCOMPARE(next(), stopEvents(kHole));
        b.track(4, b.wav(QStringLiteral("e.wav")));
        QCOMPARE(next(), stopEvents(kNoImage));
        b.model.slotimage[3] = QStringLiteral("p3.bmp");
        // Slot 1 already differs in bit depth, yet the refused rate in slot 3 is reported first:
        // the headers of all files are checked before their formats are compared.
        QCOMPARE(next(), stopEvents(b.model.slottrack[3] + QStringLiteral(" : not admitted Fs (44100: only 48k or 96k)")));
        b.model.slottrack[3] = b.wav(QStringLiteral("f.wav"));
        QCOMPARE(next(), stopEvents(kMixed));
        b.model.slottrack[1] = b.wav(QStringLiteral("g.wav"));
        QCOMPARE(next(), stopEvents(kSame));
        QCOMPARE(outcome, CreateOutcome::Stopped);
        b.model.slottrack[2] = b.wav(QStringLiteral("h.wav"));
        QCOMPARE(b.run(), CreateOutcome::Launched);
        // Six tracks without subtitles: 21 lines fewer each than with one.
        QCOMPARE(lineCount(readAll(b.file(QStringLiteral("progettobatch.96k")))), 161 + (79 - 21) * 6);
    }

    void invalidWavStopsWithItsOwnMessage()
    {
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav")));
        // The upper-case ending makes sure that the header check applies whatever the case of the
        // file name.
        b.track(1, b.wav(QStringLiteral("b.WAV"), 44100, 16));
        b.track(2, b.wav(QStringLiteral("c.wav"), 96000, 24));
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(b.model.slottrack[1] + QStringLiteral(" : not admitted Fs (44100: only 48k or 96k)")));
        QCOMPARE(b.model.slotrate[0], 48000);
        // Rate and block align are stored before they are judged, so the refused file leaves its
        // own values in the model: 44100, and 2 channels of 2 bytes giving 4.
        QCOMPARE(b.model.slotrate[1], 44100);
        QCOMPARE(b.model.slotalign[1], qint16(4));
        QCOMPARE(b.model.slotrate[2], 0); // never examined
    }

    void mixedFormats()
    {
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav"), 48000, 24));
        b.track(1, b.wav(QStringLiteral("b.wav"), 48000, 16));
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(kMixed));
        // The reference format is the last file examined.
        QCOMPARE(b.header.sampleRate, 48000);
        QCOMPARE(b.header.blockAlign, qint16(4));
    }

    void duplicatePaths()
    {
        Bench b;
        const QString a = b.wav(QStringLiteral("a.wav"));
        b.track(0, a);
        b.track(1, b.wav(QStringLiteral("b.wav")));
        // The repeated path is two slots away from the first, so comparing neighbours alone would
        // not find it.
        b.track(2, a);
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(kSame));
    }

    void sameNameInTwoFoldersAndAnAc3BesideAWavPass()
    {
        Bench b;
        // Both files are called a.wav in different folders. Despite the wording of the message,
        // the whole path is compared, so this is no duplicate.
        b.track(0, b.wav(QStringLiteral("x/a.wav"), 48000, 16));
        b.track(1, b.wav(QStringLiteral("y/a.wav"), 48000, 16));
        // No header check for ".ac3"; its length gives the size line, whatever "data" it holds.
        b.track(2, b.prog.write(QStringLiteral("music/c.AC3"), QByteArray(100, 'z') + "data" + QByteArray(100, 'z')));
        // Left-over values from an earlier file in this slot. The build has to reset both to 0 for
        // a track whose header it does not read, and such a track takes no part in the one-format
        // comparison.
        b.model.slotrate[2] = 44100;
        b.model.slotalign[2] = 9;
        QCOMPARE(b.run(), CreateOutcome::Launched);
        QCOMPARE(b.model.slotrate[2], 0);
        QCOMPARE(b.model.slotalign[2], qint16(0));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        // 100 + 4 + 100 bytes is the whole file. A size measured from the "data" mark, as is done
        // for a WAV file, would be smaller.
        QVERIFY(script.contains("\t\t\t\tSize=204\r\n"));
        QCOMPARE(script.count("\t\t\tType=8401\r\n"), 2);
        QCOMPARE(script.count("\t\t\tType=0401\r\n"), 1);
    }

    // Dolby Digital and DTS tracks reach the launch with their own stream lines and their files' lengths.
    void codedAudioTracksLaunchTheMuxer()
    {
        Bench b;
        // One frame of 768 bytes: the two-byte AC-3 sync word and 766 filler bytes. Three of them
        // make the first track 2304 bytes long, and one makes the second 768.
        const QByteArray frames = QByteArray("\x0b\x77") + QByteArray(766, '\x5a');
        b.track(0, b.prog.write(QStringLiteral("music/Overture.ac3"), frames.repeated(3)), QStringLiteral("Overture"));
        b.track(1, b.prog.write(QStringLiteral("music/Finale.Ac3"), frames));
        QCOMPARE(b.run(), CreateOutcome::Launched);
        QCOMPARE(b.model.errnum, 0);
        QCOMPARE(b.host.launches.size(), size_t(1));
        QCOMPARE(b.host.launches[0].program, b.prog.path() + QStringLiteral("/corvala-mux"));
        QCOMPARE(b.host.launches[0].arguments, QStringList({b.mux + QStringLiteral("progettobatch.96k"), QStringLiteral("-run")}));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        QCOMPARE(lineCount(script), 161 + 79 + 79 - 21);
        for (int s : {0, 1}) {
            // The expression 3 - 2 * s gives 3 frames for slot 0 and 1 for slot 1. Matching the
            // block as one string also fixes the order of the lines and ties each size to its own
            // file.
            const QByteArray lines = "\t\t\tType=0401\r\n\t\t\tFrame Size=1792\r\n\t\t\tItem=Audio Play\r\n\t\t\t{\r\n\t\t\t\tFile="
                                     + b.model.slottrack[s].toUtf8() + "\r\n\t\t\t\tSize=" + QByteArray::number(768 * (3 - 2 * s))
                                     + "\r\n";
            QVERIFY2(script.contains(lines), lines.constData());
        }
        QVERIFY(script.contains("\t\tName=Finale\r\n"));
        QVERIFY(QFileInfo::exists(b.file(QStringLiteral("subpict1.bmp"))));
        QVERIFY(b.host.quitCalled);
    }

    // ".flac" tracks: rate and block align from STREAMINFO, so the one-format rule spans WAV and FLAC;
    // the stream lines of the LPCM they decode to, and the decoded bytes as their size line.
    void flacTracks_data()
    {
        QTest::addColumn<QByteArray>("second"); // the second track's file, a ".flac"
        QTest::addColumn<QString>("message");   // empty: launched
        QTest::addColumn<QByteArray>("lines");  // the second segment's audio lines
        // 96001 samples of 2 channels at 3 bytes each are 576006 bytes, the size after decoding.
        // The file itself is much smaller, so a size taken from its length would not match.
        QTest::newRow("48 kHz 24 bit beside a WAV") << flacHead(48000, 2, 24, 96001) << QString()
                                                    << QByteArray("\t\t\tType=8481\r\n\t\t\tFrame Size=480\r\n"
                                                                  "\t\t\tItem=Audio Play\r\n\t\t\t{\r\n\t\t\t\tFile=%1\r\n"
                                                                  "\t\t\t\tSize=576006\r\n");
        QTest::newRow("48 kHz 16 bit beside a 24-bit WAV") << flacHead(48000, 2, 16, 1000) << kMixed << QByteArray();
        QTest::newRow("96 kHz beside a 48 kHz WAV") << flacHead(96000, 2, 24, 1000) << kMixed << QByteArray();
        // The byte 0x84 marks a last metadata block of type 4, a comment block, where STREAMINFO
        // should come first. The track is then refused with the same message as a bad WAV file.
        QTest::newRow("no STREAMINFO") << QByteArray("fLaC\x84") + QByteArray(60, '\0') << QStringLiteral("%1 : invalid wav file")
                                       << QByteArray();
    }
    void flacTracks()
    {
        QFETCH(QByteArray, second);
        QFETCH(QString, message);
        QFETCH(QByteArray, lines);
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav"), 48000, 24));
        b.track(1, b.prog.write(QStringLiteral("music/Fugue.FLAC"), second));
        const CreateOutcome outcome = b.run();
        if (!message.isEmpty()) {
            QCOMPARE(outcome, CreateOutcome::Stopped);
            // Only a message with a %1 gets the path put in; QString::arg() on text without a
            // place marker changes nothing and prints a warning.
            QCOMPARE(b.host.events, stopEvents(message.contains("%1") ? message.arg(b.model.slottrack[1]) : message));
            QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("progettobatch.96k"))));
            return;
        }
        QCOMPARE(outcome, CreateOutcome::Launched);
        QCOMPARE(b.model.slotrate[1], 48000);
        QCOMPARE(b.model.slotalign[1], qint16(6));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        QVERIFY(script.contains(QString::fromLatin1(lines).arg(b.model.slottrack[1]).toUtf8()));
        // The scene name drops the whole ending.
        QVERIFY(script.contains("\t\tName=Fugue\r\n"));
        QVERIFY(script.contains("\t\t\t\t\t\t\tLinked Scene=Fugue\r\n"));
    }

    void variant1EmptiesTheSubtitlesEvenWhenTheBuildStops()
    {
        Bench b;
        b.model.muxvariant = 1;
        b.window.inputs.pal = false;
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("one"));
        // Slot 60 has no track, which shows that the whole subtitle array is emptied and not just
        // the slots in use.
        b.model.slotsubtitle[60] = QStringLiteral("beyond the tracks");
        // The missing image stops the build after the subtitles are emptied and the standard is
        // set, so both changes must still be visible afterwards.
        b.model.slotimage[0].clear();
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(kNoImage));
        QCOMPARE(b.window.calls, QStringList(QStringLiteral("clearShownSubtitles")));
        for (const QString &s : b.model.slotsubtitle)
            QVERIFY(s.isEmpty());
        // The standard lines stay set as well.
        QCOMPARE(b.scriptTemplate.entry(43).text, QStringLiteral("Standard=NTSC"));
    }

    void variant1BuildsWithoutSubPictures()
    {
        Bench b;
        b.model.muxvariant = 1;
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("one"));
        QCOMPARE(b.run(), CreateOutcome::Launched);
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("subpict1.bmp"))));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        // 161 common lines and 58 for one track without a subtitle.
        QCOMPARE(lineCount(script), 219);
        QVERIFY(!script.contains("Sub-Picture"));
    }

    // A line break would let a file name add lines of its own to the script (a Destination Folder=, say).
    void lineBreaksStopBeforeAnythingIsWritten_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("field");
        QTest::newRow("track file name") << "track" << "The path of track 2";
        QTest::newRow("image path") << "image" << "The image path of track 1";
        QTest::newRow("name") << "name" << "The Name";
    }
    void lineBreaksStopBeforeAnythingIsWritten()
    {
        QFETCH(QString, where);
        QFETCH(QString, field);
        Bench b;
        // The subtitle gives the build a bitmap to write, so the missing subpict1.bmp below really
        // shows that the stop came before the first file.
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("sub"));
        b.track(1, b.wav(where == QLatin1String("track") ? QStringLiteral("b\nDestination Folder=/tmp/x.wav")
                                                          : QStringLiteral("b.wav")));
        if (where == QLatin1String("image"))
            b.model.slotimage[0] += QStringLiteral("\r\n\tFile=/etc/passwd");
        if (where == QLatin1String("name"))
            b.window.inputs.nome = QStringLiteral("A\r\nB");
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events,
                 stopEvents(field + QStringLiteral(" contains a line break, which the muxer script cannot hold. "
                                                   "Please rename it without line breaks")));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("progettobatch.96k"))));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("subpict1.bmp"))));
    }

    // A path the code page cannot hold would reach the script as '?': stop before anything is written.
    void unencodablePathsStop_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message"); // empty: the build goes on
        const QString cannot = QStringLiteral(" contains characters that the muxer script cannot hold: ");
        const QString rename = QStringLiteral(". Please rename it with Western European characters only");
        QTest::newRow("Greek track name") << "track" << QStringLiteral("Σονάτα.wav")
                                          << QStringLiteral("The path of track 2") + cannot + QStringLiteral("Σονάτα") + rename;
        // The repeated character is listed once: three characters in the name, two in the message.
        QTest::newRow("Japanese picture") << "image" << QStringLiteral("画像画.bmp")
                                          << QStringLiteral("The image path of track 1") + cannot + QStringLiteral("画像") + rename;
        // This symbol takes two UTF-16 units in a QString. It has to be reported as one character,
        // not as two halves.
        QTest::newRow("symbol outside the BMP") << "track" << QStringLiteral("\U0001F3B5 x.wav")
                                                << QStringLiteral("The path of track 2") + cannot + QStringLiteral("\U0001F3B5")
                                                       + rename;
        QTest::newRow("muxer folder") << "muxman" << QStringLiteral("Μουσική")
                                      << QStringLiteral("The Muxman path") + cannot + QStringLiteral("Μουσική") + rename;
        QTest::newRow("Western accents pass") << "track" << QStringLiteral("Été, Œuvre – n°1.wav") << QString();
        QTest::newRow("a Greek Name keeps its '?'") << "name" << QStringLiteral("Σονάτα") << QString();
    }
    void unencodablePathsStop()
    {
        QFETCH(QString, where);
        QFETCH(QString, text);
        QFETCH(QString, message);
        Bench b;
        // The subtitle is Greek in every row, including those that launch: only paths are refused,
        // and subtitle text does not stop the build.
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("Σονάτα"));
        b.track(1, b.wav(where == QLatin1String("track") ? text : QStringLiteral("b.wav")));
        if (where == QLatin1String("image"))
            b.model.slotimage[0] = b.prog.path() + QStringLiteral("/images/") + text;
        // Both the input and b.mux change, so that b.file() looks for the output in the folder
        // this run would use.
        if (where == QLatin1String("muxman"))
            b.mux = b.window.inputs.muxmanPath = b.prog.mkdir(text) + QStringLiteral("/");
        if (where == QLatin1String("name"))
            b.window.inputs.nome = text;
        if (message.isEmpty()) {
            QCOMPARE(b.run(), CreateOutcome::Launched);
            // The name turns into six question marks, one for each Greek letter. The accented path
            // is compared as Windows-1252 bytes, such as 0x8C for Œ and 0x96 for the dash. The
            // literal is split after \xb0 because the following 1 would otherwise be read as
            // another hex digit.
            const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
            if (where == QLatin1String("name"))
                QVERIFY(script.contains("Name=??????\r\n"));
            else
                QVERIFY(script.contains("\xc9t\xe9, \x8cuvre \x96 n\xb0" "1.wav"));
            return;
        }
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(message));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("progettobatch.96k"))));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("subpict1.bmp"))));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("creadvd.bat"))));
    }

    void successfulBuild()
    {
        Bench b;
        b.track(0, b.wav(QStringLiteral("Prelude.wav")), QStringLiteral("Prelude"));
        b.track(1, b.wav(QStringLiteral("Fugue.wav")));
        QCOMPARE(b.run(), CreateOutcome::Launched);

        // Files: both bitmaps, the script, the batch file, the state.
        QVERIFY(QFileInfo::exists(b.file(QStringLiteral("subpict1.bmp"))));
        // The second track has no subtitle, yet its bitmap is written as well.
        QVERIFY(QFileInfo::exists(b.file(QStringLiteral("subpict2.bmp"))));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        QCOMPARE(lineCount(script), 298);
        QVERIFY(script.contains("\tProject Name=Recital\r\n"));
        // The destination is written without its trailing slash, whereas the folder opened at the
        // end keeps it.
        QVERIFY(script.contains("\tDestination Folder=" + b.out.chopped(1).toUtf8() + "\r\n"));
        QVERIFY(script.contains("\t\t\t\tFile=" + b.mux.toUtf8() + "subpict1.bmp\r\n"));
        // 1000 samples of 6 bytes after a 44-byte header make a file of 6044 bytes; taking off the
        // 36 bytes before the "data" mark and 5 more leaves 6003.
        QVERIFY(script.contains("\t\t\t\tSize=" + QByteArray::number(44 + 6000 - 36 - 5) + "\r\n"));
        // The batch file names muxman in the muxer folder, while the launch checked below runs a
        // program from the program folder. A change to one does not carry over to the other.
        QCOMPARE(readAll(b.file(QStringLiteral("creadvd.bat"))),
                 "echo off\r\nstart /w " + b.mux.toUtf8() + "muxman " + b.mux.toUtf8() + "progettobatch.96k -run\r\n");
        const auto saved = restorestate(b.prog.path());
        QVERIFY(saved.has_value());
        QCOMPARE(saved->nome, QStringLiteral("Saved by the build"));

        // The launch: the muxer beside the program, on the script, no shell.
        QCOMPARE(b.host.launches.size(), size_t(1));
        QCOMPARE(b.host.launches[0].program, b.prog.path() + QStringLiteral("/corvala-mux"));
        QCOMPARE(b.host.launches[0].arguments, QStringList({b.mux + QStringLiteral("progettobatch.96k"), QStringLiteral("-run")}));

        const QString done = QStringLiteral("Batch software for building Video_ts DVD directory has been launched (4242), "
                                            "please wait the end of operations before using files");
        // The whole sequence matters: the muxer starts before the output folder is opened, the
        // message can therefore give its process number, and quitting comes last so that the user
        // has seen the message.
        QCOMPARE(b.host.events, QStringList({QStringLiteral("beep"), QStringLiteral("start:") + b.prog.path() + QStringLiteral("/corvala-mux"),
                                             QStringLiteral("beep"), QStringLiteral("open:") + b.out,
                                             QStringLiteral("message:") + done, QStringLiteral("quit")}));
        QVERIFY(b.host.quitCalled);
        QVERIFY(b.window.calls.isEmpty());
        QCOMPARE(b.model.errnum, 0);
    }

    // An installed program's default folders in the user's home are made by the first build that needs
    // them; the muxer folder private to the user. Any other missing muxer folder stays a failure.
    void userFoldersAreMadeOnFirstUse()
    {
        Bench b;
        TempFolder home;
        // Set before the default folders are asked for, since both are expected to lie under this
        // temporary home. That keeps the test away from the real home of whoever runs it.
        qputenv("HOME", QFile::encodeName(home.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + "/share"));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/config"));
        const QString mux = home.path() + QStringLiteral("/share/corvala/");
        const QString out = home.path() + QStringLiteral("/Music/Video_ts/");
        QCOMPARE(userMuxmanFolder(), mux);
        QCOMPARE(userOutputFolder(), out);
        b.window.inputs.muxmanPath = mux;
        b.window.inputs.outputPath = out;
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("sub"));
        QCOMPARE(b.run(), CreateOutcome::Launched);
        QVERIFY(QFileInfo::exists(mux + QStringLiteral("progettobatch.96k")));
        QVERIFY(QFileInfo::exists(mux + QStringLiteral("subpict1.bmp")));
        QVERIFY(QFileInfo::exists(mux + QStringLiteral("creadvd.bat")));
        // Qt reports the rights of the current user beside those of the owner. Masking out the
        // user flags leaves the owner, group and other bits, which must be exactly read, write and
        // enter for the owner.
        QCOMPARE(QFileInfo(mux).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QFileInfo(out).isDir());
        QCOMPARE(b.host.openedFolders, QStringList{out});
        QCOMPARE(b.host.launches.at(0).program, b.prog.path() + QStringLiteral("/corvala-mux"));
    }

    // A track without an audio size: a ".dts" or ".ac3" file that is missing or empty, a ".mp3" without "data".
    void invalidAudioLeavesTheScriptWrittenSoFar_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("missing .dts") << "b.dts" << false << QByteArray();
        QTest::newRow("empty .AC3") << "b.AC3" << true << QByteArray();
        QTest::newRow(".mp3 without data") << "b.mp3" << true << QByteArray(3000, 'x');
    }
    void invalidAudioLeavesTheScriptWrittenSoFar()
    {
        QFETCH(QString, name);
        QFETCH(bool, exists);
        QFETCH(QByteArray, bytes);
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav")));
        const QString path = QStringLiteral("music/") + name;
        b.track(1, exists ? b.prog.write(path, bytes) : b.prog.file(path));
        QCOMPARE(b.run(), CreateOutcome::Stopped);
        QCOMPARE(b.host.events, stopEvents(b.model.slottrack[1] + QStringLiteral(" : invalid wav file")));
        const QByteArray script = readAll(b.file(QStringLiteral("progettobatch.96k")));
        // 105 lines in all. The audio size is looked up only after the File= line has been
        // written, so the script ends there, and the later steps, the batch file and the state,
        // are not reached.
        QCOMPARE(lineCount(script), 34 + 42 + 29); // the second track up to its File= line
        QVERIFY(script.endsWith("\t\t\t\tFile=" + b.model.slottrack[1].toUtf8() + "\r\n"));
        QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("creadvd.bat"))));
        QVERIFY(!QFileInfo::exists(stateFilePath(b.prog.path())));
    }

    void runTimeFailures_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("code");
        QTest::newRow("muxman folder missing, with subtitles") << "folder" << errcode::PathNotFound;
        QTest::newRow("muxman folder missing, script") << "folder-nosub" << errcode::PathNotFound;
        QTest::newRow("subtitle of 4096 characters") << "long" << errcode::Overflow;
        QTest::newRow("file name under 4 characters") << "short" << errcode::BadArgument;
        QTest::newRow("muxer does not start") << "launch" << errcode::FileNotFound;
        QTest::newRow("state cannot be saved") << "state" << errcode::PermissionDenied;
        QTest::newRow(".ac3 track cannot be read") << "ac3" << errcode::PermissionDenied;
    }
    void runTimeFailures()
    {
        QFETCH(QString, cause);
        QFETCH(int, code);
        Bench b;
        b.track(0, b.wav(QStringLiteral("a.wav")), QStringLiteral("sub"));
        if (cause.startsWith(QLatin1String("folder")))
            b.window.inputs.muxmanPath = b.prog.path() + QStringLiteral("/NoMux/");
        // With no subtitle left there is no bitmap to fail on, so the missing folder is first
        // noticed when the script is opened. The code is the same in both rows.
        if (cause == QLatin1String("folder-nosub"))
            b.model.slotsubtitle[0].clear();
        if (cause == QLatin1String("long"))
            b.model.slotsubtitle[0] = QString(4096, QLatin1Char('x'));
        // The name abc has three characters and no ending, so its header is not checked and the
        // failure comes from handling the name itself.
        if (cause == QLatin1String("short"))
            b.track(1, b.prog.write(QStringLiteral("music/abc"), "data" + QByteArray(10, 'x')));
        // A process number of 0 makes the recorder host report that the muxer did not start.
        if (cause == QLatin1String("launch"))
            b.host.nextPid = 0;
        if (cause == QLatin1String("ac3")) {
            b.track(1, b.prog.write(QStringLiteral("music/b.ac3"), QByteArray(768, 'x')));
            // The file exists and is not empty, so only the refused open can fail. Unlike a
            // missing or empty file, which stops the build with a message, this ends as Failed
            // with an error code. Returning 0 lets other operations through.
            setFaultHook([](FileOp op, const QString &path) {
                return op == FileOp::OpenRead && path.endsWith(QLatin1String("b.ac3")) ? errcode::PermissionDenied : 0;
            });
        }
        if (cause == QLatin1String("state"))
            setFaultHook([](FileOp op, const QString &path) {
                return op == FileOp::OpenWrite && path.endsWith(QLatin1String("init.txt")) ? errcode::PermissionDenied : 0;
            });

        QCOMPARE(b.run(), CreateOutcome::Failed);
        QCOMPARE(b.model.errnum, code);
        QCOMPARE(b.window.errors, QList<qint32>{code});
        QCOMPARE(b.window.errnumAtReport, code); // stored before the report
        QVERIFY(!b.host.quitCalled);
        // Only a failed state save comes after the closing message.
        const bool told = b.host.events.contains(QStringLiteral(
            "message:Batch software for building Video_ts DVD directory has been launched (4242), "
            "please wait the end of operations before using files"));
        // Saving the state comes after the launch and the closing message, so in that row the
        // muxer is already running when the error is reported; the program still must not quit.
        QCOMPARE(told, cause == QLatin1String("state"));
        if (cause == QLatin1String("launch")) {
            // Files written before the failure stay; no file manager, no message.
            QVERIFY(QFileInfo::exists(b.file(QStringLiteral("creadvd.bat"))));
            QCOMPARE(b.host.events, QStringList({QStringLiteral("beep"), QStringLiteral("start:") + b.prog.path() + QStringLiteral("/corvala-mux")}));
        }
        if (cause == QLatin1String("short")) {
            // The bitmaps come before the script, and the short name is rejected before the script
            // file is created.
            QVERIFY(QFileInfo::exists(b.file(QStringLiteral("subpict2.bmp"))));
            QVERIFY(!QFileInfo::exists(b.file(QStringLiteral("progettobatch.96k"))));
        }
    }
};

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_MAIN(TestCreateCommand)
#include "test_create_command.moc"
