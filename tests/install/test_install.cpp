// Installs the build into a DESTDIR and runs the installed programs as a user would.
#include "fixtures/temp_folder.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvala::test;

namespace {

constexpr qsizetype kStateSize = 82324;

// A state file written from the record layout: chooser memory empty but for the output folder
// (selfile 4) and the MuxMan folder (selfile 5), the given project name, provider "KZ",
// 100 empty slots of colour 4, PAL; then some bytes past the end.
QByteArray stateBytes(const QByteArray &name)
{
    auto text = [](const QByteArray &t) { return t + QByteArray(256 - t.size(), ' '); };
    QByteArray bytes = QByteArray(14 * 256, ' ') + text("/srv/discs/out/") + QByteArray(2 * 256, ' ') +
                       text("/srv/discs/muxer/") + text(name) + text("KZ");
    for (int s = 0; s < 100; ++s)
        bytes += QByteArray(3 * 256, ' ') + "4   ";
    bytes += "-1  ";
    Q_ASSERT(bytes.size() == kStateSize);
    return bytes + "trailing bytes";
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray projectName(const QByteArray &state)
{
    return state.mid(4608, 256).trimmed();
}

// The output folder (selfile 4) and the MuxMan folder (selfile 5) of a state file.
QByteArray outputFolder(const QByteArray &state)
{
    return state.mid(14 * 256, 256).trimmed();
}
QByteArray muxmanFolder(const QByteArray &state)
{
    return state.mid(17 * 256, 256).trimmed();
}

// True once the process runs the installed program and has its SIGTERM handler in place.
bool closesOnSigterm(qint64 pid, const QString &program)
{
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() != program)
        return false;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGTERM - 1));
    return false;
}

struct Run
{
    int exitCode = -1;
    QByteArray out;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Run r;
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
        return r;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput() + p.readAllStandardError();
    return r;
}

} // namespace

class TestInstall : public QObject
{
    Q_OBJECT

    TempFolder m_root;
    QString m_prefix;

    QString bin() const { return m_prefix + "/bin"; }

private slots:
    void initTestCase()
    {
        m_prefix = m_root.path() + "/dest/usr";
        QProcess install;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DESTDIR", m_root.path() + "/dest");
        install.setProcessEnvironment(env);
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(CMAKE_COMMAND, {"--install", BUILD_DIR, "--prefix", "/usr"});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
    }

