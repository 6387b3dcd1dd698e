// From "&Create" to a verified disc: the front end's own script and subtitle bitmaps, the muxer
// started with the program and arguments the command gives, the disc read back as a player does.
#include "create/create_command.h"
#include "create/muxman_script.h"
#include "create/wav_check.h"
#include "model/project_model.h"
#include "mux/stream/pack_reader.h"

#include "dvdnav_walker.h"
#include "fixtures/recorder_host.h"
#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "flac_fixture.h"
#include "mux_fixture.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace corvala;
using namespace corvala::test;

namespace {

// The part of the main window that the command talks to.
class Window : public CreateClient
{
public:
    CreateInputs createInputs() const override { return inputs; }
    void clearShownSubtitles() override {}
    SavedState stateToSave() const override { return defaultState(QStringLiteral("/opt/corvala")); }
    void showError(qint32 errnum) override { errors << errnum; }

    CreateInputs inputs;
    QList<qint32> errors;
};

// A recorder that also starts what the command launches, as the program's own host does, but keeps
// hold of it so that the test can wait for its end.
class LaunchingHost : public RecorderHost
{
public:
    ~LaunchingHost() override
    {
        if (process && process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    qint64 startDetached(const QString &program, const QStringList &arguments) override
    {
        RecorderHost::startDetached(program, arguments);
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, arguments);
        return process->waitForStarted() ? process->processId() : 0;
    }
    std::unique_ptr<QProcess> process;
};

enum class Kind { Wav, Flac, Ac3 };

// A 440 Hz tone of the given length encoded by ffmpeg as stereo Dolby Digital at 192 kbit/s; empty (and a
// warning) when ffmpeg fails.
QByteArray ac3Tone(int rate, qint64 samples)
{
    QProcess p;
    const QString seconds = QString::number(double(samples) / rate, 'f', 6);
    p.start("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + QString::number(rate) + ":duration=" + seconds,
                       "-ac", "2", "-c:a", "ac3", "-b:a", "192k", "-f", "ac3", "-"});
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("ffmpeg failed: %s", p.readAllStandardError().constData());
        return {};
    }
    return p.readAllStandardOutput();
}

// Writes track i of the album into the program folder and returns its path; appends to audio what the
// disc must play of it: the LPCM in WAV order, or the Dolby Digital frames as they are.
QString writeTrack(const TempFolder &prog, Kind kind, int rate, qint64 samples, int i, QByteArray &audio)
{
    const QString name = QStringLiteral("music/piece%1").arg(i + 1);
    if (kind == Kind::Ac3) {
        const QByteArray frames = ac3Tone(rate, samples);
        audio += frames;
        return prog.write(name + (i == 1 ? ".AC3" : ".ac3"), frames);
    }
    const QByteArray wav = makePcmWav(rate, 24, samples);
    audio += wav.mid(44);
    return kind == Kind::Flac ? prog.write(name + ".flac", encodeFlac(wav.mid(44), rate, 24)) : prog.write(name + ".wav", wav);
}

// The Dolby Digital stream of a walked disc: private stream 1's sub-stream 0x80 after its 4 header bytes
// (sub-stream, frame count, first access unit pointer).
QByteArray ac3Stream(const QString &disc, QString &error)
{
    QByteArray out;
    const Walk walk = walkDisc(disc, [&out](const uchar *block, const WalkPosition &) {
        const auto pack = corvala::mux::readPack(block);
        if (!pack)
            return;
        for (const corvala::mux::PesPacket &pes : pack->packets)
            if (pes.streamId == 0xBD && pes.subStream == 0x80 && pes.payloadSize > 4)
                out.append(reinterpret_cast<const char *>(block + pes.payloadOffset + 4), pes.payloadSize - 4);
    });
    error = walk.error;
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Kind)

