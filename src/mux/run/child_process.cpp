/*
 * Starts child programs with fork and exec, collects their logs and ends those that stop making
 * progress. start() hands each child to one watchdog thread shared by the process and learns
 * through a pipe whether the exec worked. That thread drains the log pipes and kills a child whose
 * output signature stays unchanged for the stall limit. wait(), poll() and a failed start end in
 * reap(), which unregisters the child before its process id is freed. The verdict reaches the
 * caller through a shared ChildStall.
 */
#include "mux/run/child_process.h"

#include "mux/run/child_progress.h"
#include "mux/input/mux_error.h"
#include "platform/unique_fd.h"
#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace corvala::mux {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<qint64> g_stallMs{-1}; // -1: not read yet

// The environment is read at the first call and the result kept. A value of 0.5 gives 500 ms; text
// that is no number, zero, a negative value or 1e7 and above leave 120000.
qint64 stallMs()
{
    qint64 ms = g_stallMs.load();
    if (ms >= 0)
        return ms;
    ms = 120000;
    bool ok = false;
    const double seconds = qEnvironmentVariable("CORVALA_MUX_STALL_SECONDS").toDouble(&ok);
    if (ok && seconds > 0 && seconds < 1e7)
        ms = qint64(seconds * 1000.0);
    qint64 expected = -1;
    // Swaps only while the value is still -1, so a setStallTimeout() that ran meanwhile wins over
    // the environment.
    g_stallMs.compare_exchange_strong(expected, ms);
    return g_stallMs.load();
}

QString secondsText(qint64 ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(double(ms) / 1000.0, 'f', 1);
}

constexpr qsizetype kLogKeep = 64 * 1024;

// Ends a child and every process of its group: what it started goes with it. The child itself is
// signalled too, for the moment before it has made its group.
void endGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

// Watches every running child; ends one that does no useful work for the stall timeout, and keeps the
// last 64 KiB of the logs it reads.
class Watchdog
{
public:
    static Watchdog &instance()
    {
        static Watchdog *w = new Watchdog; // never destroyed: its thread may outlive main()
        return *w;
    }

