/*
 * Chooses the folder for the program's state and looks up files and tools by name. stateFolder()
 * relies on portableCopy(), which tests whether the program folder can be written.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace corvala {

bool isTitleSeparator(QChar c)
{
    return c == kSep;
}

namespace {

// access() sees a read-only mount also for root, who ignores the mode bits.
bool folderWritable(const QString &folder)
{
#ifdef Q_OS_UNIX
    // Creating a file in a folder needs search permission as well as write permission.
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
#else
    return QFileInfo(folder).isWritable();
#endif
}

} // namespace

bool portableCopy(const QString &programFolder)
{
    return !QFileInfo(programFolder).isDir() || folderWritable(programFolder);
}

QString stateFolder(const QString &programFolder)
{
    if (portableCopy(programFolder))
        return programFolder;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // Without a known configuration location the program folder is the fallback, even though it
    // cannot be written.
    if (config.isEmpty())
        return programFolder;
    return config + kSep + QStringLiteral("corvala");
}

QString findFileIgnoringCase(const QString &folder, const QString &name)
{
    const QDir dir(folder);
    // Hidden is needed for dot files, which QDir otherwise leaves out.
    const auto entries = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &entry : entries)
        if (entry.compare(name, Qt::CaseInsensitive) == 0)
            return entry;
    return {};
}

bool executableOnPath(const QString &name)
{
    return !QStandardPaths::findExecutable(name).isEmpty();
}

QString ending4(const QString &text)
{
    // "Song.WAV" gives ".wav", "a.flac" gives "flac" without the dot, and shorter text comes back
    // whole.
    return text.right(4).toLower();
}

} // namespace corvala