class TestMuxFromCreate : public QObject
{
    Q_OBJECT

private slots:
    void createBuildsAVerifiedDisc_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("rate");
        // One audio format per disc title: each album is of one kind.
        QTest::newRow("WAV 48 kHz 24 bit") << Kind::Wav << 48000;
        QTest::newRow("FLAC 96 kHz 24 bit") << Kind::Flac << 96000;
        QTest::newRow("Dolby Digital 48 kHz") << Kind::Ac3 << 48000;
    }
    void createBuildsAVerifiedDisc()
    {
        QFETCH(Kind, kind);
        QFETCH(int, rate);
        TempFolder prog;
        // The program folder holds corvala-mux beside corvala, as installed.
        QVERIFY(QFile::link(QStringLiteral(CORVALA_MUX_BIN), prog.file("corvala-mux")));
        const QString muxman = prog.mkdir("MuxMan") + "/";
        const QString output = prog.mkdir("Disc/Video_ts") + "/";

        ProjectModel model;
        model.muxvariant = 2;
        model.slotcolour.fill(kDefaultColour);
        // The script shows a subtitle from 1 s to 6 s of its track: cut short on track 1, whole on track 3.
        const QList<qint64> lengths{rate * 2 + 11, rate * 3 / 2 + 1, rate * 6 + 5};
        QByteArray audio;
        for (int i = 0; i < lengths.size(); ++i) {
            model.slottrack[i] = writeTrack(prog, kind, rate, lengths[i], i, audio);
            QVERIFY(QFileInfo(model.slottrack[i]).size() > 0);
            model.slotimage[i] = prog.write(QStringLiteral("images/p%1.bmp").arg(i + 1), plainBmp(720, 576, 0x203040 * (i + 1)));
        }
        model.slotsubtitle[0] = QStringLiteral("Aria");
        model.slotcolour[0] = 2;
        model.slotsubtitle[2] = QStringLiteral("Finale, allegro");
        model.slotcolour[2] = 5;

        ScriptTemplate scriptTemplate = makeScriptTemplate();
        WavHeader header;
        Window window;
        window.inputs = {muxman, output, QStringLiteral("Recital"), QStringLiteral("AB"), true};
        LaunchingHost host;
        const CreateOutcome outcome = runCreate(model, scriptTemplate, header, window, host, prog.path());
        QVERIFY2(outcome == CreateOutcome::Launched, qPrintable(host.events.join('\n')));
        QCOMPARE(window.errors, QList<qint32>());
        QCOMPARE(host.launches.size(), size_t(1));
        QCOMPARE(host.launches[0].program, prog.file("corvala-mux"));
        QVERIFY(QFileInfo::exists(muxman + "subpict1.bmp"));
        QVERIFY(QFileInfo::exists(muxman + "subpict3.bmp"));

        QVERIFY(host.process);
        QVERIFY(host.process->waitForFinished(240000));
        const QString said = QString::fromLocal8Bit(host.process->readAll());
        QVERIFY2(host.process->exitStatus() == QProcess::NormalExit && host.process->exitCode() == 0, qPrintable(said));
        QVERIFY2(said.contains("The disc is built and verified"), qPrintable(said));
        QCOMPARE(said.contains("Every FLAC track decoded to the audio its own MD5 signature describes"), kind == Kind::Flac);
        QVERIFY(host.launches[0].arguments.size() == 2);
        const QByteArray script = readAll(host.launches[0].arguments[0]);
        for (int i = 0; i < lengths.size(); ++i)
            QVERIFY(script.contains("\t\t\t\tFile=" + model.slottrack[i].toUtf8() + "\r\n"));

        // The disc as a player plays it: three chapters, the tracks' audio back to back, two subtitles.
        const Walk walk = walkDisc(output);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        int lastChapter = 0;
        for (const WalkPosition &b : walk.blocks)
            lastChapter = std::max(lastChapter, b.chapter);
        QCOMPARE(lastChapter, 3);
        QVERIFY2(walk.subPictures.size() == 2, qPrintable(QString::number(walk.subPictures.size())));
        if (kind == Kind::Ac3) {
            // The frames pass through unchanged, back to back.
            QString error;
            const QByteArray frames = ac3Stream(output, error);
            QVERIFY2(error.isEmpty(), qPrintable(error));
            QCOMPARE(frames.size(), audio.size());
            QVERIFY(frames == audio);
            return;
        }
        QCOMPARE(walk.audioBits, 24);
        if ((audio.size() / 6) % 2)
            audio += QByteArray(6, '\0'); // the last 24-bit group completed with zeros
        QCOMPARE(walk.audio.size(), audio.size());
        QVERIFY(walk.audio == audio);
    }
};

QTEST_MAIN(TestMuxFromCreate)
#include "test_mux_from_create.moc"
