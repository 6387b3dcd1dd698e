/*
 * Checks reading and replacing files against real files, pipes, sockets, links and a small mounted
 * disk, and against faults injected through a hook. Failures are expected as RuntimeError with a
 * numeric code. The central rule under test is that a replacement either succeeds completely or
 * leaves the old file as it was, with no temporary file beside it.
 */
#include "platform/file_io.h"

#include "fixtures/temp_folder.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QTest>

#include <cstring>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvala;
using corvala::test::TempFolder;

namespace {

// Files in dir besides the expected ones: a temporary file left behind.
QStringList leftovers(const QString &dir, const QStringList &expected)
{
    // Hidden and System are both needed: without them QDir leaves out names that start with a dot,
    // and special files such as pipes and sockets.
    QStringList all = QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &e : expected)
        all.removeAll(e);
    return all;
}

// A 64 KiB tmpfs over a folder of its own, unmounted when it goes; mounted() is false without root.
struct SmallDisk
{
    // The destructor body runs before the members are destroyed, so the disk is unmounted before
    // the folder it covers is removed.
    TempFolder dir;
    bool ok = false;
    SmallDisk() { ok = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, "size=64k") == 0; }
    ~SmallDisk()
    {
        if (ok)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    // Writes zero bytes into a file until the disk is full.
    void fill()
    {
        QFile f(dir.file(QStringLiteral("ballast")));
        // Unbuffered makes each write reach the disk at once, so a short count really means that
        // the disk is full.
        f.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        const QByteArray block(1024, '\0');
        while (f.write(block) == block.size()) {
        }
        // A block that no longer fits may leave some room, so single bytes use up the rest.
        const QByteArray byte(1, '\0');
        while (f.write(byte) == 1) {
        }
    }
};

} // namespace

