#pragma once

#include <QComboBox>
#include <QString>
#include <QStringList>

namespace corvala {

// The chooser's drive list. Its own class so that screen readers hear it by its name, not its entry.
class DriveBox : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;
};

// Entries of the chooser's drive list on POSIX: "/", the home folder and the volumes mounted under
// /media, /mnt and /run/media. An entry's text is a folder path; "/" is the root.
QStringList driveEntries();

// The entry that holds path: the longest entry that is path itself or one of its parent folders.
QString driveOf(const QString &path, const QStringList &entries);

// The folder path an entry's text names, with a separator at the end: "/" stays "/", "/home/a" gives "/home/a/".
QString driveFolderText(const QString &entry);

} // namespace corvala
