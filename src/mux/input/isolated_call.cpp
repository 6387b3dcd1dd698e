#include "mux/input/isolated_call.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QElapsedTimer>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// clang 14's AddressSanitizer runtime does not lock its allocator around fork(): a thread
// that allocates while another forks leaves the copy's allocator locked for ever. The copy here runs
// real code, so a sanitizer build takes the locks it can reach itself, as later runtimes do. The
// quarantine's lock, it seems, is out of reach: a copy can still hang, more rarely, in a sanitizer build.
#if defined(__clang__) && defined(__has_feature)
#if __has_feature(address_sanitizer) && __clang_major__ < 15
#define CORVALA_LOCK_SANITIZER_AROUND_FORK 1
namespace __lsan {
void LockThreadRegistry();
void UnlockThreadRegistry();
void LockAllocator();
void UnlockAllocator();
} // namespace __lsan
namespace __sanitizer {
void StackDepotLockAll();
void StackDepotUnlockAll();
} // namespace __sanitizer
#endif
#endif

namespace corvala::mux {

namespace {

// fork(), with the sanitizer's allocator held still across it where its runtime does not do so.
pid_t forkCopy()
{
#ifdef CORVALA_LOCK_SANITIZER_AROUND_FORK
    __lsan::LockThreadRegistry();
    __lsan::LockAllocator();
    __sanitizer::StackDepotLockAll();
    const pid_t pid = ::fork();
    __sanitizer::StackDepotUnlockAll();
    __lsan::UnlockAllocator();
    __lsan::UnlockThreadRegistry();
    return pid;
#else
    return ::fork();
#endif
}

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

// The child's side: one tag byte ('O' bytes follow, 'E' an error text follows), then the payload.
[[noreturn]] void childMain(int fd, pid_t parent, const std::function<QByteArray()> &fn)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(120);
    // A crash handler of this process (a test framework's, say) must not run in the copy.
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        ::signal(sig, SIG_DFL);
    char tag = 'O';
    QByteArray payload;
    try {
        payload = fn();
    } catch (const std::exception &e) {
        tag = 'E';
        payload = QByteArray(e.what());
    } catch (...) {
        tag = 'E';
        payload = QByteArrayLiteral("an unknown exception");
    }
    const bool written = writeAll(fd, &tag, 1).ok() && writeAll(fd, payload.constData(), size_t(payload.size())).ok();
    ::_exit(written ? 0 : 121);
}

} // namespace

Result<QByteArray> runIsolated(const std::function<QByteArray()> &fn, int timeoutMs,
                               const std::function<bool()> &keepGoing)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return fail(QStringLiteral("could not start (%1)").arg(errnoText()));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = forkCopy();
    if (pid < 0) {
        return fail(QStringLiteral("could not start (%1)").arg(errnoText()));
    }
    if (pid == 0) {
        // The child keeps only its answer pipe: no lock or file of this process stays open in it
        // should it outlive this process for a moment.
        readEnd.reset();
        int answer = writeEnd.get();
        if (answer != 3 && ::dup2(answer, 3) == 3)
            answer = 3;
        ::close_range(unsigned(answer) + 1, ~0U, 0);
        childMain(answer, parent, fn);
    }
    writeEnd.reset();

    QByteArray received;
    bool timedOut = false;
    bool cancelled = false;
    QElapsedTimer clock;
    clock.start();
    char buf[65536];
    for (;;) {
        int wait = -1;
        if (timeoutMs > 0) {
            wait = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
            if (wait == 0) {
                timedOut = true;
                ::kill(pid, SIGKILL);
                break;
            }
        }
        if (keepGoing) {
            if (!keepGoing()) {
                cancelled = true;
                ::kill(pid, SIGKILL);
                break;
            }
            wait = wait < 0 ? 50 : std::min(wait, 50);
        }
        pollfd p{readEnd.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            continue; // the deadline is checked above
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        received.append(buf, qsizetype(n));
    }
    readEnd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    if (cancelled)
        return fail(QStringLiteral("cancelled"));
    if (timedOut)
        return fail(QStringLiteral("timed out after %1 s").arg(timeoutMs / 1000.0));
    if (WIFSIGNALED(status))
        return fail(QStringLiteral("crashed (signal %1)").arg(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || received.isEmpty())
        return fail(QStringLiteral("ended without an answer (exit status %1)").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    if (received.at(0) == 'E')
        return fail(QStringLiteral("failed (%1)").arg(QString::fromLocal8Bit(received.mid(1))));
    return received.mid(1);
}

} // namespace corvala::mux
