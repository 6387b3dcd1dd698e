/*
 * Works on files and folders relative to open folder descriptors, so that a path swapped
 * underneath cannot redirect a check or a removal. Entries are looked at without following links,
 * and a folder is removed only after the opened descriptor proves to be the one that was checked.
 * PrivateFolder builds on this: it registers a stop cleanup, makes its folder, and holds an flock
 * on a file inside for as long as it lives. sweepPrivateFolders() later uses that lock to tell an
 * abandoned folder from one in use. The destructor and the stop cleanup share a mutex and the
 * folder's name; an empty name means there is nothing to remove.
 */
#include "mux/run/owned_files.h"

#include "mux/input/mux_error.h"
#include "mux/run/stop_signals.h"
#include "platform/errors.h"

#include <QDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace corvala::mux {

std::optional<struct stat> statAt(int dirFd, const QByteArray &name)
{
    struct stat st{};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

// Times and permissions play no part, so a file that was only touched or had its mode changed
// still compares equal.
FileIdentity identityOf(const struct stat &st)
{
    return FileIdentity{st.st_dev, st.st_ino, qint64(st.st_size)};
}

std::optional<FileIdentity> identityAt(int dirFd, const QByteArray &name)
{
    const std::optional<struct stat> st = statAt(dirFd, name);
    if (!st)
        return std::nullopt;
    return identityOf(*st);
}

UniqueFd openFolderAt(int base, const QString &rel)
{
    // Works on a duplicate: at is closed and replaced at each component, while base stays open for
    // the caller.
    UniqueFd at(::fcntl(base, F_DUPFD_CLOEXEC, 3));
    for (const QString &part : rel.split(QLatin1Char('/'))) {
        if (!at.valid())
            break;
        // Empty parts are refused too, so an empty rel, a leading slash and "a//b" all end in
        // EINVAL.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) {
            errno = EINVAL;
            return {};
        }
        at.reset(::openat(at.get(), QFile::encodeName(part).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at;
}

bool ownedByUs(const struct stat &st)
{
    return (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && st.st_uid == ::geteuid();
}

// File types are tested before owner and link count, so another user's folder is simply "a
// folder". A regular file gets the plain "a file" only when ownPlainFile() would accept it.
QString entryKind(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return QStringLiteral("a device");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("a file of another user");
    if (st.st_nlink != 1)
        return QStringLiteral("a file with %1 names (hard links)").arg(st.st_nlink);
    return QStringLiteral("a file");
}

bool ownPlainFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

namespace {

std::function<int(const QString &)> &folderSyncHook()
{
    static std::function<int(const QString &)> hook;
    return hook;
}

} // namespace

void setFolderSyncHook(std::function<int(const QString &path)> hook)
{
    folderSyncHook() = std::move(hook);
}

Result<Done> syncFolder(int fd, const QString &path)
{
    // An injected error returns before the descriptor is looked at, so a test can fail a sync
    // whatever fd is.
    if (const int injected = folderSyncHook() ? folderSyncHook()(path) : 0)
        return fail(errnoText(injected));
    if (fd < 0)
        return fail(errnoText(EBADF));
    // EINVAL comes from file systems that cannot sync a folder and EROFS from read-only ones;
    // neither counts as a failure.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return fail(errnoText());
    return Done{};
}

namespace {

// Empties the open folder dirFd; fails with the first error when something could not be removed.
Result<Done> emptyFolder(int dirFd)
{
    // closedir() closes the descriptor it was given, so the listing gets a duplicate and dirFd
    // stays usable for the unlinks.
    UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 3));
    DIR *dir = copy.valid() ? ::fdopendir(copy.get()) : nullptr;
    if (!dir)
        return fail(errnoText());
    copy.release(); // closedir closes it
    // The names are collected before anything is removed, because deleting during readdir() may
    // make it skip entries.
    std::vector<QByteArray> names;
    while (const dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    QString firstError;
    auto note = [&firstError](const QString &error) {
        if (firstError.isEmpty())
            firstError = error;
    };
    // An error does not end the loop: as much as possible is removed, and the first error is the
    // one reported. An entry that vanished meanwhile is no error.
    for (const QByteArray &n : names) {
        struct stat st{};
        if (::fstatat(dirFd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(::openat(dirFd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) {
                note(errnoText());
            } else if (const Result<Done> emptied = emptyFolder(sub.get()); !emptied) {
                note(emptied.error());
            }
            if (::unlinkat(dirFd, n.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                note(errnoText());
        } else if (::unlinkat(dirFd, n.constData(), 0) != 0 && errno != ENOENT) {
            note(errnoText());
        }
    }
    if (!firstError.isEmpty())
        return fail(firstError);
    return Done{};
}

} // namespace

Result<Done> removeOwnFolder(int parentFd, const QByteArray &name)
{
    QString lastError;
    // Fifty attempts with 20 ms between them wait about one second in all. Only a failed final
    // unlink is retried; a wrong type, owner or identity fails at once.
    for (int attempt = 0; attempt < 50; ++attempt) {
        struct stat st{};
        if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // A folder already gone counts as removed, so a second removal of the same name does
            // no harm.
            if (errno == ENOENT)
                return Done{};
            return fail(errnoText());
        }
        if (!S_ISDIR(st.st_mode) || !ownedByUs(st))
            return fail(QStringLiteral("not a folder of this user"));
        // Opened anew for each attempt: the duplicate in emptyFolder() shares this descriptor's
        // read position, and a reused one would list from the end.
        const UniqueFd dir(::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened{};
        // The folder that was checked, not one put in its place since.
        if (!dir.valid() || ::fstat(dir.get(), &opened) != 0)
            return fail(errnoText());
        if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            return fail(QStringLiteral("the folder was replaced while it was being removed"));
        emptyFolder(dir.get()); // what it leaves shows in the unlink below
        if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return Done{};
        lastError = errnoText();
        ::usleep(20000);
    }
    return fail(lastError);
}

bool lockHeld(int dirFd, const QByteArray &name)
{
    const UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Only a missing file means "not held". Any other failure, such as ELOOP on a symbolic link,
    // counts as held.
    if (!fd.valid())
        return errno != ENOENT;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    // flock belongs to the open file description, and this one is new, so a lock held elsewhere in
    // this same process is noticed as well.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

// Shared with the stop cleanup: the folder's name once it exists, and whether a stop has come. The
// folder is made and removed under its lock, so a stop either finds it whole or removes it itself.
struct PrivateFolder::Shared
{
    std::mutex lock;
    QByteArray name;
    bool stopped = false;
};

PrivateFolder::PrivateFolder(const QString &parent, const QString &prefix) : m_shared(std::make_shared<Shared>())
{
    m_parentFd.reset(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_parentFd.valid())
        throw MuxError(QStringLiteral("The folder %1 cannot be opened (%2).").arg(parent, errnoText()));
    const int parentFd = m_parentFd.get();
    // Registered before the folder exists, so there is no moment when a stop could miss it. The
    // lambda shares ownership of the state but borrows parentFd as a number, so it must be
    // unregistered before m_parentFd closes.
    m_stopCleanup = addStopCleanup([shared = m_shared, parentFd] {
        std::lock_guard lock(shared->lock);
        // A constructor still waiting for the mutex sees this and makes no folder.
        shared->stopped = true;
        if (!shared->name.isEmpty())
            removeOwnFolder(parentFd, shared->name);
    });
    QString failure;
    {
        std::lock_guard lock(m_shared->lock);
        // With parent "/tmp", prefix "p-" and process 812 the template is "/tmp/p-812-XXXXXX";
        // mkdtemp() overwrites the X's in place, so templ then holds the real path.
        QByteArray templ = QFile::encodeName(parent + QLatin1Char('/') + prefix + QString::number(::getpid()) + QStringLiteral("-XXXXXX"));
        if (m_shared->stopped)
            failure = QStringLiteral("corvala-mux is stopping.");
        else if (!::mkdtemp(templ.data()))
            failure = QStringLiteral("No work folder can be made in %1 (%2).").arg(parent, errnoText());
        if (failure.isEmpty()) {
            m_path = QFile::decodeName(templ);
            // Only the last component is kept, since openat() and removeOwnFolder() take it
            // relative to parentFd.
            m_shared->name = QFile::encodeName(QFileInfo(m_path).fileName());
            m_fd.reset(::openat(parentFd, m_shared->name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st{};
            if (m_fd.valid() && ::fstat(m_fd.get(), &st) == 0 && ownedByUs(st))
                m_lock.reset(::openat(m_fd.get(), "lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!m_lock.valid() || ::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
                failure = QStringLiteral("The work folder %1 cannot be prepared (%2).").arg(m_path, errnoText());
                m_lock.reset();
                m_fd.reset();
                removeOwnFolder(parentFd, m_shared->name);
                // With the name cleared, a stop arriving before the cleanup is unregistered finds
                // nothing to remove.
                m_shared->name.clear();
            }
        }
    }
    if (!failure.isEmpty()) {
        // The destructor does not run when a constructor throws, so the cleanup has to be
        // unregistered here, while m_parentFd is still open.
        removeStopCleanup(m_stopCleanup);
        throw MuxError(failure);
    }
}

PrivateFolder::~PrivateFolder()
{
    {
        std::lock_guard lock(m_shared->lock);
        m_lock.reset();
        m_fd.reset();
        if (!m_shared->name.isEmpty())
            removeOwnFolder(m_parentFd.get(), m_shared->name);
        m_shared->name.clear();
    }
    // Done after the mutex is released, as the cleanup takes it too, and before the members are
    // destroyed, which closes the parentFd it uses.
    removeStopCleanup(m_stopCleanup);
}

QStringList sweepPrivateFolders(const QString &parent, const QString &prefix)
{
    QStringList removed;
    const UniqueFd parentFd(::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd.valid())
        return removed;
    // Matches the names the constructor makes: for prefix "p-", "p-812-a1B2c3" fits and
    // "p-812-a1B2" does not. The prefix is escaped so that its characters are taken literally.
    const QRegularExpression pattern(QLatin1Char('^') + QRegularExpression::escape(prefix) + QStringLiteral("\\d+-[A-Za-z0-9]{6}$"));
    for (const QString &entry : QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        if (!pattern.match(entry).hasMatch())
            continue;
        const QByteArray n = QFile::encodeName(entry);
        const std::optional<struct stat> st = statAt(parentFd.get(), n);
        if (!st || !S_ISDIR(st->st_mode) || !ownedByUs(*st))
            continue;
        const UniqueFd fd(::openat(parentFd.get(), n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A folder of a live run, this process's own included, shows its lock as held and is
        // skipped.
        if (!fd.valid() || lockHeld(fd.get(), "lock"))
            continue;
        if (removeOwnFolder(parentFd.get(), n))
            removed << parent + QLatin1Char('/') + entry;
    }
    return removed;
}

} // namespace corvala::mux