    void add(pid_t pid, const QString &program, UniqueFd noteFd, UniqueFd logRead, const QString &logFile,
             std::shared_ptr<ChildStall> stall)
    {
        std::lock_guard lock(m_mutex);
        Entry &e = m_children[pid];
        e.program = program;
        e.noteFd = std::move(noteFd);
        e.logRead = std::move(logRead);
        e.logFile = logFile;
        e.stall = std::move(stall);
        e.since = Clock::now();
        if (!m_started) {
            m_started = true;
            ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK);
            std::thread([this] { loop(); }).detach();
        }
        // The thread may be asleep in poll() with a list that lacks the new log pipe; waking it
        // makes it build another.
        wakeLocked();
    }

    // The descriptor is borrowed, not owned. describe runs later on the watchdog thread with
    // m_mutex held, so it must not call back into the watchdog, whose mutex is not recursive.
    void setFeed(pid_t pid, int fd, std::function<QString()> describe)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_children.find(pid);
        if (it == m_children.end())
            return;
        it->second.feedFd = fd;
        it->second.describe = std::move(describe);
    }

    // The child has been reaped: what is left of its log goes to its file.
    void remove(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_children.find(pid);
        if (it == m_children.end())
            return;
        Entry &e = it->second;
        e.noteFd.reset();
        // Bytes still in the pipe would be lost with it, so the drain comes before the close, and
        // the note after the drain.
        if (e.logRead.valid()) {
            drain(e);
            e.tail += e.note;
            e.logRead.reset();
            const UniqueFd fd(::open(QFile::encodeName(e.logFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (fd.valid())
                [[maybe_unused]] const ssize_t w = ::write(fd.get(), e.tail.constData(), size_t(e.tail.size()));
        }
        m_children.erase(it);
        wakeLocked();
    }

    // Signals only: an entry stays until reap() calls remove(), which happens before the process
    // id is freed, so no id here belongs to a stranger.
    void killAll()
    {
        std::lock_guard lock(m_mutex);
        for (const auto &c : m_children)
            endGroup(c.first);
    }

    void wake()
    {
        std::lock_guard lock(m_mutex);
        wakeLocked();
    }

private:
    struct Entry
    {
        QString program;
        UniqueFd noteFd;
        UniqueFd logRead; // non-blocking read end of the child's log pipe
        // Set at end of file. poll() would report a pipe without writers at once every time, so
        // the loop leaves it out from then on.
        bool logEnded = false;
        QString logFile;
        QByteArray tail;  // the log's last kLogKeep bytes
        QByteArray note;  // why the watchdog ended it
        std::shared_ptr<ChildStall> stall;
        std::optional<QByteArray> last;
        Clock::time_point since;
        int feedFd = -1;
        std::function<QString()> describe;
    };

    // Needs m_mutex held. The write never blocks; on a full pipe the byte is dropped, but a full
    // pipe wakes the reader anyway.
    void wakeLocked()
    {
        if (m_wake[1] >= 0) {
            const char b = 0;
            [[maybe_unused]] const ssize_t w = ::write(m_wake[1], &b, 1);
        }
    }

    // The read end is non-blocking, so an empty pipe ends the loop with an error instead of
    // holding up the thread under m_mutex. With 60 KiB kept, a read of 10 KiB drops the oldest 6
    // KiB.
    static void drain(Entry &e)
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(e.logRead.get(), buf, sizeof buf);
            if (n > 0) {
                e.tail.append(buf, n);
                if (e.tail.size() > kLogKeep)
                    e.tail.remove(0, e.tail.size() - kLogKeep);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                e.logEnded = true;
            return;
        }
    }

    // Message and flag are set before the kill, in that order, so a wait() that returns because of
    // it finds both.
    void end(pid_t pid, Entry &e, const QString &message)
    {
        {
            std::lock_guard lock(e.stall->mutex);
            e.stall->message = message;
        }
        e.stall->stalled.store(true);
        endGroup(pid);
        const QByteArray note = "\ncorvala-mux: " + message.toLocal8Bit() + "\n";
        if (e.logRead.valid()) {
            e.note = note; // the log's last line, once what it wrote before is read
        } else if (e.noteFd.valid()) {
            [[maybe_unused]] const ssize_t w = ::write(e.noteFd.get(), note.constData(), size_t(note.size()));
        }
    }

    void loop()
    {
        std::unique_lock lock(m_mutex);
        auto lastCheck = Clock::now();
        for (;;) {
            const qint64 limit = stallMs();
            // A quarter of the limit, kept within 20 ms and 1 s: the 120 s default is checked
            // about every second, a limit of 200 ms about every 50 ms.
            const auto period = std::chrono::milliseconds(std::clamp<qint64>(limit / 4, 20, 1000));
            std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
            for (const auto &c : m_children)
                if (c.second.logRead.valid() && !c.second.logEnded)
                    fds.push_back({c.second.logRead.get(), POLLIN, 0});
            lock.unlock();
            ::poll(fds.data(), nfds_t(fds.size()), int(period.count()));
            lock.lock();
            char buf[256];
            while (::read(m_wake[0], buf, sizeof buf) > 0) {
            }
            for (auto &c : m_children)
                if (c.second.logRead.valid() && !c.second.logEnded)
                    drain(c.second);
            const auto now = Clock::now();
            if (now - lastCheck < period)
                continue;
            lastCheck = now;
            for (auto &[pid, e] : m_children) {
                // Already ended but not yet reaped; a second verdict would replace the first
                // message.
                if (e.stall->stalled.load())
                    continue;
                const std::optional<QByteArray> sig = outputSignature(pid);
                if (!sig)
                    continue; // ended; its waiter reaps it
                // Any change restarts the clock: with a 120 s limit, a child whose file last grew
                // at second 30 is ended at about second 150. An empty signature compares like any
                // other, so a child with no output file open runs into the limit too.
                if (!e.last || *sig != *e.last) {
                    e.last = sig;
                    e.since = now;
                    continue;
                }
                if (now - e.since < std::chrono::milliseconds(limit))
                    continue;
                // Sitting in read() on the empty pipe we feed, the child was waiting for us.
                int queued = -1;
                // An empty pipe alone proves little, as the child may hang elsewhere; it must also
                // sit in a read on that very pipe.
                if (e.feedFd >= 0 && e.describe && ::ioctl(e.feedFd, FIONREAD, &queued) == 0 && queued == 0
                    && waitingOnFeed(pid, e.feedFd)) {
                    e.stall->waitedForUs.store(true);
                    end(pid, e, QStringLiteral("%1 delivered nothing for %2 s; %3 was waiting for it and was ended.")
                                    .arg(e.describe(), secondsText(limit), e.program));
                } else
                    end(pid, e, stallMessage(e.program));
            }
        }
    }

    std::mutex m_mutex;
    std::map<pid_t, Entry> m_children;
    bool m_started = false;
    int m_wake[2] = {-1, -1};
};

} // namespace

