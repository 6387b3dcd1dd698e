/*
 * Finds an installed DVD player and starts it on a disc without staying tied to it. A search of
 * the PATH folders yields a DiscPlayer, whose name selects the form of the arguments and whose
 * program is what a starter launches.
 */
#include "mux/run/disc_player.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

namespace corvala::mux {

namespace {

// program in one of the folders of pathVariable, as execvp would find it; empty when in none.
QString onPath(const QString &program, const QString &pathVariable)
{
    // Empty parts are skipped, so "/usr/bin::/bin" searches two folders and not the current one.
    for (const QString &folder : pathVariable.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QFileInfo candidate(QDir(folder).absoluteFilePath(program));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return {};
}

} // namespace

std::optional<DiscPlayer> findDiscPlayer(const QString &pathVariable)
{
    static const QList<DiscPlayer> known{{QStringLiteral("VLC"), QStringLiteral("vlc")},
                                         {QStringLiteral("mpv"), QStringLiteral("mpv")}};
    // The order of the list decides, not that of the folders: a VLC in the last folder beats an
    // mpv in the first.
    for (const DiscPlayer &p : known) {
        const QString program = onPath(p.program, pathVariable);
        if (!program.isEmpty())
            return DiscPlayer{p.name, program};
    }
    return std::nullopt;
}

std::optional<DiscPlayer> findDiscPlayer()
{
    return findDiscPlayer(qEnvironmentVariable("PATH"));
}

QStringList discPlayerArguments(const DiscPlayer &player, const QString &disc)
{
    const QString path = QDir::cleanPath(QFileInfo(disc).absoluteFilePath());
    if (player.name == QLatin1String("mpv"))
        return {QStringLiteral("dvd://"), QStringLiteral("--dvd-device=") + path};
    // VLC reads the location as a URL path: '#', '@', '%' and the rest stay part of the file name.
    return {QStringLiteral("dvd://") + QString::fromLatin1(QUrl::toPercentEncoding(path, "/"))};
}

qint64 SystemStarter::startDetached(const QString &program, const QStringList &arguments)
{
    qint64 pid = 0;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Without these the player would share this process's standard streams and could write into
    // its terminal.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    return process.startDetached(&pid) ? pid : 0;
}

} // namespace corvala::mux
