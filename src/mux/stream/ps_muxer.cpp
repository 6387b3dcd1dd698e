#include "mux/stream/ps_muxer.h"

#include "mux/stream/audio_units.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/pack_writer.h"
#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"
#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvala::mux {

FdSink::FdSink(int fd, QString what) : m_fd(fd), m_what(std::move(what))
{
    struct stat st{};
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || capacity <= 0)
        return;
    // Bytes still in the pipe are at most its capacity: with twice that, a part of the ring is
    // written again only once the reader has taken it.
    m_ringSize = 2 * qsizetype(capacity);
    void *ring = ::mmap(nullptr, size_t(m_ringSize), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ring == MAP_FAILED)
        m_ringSize = 0;
    else
        m_ring = static_cast<char *>(ring);
}

FdSink::~FdSink()
{
    // The pipe may still hold pages of the ring; unmapping leaves them to the pipe until read.
    if (m_ring)
        ::munmap(m_ring, size_t(m_ringSize));
}

void FdSink::failed()
{
    throw MuxError(QStringLiteral("Writing %1 failed (%2).").arg(m_what, errnoText()));
}

void FdSink::write(const char *data, qsizetype size)
{
    if (m_ring)
        splice(data, size);
    else
        writeAll(data, size);
}

void FdSink::writeAll(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t w = ::write(m_fd, data, size_t(size));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            failed();
        data += w;
        size -= w;
    }
}

void FdSink::splice(const char *data, qsizetype size)
{
    while (size > 0) {
        const qsizetype piece = std::min({size, m_ringSize - m_at, m_ringSize / 2});
        // The ring's bytes here were handed m_ringSize bytes ago; the reader must have taken them.
        for (;;) {
            int unread = 0;
            if (::ioctl(m_fd, FIONREAD, &unread) != 0)
                failed();
            if (unread <= m_ringSize - piece)
                break;
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & POLLERR)) {
                errno = EPIPE; // the reader has gone
                failed();
            }
            ::usleep(200);
        }
        char *at = m_ring + m_at;
        std::memcpy(at, data, size_t(piece));
        for (qsizetype left = piece; left > 0;) {
            iovec v{at, size_t(left)};
            const ssize_t w = ::vmsplice(m_fd, &v, 1, 0);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                failed();
            at += w;
            left -= w;
        }
        m_at = (m_at + piece) % m_ringSize;
        data += piece;
        size -= piece;
    }
}

namespace {

constexpr double kPackTime27 = double(kPackSize) * 27000000.0 / (kMuxRate * 50.0);
constexpr qint64 kMaxLead = 63000;    // 0.7 s at 90 kHz: nothing is sent further ahead of its time
constexpr qint64 kVideoLimit = qint64(kVideoBuffer * kBufferUse);
constexpr qint64 kAudioLimit = qint64(kAudioBuffer * kBufferUse);
constexpr int kVideoSpace = kPackSize - kPackHeader - kPesHeader; // a video packet's room without time stamps

qint64 audioPts(qint64 unit, const AudioUnits &u)
{
    return kStartPts + unit * u.unitTicks;
}

qint64 videoDts(qint64 frame, const FrameRate &rate)
{
    return kStartPts + (frame - 1) * rate.ticks;
}

// Audio bytes an audio pack carries: whole pieces, fewer only where a chapter's audio starts.
qint64 audioPackBytes(const AudioUnits &u)
{
    return (kPackSize - kPackHeader - kPesHeader - 5 - u.headerBytes) / u.pieceBytes * u.pieceBytes;
}

// Audio bytes the decoder has taken by t90: each access unit at its presentation time.
qint64 audioTakenBy(qint64 t90, const AudioUnits &u)
{
    return t90 < kStartPts ? 0 : ((t90 - kStartPts) / u.unitTicks + 1) * u.unitBytes;
}

// The first time by which the decoder has taken `bytes`.
qint64 audioTakenAt(qint64 bytes, const AudioUnits &u)
{
    return bytes <= 0 ? 0 : audioPts((bytes + u.unitBytes - 1) / u.unitBytes - 1, u);
}

// An audio pack goes only while the buffer has room for a whole pack.
bool audioPackFits(qint64 occupied)
{
    return occupied + kPackSize <= kAudioLimit;
}

class Muxer
{
public:
    // Without audio and sink, only counts the packs.
    Muxer(const TitlePlan &title, const QList<const StillGop *> &stills, TitleAudio *audio,
          const QList<SubPictureUnit> &spus, PackSink *out)
        : m_title(title), m_stills(stills), m_rate(title.rate), m_units(audioUnits(title)), m_audio(audio), m_spus(spus),
          m_out(out)
    {
        m_frames = title.totalFrames;
        m_audioTotal = audio ? audio->total() : m_units.streamBytes;
        m_buffer.reserve(kFlushPacks * kPackSize);
        if (m_frames > 0)
            loadAu(0);
    }