std::chrono::milliseconds stallTimeout()
{
    return std::chrono::milliseconds(stallMs());
}

void setStallTimeout(std::chrono::milliseconds timeout)
{
    // At least 1, because a negative value would mean "not read yet" and bring the environment
    // back.
    g_stallMs.store(std::max<qint64>(1, timeout.count()));
    Watchdog::instance().wake();
}

QString stallMessage(const QString &program)
{
    return QStringLiteral("%1 showed no progress for %2 s and was ended.").arg(program, secondsText(stallMs()));
}

namespace {
std::atomic<bool> g_refuseChildren{false};
}

// When stopping, call refuseNewChildren() first: a start() that is under way then sees the flag
// after registering and ends its own child.
void killAllChildren()
{
    Watchdog::instance().killAll();
}

void refuseNewChildren()
{
    g_refuseChildren.store(true);
}

void ChildRegistry::add(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    m_pids.insert(pid);
}

void ChildRegistry::remove(pid_t pid)
{
    std::lock_guard lock(m_mutex);
    m_pids.erase(pid);
}

void ChildRegistry::killAll()
{
    std::lock_guard lock(m_mutex);
    for (pid_t pid : m_pids)
        endGroup(pid);
}

ChildProcess::ChildProcess(QString program, QStringList arguments, ChildRegistry *registry)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_registry(registry)
{
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        kill();
        wait();
    }
}

namespace {

// What the child does between fork and exec: only async-signal-safe calls.
struct ChildSetup
{
    char *const *argv;
    const char *cwd; // nullptr: stays
    int stdinFd, stdoutFd, stderrFd;
    int report; // errno goes here when the exec fails
    pid_t parent;
};

// Does not return: the exec replaces the process, or errno goes to the report pipe and the child
// exits with 127. The pipe is close-on-exec, so a successful exec shows as end of file in start().
[[noreturn]] void execChild(const ChildSetup &c)
{
    // Dies with this process even on SIGKILL; a parent that is already gone means: stop.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != c.parent)
        ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    int err = 0;
    if (c.stdinFd >= 0) {
        if (::dup2(c.stdinFd, 0) < 0)
            err = errno;
    } else {
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0)
            err = errno;
        // When descriptor 0 was closed, open() returns 0 itself, which must stay open.
        if (null > 0)
            ::close(null);
    }
    if (!err && c.stdoutFd >= 0 && ::dup2(c.stdoutFd, 1) < 0)
        err = errno;
    if (!err && c.stderrFd >= 0 && ::dup2(c.stderrFd, 2) < 0)
        err = errno;
    if (!err && c.cwd && ::chdir(c.cwd) != 0)
        err = errno;
    if (!err) {
        ::execve(c.argv[0], c.argv, environ);
        err = errno;
    }
    [[maybe_unused]] const ssize_t w = ::write(c.report, &err, sizeof err);
    ::_exit(127);
}

} // namespace

