/*
 * Runs external programs from argument lists and reduces their end to one integer. start() spawns
 * the child and registers its pid; wait() or poll() then reaps it, removes the pid and sets
 * m_done, after which both answer from the stored state. The registry guards its pids with a
 * mutex, so killAll() can come from another thread than the one blocked in wait(). runTool() wraps
 * the whole cycle with output going to a log, and lastLogLines() reads the end of that log for
 * error messages.
 */
#include "mux/child_process.h"

#include "mux/mux_error.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char **environ;

namespace corvala::mux {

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
    // This only signals: the pids stay registered until wait() or poll() reaps the children, which
    // then report 128 + 9 = 137.
    for (pid_t pid : m_pids)
        ::kill(pid, SIGKILL);
}

ChildProcess::ChildProcess(QString program, QStringList arguments, ChildRegistry *registry)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_registry(registry)
{
}

ChildProcess::~ChildProcess()
{
    // Covers an exception thrown between start() and wait(): without this the child would run on
    // and later stay a zombie.
    if (running()) {
        kill();
        wait();
    }
}

void ChildProcess::start(int stdinFd, int stdoutFd, int stderrFd, const QString &workingDirectory)
{
    QString exe = m_program;
    // posix_spawn() does not search PATH, so a bare name is looked up here; a name with a slash is
    // taken as it is.
    if (!exe.contains(QLatin1Char('/')))
        exe = QStandardPaths::findExecutable(m_program);
    if (exe.isEmpty())
        throw MuxError(QStringLiteral("The program %1 is not installed.").arg(m_program), m_program);

    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(exe));
    for (const QString &a : m_arguments)
        args.push_back(a.toLocal8Bit());
    // argv borrows the buffers of args, so args must stay alive and unchanged until posix_spawn()
    // returns.
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the new descriptor without close-on-exec, so callers can open their files with
    // O_CLOEXEC and the child still gets them as 0, 1 and 2.
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
    const QByteArray cwd = QFile::encodeName(workingDirectory);
    if (!workingDirectory.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.constData());
    // The child starts with default signal handling, SIGPIPE included.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    // An ignored signal stays ignored across exec, and buildDisc() ignores SIGPIPE in this
    // process.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn() returns the error number, hence rc and not errno. m_pid is still -1 here, so
    // running() stays false after a failed start.
    if (rc != 0)
        throw MuxError(QStringLiteral("The program %1 could not be started (%2).")
                           .arg(m_program, QString::fromLocal8Bit(std::strerror(rc))),
                       m_program);
    m_pid = pid;
    m_done = false;
    if (m_registry)
        m_registry->add(pid);
}

int ChildProcess::wait()
{
    if (m_pid <= 0)
        return -1;
    if (m_done)
        return m_status;
    int status = 0;
    // A signal that interrupts the wait is no reason to give up; another error ends it with -1.
    while (::waitpid(m_pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    if (m_registry)
        m_registry->remove(m_pid);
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
    // A child that was never started counts as ended too.
    if (m_pid <= 0 || m_done)
        return true;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r != m_pid)
        return false;
    if (m_registry)
        m_registry->remove(m_pid);
    m_done = true;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    return true;
}

void ChildProcess::kill()
{
    // Once reaped, the pid may belong to an unrelated process, so a finished child gets no signal.
    if (running())
        ::kill(m_pid, SIGKILL);
}

QString ChildProcess::commandLine() const
{
    // Plain words stay bare. Others get single quotes, with it's becoming 'it'\''s' and an empty
    // argument becoming ''.
    auto quote = [](const QString &s) {
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:=+,-]+$"));
        if (plain.match(s).hasMatch())
            return s;
        QString q = s;
        q.replace(QLatin1Char('\''), QLatin1String("'\\''"));
        return QLatin1Char('\'') + q + QLatin1Char('\'');
    };
    QStringList parts{quote(m_program)};
    for (const QString &a : m_arguments)
        parts << quote(a);
    return parts.join(QLatin1Char(' '));
}

int runTool(const QString &program, const QStringList &arguments, const QString &logFile, ChildRegistry *registry)
{
    const int log = ::open(QFile::encodeName(logFile).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        throw MuxError(QStringLiteral("The work file %1 cannot be created (%2).")
                           .arg(logFile, QString::fromLocal8Bit(std::strerror(errno))));
    ChildProcess child(program, arguments, registry);
    try {
        // One descriptor serves both streams, so they share a file offset and do not overwrite
        // each other.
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
    // Reads at most the last 64 KB, so the first line of a longer log may be cut.
    const qint64 from = qMax<qint64>(0, size - 64 * 1024);
    f.seek(from);
    const QString text = QString::fromLocal8Bit(f.readAll());
    QStringList out;
    static const QRegularExpression harmless(
        QStringLiteral("moves backwards|Previous sector|Current sector|^STAT:"));
    // Splitting at carriage returns as well separates progress lines that a tool redraws in place.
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
