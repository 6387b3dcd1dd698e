#include "mux/run/disc_transaction.h"

#include "mux/input/mux_error.h"
#include "mux/run/disc_journal.h"
#include "mux/run/owned_files.h"
#include "platform/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>

#include <cerrno>
#include <dirent.h>
#include <cstdio>
#include <optional>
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

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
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
    static const QRegularExpression re(QStringLiteral("^\\.corvala-mux-\\d+-[A-Za-z0-9]{6}$"));
    return re.match(name).hasMatch();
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
    if (m_destination == QLatin1String("/"))
        throw MuxError(QStringLiteral("The destination / is the top folder of the whole system; choose a folder of its "
                                      "own for the disc."));
    if (dest.exists() && !dest.isDir())
        throw MuxError(QStringLiteral("The destination %1 exists and is not a folder.").arg(m_destination));
    // Remember which folders this build creates, to remove them again if it fails.
    QString missing = m_destination;
    while (!QFileInfo::exists(missing) && missing != QLatin1String("/")) {
        m_createdFolders.prepend(missing);
        missing = QFileInfo(missing).absolutePath();
    }
    // The nearest folder that exists must take new entries: the destination, or where it is made.
    const QString existing = m_createdFolders.isEmpty() ? m_destination : QFileInfo(m_createdFolders.first()).absolutePath();
    if (::access(native(existing).constData(), W_OK | X_OK) != 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        const QString why = errno == EROFS ? QStringLiteral("its file system is mounted read-only")
                                           : QStringLiteral("you may not write in it");
        if (existing == m_destination)
            throw MuxError(QStringLiteral("The destination %1 is read-only: %2. Choose a folder you can write in.")
                               .arg(m_destination, why));
        throw MuxError(QStringLiteral("The destination %1 cannot be made: the folder %2 is read-only: %3. Choose a folder "
                                      "you can write in.")
                           .arg(m_destination, existing, why));
    }
    // Under the lock of the live transactions, so that a stop signal finds this one registered
    // before anything of it exists on disk, or waits until it is. Nothing below may block.
    std::lock_guard guard(liveMutex());
    if (stopping())
        throw MuxError(QStringLiteral("corvala-mux is stopping."));
    if (!QDir().mkpath(m_destination))
        throw MuxError(QStringLiteral("The folder %1 cannot be created.").arg(m_destination));
    live().insert(this);
    try {
        m_destFd.reset(::open(native(m_destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_destFd.valid())
            throw MuxError(QStringLiteral("The destination %1 cannot be opened (%2).").arg(m_destination, errnoText(errno)));
        lockDestination();
        repairLeftovers();
        const QStorageInfo storage(m_destination);
        const qint64 need = needBytes + spaceMargin(needBytes, storage.isValid() ? storage.blockSize() : 0);
        if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < need)
            throw MuxError(QStringLiteral("%1 has %2 MB free; this disc needs about %3 MB.")
                               .arg(m_destination)
                               .arg(storage.bytesAvailable() / 1000000)
                               .arg((need + 999999) / 1000000));
        makeWorkFolder();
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

void DiscTransaction::makeWorkFolder()
{
    QByteArray templ = native(m_destination + QStringLiteral("/.corvala-mux-%1-XXXXXX").arg(::getpid()));
    if (!::mkdtemp(templ.data()))
        throw MuxError(QStringLiteral("No work folder can be made in %1 (%2).").arg(m_destination, errnoText(errno)));
    const QString work = QFile::decodeName(templ);
    const QByteArray name = native(QFileInfo(work).fileName());
    // The folder just made, reached through the destination's descriptor.
    struct stat st{};
    UniqueFd fd(::openat(m_destFd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !ownedByUs(st))
        throw MuxError(QStringLiteral("The work folder %1 cannot be opened (%2).").arg(work, errnoText(errno)));
    m_workName = name;
    m_work = work;
    // Held while the folder is in use: a sweep leaves a folder with a held lock alone.
    m_workLockFd.reset(::openat(fd.get(), "lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (m_workLockFd.valid())
        ::flock(m_workLockFd.get(), LOCK_EX | LOCK_NB);
}

void DiscTransaction::lockDestination()
{
    const QByteArray name = native(kLockName);
    const QString path = m_destination + QLatin1Char('/') + kLockName;
    auto refuse = [&](const QString &what) {
        return MuxError(QStringLiteral("The destination %1 cannot be locked: %2 is %3, not a lock of corvala-mux; it was "
                                       "left as it is. Move it away and try again.")
                            .arg(m_destination, path, what));
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Never follows a link, never waits on a FIFO, never truncates: a foreign file is left alone.
        UniqueFd fd(::openat(m_destFd.get(), name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             0644));
        struct stat st{};
        if (!fd.valid()) {
            if (errno == ELOOP || ::fstatat(m_destFd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                ::fstatat(m_destFd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW);
                throw refuse(entryKind(st));
            }
            throw MuxError(QStringLiteral("The destination %1 cannot be locked (%2).").arg(m_destination, errnoText(errno)));
        }
        if (::fstat(fd.get(), &st) != 0 || !ownPlainFile(st))
            throw refuse(entryKind(st));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) {
                // A file system without locks: go on, as before there were locks.
                if (m_step)
                    m_step(QStringLiteral("The file system of %1 cannot lock it; another run at the same time "
                                          "would not be noticed.")
                               .arg(m_destination));
                m_lockFd = std::move(fd);
                return;
            }
            if (err != EWOULDBLOCK)
                throw MuxError(QStringLiteral("The destination %1 cannot be locked (%2).").arg(m_destination, errnoText(err)));
            char buf[256] = {};
            const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
            // A run that was killed may leave a child that is just dying with the lock for a moment.
            if (attempt < 9) {
                fd.reset();
                ::usleep(100000);
                continue;
            }
            const QStringList owner = QString::fromUtf8(buf, n > 0 ? int(n) : 0).split(QLatin1Char('\n'));
            const QString who = owner.size() >= 2 && !owner[0].isEmpty()
                                    ? QStringLiteral("process %1, started %2").arg(owner[0], owner[1])
                                    : QStringLiteral("a process that is just starting");
            throw MuxError(QStringLiteral("Another run of corvala-mux (%1) is building a disc in %2. "
                                          "Wait until it has finished, or stop it, and try again.")
                               .arg(who, m_destination));
        }
        // The lock counts only if the file is still the one at the path (a finishing run removes it).
        struct stat now{};
        if (::fstatat(m_destFd.get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == now.st_ino
            && st.st_dev == now.st_dev && ownPlainFile(now)) {
            const QByteArray owner = QByteArray::number(::getpid()) + '\n' +
                                     QDateTime::currentDateTime().toString(Qt::ISODate).toUtf8() + '\n';
            if (::ftruncate(fd.get(), 0) == 0) {
                [[maybe_unused]] const ssize_t w = ::pwrite(fd.get(), owner.constData(), size_t(owner.size()), 0);
            }
            m_lockFd = std::move(fd);
            return;
        }
    }
    throw MuxError(QStringLiteral("The destination %1 cannot be locked.").arg(m_destination));
}

void DiscTransaction::repairLeftovers()
{
    // Under the lock no other run works here; a work folder whose own lock is held still belongs to a
    // living run (on a file system without locks), and folders of other users or other names stay.
    QStringList names;
    {
        UniqueFd copy(::fcntl(m_destFd.get(), F_DUPFD_CLOEXEC, 3));
        if (DIR *dir = copy.valid() ? ::fdopendir(copy.get()) : nullptr) {
            copy.release(); // closedir closes it
            while (const dirent *e = ::readdir(dir))
                names << QFile::decodeName(e->d_name);
            ::closedir(dir);
        }
    }
    names.sort();
    for (const QString &name : std::as_const(names)) {
        if (!isWorkFolderName(name))
            continue;
        const QByteArray n = native(name);
        const std::optional<struct stat> st = statAt(m_destFd.get(), n);
        if (!st || !S_ISDIR(st->st_mode) || !ownedByUs(*st))
            continue;
        const UniqueFd workFd(::openat(m_destFd.get(), n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!workFd.valid() || lockHeld(workFd.get(), "lock"))
            continue;
        const QString work = m_destination + QLatin1Char('/') + name;
        const QString repaired = repairFrom(m_destFd.get(), m_destination, workFd.get(), work);
        if (m_step && !repaired.isEmpty())
            m_step(repaired);
        if (removeOwnFolder(m_destFd.get(), n) && m_step)
            m_step(QStringLiteral("Removed the work folder %1 of an earlier run that did not finish.").arg(work));
    }
}

// The disc files of the folder fromFd, as the journal records them; what else a tool wrote there is
// named in leftOut and stays in the work folder.
QList<JournalEntry> DiscTransaction::newDiscFiles(int fromFd, const QString &from, QStringList &leftOut) const
{
    QList<JournalEntry> out;
    for (const QString &n : QDir(from).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                 QDir::Name)) {
        const std::optional<struct stat> st = statAt(fromFd, native(n));
        if (st && S_ISREG(st->st_mode) && isDiscFileName(n))
            out << JournalEntry{n, identityOf(*st)};
        else if (st)
            leftOut << n;
    }
    return out;
}

// After the last rename: the destination's entries, and those of every folder this build made above
// it, go on the medium. The first failure's words; empty when all are there.
QString DiscTransaction::syncDestination() const
{
    QString failure;
    auto note = [&failure](const Result<Done> &r) {
        if (!r && failure.isEmpty())
            failure = r.error();
    };
    note(syncFolder(m_destFd.get(), m_destination));
    for (const QString &made : m_createdFolders) {
        const QString parent = QFileInfo(made).absolutePath();
        const UniqueFd fd(::open(native(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        note(fd.valid() ? syncFolder(fd.get(), parent) : Result<Done>(fail(errnoText())));
    }
    return failure;
}

QStringList DiscTransaction::commit(const QString &from)
{
    const QString clean = QDir::cleanPath(from);
    if (!clean.startsWith(m_work + QLatin1Char('/')))
        throw MuxError(QStringLiteral("The folder %1 is not inside the work folder.").arg(from));
    const UniqueFd workFd = openFolderAt(m_destFd.get(), QFile::decodeName(m_workName));
    const QString rel = clean.mid(m_work.size() + 1);
    const UniqueFd fromFd = workFd.valid() ? openFolderAt(workFd.get(), rel) : UniqueFd();
    if (!fromFd.valid())
        throw MuxError(QStringLiteral("The folder %1 cannot be opened (%2).").arg(from, errnoText(errno)));
    Journal j;
    j.from = rel;
    QStringList leftOut;
    j.newFiles = newDiscFiles(fromFd.get(), clean, leftOut);
    QStringList names;
    for (const JournalEntry &e : std::as_const(j.newFiles))
        names << e.name;
    if (names.isEmpty())
        throw MuxError(QStringLiteral("dvdauthor wrote no files."), QStringLiteral("dvdauthor"));
    if (m_step && !leftOut.isEmpty())
        m_step(QStringLiteral("Left out of %1 what is no part of a disc: %2.").arg(m_destination, leftOut.join(QLatin1String(", "))));
    if (m_step)
        m_step(QStringLiteral("Moving the files into %1").arg(m_destination));
    // On the medium before the switch, outside the lock, so a stop signal does not wait for it.
    for (const QString &n : std::as_const(names)) {
        const UniqueFd f(::openat(fromFd.get(), native(n).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (f.valid())
            ::fsync(f.get());
    }

    std::lock_guard lock(liveMutex());
    m_inCommit = true;
    for (const QString &n : QDir(m_destination).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name)) {
        const std::optional<struct stat> st = isDiscFileName(n) ? statAt(m_destFd.get(), native(n)) : std::nullopt;
        if (st && !S_ISDIR(st->st_mode))
            j.oldFiles << JournalEntry{n, identityOf(*st)};
    }
    UniqueFd asideFd;
    if (::mkdirat(workFd.get(), native(kReplacedFolder).constData(), 0700) == 0 || errno == EEXIST)
        asideFd = openFolderAt(workFd.get(), kReplacedFolder);
    try {
        if (!asideFd.valid())
            throw MuxError(QStringLiteral("The work folder %1 cannot be written.").arg(m_work));
        writeJournal(workFd.get(), m_work, j);
    } catch (...) {
        m_inCommit = false;
        throw;
    }
    switchFiles(j, fromFd.get(), asideFd.get(), workFd.get());
    const QString unsynced = syncDestination();
    m_committed = true;
    m_inCommit = false;
    committedDestinations() << m_destination;
    cleanUpLocked();
    if (!unsynced.isEmpty())
        throw MuxError(QStringLiteral("The new disc is in %1, but the system did not confirm that it is on the medium (%2); "
                                      "it may be lost if the power fails now.")
                           .arg(m_destination, unsynced));
    return names;
}

// Old disc files go aside first, so nothing stale is left and a failure can undo. Throws MuxError after
// undoing.
void DiscTransaction::switchFiles(const Journal &j, int fromFd, int asideFd, int workFd)
{
    int step = 0;
    auto hook = [&] {
        if (commitHook())
            commitHook()(step);
        ++step;
    };
    auto move = [](int fromDir, const QString &n, int toDir) {
        return ::renameat(fromDir, native(n).constData(), toDir, native(n).constData()) == 0;
    };
    QStringList movedAside, movedIn;
    auto undo = [&] {
        for (const QString &n : std::as_const(movedIn))
            move(m_destFd.get(), n, fromFd);
        for (const QString &n : std::as_const(movedAside))
            move(asideFd, n, m_destFd.get());
        syncFolder(m_destFd.get(), m_destination);
        ::unlinkat(workFd, "journal", 0);
        m_inCommit = false;
    };
    for (const JournalEntry &e : j.oldFiles) {
        hook();
        if (!move(m_destFd.get(), e.name, asideFd)) {
            const int err = errno;
            undo();
            throw MuxError(QStringLiteral("The old disc file %1 in %2 cannot be replaced (%3).").arg(e.name, m_destination, errnoText(err)));
        }
        movedAside << e.name;
    }
    for (const JournalEntry &e : j.newFiles) {
        hook();
        if (!move(fromFd, e.name, m_destFd.get())) {
            const int err = errno;
            undo();
            throw MuxError(QStringLiteral("The file %1 cannot be moved into %2 (%3).").arg(e.name, m_destination, errnoText(err)));
        }
        movedIn << e.name;
    }
    hook();
}

void DiscTransaction::cleanUpLocked()
{
    if (m_inCommit)
        return; // the journal lets the next run finish the switch
    if (!m_workName.isEmpty() && m_destFd.valid())
        removeOwnFolder(m_destFd.get(), m_workName);
    m_workLockFd.reset();
    m_workName.clear();
    m_work.clear();
    if (m_lockFd.valid()) {
        // Only the lock file this run holds, if it is still at its name.
        struct stat held{};
        const std::optional<FileIdentity> there = identityAt(m_destFd.get(), native(kLockName));
        if (::fstat(m_lockFd.get(), &held) == 0 && there && there->device == held.st_dev && there->inode == held.st_ino)
            ::unlinkat(m_destFd.get(), native(kLockName).constData(), 0);
        m_lockFd.reset();
    }
    if (m_committed)
        return;
    for (auto it = m_createdFolders.crbegin(); it != m_createdFolders.crend(); ++it)
        QDir().rmdir(*it);
    m_createdFolders.clear();
}

void DiscTransaction::holdAll()
{
    if (stopping())
        return;
    // Waits for a commit in progress, so the destination holds one whole disc when the process ends.
    liveMutex().lock(); // held until the process exits
    stopping() = true;
}

QStringList DiscTransaction::abandonAll()
{
    holdAll();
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