// A name with a slash is taken as it stands, a bare one is looked up in PATH. A launcher that is
// not found is left out, while a bare program name that is not found throws.
std::vector<QByteArray> ChildProcess::commandLine() const
{
    QString exe = m_program;
    if (!exe.contains(QLatin1Char('/')))
        exe = QStandardPaths::findExecutable(m_program);
    if (exe.isEmpty())
        throw MuxError(QStringLiteral("The program %1 is not installed.").arg(m_program), m_program);
    std::vector<QByteArray> args;
    const QString launcher = m_launcher.isEmpty() ? QString() : QStandardPaths::findExecutable(m_launcher.first());
    if (!launcher.isEmpty()) {
        args.push_back(QFile::encodeName(launcher));
        for (const QString &a : m_launcher.mid(1))
            args.push_back(a.toLocal8Bit());
    }
    args.push_back(QFile::encodeName(exe));
    for (const QString &a : m_arguments)
        args.push_back(a.toLocal8Bit());
    return args;
}

// Linux sends the parent-death signal when the thread that forked ends, so the calling thread must
// outlive the child. A failed start leaves no child behind: it is reaped before the throw.
void ChildProcess::start(int stdinFd, int stdoutFd, int stderrFd, const QString &workingDirectory)
{
    auto refused = [this] {
        return MuxError(QStringLiteral("corvala-mux is stopping; %1 was not started.").arg(m_program), m_program);
    };
    auto cannotStart = [this](int err) {
        return MuxError(QStringLiteral("The program %1 could not be started (%2).").arg(m_program, errnoText(err)), m_program);
    };
    if (g_refuseChildren.load())
        throw refused();
    // Everything the child needs is made before fork.
    std::vector<QByteArray> args = commandLine();
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray cwd = QFile::encodeName(workingDirectory);
    int reportPipe[2];
    if (::pipe2(reportPipe, O_CLOEXEC) != 0)
        throw cannotStart(errno);
    UniqueFd reportRead(reportPipe[0]), reportWrite(reportPipe[1]);
    // A logged child writes into a pipe that the watchdog reads.
    UniqueFd logRead, logWrite;
    if (!m_logFile.isEmpty()) {
        int log[2];
        if (::pipe2(log, O_CLOEXEC) != 0)
            throw cannotStart(errno);
        logRead.reset(log[0]);
        logWrite.reset(log[1]);
        ::fcntl(logRead.get(), F_SETFL, O_NONBLOCK);
        stderrFd = logWrite.get();
        if (stdoutFd == kToLog)
            stdoutFd = logWrite.get();
    }
    if (stdoutFd == kToLog)
        stdoutFd = -1;
    // A copy of the child's standard error for the watchdog's note, usable even after the caller
    // closes its own.
    UniqueFd noteFd(logRead.valid() ? -1 : ::fcntl(stderrFd >= 0 ? stderrFd : 2, F_DUPFD_CLOEXEC, 3));
    const ChildSetup setup{argv.data(), workingDirectory.isEmpty() ? nullptr : cwd.constData(), stdinFd, stdoutFd,
                           stderrFd, reportWrite.get(), ::getpid()};
    const pid_t pid = ::fork();
    if (pid == 0)
        execChild(setup);
    // While the parent holds a write end, neither the report pipe nor the log pipe can reach end
    // of file.
    reportWrite.reset();
    logWrite.reset();
    if (pid < 0)
        throw cannotStart(errno);
    ::setpgid(pid, pid); // also here, so that a kill of the group works at once
    m_pid = pid;
    m_done = false;
    m_stall = std::make_shared<ChildStall>();
    if (m_registry)
        m_registry->add(pid);
    Watchdog::instance().add(pid, QFileInfo(m_program).fileName(), std::move(noteFd), std::move(logRead), m_logFile, m_stall);
    // Registered before this look: a stop that began meanwhile has ended the child, or it is ended here.
    const bool stopping = g_refuseChildren.load();
    if (stopping)
        endGroup(pid);
    int err = 0;
    ssize_t got;
    // Waits until the exec has happened or failed: no bytes mean the write end closed, a whole int
    // is the errno.
    do
        got = ::read(reportRead.get(), &err, sizeof err);
    while (got < 0 && errno == EINTR);
    // Clearing m_pid makes a later wait() return -1 instead of the status of this child.
    if (got == sizeof err || stopping) {
        reap(true);
        m_pid = -1;
        throw stopping ? refused() : cannotStart(err);
    }
}

