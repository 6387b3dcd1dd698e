#include "mux/input/isolated_call.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace corvala::mux {

namespace {

constexpr int kAnswerFd = 3;
constexpr int kSharedFd = 4;

Result<Done> writeAll(int fd, const char *data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return fail(errnoText());
        if (w == 0)
            return fail(QStringLiteral("nothing could be written"));
        data += w;
        n -= size_t(w);
    }
    return Done{};
}

Result<QByteArray> readToEnd(int fd)
{
    QByteArray bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errnoText());
        if (n == 0)
            return bytes;
        bytes.append(buf, qsizetype(n));
    }
}

// A copy of fd at 10 or above, so that no descriptor the helper is given is overwritten before it is moved.
UniqueFd highCopy(int fd)
{
    return UniqueFd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 10));
}

// The request as a memory file read from its start: the helper reads it at its own pace, and one that
// dies early leaves no writer blocked.
Result<UniqueFd> requestFile(const QByteArray &request)
{
    UniqueFd fd(highCopy(UniqueFd(::memfd_create("corvala-isolated-request", MFD_CLOEXEC)).get()));
    if (!fd.valid())
        return fail(errnoText());
    if (const Result<Done> w = writeAll(fd.get(), request.constData(), size_t(request.size())); !w)
        return fail(w.error());
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return fail(errnoText());
    return fd;
}

// Starts helper on the call: the request as standard input, standard output sent to standard error,
// the answer pipe as descriptor 3, the shared file as 4, nothing else open, every signal as at start.
Result<pid_t> spawnHelper(const QString &helper, const QByteArray &name, int requestFd, int answerFd, int sharedFd)
{
    const QByteArray program = QFile::encodeName(helper);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char *argv[] = {const_cast<char *>(program.constData()), const_cast<char *>(kIsolatedCallSwitch),
                    const_cast<char *>(name.constData()), const_cast<char *>(parent.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, requestFd, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_adddup2(&actions, answerFd, kAnswerFd);
    if (sharedFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, sharedFd, kSharedFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, sharedFd >= 0 ? kSharedFd + 1 : kSharedFd);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.constData(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        return fail(QStringLiteral("could not start %1 (%2)").arg(helper, errnoText(err)));
    return pid;
}

// How the wait for the helper's answer ended.
enum class Ending { Answered, TimedOut, Cancelled };

// Reads the answer until the helper closes it, the deadline passes or keepGoing says no; the helper is
// killed in the last two cases.
Ending readAnswer(pid_t pid, int fd, const IsolatedCall &call, QByteArray &received)
{
    QElapsedTimer clock;
    clock.start();
    char buf[65536];
    for (;;) {
        int wait = -1;
        if (call.timeoutMs > 0) {
            wait = int(qMax<qint64>(0, call.timeoutMs - clock.elapsed()));
            if (wait == 0) {
                ::kill(pid, SIGKILL);
                return Ending::TimedOut;
            }
        }
        if (call.keepGoing) {
            if (!call.keepGoing()) {
                ::kill(pid, SIGKILL);
                return Ending::Cancelled;
            }
            wait = wait < 0 ? 50 : std::min(wait, 50);
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue; // the deadline is checked above
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Ending::Answered;
        received.append(buf, qsizetype(n));
    }
}

} // namespace

Result<QByteArray> runIsolated(const QString &helper, const IsolatedCall &call)
{
    Result<UniqueFd> request = requestFile(call.request);
    if (!request)
        return fail(QStringLiteral("could not start (%1)").arg(request.error()));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(QStringLiteral("could not start (%1)").arg(errnoText()));
    UniqueFd pipeRead(fds[0]), pipeWrite(fds[1]);
    UniqueFd readEnd = highCopy(pipeRead.get()), writeEnd = highCopy(pipeWrite.get()), shared = highCopy(call.sharedFd);
    pipeRead.reset();
    pipeWrite.reset();
    if (!readEnd.valid() || !writeEnd.valid() || (call.sharedFd >= 0 && !shared.valid()))
        return fail(QStringLiteral("could not start (%1)").arg(errnoText()));
    const Result<pid_t> pid = spawnHelper(helper, call.name, request->get(), writeEnd.get(), shared.get());
    if (!pid)
        return fail(pid.error());
    writeEnd.reset();
    request->reset();
    shared.reset();

    QByteArray received;
    const Ending ending = readAnswer(*pid, readEnd.get(), call, received);
    readEnd.reset();
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (ending == Ending::Cancelled)
        return fail(QStringLiteral("cancelled"));
    if (ending == Ending::TimedOut)
        return fail(QStringLiteral("timed out after %1 s").arg(call.timeoutMs / 1000.0));
    if (WIFSIGNALED(status))
        return fail(QStringLiteral("crashed (signal %1)").arg(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received.isEmpty())
        return fail(QStringLiteral("ended without an answer (exit status %1)").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    if (received.at(0) == 'E')
        return fail(QStringLiteral("failed (%1)").arg(QString::fromLocal8Bit(received.mid(1))));
    return received.mid(1);
}

int runIsolatedHelper(int argc, char **argv, const QList<IsolatedEntryPoint> &entries)
{
    if (argc < 2 || std::strcmp(argv[1], kIsolatedCallSwitch) != 0)
        return -1;
    if (argc != 4)
        return 64;
    // Dies with its caller; one that is already gone has no one to answer.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (QByteArray(argv[3]) != QByteArray::number(qint64(::getppid())))
        return 120;
    // A crash ends the helper by its signal, which the caller reports: no handler installed at start
    // (a sanitizer's) turns it into an exit status.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        ::signal(sig, SIG_DFL);
    const auto entry = std::find_if(entries.cbegin(), entries.cend(),
                                    [&](const IsolatedEntryPoint &e) { return std::strcmp(e.name, argv[2]) == 0; });
    // One tag byte ('O': the answer follows, 'E': an error text follows), then the payload.
    char tag = 'O';
    QByteArray payload;
    try {
        const Result<QByteArray> request = readToEnd(0);
        if (!request)
            throw std::runtime_error("the request cannot be read: " + request.error().toStdString());
        if (entry == entries.cend())
            throw std::runtime_error(std::string("no call named ") + argv[2]);
        payload = entry->entry(*request, ::fcntl(kSharedFd, F_GETFD) >= 0 ? kSharedFd : -1);
    } catch (const std::exception &e) {
        tag = 'E';
        payload = QByteArray(e.what());
    } catch (...) {
        tag = 'E';
        payload = QByteArrayLiteral("an unknown exception");
    }
    const bool written = writeAll(kAnswerFd, &tag, 1).ok() && writeAll(kAnswerFd, payload.constData(), size_t(payload.size())).ok();
    return written ? 0 : 121;
}

} // namespace corvala::mux
