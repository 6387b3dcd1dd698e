// Bad input from outside: every case gives its defined message or outcome, never a crash or a hang.
#include "fixtures/main_window.h"

#include "fixtures/wav_writer.h"
#include "model/project_file.h"
#include "model/state_file.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QPushButton>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace corvala;
using namespace corvala::test;

namespace {

// A fifo with no writer blocks a plain open for reading, so a reader that does not guard against
// it would hang on this file. The QVERIFY returns from this helper alone; the calling test runs
// on.
void makeFifo(const QString &path)
{
    QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
}

// A sparse file of length bytes that starts with head.
void sparseFile(const QString &path, const QByteArray &head, qint64 length)
{
    // The head goes in first and the file is then stretched to length, so the bytes after head
    // read back as zeros. length must not be below head.size(), or ftruncate would cut the head.
    const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600));
    QVERIFY(fd.valid());
    QCOMPARE(::write(fd.get(), head.constData(), size_t(head.size())), ssize_t(head.size()));
    QCOMPARE(::ftruncate(fd.get(), off_t(length)), 0);
}

} // namespace

class TestBadInput : public QObject
{
    Q_OBJECT
private slots:
    void trackFiles_data()
    {
        // kind picks the file that trackFiles builds, and fragment is what must follow the path in
        // the message. The text is compared letter for letter, so its spelling has to match what
        // the program shows.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fragment");
        QTest::newRow("empty") << "empty" << " : insubstantial file lenght";
        QTest::newRow("truncated header") << "truncated" << " : insubstantial file lenght";
        QTest::newRow("a folder") << "folder" << " : insubstantial file lenght";
        QTest::newRow("a fifo, no hang") << "fifo" << " : insubstantial file lenght";
        // This kind has no branch in trackFiles, so nothing is created at the path.
        QTest::newRow("missing") << "missing" << " : insubstantial file lenght";
        QTest::newRow("text file") << "text" << " : wrong preample (RIFF)";
    }
    void trackFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fragment);
        StartedWindow s;
        Velmarch &w = s.start();
        QString path = s.folder.file("music/x.wav");
        // The parent folder is made for each kind, because mkfifo does not create missing folders.
        QDir().mkpath(s.folder.file("music"));
        if (kind == "empty")
            s.folder.write("music/x.wav", {});
        // A canonical PCM WAV header takes 44 bytes, so 30 bytes end inside it.
        if (kind == "truncated")
            s.folder.write("music/x.wav", makePcmWav(48000, 16, 1000).left(30));
        if (kind == "folder")
            s.folder.mkdir("music/x.wav");
        if (kind == "fifo")
            makeFifo(path);
        // These 6004 bytes are enough to get past the length message. They hold a "data" tag but
        // do not start with RIFF, so the complaint must be about the signature.
        if (kind == "text")
            s.folder.write("music/x.wav", QByteArray(3000, 'a') + "data" + QByteArray(3000, 'b'));
        w.traccia[0]->setText(path);
        w.immagine[0]->setText("/p/x.bmp");
        w.Muxmanpath->setText(s.folder.mkdir("mux") + "/");
        // Startup messages are dropped here, so the exact one-element list below holds what the
        // click reported and a second message fails the test.
        s.host.messages.clear();
        w.Realizza->click();
        QCOMPARE(s.host.messages, QStringList{path + fragment});
    }

    void hugeSparseWavPasses()
    {
        StartedWindow s;
        Velmarch &w = s.start();
        WavSpec spec;
        spec.sampleRate = 48000;
        spec.blockAlign = 4;
        spec.bitsPerSample = 16;
        // As a signed 32-bit number this is -40; as an unsigned one it is 4294967256.
        spec.dataSize = qint32(0xFFFFFFD8u); // 4 GiB - 40, read as negative
        const QByteArray head = makeWav(spec);
        const qint64 fourGiB = qint64(1) << 32;
        QDir().mkpath(s.folder.file("music"));
        // The file is exactly 2^32 bytes long. The low 32 bits of that length are zero, so code
        // that kept the length in 32 bits would take the file for empty.
        sparseFile(s.folder.file("music/huge.wav"), head, fourGiB);
        w.traccia[0]->setText(s.folder.file("music/huge.wav"));
        w.immagine[0]->setText("/p/x.bmp");
        const QString mux = s.folder.mkdir("mux") + "/";
        w.Muxmanpath->setText(mux);
        s.host.messages.clear();
        w.Realizza->click();
        QVERIFY(s.host.quitCalled);
        const QByteArray script = readAll(mux + "progettobatch.96k");
        // The expected size is 4294967296 - 36 - 5 = 4294967255. The tabs and the CR LF are part
        // of the match, so extra digits or a minus sign fail it.
        QVERIFY(script.contains("\t\t\t\tSize=" + QByteArray::number(fourGiB - 36 - 5) + "\r\n"));
    }

    void projectFiles_data()
    {
        // failure is the number readproject must return; 0 means the project was read, and then
        // the fields are compared with state as well.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("failure");
        QTest::newRow("empty") << "empty" << 62;
        QTest::newRow("a folder") << "folder" << 53;
        QTest::newRow("a fifo, no hang") << "fifo" << 53;
        QTest::newRow("LF line ends, no CR LF anywhere") << "lf" << 0;
        QTest::newRow("CR line ends are no line ends") << "cr" << 62;
        QTest::newRow("NUL and high bytes") << "bytes" << 0;
        QTest::newRow("values holding lone CR and LF") << "breaks" << 0;
        QTest::newRow("longest value") << "longest" << 0;
        QTest::newRow("value one too long") << "too long" << 14;
        QTest::newRow("64 GiB file, no line end") << "huge" << 14;
    }
    void projectFiles()
    {
        QFETCH(QString, kind);
        QFETCH(int, failure);
        TempFolder dir;
        SavedState state = defaultState("/opt/c");
        state.slottrack[0] = "/m/a.wav";
        // The value starts with NUL, which would end a C string, and the euro sign lies outside
        // Latin-1, so neither C string handling nor a Latin-1 conversion would bring it back
        // whole.
        state.slotsubtitle[1] = QString(QChar(0)) + QStringLiteral("\u00e9\u20ac\u00ff");
        QByteArray bytes = encodeProject(state);
        const QString path = dir.file("p.96k");
        if (kind == "empty")
            dir.write("p.96k", {});
        if (kind == "folder")
            dir.mkdir("p.96k");
        if (kind == "fifo")
            makeFifo(path);
        if (kind == "lf")
            dir.write("p.96k", bytes.replace("\r\n", "\n"));
        if (kind == "cr")
            dir.write("p.96k", bytes.replace("\r\n", "\r"));
        if (kind == "bytes")
            dir.write("p.96k", bytes);
        // The expected values change along with the file. The track ends in CR, so its line ends
        // in CR CR LF and the reader may strip just the last CR with the LF; the lone LFs must
        // stay inside their values.
        if (kind == "breaks") {
            state.slotsubtitle[0] = "line\nfeed";
            state.slottrack[2] = "/m/car\rriage\r";
            state.nome = "\nName";
            dir.write("p.96k", bytes = encodeProject(state));
        }
        if (kind == "longest" || kind == "too long") {
            // The comparison adds 0 or 1 to the length, so "longest" sits exactly on
            // kMaxProjectValue and "too long" is one character above it.
            state.slotimage[98] = QString(kMaxProjectValue + (kind == "too long"), QLatin1Char('i'));
            dir.write("p.96k", encodeProject(state));
        }
        // 64 << 30 is 68719476736 zero bytes without a line end. The expected failure is the one
        // for a value that is too long, so the reader has to give up at its limit and not look for
        // the line end through the whole file.
        if (kind == "huge") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(64) << 30)); // sparse
        }
        const ProjectRead r = readproject(path, defaultState("/x"));
        QCOMPARE(r.failure, failure);
        if (failure == 0) {
            QCOMPARE(r.state.slottrack[0], QStringLiteral("/m/a.wav"));
            QCOMPARE(r.state.slotsubtitle[1], state.slotsubtitle[1]);
            QCOMPARE(int(r.state.slotcolour[99]), 4);
            QCOMPARE(r.lines, kProjectLines);
            QCOMPARE(r.state.slotsubtitle[0], state.slotsubtitle[0]);
            QCOMPARE(r.state.slottrack[2], state.slottrack[2]);
            QCOMPARE(r.state.slotimage[98], state.slotimage[98]);
            QCOMPARE(r.state.nome, state.nome);
        }
        // The line that fails is not counted: lines stops one short of the line that holds image
        // 98.
        if (kind == "too long")
            QCOMPARE(r.lines, projectline::slotimage(98) - 1);
    }

    void stateFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("restored");
        QTest::newRow("a folder") << "folder" << false;
        QTest::newRow("a fifo, no hang") << "fifo" << false;
        QTest::newRow("empty") << "empty" << false;
        QTest::newRow("NUL and high bytes in text records") << "bytes" << true;
    }
    void stateFiles()
    {
        QFETCH(QString, kind);
        QFETCH(bool, restored);
        TempFolder dir;
        const QString path = stateFilePath(dir.path());
        QByteArray bytes = encodeState(defaultState("/x"));
        // Six bytes replace six, so the later records keep their offsets. The explicit length
        // keeps the NUL, and the literal is split before b because b is a hex digit and would
        // otherwise join the \xff escape.
        bytes.replace(5120, 6, QByteArray("a\0\x80\x9d\xff" "b", 6));
        if (kind == "folder")
            dir.mkdir("init.txt");
        if (kind == "fifo")
            makeFifo(path);
        if (kind == "empty")
            dir.write("init.txt", {});
        if (kind == "bytes")
            dir.write("init.txt", bytes);
        const auto s = restorestate(dir.path());
        QCOMPARE(bool(s), restored);
        // The bytes are read as Windows-1252: 0x80 becomes U+20AC and 0xff becomes U+00FF, while
        // 0x9d, which has no character there, comes back as U+009D. The NUL must not end the text.
        if (s)
            QCOMPARE(s->slottrack[0], QStringLiteral("a") + QChar(0) + QStringLiteral("\u20ac\u009d\u00ffb"));
    }
};

QTEST_MAIN(TestBadInput)
#include "test_bad_input.moc"
