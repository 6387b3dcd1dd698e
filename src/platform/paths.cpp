#include "platform/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace corvala {

bool isTitleSeparator(QChar c)
{
    return c == kSep;
}

QString findFileIgnoringCase(const QString &folder, const QString &name)
{
    const QDir dir(folder);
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
    return text.right(4).toLower();
}

} // namespace corvala
