#pragma once

#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace corvala::mux {

// Process ids of the running children, so that a cancel can end them all.
class ChildRegistry
{
public:
    void add(pid_t pid);
    void remove(pid_t pid);
    // Sends SIGKILL to every registered child and its process group.
    void killAll();

private:
    std::mutex m_mutex;
    std::set<pid_t> m_pids;
};

// What the watchdog decided about a child.
struct ChildStall
{
    std::atomic<bool> stalled{false};
    std::atomic<bool> waitedForUs{false}; // it was waiting on the pipe we feed
    std::mutex mutex;
    QString message;
};

// A child started from an argument list (no shell) with its standard streams set to given descriptors.
// It runs in its own process group and dies with this process, even when this process is killed.
// A child that does no useful work for stallTimeout() is ended: useful is what it writes to its output
// files (regular files it has open for writing, standard error aside), never CPU time or chatter. The
// note saying so ends its log, or is written to its standard error.
class ChildProcess
{
public:
    // As stdoutFd of start(): standard output goes into the log too.
    static constexpr int kToLog = -2;

    ChildProcess(QString program, QStringList arguments, ChildRegistry *registry = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Before start(): standard error goes into a log of which the last 64 KiB are kept and written to
    // logFile when the child ends (stderrFd of start() is then ignored).
    void setLog(const QString &logFile) { m_logFile = logFile; }
    // Before start(): run the program through a launcher and its arguments (the launcher then execs the
    // program with its arguments in the same process), where the launcher is installed; the child is
    // still named after the program.
    void setLauncher(QStringList launcher) { m_launcher = std::move(launcher); }
    // -1 keeps the parent's stream (stdin becomes /dev/null). Throws MuxError when it cannot start.
    void start(int stdinFd, int stdoutFd, int stderrFd, const QString &workingDirectory = {});
    // The pipe through which this process feeds the running child: when the child stalls with that pipe
    // empty, it was waiting for us, and the message names describeSource() (what we were reading).
    void setFeed(int writeFd, std::function<QString()> describeSource);
    // Waits for the end; returns the exit status, or 128 + signal number. What the child started and
    // left in its process group is ended with it.
    int wait();
    // Ends the child and its process group.
    void kill();
    // True once the child has ended (does not block); it is then reaped as by wait().
    bool poll();
    bool running() const { return m_pid > 0 && !m_done; }
    // True when the child was ended because it showed no progress.
    bool stalled() const { return m_stall->stalled.load(); }
    // Why it was ended then, naming the tool or the slow source.
    QString stallReason() const;
    // True when it was ended waiting for what we feed it: the message names our slow source.
    bool waitedForUs() const { return m_stall->waitedForUs.load(); }

private:
    // The launcher's and the program's paths and arguments; throws MuxError when the program is not installed.
    std::vector<QByteArray> commandLine() const;
    bool reap(bool block);

    QString m_program;
    QStringList m_arguments;
    QStringList m_launcher;
    ChildRegistry *m_registry;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = -1;
    QString m_logFile;
    std::shared_ptr<ChildStall> m_stall = std::make_shared<ChildStall>();
};

// How long a child may show no progress before it is ended: 120 s, or the seconds in the
// environment variable CORVALA_MUX_STALL_SECONDS (fractions allowed), or what was set here last.
std::chrono::milliseconds stallTimeout();
void setStallTimeout(std::chrono::milliseconds timeout);

// The message for a child ended for showing no progress, e.g.
// "dvdauthor showed no progress for 120 s and was ended.".
QString stallMessage(const QString &program);

// Ends every running child of this process and its process group at once.
void killAllChildren();
// From now on ChildProcess::start refuses to start anything (the process is stopping).
void refuseNewChildren();

// Runs program with arguments, standard output and error into logFile (its last 64 KiB); returns the exit
// status. A child ended for showing no progress leaves stallMessage() as the last line of its log.
int runTool(const QString &program, const QStringList &arguments, const QString &logFile, ChildRegistry *registry);

// The last lines of a tool's log, without dvdauthor's harmless timestamp notes.
QStringList lastLogLines(const QString &logFile, int count = 12);

} // namespace corvala::mux
