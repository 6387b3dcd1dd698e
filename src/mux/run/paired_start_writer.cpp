/*
 * Overwrites the provider name field of both copies of the video manager's table in place with one
 * marker encoded from the title plan, after checking that each is a regular file with the expected
 * identifier.
 */
#include "mux/run/paired_start_writer.h"

#include "mux/check/paired_start_marker.h"
#include "mux/input/mux_error.h"
#include "platform/errors.h"
#include "platform/unique_fd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvala::mux {

void writePairedStartMarker(const QString &videoTs, const TitlePlan &title)
{
    const QByteArray marker = encodePairedStartMarker(pairedStartMarker(title));
    // The files are handled one after the other, so an exception on the BUP leaves the IFO already
    // marked.
    for (const char *name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP"}) {
        const QString path = videoTs + QLatin1Char('/') + QLatin1String(name);
        const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            throw MuxError(QStringLiteral("%1 cannot be opened to note its tracks' shared sample pairs (%2).").arg(path, errnoText()));
        char head[12] = {};
        // A file shorter than 12 bytes fails here as well, before anything is written to it.
        if (::pread(fd.get(), head, sizeof head, 0) != qint64(sizeof head) || QByteArray(head, sizeof head) != "DVDVIDEO-VMG")
            throw MuxError(QStringLiteral("%1 is no video manager's table as dvdauthor writes it.").arg(path));
        if (::pwrite(fd.get(), marker.constData(), size_t(marker.size()), kProviderNameOffset) != marker.size())
            throw MuxError(QStringLiteral("%1 cannot be written (%2).").arg(path, errnoText()));
    }
}

} // namespace corvala::mux
