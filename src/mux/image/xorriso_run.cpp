/*
 * Runs one child process and turns its output, gathered in a temporary file, into lines while it
 * is still running. runXorriso polls the child about every 100 ms and lets a LineReader read what
 * the file has gained; each line goes to the caller's callback first and is kept in the result
 * only if the callback does not claim it. After the child's end a last read and finish() must
 * follow, in that order, or the tail of the output would be lost.
 */
#include "mux/image/xorriso_run.h"

#include "mux/input/mux_error.h"
#include "mux/run/disc_run.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace corvala::mux {

namespace {

// An unnamed file in the temporary folder, gone when closed.
UniqueFd unnamedFile()
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    UniqueFd fd(::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid())
        return fd;
    // Where the file system has no unnamed files: a named one, unlinked at once.
    QByteArray name = folder + "/corvala-xorriso-XXXXXX";
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid())
        throw MuxError(QStringLiteral("No file for xorriso's output can be made in %1 (%2).")
                           .arg(QDir::tempPath(), errnoText(errno)));
    ::unlink(name.constData());
    return fd;
}

// Splits what xorriso wrote into lines; its progress lines end in a carriage return or a new line.
class LineReader
{
public:
    LineReader(XorrisoRun &run, const std::function<bool(const QString &)> &onLine) : m_run(run), m_onLine(onLine) {}

    // Reads what was added since the last call.
    void readFrom(int fd)
    {
        char buf[8192];
        for (;;) {
            // Reads at an offset of its own: the child writes through the same open file, so a
            // plain read would move the position it writes at.
            const ssize_t n = ::pread(fd, buf, sizeof buf, m_offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            m_offset += n;
            m_pending.append(buf, n);
            take(false);
        }
    }

    void finish() { take(true); }

private:
    // Hands on complete lines and, with all set, also a last one without an ending. "a\rb\nc"
    // gives a and b, while c waits for more text or finish().
    void take(bool all)
    {
        for (;;) {
            qsizetype cut = -1;
            for (qsizetype i = 0; i < m_pending.size() && cut < 0; ++i)
                if (m_pending[i] == '\n' || m_pending[i] == '\r')
                    cut = i;
            if (cut < 0) {
                if (m_pending.size() > 65536) // a line without end: only its end is kept
                    m_pending.remove(0, m_pending.size() - 65536);
                if (!all || m_pending.isEmpty())
                    return;
                cut = m_pending.size();
            }
            const QString line = QString::fromLocal8Bit(m_pending.left(cut)).trimmed();
            m_pending.remove(0, cut + 1);
            // A carriage return followed by a new line leaves an empty line between them, which is
            // dropped here.
            if (line.isEmpty() || (m_onLine && m_onLine(line)))
                continue;
            m_run.lines << line;
            m_run.lastLines << line;
            if (m_run.lastLines.size() > 12)
                m_run.lastLines.removeFirst();
        }
    }

    XorrisoRun &m_run;
    const std::function<bool(const QString &)> &m_onLine;
    QByteArray m_pending;
    qint64 m_offset = 0;
};

} // namespace

XorrisoRun runXorriso(const QString &program, const QStringList &arguments, RunControl &control,
                      const std::function<bool(const QString &)> &onLine)
{
    XorrisoRun run;
    const UniqueFd output = unnamedFile();
    ChildProcess child(program, arguments, control.children());
    child.start(-1, output.get(), output.get());
    LineReader reader(run, onLine);
    while (!child.poll()) {
        // Cancelling does not leave the loop: the child's end is still awaited, so its last output
        // is read too.
        if (control.cancelled())
            child.kill();
        reader.readFrom(output.get());
        ::poll(nullptr, 0, 100);
    }
    reader.readFrom(output.get());
    reader.finish();
    run.stalled = child.stalled();
    run.status = child.wait();
    // The reason joins lastLines alone, so lines stays what the child itself wrote.
    if (run.stalled && !run.lastLines.contains(child.stallReason()))
        run.lastLines << child.stallReason();
    return run;
}

} // namespace corvala::mux
