/*
 * Lists the root, the home folder and volumes mounted under three base folders, then maps a path
 * back to the entry that holds it; the root is both the first entry and the fallback match.
 */
#include "ui/file_chooser/drive_list.h"

#include "platform/paths.h"

#include <QDir>
#include <QStorageInfo>

namespace corvala {

QStringList driveEntries()
{
    QStringList entries{kSepString};
    const QString home = QDir::cleanPath(QDir::homePath());
    if (home != kSepString)
        entries << home;
    QStringList mounts;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        const QString root = QDir::cleanPath(volume.rootPath());
        for (const char *base : {"/media/", "/mnt/", "/run/media/"})
            if (root.startsWith(QLatin1String(base)) && !mounts.contains(root) && !entries.contains(root))
                mounts << root;
    }
    mounts.sort(Qt::CaseInsensitive);
    return entries + mounts;
}

QString driveOf(const QString &path, const QStringList &entries)
{
    const QString p = QDir::cleanPath(path);
    QString best = kSepString;
    // The added separator keeps "/home/a" from claiming "/home/ab". The root needs no match of its
    // own, since best starts as the root.
    for (const QString &e : entries)
        if ((p == e || p.startsWith(e + kSep)) && e.size() > best.size())
            best = e;
    return best;
}

QString driveFolderText(const QString &entry)
{
    return entry.endsWith(kSep) ? entry : entry + kSep;
}

} // namespace corvala
