#include "mux/run/child_process.h"

#include "mux/input/mux_error.h"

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
    g_stallMs.compare_exchange_strong(expected, ms);
    return g_stallMs.load();
}

QString secondsText(qint64 ms)
{
    return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(double(ms) / 1000.0, 'f', 1);
}

// CPU time of the child and of the children it waited for, and bytes it read and wrote: any change
// of this sum is progress. nullopt when the child is gone or a zombie.
std::optional<quint64> activity(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    QFile stat(QString::fromLatin1(path));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    const qsizetype paren = line.lastIndexOf(')');
    if (paren < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(paren + 2).split(' ');
    // fields[0] is field 3 (state); utime, stime, cutime, cstime are fields 14 to 17.
    if (fields.size() < 15 || fields[0] == "Z" || fields[0] == "X")
        return std::nullopt;
    quint64 sum = 0;
    for (int i = 11; i <= 14; ++i)
        sum += fields[i].toULongLong();
    std::snprintf(path, sizeof path, "/proc/%d/io", int(pid));
    QFile io(QString::fromLatin1(path));
    if (io.open(QIODevice::ReadOnly)) {
        for (const QByteArray &l : io.readAll().split('\n'))
            if (l.startsWith("rchar:") || l.startsWith("wchar:"))
                sum += l.mid(6).trimmed().toULongLong();
    }
    return sum;
}

// Watches every running child; ends one that shows no progress for the stall timeout.
class Watchdog
{
public:
    static Watchdog &instance()
    {
        static Watchdog *w = new Watchdog; // never destroyed: its thread may outlive main()
        return *w;
    }

    void add(pid_t pid, const QString &program, int noteFd, std::shared_ptr<std::atomic<bool>> stalled)
    {
        std::lock_guard lock(m_mutex);
        m_children[pid] = Entry{program, noteFd, std::move(stalled), std::nullopt, Clock::now()};
        if (!m_started) {
            m_started = true;
            std::thread([this] { loop(); }).detach();
        }
        m_wake.notify_all();
    }

    void remove(pid_t pid)
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_children.find(pid);
        if (it == m_children.end())
            return;
        if (it->second.noteFd >= 0)
            ::close(it->second.noteFd);
        m_children.erase(it);
    }

    void killAll()
    {
        std::lock_guard lock(m_mutex);
        for (const auto &c : m_children) {
            ::kill(-c.first, SIGKILL);
            ::kill(c.first, SIGKILL);
        }
    }

    void wake() { m_wake.notify_all(); }

private:
    struct Entry
    {
        QString program;
        int noteFd = -1;
        std::shared_ptr<std::atomic<bool>> stalled;
        std::optional<quint64> last;
        Clock::time_point since;
    };

    void loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            const qint64 limit = stallMs();
            const auto period = std::chrono::milliseconds(std::clamp<qint64>(limit / 4, 20, 1000));
            m_wake.wait_for(lock, period);
            const auto now = Clock::now();
            for (auto &[pid, e] : m_children) {
                if (e.stalled->load())
                    continue;
                const std::optional<quint64> a = activity(pid);
                if (!a)
                    continue; // ended; its waiter reaps it
                if (!e.last || *a != *e.last) {
                    e.last = a;
                    e.since = now;
                    continue;
                }
                if (now - e.since < std::chrono::milliseconds(limit))
                    continue;
                e.stalled->store(true);
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                if (e.noteFd >= 0) {
                    const QByteArray note = "\ncorvala-mux: " + stallMessage(e.program).toLocal8Bit() + "\n";
                    [[maybe_unused]] const ssize_t w = ::write(e.noteFd, note.constData(), size_t(note.size()));
                }
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<pid_t, Entry> m_children;
    bool m_started = false;
};

} // namespace

std::chrono::milliseconds stallTimeout()
{
    return std::chrono::milliseconds(stallMs());
}

