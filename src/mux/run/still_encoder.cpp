#include "mux/run/still_encoder.h"

#include "mux/run/child_process.h"
#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"
#include "mux/run/tool_commands.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>

namespace corvala::mux {

namespace {

constexpr qint64 kMaxIFrame = 160 * 1024; // well inside the 224 KB video buffer
constexpr int kVbvBits = 1835008;         // 224 KB

QByteArray readWorkFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw MuxError(QStringLiteral("The work file %1 cannot be read.").arg(path));
    return f.readAll();
}

} // namespace

qint64 maxVideoRate(const WavInfo &format)
{
    // Video and LPCM share the 10.08 Mbit/s mux rate; the LPCM packs carry about 2004 of 2048 bytes.
    const double audioRate = double(format.sampleRate) * format.frameBytes() * 8.0 * 2048.0 / 2004.0;
    return qint64(std::min(9.8e6, 10.08e6 * 0.96 - audioRate));
}

StillGop encodeStillGop(const TrackPlan &t, VideoStandard standard, const QString &ffmpeg, const QString &workFolder,
                        ChildRegistry *children, qint64 maxRate)
{
    const FrameRate rate = FrameRate::of(standard);
    const QString base = workFolder + QStringLiteral("/still_%1").arg(t.number, 2, 10, QLatin1Char('0'));
    const QString gopFile = base + QStringLiteral(".m2v");
    const QString log = base + QStringLiteral(".log");
    int q = 2;
    for (;;) {
        const int status = runTool(ffmpeg, stillGopArguments(t.picture, t.pictureSize, standard, q, kMaxGopFrames, maxRate,
                                                             kVbvBits, gopFile),
                                   log, children);
        if (status != 0)
            throw MuxError(QStringLiteral("ffmpeg failed while encoding its picture (exit status %1).").arg(status),
                           QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
        StillGop gop = [&] {
            try {
                return StillGop(readWorkFile(gopFile));
            } catch (const MuxError &e) {
                throw MuxError(QStringLiteral("ffmpeg wrote a still that cannot be used: %1").arg(e.reason()),
                               QStringLiteral("ffmpeg"), lastLogLines(log), t.number);
            }
        }();
        // Too big for the buffer or the rate: a coarser quantiser, in proportion, and again.
        const double gopRate = double(gop.totalSize()) * 8.0 * rate.num / rate.den / gop.pictures();
        const double over = std::max(double(gop.iFrameSize()) / double(kMaxIFrame * 9 / 10), gopRate / double(maxRate));
        if ((gop.iFrameSize() > kMaxIFrame || gopRate > double(maxRate)) && q < 31) {
            q = std::min(31, std::max(q + 1, int(std::ceil(q * over))));
            continue;
        }
        if (gop.pictures() != kMaxGopFrames || gop.iFrameSize() > kMaxIFrame || gopRate > double(maxRate))
            throw MuxError(QStringLiteral("the picture %1 cannot be encoded small enough for the disc.").arg(t.picture),
                           QStringLiteral("ffmpeg"), {}, t.number);
        return gop;
    }
}

} // namespace corvala::mux
