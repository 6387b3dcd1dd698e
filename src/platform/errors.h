#pragma once

#include <QString>

#include <cerrno>
#include <stdexcept>

namespace corvala {

// Numeric run-time failure codes shown by showerror.
namespace errcode {
inline constexpr int BadArgument = 5;
inline constexpr int Overflow = 6;
inline constexpr int FileNotFound = 53;
inline constexpr int DiskFull = 61;
inline constexpr int PastEnd = 62;
inline constexpr int PermissionDenied = 70;
inline constexpr int PathFileAccess = 75;
inline constexpr int PathNotFound = 76;
inline constexpr int StringTooLong = 14;
} // namespace errcode

// A failure carrying its numeric code; every command has one catch that reports it.
class RuntimeError : public std::runtime_error
{
public:
    explicit RuntimeError(int code, const QString &detail = {});
    int code() const { return m_code; }
    QString detail() const { return m_detail; }

private:
    int m_code;
    QString m_detail;
};

// Maps an errno value from opening or reading a file to a failure code.
int codeForReadErrno(int err);
// Maps an errno value from creating or writing a file to a failure code.
int codeForWriteErrno(int err);

// The system's words for an errno value.
QString errnoText(int err = errno);

} // namespace corvala
