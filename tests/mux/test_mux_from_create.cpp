// From "&Create" to a verified disc: the front end's own script and subtitle bitmaps, the muxer
// started with the program and arguments the command gives, the disc read back as a player does.
#include "create/create_command.h"
#include "create/muxman_script.h"
#include "create/wav_check.h"
#include "model/project_model.h"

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

} // namespace

class TestMuxFromCreate : public QObject
{
    Q_OBJECT

private slots:
    void createBuildsAVerifiedDisc_data()
    {
        QTest::addColumn<bool>("flac");
        QTest::addColumn<int>("rate");
        QTest::newRow("WAV 48 kHz 24 bit") << false << 48000;
        QTest::newRow("FLAC 96 kHz 24 bit") << true << 96000;
    }
    void createBuildsAVerifiedDisc()
    {
        QFETCH(bool, flac);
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
            const QByteArray wav = makePcmWav(rate, 24, lengths[i]);
            audio += wav.mid(44);
            model.slottrack[i] = flac ? prog.write(QStringLiteral("music/piece%1.flac").arg(i + 1), encodeFlac(wav.mid(44), rate, 24))
                                      : prog.write(QStringLiteral("music/piece%1.wav").arg(i + 1), wav);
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
        QCOMPARE(said.contains("Every FLAC track decoded to the audio its own MD5 signature describes"), flac);

        // The disc as a player plays it: three chapters, the tracks' audio back to back, two subtitles.
        const Walk walk = walkDisc(output);
        QVERIFY2(walk.error.isEmpty(), qPrintable(walk.error));
        int lastChapter = 0;
        for (const WalkPosition &b : walk.blocks)
            lastChapter = std::max(lastChapter, b.chapter);
        QCOMPARE(lastChapter, 3);
        QCOMPARE(walk.audioBits, 24);
        if ((audio.size() / 6) % 2)
            audio += QByteArray(6, '\0'); // the last 24-bit group completed with zeros
        QCOMPARE(walk.audio.size(), audio.size());
        QVERIFY(walk.audio == audio);
        QVERIFY2(walk.subPictures.size() == 2, qPrintable(QString::number(walk.subPictures.size())));
    }
};

QTEST_MAIN(TestMuxFromCreate)
#include "test_mux_from_create.moc"