void ChildProcess::setFeed(int writeFd, std::function<QString()> describeSource)
{
    if (running())
        Watchdog::instance().setFeed(m_pid, writeFd, std::move(describeSource));
}

QString ChildProcess::stallReason() const
{
    std::lock_guard lock(m_stall->mutex);
    return m_stall->message;
}

int ChildProcess::wait()
{
    if (m_pid <= 0)
        return -1;
    reap(true);
    return m_status;
}

bool ChildProcess::poll()
{
    return m_pid <= 0 || reap(false);
}

// The ended child stays a zombie until the end of this: its group's id cannot be taken meanwhile, so
// what is left of the group is ended without hitting a stranger, and no cancel or stop signals a
// reaped id.
bool ChildProcess::reap(bool block)
{
    if (m_done)
        return true;
    // Zeroed because waitid() with WNOHANG also returns 0 for a child that still runs; si_pid then
    // stays 0.
    siginfo_t info{};
    int r;
    do
        r = ::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == 0)
        return false; // still running
    if (r == 0)
        endGroup(m_pid);
    // Both removals come before waitpid() frees the id, since either killAll() signals whatever
    // ids it holds. The watchdog's also writes the log, so that step is over by the time wait()
    // returns.
    if (m_registry)
        m_registry->remove(m_pid);
    Watchdog::instance().remove(m_pid);
    int status = 0;
    while (r == 0 && ::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r = -1;
            break;
        }
    }
    m_done = true;
    // Exit code 3 gives 3, an end by SIGKILL (9) gives 137, and a failed wait gives -1.
    m_status = r != 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
}

void ChildProcess::kill()
{
    if (running())
        endGroup(m_pid);
}

// Both outputs share one pipe, so the log has them in the order they were written.
int runTool(const QString &program, const QStringList &arguments, const QString &logFile, ChildRegistry *registry)
{
    ChildProcess child(program, arguments, registry);
    child.setLog(logFile);
    child.start(-1, ChildProcess::kToLog, -1);
    return child.wait();
}

QStringList lastLogLines(const QString &logFile, int count)
{
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = f.size();
    // A file of 100 KiB is read from byte 36864, so its first line may be cut.
    const qint64 from = qMax<qint64>(0, size - 64 * 1024);
    f.seek(from);
    const QString text = QString::fromLocal8Bit(f.readAll());
    QStringList out;
    static const QRegularExpression harmless(
        QStringLiteral("moves backwards|Previous sector|Current sector|^STAT:"));
    for (QString line : text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts)) {
        line = line.trimmed();
        if (line.isEmpty() || harmless.match(line).hasMatch())
            continue;
        out << line;
    }
    // Filtering came first, so skipped lines do not use up the count: of 30 left with count 12,
    // mid(18) keeps the last 12.
    if (out.size() > count)
        out = out.mid(out.size() - count);
    return out;
}

} // namespace corvala::mux
