#pragma once

#include "platform/unique_fd.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace corvala {

// File operations a test can make fail through the fault hook.
enum class FileOp { OpenRead, Read, OpenWrite, Write, Commit };

// Test seam: called before each operation; a non-zero result is raised as that failure code.
using FaultHook = std::function<int(FileOp op, const QString &path)>;
void setFaultHook(FaultHook hook);

// Reads fd at offset until n bytes or the file's end, past EINTR: the bytes read, or -1 with errno set.
qint64 preadFully(int fd, char *to, qint64 n, qint64 offset);

// A file opened for reading raw bytes at any offset; closes itself.
// Only regular files open: a folder, FIFO or device counts as not found (53).
class InputFile
{
public:
    explicit InputFile(const QString &path);
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    qint64 size() const { return m_size; }
    const QString &path() const { return m_path; }
    // Up to n bytes at offset; fewer only at the end of the file.
    qint64 readAt(qint64 offset, char *buffer, qint64 n);
    // Exactly n bytes at offset, or failure 62 (input past end of file).
    void readExact(qint64 offset, char *buffer, qint64 n);

private:
    QString m_path;
    UniqueFd m_fd;
    qint64 m_size = 0;
};

// The file at path opened as an InputFile; null when it or its folder is missing. Other failures throw.
std::unique_ptr<InputFile> openIfPresent(const QString &path);

// Whole content of a file, or its first maxBytes when maxBytes >= 0.
QByteArray readFile(const QString &path, qint64 maxBytes = -1);

// Replaces the file at path with data through a temporary file and a rename:
// on any failure the previous file stays as it was and no temporary file is left.
// A link to a regular file replaces the file it names; anything but a regular file is refused (75).
void writeFileAtomic(const QString &path, const QByteArray &data);

} // namespace corvala