void setStallTimeout(std::chrono::milliseconds timeout)
{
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
    for (pid_t pid : m_pids) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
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

void ChildProcess::start(int stdinFd, int stdoutFd, int stderrFd, const QString &workingDirectory)
{
    if (g_refuseChildren.load())
        throw MuxError(QStringLiteral("corvala-mux is stopping; %1 was not started.").arg(m_program), m_program);
    QString exe = m_program;
    if (!exe.contains(QLatin1Char('/')))
        exe = QStandardPaths::findExecutable(m_program);
    if (exe.isEmpty())
        throw MuxError(QStringLiteral("The program %1 is not installed.").arg(m_program), m_program);

    // Everything the child needs is made before fork: after it, only async-signal-safe calls.
    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(exe));
    for (const QString &a : m_arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const QByteArray cwd = QFile::encodeName(workingDirectory);
    const bool changeDir = !workingDirectory.isEmpty();
    int report[2]; // the child writes errno here when it cannot exec
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw MuxError(QStringLiteral("The program %1 could not be started (%2).")
                           .arg(m_program, QString::fromLocal8Bit(std::strerror(errno))),
                       m_program);
    const int noteFd = ::fcntl(stderrFd >= 0 ? stderrFd : 2, F_DUPFD_CLOEXEC, 3);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Dies with this process even on SIGKILL; a parent that is already gone means: stop.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int err = 0;
        if (stdinFd >= 0) {
            if (::dup2(stdinFd, 0) < 0)
                err = errno;
        } else {
            const int null = ::open("/dev/null", O_RDONLY);
            if (null < 0 || ::dup2(null, 0) < 0)
                err = errno;
            if (null > 0)
                ::close(null);
        }
        if (!err && stdoutFd >= 0 && ::dup2(stdoutFd, 1) < 0)
            err = errno;
        if (!err && stderrFd >= 0 && ::dup2(stderrFd, 2) < 0)
            err = errno;
        if (!err && changeDir && ::chdir(cwd.constData()) != 0)
            err = errno;
        if (!err) {
            ::execve(argv[0], argv.data(), environ);
            err = errno;
        }
        [[maybe_unused]] const ssize_t w = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    if (pid < 0) {
        const int err = errno;
        ::close(report[0]);
        if (noteFd >= 0)
            ::close(noteFd);
        throw MuxError(QStringLiteral("The program %1 could not be started (%2).")
                           .arg(m_program, QString::fromLocal8Bit(std::strerror(err))),
                       m_program);
    }
    ::setpgid(pid, pid); // also here, so that a kill of the group works at once
    int err = 0;
    ssize_t got;
    do
        got = ::read(report[0], &err, sizeof err);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof err) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (noteFd >= 0)
            ::close(noteFd);
        throw MuxError(QStringLiteral("The program %1 could not be started (%2).")
                           .arg(m_program, QString::fromLocal8Bit(std::strerror(err))),
                       m_program);
    }
    m_pid = pid;
    m_done = false;
    m_stalled->store(false);
    if (m_registry)
        m_registry->add(pid);
    Watchdog::instance().add(pid, QFileInfo(m_program).fileName(), noteFd, m_stalled);
}

int ChildProcess::wait()
{
    if (m_pid <= 0)
        return -1;
    if (m_done)
        return m_status;
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    if (m_registry)
        m_registry->remove(m_pid);
    Watchdog::instance().remove(m_pid);
    m_done = true;
    if (status == -1)
        m_status = -1;
    else if (WIFEXITED(status))
        m_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_status = 128 + WTERMSIG(status);
    else
        m_status = -1;
    return m_status;
}

bool ChildProcess::poll()
{
    if (m_pid <= 0 || m_done)
        return true;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r != m_pid)
        return false;
    if (m_registry)
        m_registry->remove(m_pid);
    Watchdog::instance().remove(m_pid);
    m_done = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
}

void ChildProcess::kill()
{
    if (running()) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
    }
}

int runTool(const QString &program, const QStringList &arguments, const QString &logFile, ChildRegistry *registry)
{
    const int log = ::open(QFile::encodeName(logFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        throw MuxError(QStringLiteral("The work file %1 cannot be created (%2).")
                           .arg(logFile, QString::fromLocal8Bit(std::strerror(errno))));
    ChildProcess child(program, arguments, registry);
    try {
        child.start(-1, log, log);
    } catch (...) {
        ::close(log);
        throw;
    }
    ::close(log);
    return child.wait();
}

QStringList lastLogLines(const QString &logFile, int count)
{
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = f.size();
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
    if (out.size() > count)
        out = out.mid(out.size() - count);
    return out;
}

} // namespace corvala::mux
