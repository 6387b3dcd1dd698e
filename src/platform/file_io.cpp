/*
 * Reads regular files at any offset and replaces files through a temporary one, raising failures
 * as RuntimeError with a numeric code. InputFile checks and opens the path once; its reads go
 * through preadFully(), which leaves the descriptor's own position alone. readFile() and
 * openIfPresent() build on InputFile. Readers and the writer both call checkFault() ahead of their
 * main steps, and it consults the one process-wide hook.
 */
#include "platform/file_io.h"

#include "platform/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala {

namespace {

FaultHook &hook()
{
    static FaultHook h;
    return h;
}

void checkFault(FileOp op, const QString &path)
{
    if (hook())
        if (const int code = hook()(op, path))
            throw RuntimeError(code, path);
}

// A bare name such as a.txt resolves against the current folder, which then counts as its parent.
bool parentExists(const QString &path)
{
    return QFileInfo(QFileInfo(path).absolutePath()).isDir();
}

// 53 or 76 for a path that names nothing.
int missingCode(const QString &path)
{
    // ENOENT does not tell a missing file from a missing folder, so the parent is looked up to
    // choose the code.
    return parentExists(path) ? errcode::FileNotFound : errcode::PathNotFound;
}

} // namespace

void setFaultHook(FaultHook h)
{
    hook() = std::move(h);
}

InputFile::InputFile(const QString &path)
    : m_path(path)
{
    checkFault(FileOp::OpenRead, path);
    if (path.isEmpty())
        throw RuntimeError(errcode::FileNotFound, path);
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Checked before opening, because opening a FIFO or device can block or have side effects.
    if (::stat(native.constData(), &st) != 0) {
        const int err = errno;
        throw RuntimeError(err == ENOENT ? missingCode(path) : codeForReadErrno(err), path);
    }
    if (!S_ISREG(st.st_mode))
        throw RuntimeError(errcode::FileNotFound, path);
    // O_NONBLOCK keeps this from hanging if the path has become a FIFO since stat(); O_CLOEXEC
    // keeps the descriptor out of programs started later.
    m_fd.reset(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!m_fd.valid()) {
        const int err = errno;
        throw RuntimeError(err == ENOENT ? missingCode(path) : codeForReadErrno(err), path);
    }
    struct stat fst {};
    // Tests the file actually opened, as the path may name another one by now. A throw here still
    // closes the descriptor, since m_fd is already constructed.
    if (::fstat(m_fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode))
        throw RuntimeError(errcode::FileNotFound, path);
    m_size = fst.st_size;
}

qint64 preadFully(int fd, char *to, qint64 n, qint64 offset)
{
    qint64 done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, to + done, size_t(n - done), off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // An error after some bytes discards the partial count, so callers see either a valid
        // count or -1.
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += got;
    }
    return done;
}

qint64 InputFile::readAt(qint64 offset, char *buffer, qint64 n)
{
    checkFault(FileOp::Read, m_path);
    const qint64 done = preadFully(m_fd.get(), buffer, n, offset);
    if (done < 0)
        throw RuntimeError(codeForReadErrno(errno), m_path);
    return done;
}

void InputFile::readExact(qint64 offset, char *buffer, qint64 n)
{
    if (readAt(offset, buffer, n) != n)
        throw RuntimeError(errcode::PastEnd, m_path);
}

std::unique_ptr<InputFile> openIfPresent(const QString &path)
{
    try {
        return std::make_unique<InputFile>(path);
    } catch (const RuntimeError &e) {
        // A folder, device or empty path also gives FileNotFound in InputFile, so it comes back as
        // null too.
        if (e.code() != errcode::FileNotFound && e.code() != errcode::PathNotFound)
            throw;
        return nullptr;
    }
}

QByteArray readFile(const QString &path, qint64 maxBytes)
{
    InputFile file(path);
    const qint64 n = maxBytes >= 0 ? std::min(maxBytes, file.size()) : file.size();
    QByteArray data(n, Qt::Uninitialized);
    // Trimmed to the bytes really read, in case the file has shrunk since its size was taken.
    data.resize(file.readAt(0, data.data(), n));
    return data;
}

void writeFileAtomic(const QString &path, const QByteArray &data)
{
    checkFault(FileOp::OpenWrite, path);
    if (path.isEmpty() || path.endsWith(QLatin1Char('/')))
        throw RuntimeError(errcode::FileNotFound, path);
    if (!parentExists(path))
        throw RuntimeError(errcode::PathNotFound, path);
    // Only a regular file is replaced: a folder, device, FIFO or socket (or a link to one) stays.
    struct stat st {};
    // stat() follows links, so the target's type decides. When it fails, as for a file that does
    // not exist yet, writing goes on.
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        throw RuntimeError(errcode::PathFileAccess, path);

    // Until commit() the data lives in a temporary file, which QSaveFile discards on destruction;
    // a throw below therefore leaves the old file in place.
    QSaveFile file(path);
    // Cleared so that 0 afterwards means the failure set no errno, which is reported as
    // PathFileAccess.
    errno = 0;
    // Unbuffered: every write reaches the file system here, so none can fail unseen inside commit().
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        const int err = errno;
        throw RuntimeError(err ? codeForWriteErrno(err) : errcode::PathFileAccess, path);
    }
    auto failed = [&](int err) {
        // The error state is read before cancelWriting(), and a resource error counts as a full
        // disk whatever errno says.
        const int code = file.error() == QFileDevice::ResourceError ? errcode::DiskFull
                         : err                                       ? codeForWriteErrno(err)
                                                                     : errcode::PathFileAccess;
        file.cancelWriting();
        return RuntimeError(code, path);
    };
    // Written in two halves so that a failure can strike in the middle.
    const qsizetype half = data.size() / 2;
    auto writePart = [&](const char *p, qsizetype n) {
        errno = 0;
        // A half can be empty: 1 byte splits into 0 and 1, 5 bytes into 2 and 3.
        if (n > 0 && file.write(p, n) != n)
            throw failed(errno);
    };
    writePart(data.constData(), half);
    checkFault(FileOp::Write, path);
    writePart(data.constData() + half, data.size() - half);
    errno = 0;
    if (!file.flush() || file.error() != QFileDevice::NoError)
        throw failed(errno);
    // The blocks are allocated before the rename, so a full disk shows here and not after it.
    if (::fsync(file.handle()) != 0)
        throw failed(errno);
    // Last point at which a failure leaves the target untouched without depending on the rename.
    checkFault(FileOp::Commit, path);
    errno = 0;
    if (!file.commit()) {
        const int err = errno;
        throw RuntimeError(err ? codeForWriteErrno(err) : errcode::PathFileAccess, path);
    }
}

} // namespace corvala
