#include "mux/image/genisoimage_run.h"

#include "mux/input/mux_error.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QRegularExpression>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vector>

namespace corvala::mux {

namespace {

// Splits genisoimage's standard error into lines: "xx.xx% done" goes to progress, the last other
// lines are kept.
class ToolLines
{
public:
    ToolLines(QStringList &last, const std::function<void(double)> &progress) : m_last(last), m_progress(progress) {}

    void add(const char *bytes, qsizetype n)
    {
        m_pending.append(bytes, n);
        take(false);
        if (m_pending.size() > 65536) // a line without end: only its end is kept
            m_pending.remove(0, m_pending.size() - 65536);
    }

    void take(bool all)
    {
        static const QRegularExpression done(QStringLiteral("^\\s*(\\d+(?:\\.\\d+)?)% done"));
        for (;;) {
            qsizetype cut = -1;
            for (qsizetype i = 0; i < m_pending.size() && cut < 0; ++i)
                if (m_pending[i] == '\n' || m_pending[i] == '\r')
                    cut = i;
            if (cut < 0) {
                if (!all || m_pending.isEmpty())
                    return;
                cut = m_pending.size();
            }
            const QString line = QString::fromLocal8Bit(m_pending.left(cut)).trimmed();
            m_pending.remove(0, cut + 1);
            const auto m = done.match(line);
            if (line.isEmpty()) {
                continue;
            } else if (m.hasMatch()) {
                if (m_progress)
                    m_progress(qBound(0.0, m.captured(1).toDouble() / 100.0, 1.0));
            } else {
                m_last << line;
                if (m_last.size() > 12)
                    m_last.removeFirst();
            }
        }
    }

private:
    QStringList &m_last;
    const std::function<void(double)> &m_progress;
    QByteArray m_pending;
};

// Moves what the pipe holds into the output, never past its limit. False once the pipe is closed, a
// write has failed or a byte past the limit has come.
bool passOutput(int pipeFd, ImageOutput &out, GenisoimageRun &run)
{
    for (;;) {
        ssize_t n;
        if (out.written >= out.limit) {
            char c;
            n = ::read(pipeFd, &c, 1);
            run.overflowed = n > 0;
        } else {
            const size_t want = size_t(std::min<qint64>(out.limit - out.written, 1 << 20));
            n = ::splice(pipeFd, nullptr, out.fd, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n < 0 && errno == EINVAL) { // a file system splice cannot write to
                std::vector<char> buf(want);
                n = ::read(pipeFd, buf.data(), want);
                if (n > 0 && ::write(out.fd, buf.data(), size_t(n)) != n)
                    n = -1;
            }
            if (n > 0)
                out.written += n;
        }
        if (n > 0 && !run.overflowed)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        if (n < 0)
            run.writeError = errno;
        return false;
    }
}

// Reads what the pipe holds without waiting; false once it is closed.
bool drainInto(int fd, const std::function<void(const char *, qsizetype)> &take)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            take(buf, n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n < 0 && errno == EAGAIN;
    }
}

} // namespace

GenisoimageRun runGenisoimage(const QString &program, const QStringList &args, RunControl &control,
                              const std::function<void(double)> &progress, ImageOutput *output)
{
    GenisoimageRun run;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0)
        throw MuxError(QStringLiteral("No pipe for %1 (%2).").arg(program, errnoText(errno)));
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)
        throw MuxError(QStringLiteral("No pipe for %1 (%2).").arg(program, errnoText(errno)));
    UniqueFd errRead(err[0]), errWrite(err[1]);
    // The child's ends block as usual; the image passes in pieces of up to 1 MiB.
    ::fcntl(outWrite.get(), F_SETFL, 0);
    ::fcntl(errWrite.get(), F_SETFL, 0);
    if (output)
        ::fcntl(outRead.get(), F_SETPIPE_SZ, 1 << 20);
    ChildProcess child(program, args, control.children());
    child.start(-1, outWrite.get(), errWrite.get());
    outWrite.reset();
    errWrite.reset();

    ToolLines lines(run.lastLines, progress);
    auto passOut = [&] {
        const bool open = output ? passOutput(outRead.get(), *output, run) : drainInto(outRead.get(), [&](const char *b, qsizetype n) {
            if (run.standardOutput.size() < 65536)
                run.standardOutput.append(b, n);
        });
        if (!open)
            outRead.reset();
        if (run.overflowed || run.writeError)
            child.kill();
    };
    auto passErr = [&] {
        if (!drainInto(errRead.get(), [&](const char *b, qsizetype n) { lines.add(b, n); }))
            errRead.reset();
    };
    // The child's end, not the pipes' end, is what counts: a copy of a pipe may outlive it.
    while (!child.poll()) {
        if (control.cancelled())
            child.kill();
        pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
        const int r = ::poll(fds, 2, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (outRead.valid() && fds[0].revents)
            passOut();
        if (errRead.valid() && fds[1].revents)
            passErr();
    }
    if (outRead.valid())
        passOut();
    if (errRead.valid())
        passErr();
    lines.take(true);
    run.stalled = child.stalled();
    run.status = child.wait();
    return run;
}


} // namespace corvala::mux
