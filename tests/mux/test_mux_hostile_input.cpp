// Inputs of a hostile user: paths that are not files, WAV chunks that lie, a script without end.
#include "mux/input/isolated_call.h"
#include "mux/input/mux_script.h"
#include "mux/input/wav_source.h"

#include "fixtures/temp_folder.h"
#include "fixtures/wav_writer.h"
#include "mux_fixture.h"
#include "platform/unique_fd.h"
#include "robustness_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

using namespace corvala::mux;
using corvala::test::extensibleWav;
using corvala::test::ScriptTrack;
using corvala::test::TempFolder;
using corvala::UniqueFd;

// Feeds the script and WAV readers inputs that are no proper files or that misstate their own
// contents, and checks that each is refused with the right message or read correctly. The file
// type cases run in a helper process and cover every input a script can name here, plus the script
// itself. The chunk cases build WAVs in memory, write them to a temporary folder and call
// readWavInfo directly. The two counters gather timings across the file type cases, and
// cleanupTestCase reports them at the end.
class TestMuxHostileInput : public QObject
{
    Q_OBJECT

    qint64 m_slowestInputMs = 0; // of the inputs that are not files
    int m_inputCases = 0;

private slots:
    void cleanupTestCase()
    {
        // The count is zero when only other tests were selected; then there is nothing to report.
        if (m_inputCases > 0)
            qInfo("%d inputs that are not files: the slowest message took %lld ms", m_inputCases, m_slowestInputMs);
    }

