#pragma once

#include "mux/input/result.h"
#include "platform/unique_fd.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace corvala::mux {

// What is needed to tell one file from another: device, inode and size.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    qint64 size = 0;
    bool operator==(const FileIdentity &) const = default;
};

// The status of name in the folder dirFd, without following a link; nullopt when there is no such entry.
std::optional<struct stat> statAt(int dirFd, const QByteArray &name);

FileIdentity identityOf(const struct stat &st);

// The identity of name in the folder dirFd, without following a link; nullopt when there is no such entry.
std::optional<FileIdentity> identityAt(int dirFd, const QByteArray &name);

// A real folder (not a link) below base, reached one component at a time without following links;
// rel is a relative path without "." or "..". Invalid on any other entry; errno tells why.
UniqueFd openFolderAt(int base, const QString &rel);

// True for a folder or regular file that belongs to this process's user.
bool ownedByUs(const struct stat &st);

// A regular file of this user with one name: what corvala-mux itself makes.
bool ownPlainFile(const struct stat &st);

// "a symbolic link", "a FIFO"... for a file that is not what it should be.
QString entryKind(const struct stat &st);

// Puts the entries of the open folder fd (named path) on the medium: what a rename changed survives
// a power loss once this has returned.
Result<Done> syncFolder(int fd, const QString &path);

// Test seam: called with the folder's path before each syncFolder(); a non-zero result fails that
// sync with this errno value.
void setFolderSyncHook(std::function<int(const QString &path)> hook);

// Removes the folder name in parentFd and everything in it, removing links instead of following them.
// Only a real folder of this user is touched. A child that was just killed may still be creating a file
// in it: tries again briefly. Done when it is gone.
Result<Done> removeOwnFolder(int parentFd, const QByteArray &name);

// True when the file name in dirFd exists and someone holds an flock on it. The file is opened without
// following a link and without blocking; anything but a regular file counts as held, so it is left alone.
bool lockHeld(int dirFd, const QByteArray &name);

// A folder of this run's own: made with mkdtemp (0700) in parent as prefix + "<pid>-XXXXXX", with a lock
// held inside while it lives. Removed when destroyed, and by a stop signal, whenever it comes: the folder
// is never made or removed behind the stop's back. Throws MuxError.
class PrivateFolder
{
public:
    PrivateFolder(const QString &parent, const QString &prefix);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder &) = delete;
    PrivateFolder &operator=(const PrivateFolder &) = delete;

    const QString &path() const { return m_path; }
    int fd() const { return m_fd.get(); }

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
    UniqueFd m_parentFd;
    UniqueFd m_fd;
    UniqueFd m_lock;
    QString m_path;
    int m_stopCleanup = 0;
};

// Removes the folders in parent that a killed run left as PrivateFolder(parent, prefix): named so, real
// folders of this user, and with no lock held in them. Returns their paths.
QStringList sweepPrivateFolders(const QString &parent, const QString &prefix);

} // namespace corvala::mux
