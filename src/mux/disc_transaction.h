#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTemporaryDir;

namespace corvala::mux {

// The work folder of one build beside its destination, and the switch from the old disc to the new.
// Until commit() has finished, the destination keeps its old disc; an uncommitted transaction
// removes its work folder and any folder it created when it is destroyed. Throws MuxError.
class DiscTransaction
{
public:
    // Checks the destination, makes the work folder and checks that needBytes fit beside it.
    // step receives one line per thing done worth telling.
    DiscTransaction(const QString &destination, qint64 needBytes, const std::function<void(const QString &)> &step = {});
    ~DiscTransaction();
    DiscTransaction(const DiscTransaction &) = delete;
    DiscTransaction &operator=(const DiscTransaction &) = delete;

    const QString &destination() const { return m_destination; }
    QString workFolder() const;
    QString workPath(const QString &name) const { return workFolder() + QLatin1Char('/') + name; }

    // Replaces the disc files in the destination with the files of videoTsFolder (inside the work
    // folder); returns the names moved in.
    QStringList commit(const QString &videoTsFolder);

private:
    void cleanUp();

    QString m_destination;
    std::function<void(const QString &)> m_step;
    std::unique_ptr<QTemporaryDir> m_work;
    QStringList m_createdFolders;
    bool m_committed = false;
};

// True for the VIDEO_TS file names a build writes or replaces.
bool isDiscFileName(const QString &name);

} // namespace corvala::mux
