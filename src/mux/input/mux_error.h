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

    // A fault the check of a written disc found (reason in lower case, without a full stop).
    static MuxError foundByCheck(const QString &reason, int track = 0)
    {
        MuxError e(reason, {}, {}, track);
        e.m_check = true;
        return e;
    }
    bool isCheckFault() const { return m_check; }

private:
    QString m_reason;
    QString m_tool;
    QStringList m_output;
    int m_track = 0;
    bool m_check = false;
};

// Thrown inside a run when the user stops it: not a failure, so not a MuxError.
class Cancelled : public std::exception
{
};

} // namespace corvala::mux
