#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace corvala::mux {

// A build failure in plain words, with the tool that failed and its last output lines.
class MuxError : public std::runtime_error
{
public:
    explicit MuxError(const QString &message, const QString &tool = {}, const QStringList &toolOutput = {})
        : std::runtime_error(message.toStdString()), m_message(message), m_tool(tool), m_output(toolOutput)
    {
    }
    const QString &message() const { return m_message; }
    const QString &tool() const { return m_tool; }
    const QStringList &toolOutput() const { return m_output; }

private:
    QString m_message;
    QString m_tool;
    QStringList m_output;
};

// Thrown inside a build when the user cancels it.
class Cancelled : public std::exception
{
};

} // namespace corvala::mux