    void inputsThatAreNotFiles_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        // Four roles times five kinds give 20 cases. The text in says is joined to the path by a
        // space, so it has to begin with the verb.
        for (const char *role : {"track", "picture", "bitmap", "script"}) {
            QTest::addRow("%s FIFO", role) << role << "fifo" << "is a named pipe (FIFO), not a file.";
            QTest::addRow("%s /dev/zero", role) << role << "/dev/zero" << "is a device, not a file.";
            QTest::addRow("%s folder", role) << role << "folder" << "is a folder, not a file.";
            QTest::addRow("%s socket", role) << role << "socket" << "is a socket, not a file.";
            QTest::addRow("%s missing", role) << role << "missing" << "is missing.";
        }
    }

    // Every input is checked by its type before it is opened: nothing blocks or reads without end.
    void inputsThatAreNotFiles()
    {
        QFETCH(QString, role);
        QFETCH(QString, kind);
        QFETCH(QString, says);
        TempFolder dir;
        // For /dev/zero the kind is itself the path and stays as it is; the other kinds replace it
        // with a path in the temporary folder.
        QString odd = kind;
        if (kind == "fifo") {
            odd = dir.file("odd.bmp");
            // Opening a FIFO for reading normally waits until someone opens it for writing. Nobody
            // does here, so a reader that opened it before looking at its type would hang until
            // the deadline.
            QVERIFY(::mkfifo(QFile::encodeName(odd).constData(), 0600) == 0);
        } else if (kind == "folder") {
            odd = dir.mkdir("odd.bmp");
        } else if (kind == "missing") {
            odd = dir.file("gone.bmp");
        } else if (kind == "socket") {
            odd = dir.file("odd.bmp");
            const UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The structure starts zeroed and one byte is left over, so the path stays terminated.
            // It must fit into sun_path, since a longer one would be cut and the socket would get
            // another name.
            std::strncpy(a.sun_path, QFile::encodeName(odd).constData(), sizeof a.sun_path - 1);
            // bind creates the socket's entry in the folder. The descriptor closes at the end of
            // this block, but the entry remains for the check.
            QVERIFY(::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
        }
        ScriptTrack t;
        t.name = "Aria";
        // Only the input of the tested role is odd and the others are valid, so the message can be
        // traced to that one. For the script role the odd path is passed on itself and no script
        // is written.
        t.wav = role == "track" ? odd : dir.write("aria.wav", corvala::test::makePcmWav(48000, 16, 4800));
        t.picture = role == "picture" ? odd : dir.write("still.bmp", corvala::test::plainBmp(720, 576, 0));
        t.subtitle = role == "bitmap" ? odd : dir.write("sub.bmp", corvala::test::subtitleBmp(720, 576));
        const QString script = role == "script" ? odd : dir.write("s.96k", corvala::test::muxScript(dir.file("out"), true, {t}));
        // In a child with a deadline, so that a hang fails the test instead of stopping it.
        QElapsedTimer clock;
        clock.start();
        // The helper must answer even when it refuses the input: r.ok() tells that the child ended
        // properly, and the refusal is the text it returns. The measured time includes starting
        // the child.
        const Result<QByteArray> r = runIsolated(QStringLiteral(ISOLATED_TEST_HELPER),
                                                 IsolatedCall{"check-script", script.toUtf8(), 10000, {}, -1});
        m_slowestInputMs = std::max(m_slowestInputMs, clock.elapsed());
        ++m_inputCases;
        QVERIFY2(r.ok(), qPrintable(r.error()));
        const QString message = QString::fromUtf8(*r);
        QVERIFY2(message.contains(odd + " " + says), qPrintable(message));
    }

    void wavChunkWalk_data()
    {
        using corvala::test::chunk;
        QTest::addColumn<QByteArray>("wav");
        QTest::addColumn<QString>("error"); // empty: accepted with 4800 frames
        // Drops the 44-byte header and keeps the samples: 4800 frames of 6 bytes, 28800 bytes.
        const QByteArray pcm24 = corvala::test::makePcmWav(48000, 24, 4800).mid(44);
        auto spec24 = [&] {
            corvala::test::WavSpec s;
            s.blockAlign = 6;
            s.bitsPerSample = 24;
            s.audio = pcm24;
            return s;
        };
        QTest::newRow("extensible PCM") << extensibleWav(48000, 4800) << "";
        QTest::newRow("extensible 96 kHz") << extensibleWav(96000, 4800) << "";
        QTest::newRow("extensible float") << extensibleWav(48000, 4800, 24, 3) << "is not linear PCM.";
        QTest::newRow("extensible 20 of 24 bits") << extensibleWav(48000, 4800, 20)
                                                  << "has 20 valid bits in 24-bit samples";
        corvala::test::WavSpec shortExt = spec24();
        shortExt.formatTag = qint16(0xFFFE);
        // 18 bytes are the 16 basic ones and an extension size of zero. The extensible tag calls
        // for a 40-byte chunk with the valid bits and the sub-format, which are absent here.
        shortExt.fmtSize = 18;
        shortExt.fmtExtra = QByteArray(2, '\0');
        QTest::newRow("extensible without its fields") << corvala::test::makeWav(shortExt) << "extensible format chunk is too short";
        corvala::test::WavSpec listData = spec24();
        listData.extraBeforeFmt = chunk("LIST", "INFOINAM\x0b\0\0\0Big data\0\0\0data\x10\0\0\0");
        QTest::newRow("the word data in LIST before the chunks") << corvala::test::makeWav(listData) << "";
        corvala::test::WavSpec odd = spec24();
        // RIFF chunks start at even offsets, so contents of 3 and 601 bytes are each followed by a
        // pad byte that their size does not count. A walk that forgot it would look for the next
        // name one byte early.
        odd.extraBeforeData = chunk("JUNK", "abc") + chunk("bext", QByteArray(601, 'b'));
        QTest::newRow("odd chunks padded") << corvala::test::makeWav(odd) << "";
        QByteArray zeros = corvala::test::makeWav(spec24()).left(12);
        // Zeros read as chunks would be nameless and of size 0, and a walk accepting them would
        // take over a million steps of 8 bytes. The expected message names byte 12, so it must
        // stop at the first.
        zeros.append(QByteArray(8 * 1024 * 1024, '\0'));
        QTest::newRow("zeros after the header") << zeros << "the chunk at byte 12 has no valid name";
        corvala::test::WavSpec lying = spec24();
        lying.extraBeforeData = chunk("JUNK", "x");
        lying.extraBeforeData[4] = '\xff'; // a size past the end of the file
        // Bytes 4 to 7 hold the size, lowest byte first. Changing the outer two turns 1 into
        // 0x7F0000FF, about 2 GB, still positive as a signed 32-bit number. The real data chunk
        // lies behind it and is not reached.
        lying.extraBeforeData[7] = '\x7f';
        QTest::newRow("chunk size past the end") << corvala::test::makeWav(lying) << "format or data chunk is missing";
    }

    // The data chunk is found by walking the chunks by their sizes, never by searching for "data".
    void wavChunkWalk()
    {
        QFETCH(QByteArray, wav);
        QFETCH(QString, error);
        TempFolder dir;
        const Result<TrackAudio> info = readWavInfo(dir.write("t.wav", wav));
        if (error.isEmpty()) {
            QVERIFY2(info, qPrintable(info.error()));
            QCOMPARE(info->frames, qint64(4800));
            QCOMPARE(info->bits, 24);
            // A chunk's name and size take 8 bytes, so the name lies 8 bytes before the samples.
            // This shows that the offset follows a data header and not merely some plausible
            // place.
            QCOMPARE(wav.mid(int(info->dataOffset) - 8, 4), QByteArray("data"));
        } else {
            QVERIFY(!info);
            QVERIFY2(info.error().contains(error), qPrintable(info.error()));
        }
    }

    // A script of endless bytes is read up to its limit only.
    void endlessScript()
    {
        const ScriptParse devZero = readScriptFile("/dev/zero");
        QVERIFY(!devZero.ok());
        TempFolder dir;
        const QString big = dir.file("big.96k");
        QFile f(big);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // One byte over the limit is the smallest size that must be refused. The expected text
        // below spells the limit out, so keep it in step with kMaxScriptBytes.
        QVERIFY(f.resize(kMaxScriptBytes + 1)); // sparse
        f.close();
        const ScriptParse p = readScriptFile(big);
        QVERIFY(!p.ok());
        QVERIFY2(p.error().text().contains("larger than 16 MiB"), qPrintable(p.error().text()));
    }
};

QTEST_MAIN(TestMuxHostileInput)
#include "test_mux_hostile_input.moc"
