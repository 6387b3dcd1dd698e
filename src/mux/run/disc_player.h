#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace corvala::mux {

// An installed program that plays a DVD from a folder or an image.
struct DiscPlayer
{
    QString name;    // as the user knows it: "VLC", "mpv"
    QString program; // absolute path of the executable
};

// The first DVD player found in the folders of pathVariable (a PATH value): VLC, else mpv.
std::optional<DiscPlayer> findDiscPlayer(const QString &pathVariable);
// The same over this process's PATH.
std::optional<DiscPlayer> findDiscPlayer();

// The arguments that make player play the disc at disc (a VIDEO_TS folder's parent, or an image)
// from first play: VLC "dvd:///path" with the path percent-encoded, mpv "dvd://" "--dvd-device=path".
QStringList discPlayerArguments(const DiscPlayer &player, const QString &disc);

// Starts programs detached from this process; the window owns the real one, tests pass a recorder.
class DetachedStarter
{
public:
    virtual ~DetachedStarter() = default;
    // Starts program with arguments (no shell); returns its process id, 0 when it could not start.
    virtual qint64 startDetached(const QString &program, const QStringList &arguments) = 0;
};

// QProcess::startDetached.
class SystemStarter : public DetachedStarter
{
public:
    qint64 startDetached(const QString &program, const QStringList &arguments) override;
};

} // namespace corvala::mux