    MuxStats run(const std::function<void(double)> &progress, const std::atomic<bool> *cancel)
    {
        while (videoLeft() || audioLeft() || spuLeft()) {
            if (cancel && (m_stats.packs & 255) == 0 && cancel->load())
                throw Cancelled();
            const qint64 t90 = qint64(m_t27) / 300;
            updateRemoved(t90);
            const qint64 occV = m_videoSent - m_videoRemoved;
            const qint64 occA = m_audioSent - audioRemoved(t90);
            // Nothing is sent more than kMaxLead ahead of its decoding time, nor into a full buffer;
            // a chapter's navigation pack waits for the last byte of the track before it, and no
            // byte of a track goes before its chapter's navigation pack.
            const bool canV = videoLeft() && occV + kPackSize <= kVideoLimit && videoDts(m_au) <= t90 + kMaxLead
                              && (m_auOff > 0 || !opensChapter(m_au) || m_audioSent >= chapterAudioStart());
            const bool canA = audioLeft() && m_audioSent < chapterAudioStart() && audioPackFits(occA)
                              && audioPts(m_audioSent / m_units.unitBytes, m_units) <= t90 + kMaxLead;
            const bool canS = spuLeft() && spuReady(t90);
            if (!canV && !canA && !canS) {
                m_t27 = std::max(m_t27, double(nextEvent(t90)) * 300.0);
                continue;
            }
            const qint64 urgV = canV ? videoDts(m_au) : LLONG_MAX;
            const qint64 urgA = canA ? audioPts(m_audioSent / m_units.unitBytes, m_units) : LLONG_MAX;
            const qint64 urgS = canS ? m_spus[m_spu].pts : LLONG_MAX;
            // The stream opens with a navigation pack and the first GOP, as dvdauthor begins at a VOBU.
            const bool first = m_stats.packs == 0 && canV;
            if (first || (canV && urgV <= urgA && urgV <= urgS)) {
                if (m_auOff == 0 && isGopStart(m_au)) {
                    startVobu();
                    m_t27 += kPackTime27;
                    ++m_stats.packs;
                    ++m_stats.navPacks;
                }
                videoPack();
            } else if (canS && urgS <= urgA) {
                spuPack();
            } else {
                audioPack();
            }
            m_stats.maxVideoBuffer = std::max(m_stats.maxVideoBuffer, m_videoSent - m_videoRemoved);
            m_stats.maxAudioBuffer = std::max(m_stats.maxAudioBuffer, m_audioSent - audioRemoved(t90));
            m_t27 += kPackTime27;
            ++m_stats.packs;
            if (m_buffer.size() >= kFlushPacks * kPackSize) {
                flush();
                if (progress && m_audioTotal > 0)
                    progress(double(m_audioSent) / double(m_audioTotal));
            }
        }
        flush();
        if (progress)
            progress(1.0);
        return m_stats;
    }

private:
    static constexpr int kFlushPacks = 128;

    bool videoLeft() const { return m_au < m_frames; }
    bool audioLeft() const { return m_audioSent < m_audioTotal; }
    bool spuLeft() const { return m_spu < m_spus.size(); }
    qint64 videoDts(qint64 au) const { return corvala::mux::videoDts(au, m_rate); }
    qint64 videoPts(qint64 au) const { return kStartPts + au * m_rate.ticks; }

    const TitleGop &gop() const { return m_title.gops[m_gop]; }
    bool isGopStart(qint64 au) const
    {
        return au == gop().firstFrame || (m_gop + 1 < m_title.gops.size() && au == m_title.gops[m_gop + 1].firstFrame);
    }
    // The picture au starts a chapter after the first (its navigation pack is still to come).
    bool opensChapter(qint64 au) const
    {
        return m_chapter < m_title.tracks.size() && m_title.tracks[m_chapter].chapterFrame == au;
    }
    // The first audio byte of the next chapter still to open: nothing from there on goes before
    // that chapter's navigation pack. A 24-bit group holding the last sample of one track and the
    // first of the next goes with the next.
    qint64 chapterAudioStart() const
    {
        return m_chapter < m_title.tracks.size() ? chapterAudioByte(m_title, m_chapter) : m_audioTotal;
    }
    // A track's sub-pictures go after the navigation pack that starts its chapter.
    bool chapterStarted(int track) const
    {
        const qint64 f = m_title.tracks[track].chapterFrame;
        return m_stats.packs > 0 && (f < m_au || (f == m_au && m_auOff > 0));
    }
    bool spuReady(qint64 t90) const
    {
        const SubPictureUnit &u = m_spus[m_spu];
        return m_spuOff > 0 || (u.pts - kMaxLead <= t90 && chapterStarted(u.track));
    }

