#include "mux/run/owned_files.h"

#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

namespace corvala::mux {

std::optional<FileIdentity> identityAt(int dirFd, const QByteArray &name, struct stat *out)
{
    struct stat st{};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if (out)
        *out = st;
    return FileIdentity{st.st_dev, st.st_ino, qint64(st.st_size)};
}

UniqueFd openFolderAt(int base, const QString &rel)
{
    UniqueFd at(::fcntl(base, F_DUPFD_CLOEXEC, 3));
    for (const QString &part : rel.split(QLatin1Char('/'))) {
        if (!at.valid())
            break;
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

namespace {

// Empties the open folder dirFd; false when something could not be removed.
bool emptyFolder(int dirFd)
{
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 3);
    DIR *dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    std::vector<QByteArray> names;
    while (const dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    ::closedir(dir);
    bool ok = true;
    for (const QByteArray &n : names) {
        struct stat st{};
        if (::fstatat(dirFd, n.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub(::openat(dirFd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ok = sub.valid() && emptyFolder(sub.get()) && ok;
            ok = (::unlinkat(dirFd, n.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
        } else {
            ok = (::unlinkat(dirFd, n.constData(), 0) == 0 || errno == ENOENT) && ok;
        }
    }
    return ok;
}

} // namespace

bool removeOwnFolder(int parentFd, const QByteArray &name)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        struct stat st{};
        if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode) || !ownedByUs(st))
            return false;
        const UniqueFd dir(::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened{};
        // The folder that was checked, not one put in its place since.
        if (!dir.valid() || ::fstat(dir.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
            return false;
        emptyFolder(dir.get());
        if (::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            return true;
        ::usleep(20000);
    }
    return false;
}

bool lockHeld(int dirFd, const QByteArray &name)
{
    const UniqueFd fd(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errno != ENOENT;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK;
    ::flock(fd.get(), LOCK_UN);
    return false;
}

} // namespace corvala::mux