class TestFileIo : public QObject
{
    Q_OBJECT
private slots:
    void openFailures_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("code");
        QTest::newRow("missing file") << "nothing.wav" << 53;
        QTest::newRow("missing folder") << "nofolder/x.wav" << 76;
        QTest::newRow("a folder") << "sub" << 53;
        // A plain open of a pipe for reading waits for a writer, and there is none here, so the
        // refusal has to come without waiting.
        QTest::newRow("a fifo") << "fifo" << 53;
    }
    void openFailures()
    {
        QFETCH(QString, name);
        QFETCH(int, code);
        TempFolder dir;
        dir.mkdir("sub");
        QCOMPARE(::mkfifo(QFile::encodeName(dir.file("fifo")).constData(), 0600), 0);
        try {
            InputFile f(dir.file(name));
            // Without this line an open that wrongly succeeded would let the test pass in silence.
            QFAIL("open should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), code);
        }
    }

    void readsAtOffsetsAndPastEnd()
    {
        TempFolder dir;
        const QString p = dir.write("f.bin", "0123456789");
        InputFile f(p);
        QCOMPARE(f.size(), qint64(10));
        char buf[8];
        // Only 3 bytes remain from offset 7 of 10, so readAt returns 3 for a request of 8.
        // readExact treats the same situation as an error: 4 bytes from offset 8 run past the end
        // and give code 62.
        QCOMPARE(f.readAt(7, buf, 8), qint64(3));
        QCOMPARE(QByteArray(buf, 3), QByteArray("789"));
        try {
            f.readExact(8, buf, 4);
            QFAIL("read past end should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), 62);
        }
        QCOMPARE(readFile(p, 4), QByteArray("0123"));
    }

    // Every failure of a replacement keeps the previous file and leaves no temporary file.
    void atomicWriteFaults_data()
    {
        // The step is stored as an int and cast back to FileOp inside the hook, which compares it
        // with the step being run.
        QTest::addColumn<int>("op");
        QTest::addColumn<int>("code");
        QTest::newRow("disk full half way") << int(FileOp::Write) << errcode::DiskFull;
        QTest::newRow("folder vanished") << int(FileOp::OpenWrite) << errcode::PathNotFound;
        QTest::newRow("access denied") << int(FileOp::OpenWrite) << errcode::PermissionDenied;
        QTest::newRow("rename failed") << int(FileOp::Commit) << errcode::PathFileAccess;
    }
    void atomicWriteFaults()
    {
        QFETCH(int, op);
        QFETCH(int, code);
        TempFolder dir;
        const QString p = dir.write("out.txt", "old");
        // A result of 0 lets the step go ahead; any other value becomes the code of the failure.
        // Only the chosen step fails, so the steps before it have really run.
        setFaultHook([=](FileOp o, const QString &) { return o == FileOp(op) ? code : 0; });
        try {
            writeFileAtomic(p, QByteArray(5000, 'n'));
            QFAIL("the write should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), code);
        }
        setFaultHook({});
        QCOMPARE(test::readAll(p), QByteArray("old"));
        QCOMPARE(leftovers(dir.path(), {"out.txt"}), QStringList());
    }

    // A real full disk, for the small files whose bytes would sit in a buffer until commit.
    void fullDiskKeepsTheOldFile_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("a short script") << 300;
        QTest::newRow("creadvd.bat") << 80;
        QTest::newRow("a project file") << 12000;
        // One byte below 16 KiB (16384), the largest size of the small files covered here.
        QTest::newRow("just under 16 KiB") << 16383;
    }
    void fullDiskKeepsTheOldFile()
    {
        QFETCH(int, size);
        SmallDisk disk;
        if (!disk.ok)
            QSKIP("mounting a tmpfs needs root");
        // The old file is written before the disk is filled, since there would be no room for it
        // afterwards.
        const QString p = disk.dir.write("project.96k", "the old project");
        disk.fill();
        try {
            writeFileAtomic(p, QByteArray(size, 'x'));
            QFAIL("a write on a full disk should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), errcode::DiskFull);
        }
        QCOMPARE(test::readAll(p), QByteArray("the old project"));
        QCOMPARE(leftovers(disk.dir.path(), {"project.96k", "ballast"}), QStringList());
        // With room again the same write goes through.
        QVERIFY(QFile::remove(disk.dir.file("ballast")));
        writeFileAtomic(p, QByteArray(size, 'x'));
        QCOMPARE(test::readAll(p), QByteArray(size, 'x'));
    }

    // What is not a regular file is never replaced; a link to a regular file is written through.
    void onlyRegularFilesAreReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("link to a fifo") << "link to fifo";
        QTest::newRow("socket") << "socket";
        QTest::newRow("device node") << "device";
        QTest::newRow("link to a device node") << "link to device";
        QTest::newRow("link to a regular file") << "link to file";
    }
    void onlyRegularFilesAreReplaced()
    {
        QFETCH(QString, kind);
        TempFolder dir;
        const QByteArray fifo = QFile::encodeName(dir.file("fifo"));
        const QByteArray dev = QFile::encodeName(dir.file("null"));
        const QString target = dir.file("init.txt");
        QString path = target;
        // The words in kind drive the setup: a row that mentions a fifo or device gets that node
        // made first, and the link rows then point at it.
        if (kind.contains("fifo"))
            QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        if (kind.contains("device") && ::mknod(dev.constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
            QSKIP("making a device node needs root");
        if (kind == "fifo")
            path = dir.file("fifo");
        if (kind == "device")
            path = dir.file("null");
        if (kind.startsWith("link")) {
            const QString to = kind.endsWith("fifo") ? dir.file("fifo") : kind.endsWith("device") ? dir.file("null") : dir.write("real.txt", "old");
            path = dir.file("link");
            QVERIFY(QFile::link(to, path));
        }
        UniqueFd sock;
        if (kind == "socket") {
            sock.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            path = dir.file("sock");
            const QByteArray native = QFile::encodeName(path);
            // The check uses >= to keep one byte free for the terminating zero, which the zeroed
            // address already supplies.
            if (native.size() >= qsizetype(sizeof addr.sun_path))
                QSKIP("temporary folder path too long for a socket");
            std::memcpy(addr.sun_path, native.constData(), size_t(native.size()));
            // Binding creates the socket file. It stays on disk after the descriptor is closed, so
            // it can still be examined at the end.
            QCOMPARE(::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        }
        struct stat before {};
        // stat follows links, so for the link rows the type and inode recorded here are those of
        // the target and not of the link.
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

        bool written = true;
        try {
            writeFileAtomic(path, "new state");
        } catch (const RuntimeError &e) {
            written = false;
            QCOMPARE(e.code(), errcode::PathFileAccess);
        }
        sock.reset();
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        QCOMPARE(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        if (kind == "link to file") {
            QVERIFY(written);
            QVERIFY(QFileInfo(path).isSymLink());
            QCOMPARE(test::readAll(dir.file("real.txt")), QByteArray("new state"));
        } else {
            QVERIFY(!written);
            // An unchanged inode shows that the node is the very same one and was not swapped for
            // a new node of the same type.
            QCOMPARE(after.st_ino, before.st_ino);
        }
    }

    void atomicWriteReplaces()
    {
        TempFolder dir;
        const QString p = dir.write("out.txt", "old");
        writeFileAtomic(p, "new content");
        QCOMPARE(test::readAll(p), QByteArray("new content"));
        // A folder is refused with the same code 75 as the special files above.
        dir.mkdir("folder");
        try {
            writeFileAtomic(dir.file("folder"), "x");
            QFAIL("writing over a folder should fail");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.code(), 75);
        }
    }
};

QTEST_MAIN(TestFileIo)
#include "test_file_io.moc"
