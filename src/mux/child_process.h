#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <mutex>
#include <set>

namespace corvala::mux {

// Process ids of the running children, so that a cancel can end them all.
class ChildRegistry
{
public:
    void add(pid_t pid);
    void remove(pid_t pid);
    // Sends SIGKILL to every registered child.
    void killAll();

private:
    std::mutex m_mutex;
    std::set<pid_t> m_pids;
};

// A child started from an argument list (no shell) with its standard streams set to given descriptors.
class ChildProcess
{
public:
    ChildProcess(QString program, QStringList arguments, ChildRegistry *registry = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // -1 keeps the parent's stream (stdin becomes /dev/null). Throws MuxError when it cannot start.
    void start(int stdinFd, int stdoutFd, int stderrFd, const QString &workingDirectory = {});
    // Waits for the end; returns the exit status, or 128 + signal number.
    int wait();
    void kill();
    // True once the child has ended (does not block).
    bool poll();
    bool running() const { return m_pid > 0 && !m_done; }
    pid_t pid() const { return m_pid; }
    const QString &program() const { return m_program; }
    // "ffmpeg -i a b" with every argument shell-quoted; for messages only.
    QString commandLine() const;

private:
    QString m_program;
    QStringList m_arguments;
    ChildRegistry *m_registry;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = -1;
};

// Runs program with arguments, standard output and error into logFile; returns the exit status.
int runTool(const QString &program, const QStringList &arguments, const QString &logFile, ChildRegistry *registry);

// The last lines of a tool's log, without dvdauthor's harmless timestamp notes.
QStringList lastLogLines(const QString &logFile, int count = 12);

} // namespace corvala::mux