    void commandLine_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("firstLine");
        QTest::newRow("corvala --version") << "corvala" << "--version" << QByteArray("corvala " CORVALA_VERSION);
        QTest::newRow("corvala --help") << "corvala" << "--help" << QByteArray("usage: corvala [--help] [--version]");
        QTest::newRow("corvala-mux --version") << "corvala-mux" << "--version"
                                               << QByteArray("corvala-mux " CORVALA_VERSION);
        QTest::newRow("corvala-mux --help") << "corvala-mux" << "--help"
                                            << QByteArray("usage: corvala-mux <script> [-run] [--text] [--iso FILE] [--burn DEVICE]");
    }

    void commandLine()
    {
        QFETCH(QString, program);
        QFETCH(QString, option);
        QFETCH(QByteArray, firstLine);
        QProcess p;
        p.start(bin() + "/" + program, {option});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        QCOMPARE(p.readAllStandardOutput().split('\n').value(0), firstLine);
    }

    // The menu entry, icon, metadata and manual pages are where the desktop looks and pass its validators.
    void desktopFiles()
    {
        const QString share = m_prefix + "/share";
        const QString desktop = share + "/applications/org.corvala.Corvala.desktop";
        const QString metainfo = share + "/metainfo/org.corvala.Corvala.metainfo.xml";
        for (const QString &file : {desktop, metainfo, share + "/icons/hicolor/scalable/apps/org.corvala.Corvala.svg",
                                    share + "/man/man1/corvala.1.gz", share + "/man/man1/corvala-mux.1.gz",
                                    share + "/doc/corvala/copyright"})
            QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));

        const Run entry = run("desktop-file-validate", {desktop});
        QVERIFY2(entry.exitCode == 0 && entry.out.isEmpty(), entry.out.constData());
        const QByteArray exec = readAll(desktop);
        QVERIFY(exec.contains("\nExec=corvala\n"));
        QVERIFY(exec.contains("\nCategories=AudioVideo;DiscBurning;\n"));

        const Run meta = run("appstreamcli", {"validate", "--no-net", metainfo});
        QVERIFY2(meta.exitCode == 0, meta.out.constData());
        QVERIFY(readAll(metainfo).contains("<release version=\"" CORVALA_VERSION "\""));
    }

    // The installed window starts offscreen and, closed by SIGTERM, saves init.txt: in the program folder
    // when that can be written, else in $XDG_CONFIG_HOME/corvala (~/.config/corvala without it).
    // Root writes through any mode bits, so for root the read-only folder is a read-only bind mount in a
    // private mount namespace; another user gets a folder without write permission.
    void stateFolder_data()
    {
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<bool>("xdgSet");
        QTest::addColumn<bool>("seeded");
        QTest::newRow("writable program folder: portable copy") << false << true << true;
        QTest::newRow("writable program folder, first start") << false << true << false;
        QTest::newRow("read-only program folder: XDG_CONFIG_HOME") << true << true << true;
        QTest::newRow("read-only program folder, first start") << true << true << false;
        QTest::newRow("read-only program folder: ~/.config") << true << false << true;
    }

    void stateFolder()
    {
        QFETCH(bool, readOnly);
        QFETCH(bool, xdgSet);
        QFETCH(bool, seeded);
        // Without its own muxer and tools the window would first wait on a warning box.
        for (const char *tool : {"ffmpeg", "dvdauthor"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
        const bool root = ::geteuid() == 0;
        if (readOnly && root && run("unshare", {"-m", "true"}).exitCode != 0)
            QSKIP("no private mount namespace here (unshare -m fails), so no read-only folder for root");

        TempFolder home;
        const QString config = xdgSet ? home.path() + "/xdg-config" : home.path() + "/.config";
        const QString configState = config + "/corvala/init.txt";
        const QString programState = bin() + "/init.txt";
        QFile::remove(programState);
        const QString expected = readOnly ? configState : programState;
        const QString other = readOnly ? programState : configState;

        // The other place holds a state that must be neither read nor replaced.
        QVERIFY(QDir().mkpath(QFileInfo(other).path()));
        const QByteArray decoy = stateBytes("Decoy");
        writeFile(other, decoy);
        if (QTest::currentTestFailed())
            return;
        const QByteArray seed = stateBytes("Seeded");
        if (seeded) {
            QVERIFY(QDir().mkpath(QFileInfo(expected).path()));
            writeFile(expected, seed);
            if (QTest::currentTestFailed())
                return;
        }

        struct Restore
        {
            QString folder;
            ~Restore()
            {
                if (!folder.isEmpty())
                    ::chmod(folder.toLocal8Bit().constData(), 0755);
            }
        } restore;
        const QString corvala = QFileInfo(bin() + "/corvala").canonicalFilePath();
        QString program = corvala;
        QStringList args;
        if (readOnly && root) {
            program = "unshare";
            args = {"-m", "sh", "-c", "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$0/corvala\"",
                    bin()};
        } else if (readOnly) {
            QVERIFY(::chmod(bin().toLocal8Bit().constData(), 0555) == 0);
            restore.folder = bin();
        }

        QProcess window;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        const QString data = xdgSet ? home.path() + "/xdg-data" : home.path() + "/.local/share";
        if (xdgSet) {
            env.insert("XDG_CONFIG_HOME", config);
            env.insert("XDG_DATA_HOME", data);
        } else {
            env.remove("XDG_CONFIG_HOME");
            env.remove("XDG_DATA_HOME");
        }
        window.setProcessEnvironment(env);
        window.setProcessChannelMode(QProcess::MergedChannels);
        window.start(program, args);
        QVERIFY(window.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(closesOnSigterm(window.processId(), corvala) || window.state() == QProcess::NotRunning,
                                  "corvala did not start", 30000);
        QVERIFY2(window.state() == QProcess::Running, window.readAll().constData());
        ::kill(pid_t(window.processId()), SIGTERM);
        QVERIFY(window.waitForFinished(30000));
        QVERIFY2(window.exitStatus() == QProcess::NormalExit && window.exitCode() == 0, window.readAll().constData());

        // Read from and written to the expected place only: the trailing bytes are gone after the save.
        const QByteArray saved = readAll(expected);
        QCOMPARE(saved.size(), kStateSize);
        QCOMPARE(projectName(saved), seeded ? QByteArray("Seeded") : QByteArray("Test project"));
        if (seeded)
            QCOMPARE(saved, seed.left(kStateSize));
        QCOMPARE(readAll(other), decoy);
        // On a first start the folders proposed are ones the user can write: the installed program's lie in
        // the user's own folders, made only when "&Create" needs them; a portable copy's beside the program.
        if (!seeded) {
            QCOMPARE(muxmanFolder(saved), (readOnly ? data + "/corvala/" : bin() + "/").toUtf8());
            QCOMPARE(outputFolder(saved), (readOnly ? home.path() + "/Music/Video_ts/" : bin() + "/Video_ts/").toUtf8());
            QVERIFY(!QFileInfo::exists(data + "/corvala"));
        }
        // A configuration folder made by the program is the user's own.
        struct stat made = {};
        if (readOnly && !seeded)
            QVERIFY(::stat(QFile::encodeName(QFileInfo(configState).path()).constData(), &made) == 0 && (made.st_mode & 077) == 0);
    }
};

QTEST_MAIN(TestInstall)
#include "test_install.moc"
