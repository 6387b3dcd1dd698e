#include "mux/input/input_file.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe (FIFO)");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

} // namespace

QString inputFileProblem(const QString &path, const QString &what)
{
    if (path.isEmpty())
        return QStringLiteral("%1 has no path.").arg(what);
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    if (::stat(native.constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return QStringLiteral("%1 %2 is missing.").arg(what, path);
        return QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, QString::fromLocal8Bit(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1 %2 is %3, not a file.").arg(what, path, kindOf(st.st_mode));
    if (::access(native.constData(), R_OK) != 0)
        return QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

int openInputFile(const QString &path, const QString &what, QString *problem)
{
    QString why = inputFileProblem(path, what);
    int fd = -1;
    if (why.isEmpty()) {
        fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat st{};
        if (fd < 0)
            why = QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, QString::fromLocal8Bit(std::strerror(errno)));
        else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            why = QStringLiteral("%1 %2 is %3, not a file.").arg(what, path, kindOf(st.st_mode));
        else
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (!why.isEmpty() && fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    if (problem)
        *problem = why;
    return fd;
}

} // namespace corvala::mux