    qint64 audioRemoved(qint64 t90) const
    {
        return std::min(m_audioTotal, audioTakenBy(t90, m_units));
    }

    qint64 auSize(qint64 au) const
    {
        const TitleGop &g = au >= gop().firstFrame + gop().frames ? m_title.gops[m_gop + 1] : gop();
        return stillOf(g).pictureSize(int(au - g.firstFrame)) + (au == m_frames - 1 ? 4 : 0);
    }

    const StillGop &stillOf(const TitleGop &g) const
    {
        return m_stills[g.track]->forGop(g.firstFrame == m_title.tracks[g.track].chapterFrame);
    }

    void updateRemoved(qint64 t90)
    {
        while (!m_sentAus.empty() && m_sentAus.front().first <= t90) {
            m_videoRemoved += m_sentAus.front().second;
            m_sentAus.pop_front();
        }
    }

    // The next moment anything blocked can move: a decoder removes data, or a stream's lead or a
    // chapter's hold runs out.
    qint64 nextEvent(qint64 t90) const
    {
        qint64 next = LLONG_MAX;
        auto consider = [&](qint64 t) {
            if (t > t90)
                next = std::min(next, t);
        };
        if (!m_sentAus.empty())
            consider(m_sentAus.front().first);
        if (audioRemoved(t90) < m_audioSent)
            consider(audioPts(t90 < kStartPts ? 0 : (t90 - kStartPts) / m_units.unitTicks + 1, m_units));
        if (videoLeft())
            consider(videoDts(m_au) - kMaxLead);
        if (audioLeft())
            consider(audioPts(m_audioSent / m_units.unitBytes, m_units) - kMaxLead);
        if (spuLeft())
            consider(m_spus[m_spu].pts - kMaxLead);
        return next == LLONG_MAX ? t90 + 1 : next;
    }

    void loadAu(qint64 au)
    {
        while (au >= gop().firstFrame + gop().frames)
            ++m_gop;
        const TitleGop &g = gop();
        m_auBytes = stillOf(g).picture(int(au - g.firstFrame), g.firstFrame, m_rate);
        if (au == m_frames - 1)
            m_auBytes.append(QByteArray("\0\0\1\xB7", 4)); // sequence end
        m_auOff = 0;
    }

    uchar *newPack()
    {
        const qsizetype at = m_buffer.size();
        m_buffer.resize(at + kPackSize);
        auto *p = reinterpret_cast<uchar *>(m_buffer.data()) + at;
        putPackHeader(p, qint64(std::llround(m_t27)));
        return p;
    }

    // A navigation pack opens every GOP; at a chapter, audio of the track before still to send would spill.
    void startVobu()
    {
        if (opensChapter(m_au)) {
            const qint64 left = std::max<qint64>(0, chapterAudioStart() - m_audioSent);
            m_stats.spillMs.append(double(left) / m_units.unitBytes * m_units.unitTicks / 90.0);
            ++m_chapter;
        }
        navPack();
    }

    // System header and empty PCI and DSI packets that dvdauthor fills in.
    void navPack()
    {
        uchar *p = newPack();
        int at = kPackHeader;
        std::memcpy(p + at, kSystemHeader.data(), kSystemHeader.size());
        at += int(kSystemHeader.size());
        const int pci = 0x3D4, dsi = 0x3FA;
        p[at] = 0; p[at + 1] = 0; p[at + 2] = 1; p[at + 3] = 0xBF;
        p[at + 4] = uchar(pci >> 8); p[at + 5] = uchar(pci);
        std::memset(p + at + 6, 0, pci);
        at += 6 + pci;
        p[at] = 0; p[at + 1] = 0; p[at + 2] = 1; p[at + 3] = 0xBF;
        p[at + 4] = uchar(dsi >> 8); p[at + 5] = uchar(dsi);
        std::memset(p + at + 6, 0, dsi);
        p[at + 6] = 0x01; // DSI sub-stream
    }

    // Fills what the PES packet leaves of the pack: stuffing in the header when short, else padding.
    static int stuffingFor(int leftover) { return leftover < 6 ? leftover : 0; }

