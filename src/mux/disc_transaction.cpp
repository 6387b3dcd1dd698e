/*
 * Carries out a build's file changes so that they can be undone until the last file has moved. The
 * constructor notes which parent folders are missing, creates them, checks the free space and
 * opens a work folder beside the destination. commit() then renames old disc files into that work
 * folder and new ones out of it, keeping lists so that a failed rename rolls both back. cleanUp()
 * serves the destructor and the constructor's own failure paths.
 */
#include "mux/disc_transaction.h"

#include "mux/mux_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTemporaryDir>

namespace corvala::mux {

// The pattern is anchored at both ends, so vts_01_1.vob matches but VTS_01_10.VOB and
// VTS_01_1.VOB.bak do not.
bool isDiscFileName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^(VIDEO_TS\\.(IFO|BUP|VOB)|VTS_\\d\\d_\\d\\.(IFO|BUP|VOB))$"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re.match(name).hasMatch();
}

DiscTransaction::DiscTransaction(const QString &destination, qint64 needBytes,
                                 const std::function<void(const QString &)> &step)
    : m_destination(QDir::cleanPath(QFileInfo(destination).absoluteFilePath())), m_step(step)
{
    const QFileInfo dest(m_destination);
    if (dest.exists() && !dest.isDir())
        throw MuxError(QStringLiteral("The destination %1 exists and is not a folder.").arg(m_destination));
    const QString parent = dest.absolutePath();
    // Remember which folders this build creates, to remove them again if it fails.
    QString missing = parent;
    // Climbs to the nearest existing folder. If only /a exists and /a/b/c is wanted, the list
    // becomes /a/b, /a/b/c, outermost first.
    while (!QFileInfo::exists(missing)) {
        m_createdFolders.prepend(missing);
        missing = QFileInfo(missing).absolutePath();
    }
    if (!QDir().mkpath(parent))
        throw MuxError(QStringLiteral("The folder %1 cannot be created.").arg(parent));
    const QStorageInfo storage(parent);
    const qint64 need = needBytes + 64LL * 1024 * 1024;
    if (storage.isValid() && storage.bytesAvailable() >= 0 && storage.bytesAvailable() < need) {
        // A constructor that throws gets no destructor call, so the created folders must be
        // removed by hand here.
        cleanUp();
        throw MuxError(QStringLiteral("%1 has %2 MB free; this disc needs about %3 MB.")
                           .arg(parent)
                           .arg(storage.bytesAvailable() / 1000000)
                           .arg(need / 1000000));
    }
    m_work = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/.corvala-mux-XXXXXX"));
    if (!m_work->isValid()) {
        const QString why = m_work->errorString();
        cleanUp();
        throw MuxError(QStringLiteral("No work folder can be made in %1 (%2).").arg(parent, why));
    }
    if (m_step)
        m_step(QStringLiteral("Working in %1").arg(m_work->path()));
}

DiscTransaction::~DiscTransaction()
{
    cleanUp();
}

QString DiscTransaction::workFolder() const
{
    return m_work ? m_work->path() : QString();
}

QStringList DiscTransaction::commit(const QString &from)
{
    const QStringList names = QDir(from).entryList(QDir::Files, QDir::Name);
    // Checked before anything is touched, so an empty result cannot push the old disc aside.
    if (names.isEmpty())
        throw MuxError(QStringLiteral("dvdauthor wrote no files."), QStringLiteral("dvdauthor"));
    if (m_step)
        m_step(QStringLiteral("Moving the files into %1").arg(m_destination));
    // Must be read before mkpath(), since undo() removes the folder only if this call created it.
    const bool existed = QFileInfo::exists(m_destination);
    if (!QDir().mkpath(m_destination))
        throw MuxError(QStringLiteral("The destination folder %1 cannot be created.").arg(m_destination));
    // Disc files of an earlier build go aside first, so nothing stale is left and a failure can undo.
    const QString aside = workPath(QStringLiteral("replaced"));
    QDir().mkpath(aside);
    QStringList movedAside, movedIn;
    // New files leave first to free their names, because QFile::rename does not overwrite. The
    // lists hold completed renames only.
    auto undo = [&] {
        for (const QString &n : movedIn)
            QFile::rename(m_destination + QLatin1Char('/') + n, from + QLatin1Char('/') + n);
        for (const QString &n : movedAside)
            QFile::rename(aside + QLatin1Char('/') + n, m_destination + QLatin1Char('/') + n);
        if (!existed)
            QDir().rmdir(m_destination);
    };
    for (const QString &n : QDir(m_destination).entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!isDiscFileName(n))
            continue;
        if (!QFile::rename(m_destination + QLatin1Char('/') + n, aside + QLatin1Char('/') + n)) {
            undo();
            throw MuxError(QStringLiteral("The old disc file %1 in %2 cannot be replaced.").arg(n, m_destination));
        }
        movedAside << n;
    }
    for (const QString &n : names) {
        if (!QFile::rename(from + QLatin1Char('/') + n, m_destination + QLatin1Char('/') + n)) {
            undo();
            throw MuxError(QStringLiteral("The file %1 cannot be moved into %2.").arg(n, m_destination));
        }
        movedIn << n;
    }
    // Set before the work folder goes, and the replaced files with it; from here cleanUp() keeps
    // the created folders.
    m_committed = true;
    m_work.reset();
    return names;
}

void DiscTransaction::cleanUp()
{
    m_work.reset(); // removes the work folder and everything in it
    if (m_committed)
        return;
    // Deepest folder first, after the work folder inside has gone. rmdir refuses a folder that is
    // not empty, so other content survives.
    for (auto it = m_createdFolders.crbegin(); it != m_createdFolders.crend(); ++it)
        QDir().rmdir(*it);
    m_createdFolders.clear();
}

} // namespace corvala::mux
