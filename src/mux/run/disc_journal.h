#pragma once

#include "mux/run/owned_files.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace corvala::mux {

// The folder of a work folder that holds the old disc's files during a commit.
extern const QString kReplacedFolder;

// The journal of a commit: where the new files are and which files move out and in, by identity.
struct JournalEntry
{
    QString name;
    FileIdentity id;
};

struct Journal
{
    QString from; // relative to the work folder
    QList<JournalEntry> oldFiles;
    QList<JournalEntry> newFiles;
};

QByteArray encodeJournal(const Journal &j);
// nullopt for anything but a whole journal of disc file names.
std::optional<Journal> decodeJournal(const QByteArray &bytes);
// Writes the journal into the work folder workFd (named work in messages) and syncs it. Throws MuxError.
void writeJournal(int workFd, const QString &work, const Journal &j);

// What an earlier run's work folder says about the destination; moves files back where needed, and only
// files whose device, inode and size are the ones its journal recorded. Returns a line for the user, or
// an empty text when the folder held no unfinished switch. Throws MuxError when the folder cannot be trusted.
QString repairFrom(int destFd, const QString &destination, int workFd, const QString &work);

} // namespace corvala::mux
