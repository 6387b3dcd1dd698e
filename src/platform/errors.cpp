/*
 * Translates errno values into the numeric failure codes and builds the exception that carries one
 * to the command's catch. Reading and writing have separate maps because the same errno means
 * different things to each.
 */
#include "platform/errors.h"

#include <cerrno>
#include <cstring>

namespace corvala {

RuntimeError::RuntimeError(int code, const QString &detail)
    : std::runtime_error("run-time error " + std::to_string(code) + (detail.isEmpty() ? "" : ": " + detail.toStdString()))
    , m_code(code)
    , m_detail(detail)
{
}

int codeForReadErrno(int err)
{
    switch (err) {
    case ENOENT: return errcode::FileNotFound;
    case ENOTDIR: return errcode::PathNotFound;
    case EACCES:
    case EPERM: return errcode::PermissionDenied;
    default: return errcode::PathFileAccess;
    }
}

// ENOENT gives 76 here but 53 when reading: a file about to be created may be absent, its folder
// may not.
int codeForWriteErrno(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return errcode::DiskFull;
    case ENOENT:
    case ENOTDIR: return errcode::PathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return errcode::PermissionDenied;
    default: return errcode::PathFileAccess;
    }
}

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

} // namespace corvala
