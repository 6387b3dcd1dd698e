#include "mux/run/stop_signals.h"

#include "mux/run/child_process.h"
#include "mux/run/disc_transaction.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace corvala::mux {

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

std::mutex g_cleanupMutex;
std::map<int, std::function<void()>> g_cleanups;
int g_nextCleanup = 1;

void onSignal(int sig)
{
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t w = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

// Runs outside the signal handler, so it may take locks and remove folders.
void stopThread()
{
    unsigned char b = 0;
    ssize_t n;
    do
        n = ::read(g_pipe[0], &b, 1);
    while (n < 0 && errno == EINTR);
    const int sig = n == 1 ? int(b) : SIGTERM;
    g_stopping = true; // before any child ends: its end is the stop's, not a failure
    refuseNewChildren();
    // Before any child ends, so that the build it unwinds cannot end its transaction unsaid.
    DiscTransaction::holdAll();
    killAllChildren();
    const QStringList where = DiscTransaction::abandonAll();
    killAllChildren(); // any whose start had passed the refusal when the stop began
    g_cleanupMutex.lock(); // held until the process exits: no work can remove its cleanup meanwhile
    for (const auto &c : g_cleanups)
        c.second();
    QByteArray msg = QByteArray("corvala-mux: stopped by ") + signalName(sig) + ".";
    for (const QString &w : where)
        msg += " " + w.toLocal8Bit();
    msg += "\n";
    [[maybe_unused]] const ssize_t w = ::write(2, msg.constData(), size_t(msg.size()));
    ::_exit(128 + sig);
}

} // namespace

bool stopRequested()
{
    return g_stopping.load();
}

void waitForStop()
{
    for (;;)
        ::pause();
}

int addStopCleanup(std::function<void()> cleanup)
{
    std::lock_guard lock(g_cleanupMutex);
    g_cleanups[g_nextCleanup] = std::move(cleanup);
    return g_nextCleanup++;
}

void removeStopCleanup(int id)
{
    std::lock_guard lock(g_cleanupMutex);
    g_cleanups.erase(id);
}

void installStopSignalHandlers()
{
    if (g_pipe[0] >= 0)
        return;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0)
        return;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(stopThread).detach();
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace corvala::mux
