/*
 * Looks into /proc for what a child is doing right now. One function sums up the regular files it
 * has open for writing, so that two results can be compared for progress; the other tells whether
 * it sits in a read on a given pipe. No state is kept between calls.
 */
#include "mux/run/child_progress.h"

#include <QFile>
#include <QList>
#include <QString>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace corvala::mux {

std::optional<QByteArray> outputSignature(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    QFile stat(QString::fromLatin1(path));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The program name in parentheses may itself hold ')', so the last one counts: in "12 (a) b) S
    // 1" the state S stands two places after it.
    const qsizetype paren = line.lastIndexOf(')');
    if (paren < 0 || line.mid(paren + 2, 1) == "Z" || line.mid(paren + 2, 1) == "X")
        return std::nullopt;
    std::snprintf(path, sizeof path, "/proc/%d/fd", int(pid));
    DIR *dir = ::opendir(path);
    if (!dir)
        return std::nullopt;
    QByteArray sig;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || std::strcmp(e->d_name, "2") == 0)
            continue;
        char fdPath[320];
        std::snprintf(fdPath, sizeof fdPath, "/proc/%d/fd/%s", int(pid), e->d_name);
        struct stat st{};
        if (::stat(fdPath, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::snprintf(fdPath, sizeof fdPath, "/proc/%d/fdinfo/%s", int(pid), e->d_name);
        QFile info(QString::fromLatin1(fdPath));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        QByteArray pos, flags;
        for (const QByteArray &l : info.readAll().split('\n')) {
            if (l.startsWith("pos:"))
                pos = l.mid(4).trimmed();
            else if (l.startsWith("flags:"))
                flags = l.mid(6).trimmed();
        }
        bool ok = false;
        // The flags are octal: 0100001 ends in write-only and counts, 0100000 is read-only and is
        // skipped.
        const uint mode = flags.toUInt(&ok, 8);
        if (!ok || (mode & O_ACCMODE) == O_RDONLY)
            continue;
        // Position and size both count: overwriting in place moves only the position, pwrite()
        // past the end only the size.
        sig += QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino)) + ':' + pos + ':'
               + QByteArray::number(qint64(st.st_size)) + ' ';
    }
    ::closedir(dir);
    return sig;
}

bool waitingOnFeed(pid_t pid, int feedFd)
{
    struct stat feed{};
    if (::fstat(feedFd, &feed) != 0)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", int(pid));
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // The call number comes first, then its arguments: on x86-64, "0 0x3" begins a read() on
    // descriptor 3. A child that is not blocked shows "running", which is no number.
    const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
    bool ok = false;
    const long nr = fields.value(0).toLong(&ok);
    if (!ok || fields.size() < 2 || (nr != SYS_read && nr != SYS_readv))
        return false;
    const qulonglong fd = fields[1].startsWith("0x") ? fields[1].mid(2).toULongLong(&ok, 16) : 0;
    if (!ok)
        return false;
    std::snprintf(path, sizeof path, "/proc/%d/fd/%llu", int(pid), fd);
    struct stat st{};
    // The two ends of one pipe share device and inode, whatever their descriptor numbers.
    return ::stat(path, &st) == 0 && st.st_ino == feed.st_ino && st.st_dev == feed.st_dev;
}

} // namespace corvala::mux