    void videoPack()
    {
        // Bytes until the next GOP starts (a GOP always starts a new packet) or the stream ends.
        qint64 limit = m_auBytes.size() - m_auOff;
        for (qint64 a = m_au + 1; a < m_frames && !isGopStart(a) && limit < 4096; ++a)
            limit += auSize(a);
        const qint64 rest = m_auBytes.size() - m_auOff;
        constexpr int kSpaceNoPts = kVideoSpace;
        constexpr int kSpacePts = kSpaceNoPts - 10;
        bool stamp = false;
        qint64 stampAu = m_au;
        qint64 payload = 0;
        if (m_auOff == 0) {
            stamp = true;
            payload = std::min<qint64>(kSpacePts, limit);
        } else {
            const bool nextStarts = m_au + 1 < m_frames && rest < limit;
            if (nextStarts && rest < kSpacePts) {
                stamp = true;
                stampAu = m_au + 1;
                payload = std::min<qint64>(kSpacePts, limit);
            } else {
                payload = std::min<qint64>(kSpaceNoPts, limit);
                if (nextStarts)
                    payload = std::min(payload, rest);
            }
        }
        const qint64 pts = videoPts(stampAu), dts = videoDts(stampAu);
        const int used = kPackHeader + kPesHeader + (stamp ? 10 : 0) + int(payload);
        const int leftover = kPackSize - used;
        const int stuffing = stuffingFor(leftover);
        uchar *p = newPack();
        ++m_stats.videoPacks;
        int at = kPackHeader;
        at += putPesHeader(p + at, 0xE0, int(payload), stamp ? &pts : nullptr, stamp ? &dts : nullptr, stuffing);
        qint64 left = payload;
        while (left > 0) {
            const qint64 take = std::min<qint64>(left, m_auBytes.size() - m_auOff);
            std::memcpy(p + at, m_auBytes.constData() + m_auOff, size_t(take));
            at += int(take);
            m_auOff += take;
            left -= take;
            m_videoSent += take;
            if (m_auOff == m_auBytes.size()) {
                // This access unit is complete: late if its decoding time has passed.
                if (double(videoDts(m_au)) * 300.0 < m_t27 + kPackTime27)
                    ++m_stats.lateUnits;
                m_sentAus.emplace_back(videoDts(m_au), m_auBytes.size());
                ++m_au;
                if (m_au < m_frames)
                    loadAu(m_au);
            }
        }
        if (leftover - stuffing > 0)
            putPadding(p + at, leftover - stuffing);
    }

    void audioPack()
    {
        const qint64 payload = std::min(audioPackBytes(m_units), chapterAudioStart() - m_audioSent);
        const qint64 from = m_audioSent;
        const int unit = m_units.unitBytes;
        const qint64 f0 = (from + unit - 1) / unit;
        // Time-stamped when an access unit starts in this packet: the first of them.
        const bool stamp = (from + payload + unit - 1) / unit > f0;
        const qint64 pts = audioPts(f0, m_units);
        const int used = kPackHeader + kPesHeader + (stamp ? 5 : 0) + m_units.headerBytes + int(payload);
        const int leftover = kPackSize - used;
        const int stuffing = stuffingFor(leftover);
        uchar *p = newPack();
        int at = kPackHeader;
        at += putPesHeader(p + at, 0xBD, m_units.headerBytes + int(payload), stamp ? &pts : nullptr, nullptr, stuffing);
        at += m_units.putHeader(p + at, from, payload);
        if (m_audio)
            m_audio->read(reinterpret_cast<char *>(p + at), payload);
        ++m_stats.audioPacks;
        at += int(payload);
        m_audioSent += payload;
        const qint64 lastUnit = (m_audioSent - 1) / unit;
        if (double(audioPts(lastUnit, m_units)) * 300.0 < m_t27 + kPackTime27)
            ++m_stats.lateUnits;
        if (leftover - stuffing > 0)
            putPadding(p + at, leftover - stuffing);
    }

