#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace corvala::mux {

// A build failure: the reason in plain words, the track it concerns (0: the whole disc),
// the tool that failed (empty: our own code) and that tool's last output lines.
class MuxError : public std::runtime_error
{
public:
    explicit MuxError(const QString &reason, const QString &tool = {}, const QStringList &toolOutput = {},
                      int track = 0)
        : std::runtime_error(reason.toStdString()), m_reason(reason), m_tool(tool), m_output(toolOutput), m_track(track)
    {
    }
    const QString &reason() const { return m_reason; }
    // The reason; kept for callers that show it as it is.
    const QString &message() const { return m_reason; }
    const QString &tool() const { return m_tool; }
    const QStringList &toolOutput() const { return m_output; }
    int track() const { return m_track; }
    // The same failure, now known to concern track (unless it already names one).
    MuxError forTrack(int track) const
    {
        return MuxError(m_reason, m_tool, m_output, m_track ? m_track : track);
    }

private:
    QString m_reason;
    QString m_tool;
    QStringList m_output;
    int m_track = 0;
};

// Thrown inside a build when the user cancels it.
class Cancelled : public std::exception
{
};

} // namespace corvala::mux
