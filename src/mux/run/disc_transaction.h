#pragma once

#include "platform/unique_fd.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace corvala::mux {

struct Journal;
struct JournalEntry;

// The work folder of one build inside its destination, and the switch from the old disc to the new.
// The work folder lives on the destination's own file system (a mount point included), so every
// move is a rename and never a copy. One run per destination at a time: a lock that dies with its
// process. Until commit() has finished, the destination keeps its old disc; whatever ends the
// process during commit(), the next transaction on the destination completes or rolls back the
// switch from the journal in the work folder before anything else, and removes work folders of
// runs that no longer exist. An uncommitted transaction removes its work folder and any folder it
// created when it is destroyed. Throws MuxError.
class DiscTransaction
{
public:
    // Locks the destination, repairs what an earlier run left, makes the work folder and checks
    // that needBytes fit on the destination's file system. step receives one line per thing done
    // worth telling.
    DiscTransaction(const QString &destination, qint64 needBytes, const std::function<void(const QString &)> &step = {});
    ~DiscTransaction();
    DiscTransaction(const DiscTransaction &) = delete;
    DiscTransaction &operator=(const DiscTransaction &) = delete;

    const QString &destination() const { return m_destination; }
    QString workFolder() const { return m_work; }
    QString workPath(const QString &name) const { return workFolder() + QLatin1Char('/') + name; }

    // Replaces the disc files in the destination with the disc files of videoTsFolder (inside the work
    // folder; anything else there stays out) and syncs the destination; returns the names moved in.
    QStringList commit(const QString &videoTsFolder);

    // Bytes kept free beyond needBytes on a file system of this block size: every file's last block,
    // the IFO and BUP files, the logs and stills of the work folder, and a share of the estimate.
    static qint64 spaceMargin(qint64 needBytes, qint64 blockSize);

    // Called with 0, 1, 2... before each rename of commit() and once after the last; tests use it to end
    // the process there.
    static void setCommitHook(std::function<void(int)> hook);

    // Only for a process about to exit (the stop-signal handler). holdAll() waits for a commit in
    // progress to finish; after it no transaction can start or end, so a build its children's end
    // unwinds keeps its transaction. abandonAll() (holding them first if need be) then removes the
    // work folders of every transaction of this process and releases their locks. Returns one line
    // per destination saying what it now holds.
    static void holdAll();
    static QStringList abandonAll();

private:
    void lockDestination();
    void repairLeftovers();
    void makeWorkFolder();
    void cleanUpLocked();
    QList<JournalEntry> newDiscFiles(int fromFd, const QString &from, QStringList &leftOut) const;
    void switchFiles(const Journal &j, int fromFd, int asideFd, int workFd);
    QString syncDestination() const;

    QString m_destination;
    std::function<void(const QString &)> m_step;
    UniqueFd m_destFd;
    QString m_work;
    QByteArray m_workName;
    UniqueFd m_workLockFd;
    UniqueFd m_lockFd;
    QStringList m_createdFolders;
    bool m_committed = false;
    bool m_inCommit = false;
};

// True for the VIDEO_TS file names a build writes or replaces.
bool isDiscFileName(const QString &name);

// True for the name of a work folder of corvala-mux (".corvala-mux-<pid>-XXXXXX").
bool isWorkFolderName(const QString &name);

} // namespace corvala::mux
