#include "mux/run/disc_transaction.h"

#include "mux/input/mux_error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

namespace corvala::mux {

namespace {

const QString kLockName = QStringLiteral(".corvala-mux.lock");
const QString kJournal = QStringLiteral("journal");
const QString kReplaced = QStringLiteral("replaced");

// Guards the live transactions and keeps a stop signal out of the middle of a commit.
std::mutex &liveMutex()
{
    static std::mutex m;
    return m;
}

std::set<DiscTransaction *> &live()
{
    static std::set<DiscTransaction *> s;
    return s;
}

// Destinations that received their new disc in this process, for a stop that comes after.
QStringList &committedDestinations()
{
    static QStringList s;
    return s;
}

// Set once a stop signal has abandoned the live transactions: no new one may start.
bool &stopping()
{
    static bool s = false;
    return s;
}

std::function<void(int)> &commitHook()
{
    static std::function<void(int)> hook;
    return hook;
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool renameFile(const QString &from, const QString &to)
{
    // rename(2) only: a move that would have to copy fails instead.
    return ::rename(native(from).constData(), native(to).constData()) == 0;
}

bool exists(const QString &path)
{
    struct stat st{};
    return ::lstat(native(path).constData(), &st) == 0;
}

void syncPath(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void removeTree(const QString &path)
{
    if (path.isEmpty())
        return;
    // A child that was just sent SIGKILL may still finish creating a file in it: try again briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (QDir(path).removeRecursively() || !QFileInfo::exists(path))
            return;
        ::usleep(20000);
    }
}

// The journal of a commit: where the new files are and which names move out and in.
struct Journal
{
    QString from; // relative to the work folder
    QStringList oldNames;
    QStringList newNames;
};

QByteArray encodeJournal(const Journal &j)
{
    QByteArray out = "corvala-mux journal 1\nfrom " + j.from.toUtf8() + '\n';
    for (const QString &n : j.oldNames)
        out += "old " + n.toUtf8() + '\n';
    for (const QString &n : j.newNames)
        out += "new " + n.toUtf8() + '\n';
    return out + "end\n";
}

std::optional<Journal> decodeJournal(const QByteArray &bytes)
{
    const QList<QByteArray> lines = bytes.split('\n');
    if (lines.size() < 3 || lines[0] != "corvala-mux journal 1" || !lines[1].startsWith("from "))
        return std::nullopt;
    Journal j;
    j.from = QString::fromUtf8(lines[1].mid(5));
    bool ended = false;
    for (qsizetype i = 2; i < lines.size() && !ended; ++i) {
        const QByteArray &l = lines[i];
        const QString name = QString::fromUtf8(l.mid(4));
        if (l.startsWith("old ") && isDiscFileName(name))
            j.oldNames << name;
        else if (l.startsWith("new ") && isDiscFileName(name))
            j.newNames << name;
        else if (l == "end")
            ended = true;
        else
            return std::nullopt;
    }
    if (!ended || j.from.contains(QLatin1String("..")) || j.from.startsWith(QLatin1Char('/')))
        return std::nullopt;
    return j;
}

void writeJournal(const QString &work, const Journal &j)
{
    const QString tmp = work + QLatin1String("/journal.tmp");
    const int fd = ::open(native(tmp).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const QByteArray bytes = encodeJournal(j);
    bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
    const int err = errno;
    if (fd >= 0)
        ::close(fd);
    ok = ok && renameFile(tmp, work + QLatin1Char('/') + kJournal);
    if (!ok)
        throw MuxError(QStringLiteral("The work file %1 cannot be written (%2).").arg(tmp, errnoText(err)));
    syncPath(work);
}

// What an earlier run's work folder says about the destination; moves files back where needed.
// Returns a line for the user, or an empty text when the folder held no unfinished switch.
QString repairFrom(const QString &destination, const QString &work)
{
    const QString journalPath = work + QLatin1Char('/') + kJournal;
    if (!exists(journalPath))
        return {};
    QFile f(journalPath);
    const std::optional<Journal> j = f.open(QIODevice::ReadOnly) ? decodeJournal(f.read(1 << 20)) : std::nullopt;
    if (!j)
        throw MuxError(QStringLiteral("An earlier run left the journal %1, which cannot be read; the files of the old "
                                      "disc may be in %2. Move them back by hand and remove %3.")
                           .arg(journalPath, work + QLatin1Char('/') + kReplaced, work));
    const QString from = work + QLatin1Char('/') + j->from;
    QStringList movedIn;
    for (const QString &n : j->newNames)
        if (!exists(from + QLatin1Char('/') + n))
            movedIn << n;
    if (movedIn.size() == j->newNames.size())
        return QStringLiteral("An earlier run was ended just after it had moved its new disc into %1; that disc is kept.")
            .arg(destination);
    for (const QString &n : movedIn)
        if (!renameFile(destination + QLatin1Char('/') + n, from + QLatin1Char('/') + n))
            throw MuxError(QStringLiteral("An earlier run was ended while it replaced the disc in %1, and its file %2 "
                                          "cannot be taken out again (%3).")
                               .arg(destination, n, errnoText(errno)));
    for (const QString &n : j->oldNames) {
        const QString aside = work + QLatin1Char('/') + kReplaced + QLatin1Char('/') + n;
        if (exists(aside) && !renameFile(aside, destination + QLatin1Char('/') + n))
            throw MuxError(QStringLiteral("An earlier run was ended while it replaced the disc in %1, and the old file %2 "
                                          "cannot be put back (%3); it is in %4.")
                               .arg(destination, n, errnoText(errno), aside));
    }
    syncPath(destination);
    ::unlink(native(journalPath).constData());
    return QStringLiteral("An earlier run was ended while it replaced the disc in %1; the old disc has been put back.")
        .arg(destination);
}

} // namespace

bool isDiscFileName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^(VIDEO_TS\\.(IFO|BUP|VOB)|VTS_\\d\\d_\\d\\.(IFO|BUP|VOB))$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

bool isWorkFolderName(const QString &name)
{
    return name.startsWith(QLatin1String(".corvala-mux-"));
}

qint64 DiscTransaction::spaceMargin(qint64 needBytes, qint64 blockSize)
{
    const qint64 block = blockSize > 0 ? blockSize : 4096;
    // About ten small files per track for 99 tracks, each rounded up to a whole block.
    const qint64 files = 1024 * block;
    const qint64 smallFiles = 2 * 1024 * 1024;
    return files + smallFiles + needBytes / 50;
}

void DiscTransaction::setCommitHook(std::function<void(int)> hook)
{
    commitHook() = std::move(hook);
}

DiscTransaction::DiscTransaction(const QString &destination, qint64 needBytes,
                                 const std::function<void(const QString &)> &step)
    : m_destination(QDir::cleanPath(QFileInfo(destination).absoluteFilePath())), m_step(step)
{
    const QFileInfo dest(m_destination);
    if (dest.exists() && !dest.isDir())
        throw MuxError(QStringLiteral("The destination %1 exists and is not a folder.").arg(m_destination));
    // Remember which folders this build creates, to remove them again if it fails.
    QString missing = m_destination;
    while (!QFileInfo::exists(missing) && missing != QLatin1String("/")) {
        m_createdFolders.prepend(missing);
        missing = QFileInfo(missing).absolutePath();
    }
    // Under the lock of the live transactions, so that a stop signal finds this one registered
    // before anything of it exists on disk, or waits until it is.
    std::lock_guard guard(liveMutex());
    if (stopping())
        throw MuxError(QStringLiteral("corvala-mux is stopping."));
    if (!QDir().mkpath(m_destination))
        throw MuxError(QStringLiteral("The folder %1 cannot be created.").arg(m_destination));
    live().insert(this);
    try {
        lockDestination();
        repairLeftovers();
        const QStorageInfo storage(m_destination);
        const qint64 need = needBytes + spaceMargin(needBytes, storage.isValid() ? storage.blockSize() : 0);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < need)
            throw MuxError(QStringLiteral("%1 has %2 MB free; this disc needs about %3 MB.")
                               .arg(m_destination)
                               .arg(storage.bytesAvailable() / 1000000)
                               .arg((need + 999999) / 1000000));
        QByteArray templ = native(m_destination + QStringLiteral("/.corvala-mux-%1-XXXXXX").arg(::getpid()));
        if (!::mkdtemp(templ.data()))
            throw MuxError(QStringLiteral("No work folder can be made in %1 (%2).").arg(m_destination, errnoText(errno)));
        m_work = QFile::decodeName(templ);
    } catch (...) {
        live().erase(this);
        cleanUpLocked();
        throw;
    }
    if (m_step)
        m_step(QStringLiteral("Working in %1").arg(m_work));
}

DiscTransaction::~DiscTransaction()
{
    std::lock_guard lock(liveMutex());
    live().erase(this);
    cleanUpLocked();
}

void DiscTransaction::lockDestination()
{
    const QString path = m_destination + QLatin1Char('/') + kLockName;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int fd = ::open(native(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            throw MuxError(QStringLiteral("The destination %1 cannot be locked (%2).").arg(m_destination, errnoText(errno)));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char buf[256] = {};
            const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
            if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
                // A file system without locks: go on, as before there were locks.
                if (m_step)
                    m_step(QStringLiteral("The file system of %1 cannot lock it; another run at the same time "
                                          "would not be noticed.")
                               .arg(m_destination));
                m_lockFd = fd;
                return;
            }
            ::close(fd);
            if (err != EWOULDBLOCK)
                throw MuxError(QStringLiteral("The destination %1 cannot be locked (%2).").arg(m_destination, errnoText(err)));
            const QStringList owner = QString::fromUtf8(buf, n > 0 ? int(n) : 0).split(QLatin1Char('\n'));
            // A run that was killed may leave a child that is just dying with the lock for a moment.
            const pid_t ownerPid = pid_t(owner.value(0).toLong());
            if (ownerPid > 0 && ::kill(ownerPid, 0) != 0 && errno == ESRCH && attempt < 19) {
                ::usleep(100000);
                continue;
            }
            const QString who = owner.size() >= 2 && !owner[0].isEmpty()
                                    ? QStringLiteral("process %1, started %2").arg(owner[0], owner[1])
                                    : QStringLiteral("a process that is just starting");
            throw MuxError(QStringLiteral("Another run of corvala-mux (%1) is building a disc in %2. "
                                          "Wait until it has finished, or stop it, and try again.")
                               .arg(who, m_destination));
        }
        // The lock counts only if the file is still the one at the path (a finishing run removes it).
        struct stat held{}, now{};
        if (::fstat(fd, &held) == 0 && ::lstat(native(path).constData(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev) {
            const QByteArray owner = QByteArray::number(::getpid()) + '\n' +
                                     QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + '\n';
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t w = ::pwrite(fd, owner.constData(), size_t(owner.size()), 0);
            }
            m_lockFd = fd;
            return;
        }
        ::close(fd);
    }
    throw MuxError(QStringLiteral("The destination %1 cannot be locked.").arg(m_destination));
}

void DiscTransaction::repairLeftovers()
{
    // Under the lock no other run works here: every work folder is left over from a run that ended.
    const QStringList folders =
        QDir(m_destination).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString &name : folders) {
        if (!isWorkFolderName(name))
            continue;
        const QString work = m_destination + QLatin1Char('/') + name;
        const QString repaired = repairFrom(m_destination, work);
        if (m_step) {
            if (!repaired.isEmpty())
                m_step(repaired);
            m_step(QStringLiteral("Removed the work folder %1 of an earlier run that did not finish.").arg(work));
        }
        removeTree(work);
    }
}

QStringList DiscTransaction::commit(const QString &from)
{
    const QStringList names = QDir(from).entryList(QDir::Files, QDir::Name);
    if (names.isEmpty())
        throw MuxError(QStringLiteral("dvdauthor wrote no files."), QStringLiteral("dvdauthor"));
    if (!QDir::cleanPath(from).startsWith(m_work + QLatin1Char('/')))
        throw MuxError(QStringLiteral("The folder %1 is not inside the work folder.").arg(from));
    if (m_step)
        m_step(QStringLiteral("Moving the files into %1").arg(m_destination));
    // On the medium before the switch, outside the lock, so a stop signal does not wait for it.
    for (const QString &n : names)
        syncPath(from + QLatin1Char('/') + n);

    std::lock_guard lock(liveMutex());
    m_inCommit = true;
    const QString aside = m_work + QLatin1Char('/') + kReplaced;
    Journal j;
    j.from = QDir::cleanPath(from).mid(m_work.size() + 1);
    j.newNames = names;
    for (const QString &n : QDir(m_destination).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name))
        if (isDiscFileName(n))
            j.oldNames << n;
    if (!QDir().mkpath(aside)) {
        m_inCommit = false;
        throw MuxError(QStringLiteral("The work folder %1 cannot be written.").arg(m_work));
    }
    try {
        writeJournal(m_work, j);
    } catch (...) {
        m_inCommit = false;
        throw;
    }

