/*
 * Judges whether a path can serve as an input, opens it, and serves its bytes at chosen offsets.
 * The check by path comes first and words the refusal; the open then repeats the type test on the
 * descriptor itself, since the path may name something else by then. ReadWindow works over a
 * reader such as fileReader() makes and keeps the last stretch read, so that a request inside it
 * needs no new read.
 */
#include "mux/input/input_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"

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

Result<Done> checkInputFile(const QString &path, const QString &what)
{
    if (path.isEmpty())
        return fail(QStringLiteral("%1 has no path.").arg(what));
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    // stat follows symbolic links: a link to a regular file passes, a dangling one counts as
    // missing.
    if (::stat(native.constData(), &st) != 0) {
        // Copied at once, as the calls that build the message may change errno.
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return fail(QStringLiteral("%1 %2 is missing.").arg(what, path));
        return fail(QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, errnoText(err)));
    }
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1 %2 is %3, not a file.").arg(what, path, kindOf(st.st_mode)));
    if (::access(native.constData(), R_OK) != 0)
        return fail(QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, errnoText()));
    return Done{};
}

Result<UniqueFd> openInputFile(const QString &path, const QString &what)
{
    Result<OpenedInput> opened = openInputFileWithLength(path, what);
    if (!opened)
        return fail(opened.error());
    return std::move(opened->fd);
}

std::function<qint64(char *buf, qint64 n, qint64 offset)> fileReader(int fd)
{
    // Only the descriptor's number is captured, so the caller must keep fd open for as long as the
    // reader is used.
    return [fd](char *buf, qint64 n, qint64 offset) { return preadFully(fd, buf, n, offset); };
}

Result<OpenedInput> openInputFileWithLength(const QString &path, const QString &what)
{
    if (const Result<Done> usable = checkInputFile(path, what); !usable)
        return fail(usable.error());
    // With O_NONBLOCK the open of a FIFO returns without waiting for a writer; fstat below then
    // refuses it.
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid())
        return fail(QStringLiteral("%1 %2 cannot be read (%3).").arg(what, path, errnoText()));
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(QStringLiteral("%1 %2 is %3, not a file.").arg(what, path, kindOf(st.st_mode)));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return OpenedInput{std::move(fd), qint64(st.st_size)};
}

const char *ReadWindow::bytesAt(qint64 pos, qint64 n)
{
    // The whole range must lie in the window. With bytes 0 to 65535 held, 10 bytes at 65530 miss,
    // and the window is read anew from 65530.
    if (pos >= m_start && pos + n <= m_start + m_window.size())
        return m_window.constData() + (pos - m_start);
    m_window.resize(qMin(kWindow, m_length - pos));
    const qint64 got = m_readAt(m_window.data(), m_window.size(), pos);
    // A failed read (-1) leaves the window empty, so the next request for bytes reads again.
    m_window.resize(qMax<qint64>(0, got));
    m_start = pos;
    // The pointer leads into m_window and holds only until a later call refills it.
    return m_window.size() >= n ? m_window.constData() : nullptr;
}

} // namespace corvala::mux