    // A piece of the current sub-picture unit; the first piece carries its presentation time.
    void spuPack()
    {
        const SubPictureUnit &u = m_spus[m_spu];
        const bool stamp = m_spuOff == 0;
        const int space = kPackSize - kPackHeader - kPesHeader - (stamp ? 5 : 0) - 1;
        const int payload = int(std::min<qint64>(space, u.data.size() - m_spuOff));
        const int used = kPackHeader + kPesHeader + (stamp ? 5 : 0) + 1 + payload;
        const int leftover = kPackSize - used;
        const int stuffing = stuffingFor(leftover);
        uchar *p = newPack();
        int at = kPackHeader;
        at += putPesHeader(p + at, 0xBD, 1 + payload, stamp ? &u.pts : nullptr, nullptr, stuffing);
        ++m_stats.subPicturePacks;
        p[at++] = 0x20; // first sub-picture stream
        std::memcpy(p + at, u.data.constData() + m_spuOff, size_t(payload));
        at += payload;
        m_spuOff += payload;
        if (m_spuOff == u.data.size()) {
            if (double(u.pts) * 300.0 < m_t27 + kPackTime27)
                ++m_stats.lateUnits;
            ++m_spu;
            m_spuOff = 0;
        }
        if (leftover - stuffing > 0)
            putPadding(p + at, leftover - stuffing);
    }

    void flush()
    {
        if (!m_buffer.isEmpty() && m_out)
            m_out->write(m_buffer.constData(), m_buffer.size());
        m_buffer.resize(0); // keeps its room for the next packs
    }

    const TitlePlan &m_title;
    const QList<const StillGop *> &m_stills;
    const FrameRate m_rate;
    const AudioUnits m_units;
    TitleAudio *m_audio;
    const QList<SubPictureUnit> &m_spus;
    PackSink *m_out;
    MuxStats m_stats;

    qint64 m_frames = 0;
    qint64 m_audioTotal = 0;

    double m_t27 = 0;
    qsizetype m_gop = 0;
    qsizetype m_chapter = 1; // the next track whose chapter's navigation pack is still to come
    qint64 m_au = 0;
    QByteArray m_auBytes;
    qint64 m_auOff = 0;
    qint64 m_videoSent = 0;
    qint64 m_videoRemoved = 0;
    std::deque<std::pair<qint64, qint64>> m_sentAus; // decoding time and size of AUs in the buffer
    qint64 m_audioSent = 0;
    qsizetype m_spu = 0;
    qint64 m_spuOff = 0;
    QByteArray m_buffer;
};

} // namespace

qint64 chapterAudioByte(const TitlePlan &title, qsizetype track)
{
    const qint64 first = title.tracks[track].firstSample;
    if (title.audioKind != TrackAudioKind::Lpcm)
        return audioStreamByte(title, first);
    const int group = lpcmGroupFrames(title.bits);
    return audioStreamByte(title, first / group * group);
}

qint64 chapterPictureBudget(const TitlePlan &title, qsizetype track)
{
    if (track == 0)
        return kVideoLimit - 2 * kPackSize;
    // The audio of the track before goes in whole packs from its cell's start; the last, what is left,
    // goes once the decoder has taken enough for a whole pack to fit (as the scheduler decides). Then
    // the chapter's navigation pack, then the picture, whose last byte must arrive by its decoding
    // time. Everything else due by then has gone long before (sub-pictures and pictures up to 0.7 s
    // ahead), so at most a pack already under way when the buffer frees delays that audio.
    const AudioUnits units = audioUnits(title);
    const qint64 from = track > 1 ? chapterAudioByte(title, track - 1) : 0;
    const qint64 to = chapterAudioByte(title, track);
    const qint64 last = (to - from - 1) % audioPackBytes(units) + 1;
    const qint64 lastAudio = std::max(audioTakenAt(to - last + kPackSize - kAudioLimit, units),
                                      audioPts((to - last) / units.unitBytes, units) - kMaxLead);
    const qint64 dts = videoDts(title.tracks[track].chapterFrame, title.rate);
    // The pack under way, the last audio pack and the navigation pack come first.
    const qint64 packs = qint64(std::floor(double(dts - lastAudio) * 300.0 / kPackTime27)) - 3;
    return std::clamp<qint64>(packs * kVideoSpace - 10, 0, kVideoLimit - 2 * kPackSize);
}

MuxStats muxTitle(const TitlePlan &title, const QList<const StillGop *> &stills, TitleAudio &audio,
                  const QList<SubPictureUnit> &subPictures, PackSink &out, const std::function<void(double)> &progress,
                  const std::atomic<bool> *cancel)
{
    Muxer m(title, stills, &audio, subPictures, &out);
    return m.run(progress, cancel);
}

MuxStats countTitle(const TitlePlan &title, const QList<const StillGop *> &stills,
                    const QList<SubPictureUnit> &subPictures, const std::atomic<bool> *cancel)
{
    Muxer m(title, stills, nullptr, subPictures, nullptr);
    return m.run({}, cancel);
}

} // namespace corvala::mux