    // Old disc files go aside first, so nothing stale is left and a failure can undo.
    int step = 0;
    auto hook = [&] {
        if (commitHook())
            commitHook()(step);
        ++step;
    };
    QStringList movedAside, movedIn;
    auto undo = [&] {
        for (const QString &n : movedIn)
            renameFile(m_destination + QLatin1Char('/') + n, from + QLatin1Char('/') + n);
        for (const QString &n : movedAside)
            renameFile(aside + QLatin1Char('/') + n, m_destination + QLatin1Char('/') + n);
        syncPath(m_destination);
        ::unlink(native(m_work + QLatin1Char('/') + kJournal).constData());
        m_inCommit = false;
    };
    for (const QString &n : j.oldNames) {
        hook();
        if (!renameFile(m_destination + QLatin1Char('/') + n, aside + QLatin1Char('/') + n)) {
            const int err = errno;
            undo();
            throw MuxError(QStringLiteral("The old disc file %1 in %2 cannot be replaced (%3).").arg(n, m_destination, errnoText(err)));
        }
        movedAside << n;
    }
    for (const QString &n : names) {
        hook();
        if (!renameFile(from + QLatin1Char('/') + n, m_destination + QLatin1Char('/') + n)) {
            const int err = errno;
            undo();
            throw MuxError(QStringLiteral("The file %1 cannot be moved into %2 (%3).").arg(n, m_destination, errnoText(err)));
        }
        movedIn << n;
    }
    hook();
    syncPath(m_destination);
    m_committed = true;
    m_inCommit = false;
    committedDestinations() << m_destination;
    cleanUpLocked();
    return names;
}

void DiscTransaction::cleanUpLocked()
{
    if (m_inCommit)
        return; // the journal lets the next run finish the switch
    removeTree(m_work);
    m_work.clear();
    if (m_lockFd >= 0) {
        ::unlink(native(m_destination + QLatin1Char('/') + kLockName).constData());
        ::close(m_lockFd);
        m_lockFd = -1;
    }
    if (m_committed)
        return;
    for (auto it = m_createdFolders.crbegin(); it != m_createdFolders.crend(); ++it)
        QDir().rmdir(*it);
    m_createdFolders.clear();
}

QStringList DiscTransaction::abandonAll()
{
    // Waits for a commit in progress, so the destination holds one whole disc when the process ends.
    liveMutex().lock(); // held until the process exits
    stopping() = true;
    QStringList out;
    for (DiscTransaction *t : live()) {
        out << (t->m_committed ? QStringLiteral("%1 holds the new disc.").arg(t->m_destination)
                               : QStringLiteral("%1 keeps what it held before.").arg(t->m_destination));
        t->cleanUpLocked();
    }
    live().clear();
    for (const QString &d : committedDestinations())
        out << QStringLiteral("%1 holds the new disc.").arg(d);
    out.removeDuplicates();
    return out;
}

} // namespace corvala::mux
