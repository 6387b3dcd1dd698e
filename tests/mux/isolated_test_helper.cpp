// A helper for the tests of isolated calls: the same entry point as corvala-mux's --isolated-call
// mode, with calls that misbehave on purpose and the tests' own work that must run in another process.
#include "mux/check/disc_play.h"
#include "mux/check/ifo_facts.h"
#include "mux/image/iso_image.h"
#include "mux/input/album_plan.h"
#include "mux/input/isolated_call.h"
#include "mux/run/disc_transaction.h"
#include "mux/run/owned_files.h"
#include "mux/run/stop_signals.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QMap>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

using namespace corvala::mux;

namespace {

// Request: the kind of misbehaviour as a digit. 0 answers with more than a pipe holds.
QByteArray misbehave(const QByteArray &request, int)
{
    switch (request.toInt()) {
    case 1: std::abort();
    case 2: std::raise(SIGSEGV); break;
    case 3: throw std::runtime_error("bad IFO");
    case 4: ::_exit(3);
    case 5: ::sleep(30); break;
    case 6: {
        char *volatile p = static_cast<char *>(std::malloc(64));
        std::free(p);
        std::free(p); // glibc notices and aborts
        break;
    }
    default: break;
    }
    QByteArray big(3 * 1024 * 1024 + 7, 'x');
    big[5] = '\0';
    return big;
}

QByteArray allocate(const QByteArray &, int)
{
    QList<QByteArray> v;
    for (int k = 0; k < 200; ++k)
        v << QByteArray(32 + k * 331, 'y');
    return v.last().left(3);
}

// The signals of a mask line of /proc/self/status ("SigBlk:", "SigIgn:"), leaving out those glibc keeps
// for itself (32 to SIGRTMIN - 1), which its posix_spawn leaves ignored.
QByteArray signalsOf(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    quint64 mask = 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(key))
            mask = line.mid(key.size()).trimmed().toULongLong(nullptr, 16);
    QByteArray list;
    for (int sig = 1; sig <= 64; ++sig)
        if ((mask >> (sig - 1) & 1) && (sig < 32 || sig >= SIGRTMIN))
            list += " " + QByteArray::number(sig);
    return list.isEmpty() ? QByteArray(" none") : list;
}

// What the helper started with: its open descriptors, blocked and ignored signals.
QByteArray startState(const QByteArray &, int)
{
    QByteArray fds;
    DIR *d = ::opendir("/proc/self/fd");
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d))
            fds += QByteArray(" ") + e->d_name;
    ::closedir(d);
    return "fds" + fds + "; blocked" + signalsOf("SigBlk:") + "; ignored" + signalsOf("SigIgn:");
}

// Writes the request into the shared file, from its start.
QByteArray writeShared(const QByteArray &request, int sharedFd)
{
    if (sharedFd < 0)
        throw std::runtime_error("no shared file");
    if (::pwrite(sharedFd, request.constData(), size_t(request.size()), 0) != request.size())
        throw std::runtime_error("the shared file cannot be written");
    return "written";
}

// The new disc's files written into the transaction's work folder; the folder.
QString writeNewDisc(DiscTransaction &tx, const QMap<QString, QByteArray> &fresh)
{
    const QString from = tx.workPath("disc/VIDEO_TS");
    QDir().mkpath(from);
    for (auto it = fresh.cbegin(); it != fresh.cend(); ++it) {
        QFile f(from + "/" + it.key());
        f.open(QIODevice::WriteOnly);
        f.write(it.value());
    }
    return from;
}

// Request: destination, the new disc's files, the commit step before which the helper is killed.
QByteArray commitKilled(const QByteArray &request, int)
{
    QDataStream in(request);
    QString dest;
    QMap<QString, QByteArray> fresh;
    int k = 0;
    in >> dest >> fresh >> k;
    DiscTransaction tx(dest, 0);
    const QString from = writeNewDisc(tx, fresh);
    DiscTransaction::setCommitHook([k](int step) {
        if (step == k)
            std::raise(SIGKILL);
    });
    tx.commit(from);
    return "committed";
}

// Request: destination, the file for standard error, the new disc's files, the step and the stop signal.
QByteArray stoppedInTheSwitch(const QByteArray &request, int)
{
    QDataStream in(request);
    QString dest, errors;
    QMap<QString, QByteArray> fresh;
    int step = 0, sig = 0;
    in >> dest >> errors >> fresh >> step >> sig;
    const int fd = ::open(QFile::encodeName(errors).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    installStopSignalHandlers();
    DiscTransaction tx(dest, 0);
    const QString from = writeNewDisc(tx, fresh);
    DiscTransaction::setCommitHook([step, sig](int at) {
        if (at == step)
            ::kill(::getpid(), sig);
    });
    tx.commit(from);
    for (;;)
        ::pause();
}

// Request: a folder. A stop already running its cleanups when a private folder is asked for in it;
// the stop's first cleanup waits up to a second for the folder to appear.
QByteArray stopMeetsPrivateFolder(const QByteArray &request, int)
{
    const QString parent = QString::fromUtf8(request);
    installStopSignalHandlers();
    static std::atomic<bool> inCleanup{false};
    addStopCleanup([parent] {
        inCleanup = true;
        for (int i = 0; i < 100 && QDir(parent).isEmpty(); ++i)
            ::usleep(10000);
    });
    ::kill(::getpid(), SIGTERM);
    while (!inCleanup)
        ::usleep(1000);
    try {
        PrivateFolder folder(parent, "corvala-test-");
    } catch (const MuxError &) {
    }
    for (;;)
        ::pause();
}

// Request: disc folder, image path, genisoimage, helper. Writes the image of the disc.
QByteArray writeImage(const QByteArray &request, int)
{
    QDataStream in(request);
    QString disc, image;
    ImageOptions options;
    in >> disc >> image >> options.genisoimage >> options.helper;
    RunControl control;
    ImageObserver observer;
    const ImageOutcome out = writeDiscImage(disc, image, QStringLiteral("X"), options, observer, control);
    return out.ok ? "written" : out.error.toUtf8();
}

// Dies as libdvdnav does on a failed assertion while it plays a disc.
QByteArray abortPlaying(const QByteArray &, int)
{
    std::abort();
}

// Request: a script path. The message of its first fault.
QByteArray checkScript(const QByteArray &request, int)
{
    const ScriptParse parsed = readScriptFile(QString::fromUtf8(request));
    if (!parsed.ok())
        return parsed.error().text().toUtf8();
    return checkPlan(*parsed).error().toUtf8();
}

} // namespace

int main(int argc, char *argv[])
{
    const int status = runIsolatedHelper(argc, argv,
                                         {{"misbehave", misbehave},
                                          {"allocate", allocate},
                                          {"start-state", startState},
                                          {"write-shared", writeShared},
                                          {"commit-killed", commitKilled},
                                          {"stopped-in-the-switch", stoppedInTheSwitch},
                                          {"check-script", checkScript},
                                          {"write-image", writeImage},
                                          {"stop-meets-private-folder", stopMeetsPrivateFolder},
                                          {kIfoFactsCall, ifoFactsEntry},
                                          {kPlayDiscCall, abortPlaying}});
    return status >= 0 ? status : 64;
}
