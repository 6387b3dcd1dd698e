/*
 * Writes still video and LPCM audio as one MPEG-2 program stream made of packs of equal size.
 * Muxer::run keeps a send clock that moves on by one pack time per pack, models how full the
 * player's video and audio buffers are, and sends whichever stream is due first and still fits;
 * when neither may go, the clock jumps ahead. Ready-made sub-picture packs, which subPicturePacks
 * picks out of another stream, are slipped in when their time comes. Packs collect in m_buffer and
 * go to the PackSink in batches.
 */
#include "mux/ps_muxer.h"

#include "mux/lpcm.h"
#include "mux/mux_error.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace corvala::mux {

// Repeats until all bytes are out, because write may take only a part. A signal before the first
// byte is retried; a return of 0 counts as failure, since looping on it might never end.
void FdSink::write(const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t w = ::write(m_fd, data, size_t(size));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            throw MuxError(QStringLiteral("Writing %1 failed (%2).")
                               .arg(m_what, QString::fromLocal8Bit(std::strerror(errno))));
        data += w;
        size -= w;
    }
}

namespace {

constexpr int kPackHeader = 14;
constexpr int kPesHeader = 9;     // start code, length, two flag bytes, header data length
constexpr int kLpcmHeader = 7;    // sub-stream id, frame count, pointer, three format bytes
// The mux rate counts units of 50 bytes per second, so this is the time one pack takes on the 27
// MHz clock. As a double it keeps the fractions, which would otherwise add up to a drift.
constexpr double kPackTime27 = double(kPackSize) * 27000000.0 / (kMuxRate * 50.0);
constexpr int kAudioFrameTicks = 150; // 1/600 s

// scr27 must not be negative. It splits into a 90 kHz base and a remainder of 0 to 299: 27000301
// gives base 90001 and extension 1. The constant bits mixed in include the marker bits the format
// demands between the pieces.
void putPackHeader(uchar *p, qint64 scr27)
{
    const quint64 base = quint64(scr27 / 300);
    const quint64 ext = quint64(scr27 % 300);
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = 0xBA;
    p[4] = uchar(0x44 | ((base >> 27) & 0x38) | ((base >> 28) & 0x03));
    p[5] = uchar(base >> 20);
    p[6] = uchar(((base >> 12) & 0xF8) | 0x04 | ((base >> 13) & 0x03));
    p[7] = uchar(base >> 5);
    p[8] = uchar(((base << 3) & 0xF8) | 0x04 | ((ext >> 7) & 0x03));
    p[9] = uchar(((ext << 1) & 0xFE) | 0x01);
    p[10] = uchar(kMuxRate >> 14);
    p[11] = uchar(kMuxRate >> 6);
    p[12] = uchar(((kMuxRate << 2) & 0xFC) | 0x03);
    p[13] = 0xF8; // no pack stuffing
}

// Stores 33 bits as groups of 3, 15 and 15, each followed by a marker bit; larger values wrap.
// With prefix 2, 90000 becomes 21 00 05 BF 21 in hexadecimal.
void putTimestamp(uchar *p, int prefix, qint64 ts)
{
    const quint64 v = quint64(ts) & 0x1FFFFFFFFULL;
    p[0] = uchar((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = uchar(v >> 22);
    p[2] = uchar(((v >> 14) & 0xFE) | 1);
    p[3] = uchar(v >> 7);
    p[4] = uchar(((v << 1) & 0xFE) | 1);
}

// Writes the PES header at p; returns its length. stuffing bytes go inside the header.
int putPesHeader(uchar *p, uchar streamId, int payload, const qint64 *pts, const qint64 *dts, int stuffing)
{
    const int hdl = (pts ? 5 : 0) + (dts ? 5 : 0) + stuffing;
    // The length field counts what follows it: two flag bytes, the header size byte, the header
    // data and the payload. A caller giving dts must also give pts, as the flags cannot express a
    // DTS alone.
    const int length = 3 + hdl + payload;
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = streamId;
    p[4] = uchar(length >> 8);
    p[5] = uchar(length);
    p[6] = 0x81; // MPEG-2, original
    p[7] = uchar(pts ? (dts ? 0xC0 : 0x80) : 0x00);
    p[8] = uchar(hdl);
    int at = 9;
    if (pts) {
        putTimestamp(p + at, dts ? 3 : 2, *pts);
        at += 5;
    }
    if (dts) {
        putTimestamp(p + at, 1, *dts);
        at += 5;
    }
    std::memset(p + at, 0xFF, size_t(stuffing));
    return at + stuffing;
}

// total includes the six bytes of start code and length, so it must be at least 6; stuffingFor
// keeps smaller gaps away from here.
void putPadding(uchar *p, int total)
{
    p[0] = 0; p[1] = 0; p[2] = 1; p[3] = 0xBE;
    p[4] = uchar((total - 6) >> 8);
    p[5] = uchar(total - 6);
    std::memset(p + 6, 0xFF, size_t(total - 6));
}

// Good for one run: the send position and the audio reader only move forward. The GOP and the sink
// are held by reference and must outlive the object.
class Muxer
{
public:
    Muxer(const StillGop &gop, qint64 frames, const FrameRate &rate, const WavInfo &wav, PackSink &out,
          const QList<ExtraPack> &extras)
        : m_gop(gop), m_frames(frames), m_rate(rate), m_wav(wav), m_audio(wav), m_out(out), m_extras(extras)
    {
        m_audioTotal = m_audio.total();
        m_audioFrame = lpcmFrameBytes(wav.sampleRate, wav.bits, wav.channels);
        m_group = lpcmGroupBytes(wav.bits, wav.channels);
        m_formatByte = lpcmFormatByte(wav.sampleRate, wav.bits, wav.channels);
        m_buffer.reserve(kFlushPacks * kPackSize);
        if (m_frames > 0)
            loadAu(0);
    }

    // Each turn sends a ready-made pack, sends a video or audio pack, or moves the clock without
    // sending. Cancelling throws Cancelled and leaves the packs still in m_buffer unwritten.
    MuxStats run(const std::function<void(double)> &progress, const std::atomic<bool> *cancel)
    {
        while (videoLeft() || audioLeft()) {
            if (cancel && (m_stats.packs & 255) == 0 && cancel->load())
                throw Cancelled();
            const qint64 t90 = qint64(m_t27) / 300;
            // Only the next entry is looked at, so the list must be sorted by sendAt. The pack
            // count test keeps such a pack from opening the stream ahead of the navigation pack.
            if (m_extra < m_extras.size() && m_extras[m_extra].sendAt <= t90 && m_stats.packs > 0) {
                extraPack(m_extras[m_extra++]);
                continue;
            }
            updateRemoved(t90);
            const qint64 occV = m_videoSent - m_videoRemoved;
            const qint64 occA = m_audioSent - audioRemoved(t90);
            // Nothing is sent more than kMaxLead ahead of its decoding time, nor into a full buffer.
            const bool canV = videoLeft() && occV + 2048 <= kVideoBuffer && videoDts(m_au) <= t90 + kMaxLead;
            const bool canA = audioLeft() && occA + 2048 <= kAudioBuffer
                              && audioPts(m_audioSent / m_audioFrame) <= t90 + kMaxLead;
            // Both are blocked, so the clock jumps to the next moment that can change this: data
            // leaving a buffer, or a unit coming within kMaxLead, which for a decoding time of
            // 100000 is 37000. Each candidate lies after t90, so the loop cannot stand still.
            if (!canV && !canA) {
                qint64 next = nextRemoval(t90);
                if (videoLeft())
                    next = std::min(next, std::max(t90 + 1, videoDts(m_au) - kMaxLead));
                if (audioLeft())
                    next = std::min(next, std::max(t90 + 1, audioPts(m_audioSent / m_audioFrame) - kMaxLead));
                m_t27 = std::max(m_t27, double(next) * 300.0);
                continue;
            }
            const qint64 urgV = canV ? videoDts(m_au) : LLONG_MAX;
            const qint64 urgA = canA ? audioPts(m_audioSent / m_audioFrame) : LLONG_MAX;
            // The stream opens with a navigation pack and the first GOP, as dvdauthor begins at a VOBU.
            const bool first = m_stats.packs == 0 && canV;
            if (first || urgV <= urgA) {
                // videoPack ends its payload at a GOP border, so a new GOP is met here with offset
                // 0. The navigation pack takes a send slot of its own, before the video pack gets
                // its SCR.
                if (m_auOff == 0 && gopStart(m_au)) {
                    navPack();
                    m_t27 += kPackTime27;
                    ++m_stats.packs;
                }
                videoPack();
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
        while (m_extra < m_extras.size()) // only when the track ends before its subtitle is due
            extraPack(m_extras[m_extra++]);
        flush();
        if (progress)
            progress(1.0);
        m_stats.videoFrames = m_frames;
        m_stats.audioBytes = m_audioSent;
        return m_stats;
    }

private:
    static constexpr int kFlushPacks = 128;
    static constexpr qint64 kMaxLead = 63000; // 0.7 s at 90 kHz

    bool videoLeft() const { return m_au < m_frames; }
    bool audioLeft() const { return m_audioSent < m_audioTotal; }
    qint64 videoDts(qint64 au) const { return kStartPts + (au - 1) * m_rate.ticks; }
    qint64 videoPts(qint64 au) const { return kStartPts + au * m_rate.ticks; }
    qint64 audioPts(qint64 frame) const { return kStartPts + frame * kAudioFrameTicks; }
    bool gopStart(qint64 au) const { return au % m_gop.pictures() == 0; }

    // Models the player as taking a whole 1/600 s frame out of the buffer at its presentation
    // time. The +1 counts the frame due at this very tick: 310 ticks after kStartPts, 310 / 150 +
    // 1 = 3 frames are gone.
    qint64 audioRemoved(qint64 t90) const
    {
        if (t90 < kStartPts)
            return 0;
        const qint64 frames = (t90 - kStartPts) / kAudioFrameTicks + 1;
        return std::min(m_audioTotal, frames * m_audioFrame);
    }

    // The 4 is the sequence end code that loadAu appends to the last picture; the two must agree
    // or the buffer count drifts.
    qint64 auSize(qint64 au) const
    {
        return m_gop.pictureSize(int(au % m_gop.pictures())) + (au == m_frames - 1 ? 4 : 0);
    }

    void updateRemoved(qint64 t90)
    {
        while (m_removedAu < m_frames && m_removedAu < m_au + 1 && videoDts(m_removedAu) <= t90) {
            if (m_removedAu < m_au || (m_removedAu == m_au && m_auOff == m_auBytes.size())) {
                m_videoRemoved += auSize(m_removedAu);
                ++m_removedAu;
            } else {
                break; // not fully delivered yet: an underflow, counted when it is sent
            }
        }
    }

    // The result is always later than t90, which run needs to make progress. f is the first frame
    // audioRemoved does not count yet.
    qint64 nextRemoval(qint64 t90) const
    {
        qint64 next = LLONG_MAX;
        if (m_removedAu < m_frames)
            next = std::max(videoDts(m_removedAu), t90 + 1);
        if (audioRemoved(t90) < m_audioSent) {
            const qint64 f = t90 < kStartPts ? 0 : (t90 - kStartPts) / kAudioFrameTicks + 1;
            next = std::min(next, audioPts(f));
        }
        return next == LLONG_MAX ? t90 + 1 : next;
    }

    void loadAu(qint64 au)
    {
        const int i = int(au % m_gop.pictures());
        m_auBytes = m_gop.picture(i, au / m_gop.pictures(), m_rate);
        if (au == m_frames - 1)
            m_auBytes.append(QByteArray("\0\0\1\xB7", 4)); // sequence end
        m_auOff = 0;
    }

    // Appends a pack stamped with the current clock. The rest of it is uninitialized, so the
    // caller must fill it to the last byte. The pointer holds only until the next newPack or
    // flush, as the buffer may move.
    uchar *newPack()
    {
        const qsizetype at = m_buffer.size();
        m_buffer.resize(at + kPackSize);
        auto *p = reinterpret_cast<uchar *>(m_buffer.data()) + at;
        putPackHeader(p, qint64(std::llround(m_t27)));
        return p;
    }

    // Unlike navPack, videoPack and audioPack, it advances the clock and the pack count itself.
    void extraPack(const ExtraPack &e)
    {
        uchar *p = newPack();
        std::memcpy(p + 10, e.pack.constData() + 10, kPackSize - 10); // keep the new SCR, take the rest
        putPackHeader(p, qint64(std::llround(m_t27)));
        // The low three bits give the number of stuffing bytes after the header, which were copied
        // with the pack; with the 0 from putPackHeader a reader would take them for a packet.
        p[13] = uchar(e.pack[13]); // its own pack stuffing, if any
        m_t27 += kPackTime27;
        ++m_stats.packs;
    }

    // System header and empty PCI and DSI packets that dvdauthor fills in; one before every GOP.
    void navPack()
    {
        uchar *p = newPack();
        static const uchar kSystemHeader[] = {
            0x00, 0x00, 0x01, 0xBB, 0x00, 0x12,
            uchar(0x80 | (kMuxRate >> 15)), uchar(kMuxRate >> 7), uchar(((kMuxRate << 1) & 0xFE) | 1),
            0x04,             // one audio stream, variable rate, not constrained
            0xE1,             // audio and video locked, one video stream
            0x7F,
            0xB9, 0xE0, 0xE8, // video: 232 KB buffer
            0xB8, 0xC0, 0x20, // audio: 4 KB
            0xBD, 0xE0, 0x3A, // private stream 1: 58 KB
            0xBF, 0xE0, 0x02, // private stream 2: 2 KB
        };
        int at = kPackHeader;
        std::memcpy(p + at, kSystemHeader, sizeof kSystemHeader);
        at += int(sizeof kSystemHeader);
        // These lengths fill the pack exactly: 14 + 24 + 6 + 980 + 6 + 1018 = 2048.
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
        for (qint64 a = m_au + 1; a < m_frames && !gopStart(a) && limit < 4096; ++a)
            limit += auSize(a);
        const qint64 rest = m_auBytes.size() - m_auOff;
        constexpr int kSpaceNoPts = kPackSize - kPackHeader - kPesHeader;
        constexpr int kSpacePts = kSpaceNoPts - 10;
        bool stamp = false;
        qint64 stampAu = m_au;
        qint64 payload = 0;
        if (m_auOff == 0) {
            stamp = true;
            payload = std::min<qint64>(kSpacePts, limit);
        } else {
            const bool nextStarts = m_au + 1 < m_frames && rest < limit;
            // The next picture may start in this packet only if the 10 bytes for its stamps fit as
            // well. In a pack of 2048 the two limits are 2015 and 2025; with rest at 2020 the
            // packet is cut after the current picture, and the next one starts a packet of its
            // own.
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
        int at = kPackHeader;
        at += putPesHeader(p + at, 0xE0, int(payload), stamp ? &pts : nullptr, stamp ? &dts : nullptr, stuffing);
        qint64 left = payload;
        // Small pictures may share a packet. loadAu replaces m_auBytes and resets m_auOff inside
        // the loop, so both are read afresh each time.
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
                if (m_au + 1 < m_frames) {
                    ++m_au;
                    loadAu(m_au);
                } else {
                    ++m_au;
                }
            }
        }
        if (leftover - stuffing > 0)
            putPadding(p + at, leftover - stuffing);
    }

    void audioPack()
    {
        constexpr int kSpace = kPackSize - kPackHeader - kPesHeader - 5 - kLpcmHeader;
        // Cuts at whole sample groups, so none is split between packets: 2013 bytes of space and a
        // group of 12 give 2004. Space for a PTS is set aside even when none is written.
        const qint64 payload = std::min<qint64>(kSpace / m_group * m_group, m_audioTotal - m_audioSent);
        const qint64 from = m_audioSent;
        // Rounding up finds the first frame that starts in this packet, not one running on from
        // the last. With 320-byte frames, from = 2012 and payload = 2012, f0 is 7, fEnd is 13 and
        // 6 frames start here; the pointer below is 4 + 2240 - 2012 = 232.
        const qint64 f0 = (from + m_audioFrame - 1) / m_audioFrame;
        const qint64 fEnd = (from + payload + m_audioFrame - 1) / m_audioFrame;
        const qint64 count = fEnd - f0;
        const bool stamp = count > 0;
        const qint64 pts = audioPts(f0);
        const int used = kPackHeader + kPesHeader + (stamp ? 5 : 0) + kLpcmHeader + int(payload);
        const int leftover = kPackSize - used;
        const int stuffing = stuffingFor(leftover);
        uchar *p = newPack();
        int at = kPackHeader;
        at += putPesHeader(p + at, 0xBD, kLpcmHeader + int(payload), stamp ? &pts : nullptr, nullptr, stuffing);
        const qint64 firstFrame = stamp ? f0 : from / m_audioFrame;
        // The 4 steps over the three format bytes to the first sample byte; 0 says that no frame
        // starts here.
        const int pointer = stamp ? int(4 + f0 * m_audioFrame - from) : 0;
        p[at++] = 0xA0;                       // first LPCM sub-stream
        p[at++] = uchar(count);               // frames that start in this packet
        p[at++] = uchar(pointer >> 8);        // first access unit, counted from the last pointer byte
        p[at++] = uchar(pointer);
        p[at++] = uchar(firstFrame % 20);     // no emphasis, not muted, frame number in the group of frames
        p[at++] = m_formatByte;
        p[at++] = 0x80;                       // no dynamic range control
        m_audio.read(reinterpret_cast<char *>(p + at), payload);
        at += int(payload);
        m_audioSent += payload;
        const qint64 lastFrame = (m_audioSent - 1) / m_audioFrame;
        if (double(audioPts(lastFrame)) * 300.0 < m_t27 + kPackTime27)
            ++m_stats.lateUnits;
        if (leftover - stuffing > 0)
            putPadding(p + at, leftover - stuffing);
    }

    void flush()
    {
        if (!m_buffer.isEmpty())
            m_out.write(m_buffer.constData(), m_buffer.size());
        m_buffer.clear();
    }

    const StillGop &m_gop;
    const qint64 m_frames;
    const FrameRate m_rate;
    const WavInfo m_wav;
    LpcmReader m_audio;
    PackSink &m_out;
    MuxStats m_stats;

    qint64 m_audioTotal = 0;
    int m_audioFrame = 0;
    int m_group = 0;
    quint8 m_formatByte = 0;

    double m_t27 = 0;
    qint64 m_au = 0;
    QByteArray m_auBytes;
    qint64 m_auOff = 0;
    // Running totals that only grow; sent minus removed is the modelled fill of the buffer.
    qint64 m_videoSent = 0;
    qint64 m_videoRemoved = 0;
    qint64 m_removedAu = 0;
    qint64 m_audioSent = 0;
    QByteArray m_buffer;
    const QList<ExtraPack> m_extras;
    qsizetype m_extra = 0;
};

} // namespace

MuxStats muxSegment(const StillGop &gop, qint64 videoFrames, const FrameRate &rate, const WavInfo &wav,
                    PackSink &out, const std::function<void(double)> &progress, const std::atomic<bool> *cancel,
                    const QList<ExtraPack> &extras)
{
    Muxer m(gop, videoFrames, rate, wav, out, extras);
    return m.run(progress, cancel);
}

// Steps through ps in blocks of kPackSize; a block that does not begin with an MPEG-2 pack header
// is skipped and a short rest at the end is ignored. The packs keep their order.
QList<ExtraPack> subPicturePacks(const QByteArray &ps)
{
    QList<ExtraPack> out;
    const auto *all = reinterpret_cast<const uchar *>(ps.constData());
    for (qsizetype off = 0; off + kPackSize <= ps.size(); off += kPackSize) {
        const uchar *p = all + off;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA || (p[4] & 0xC0) != 0x40)
            continue;
        bool wanted = false;
        int at = kPackHeader + (p[13] & 7);
        while (at + 6 <= kPackSize && p[at] == 0 && p[at + 1] == 0 && p[at + 2] == 1) {
            const int id = p[at + 3];
            const int len = (p[at + 4] << 8) | p[at + 5];
            if (id == 0xBD && at + 9 < kPackSize) {
                // Skips the optional header data to the first payload byte, which names the
                // sub-stream; 0x20 to 0x3F are sub-pictures.
                const int body = at + 9 + p[at + 8];
                wanted = wanted || (body < kPackSize && p[body] >= 0x20 && p[body] <= 0x3F);
            }
            if (id == 0xBE && at + 20 <= kPackSize)
                wanted = wanted || std::memcmp(p + at + 6, "dvdauthor-data", 14) == 0;
            at += 6 + len;
        }
        if (!wanted)
            continue;
        // Undoes the bit layout of putPackHeader to get the 33-bit base back; the extension is
        // dropped, since run compares send times in 90 kHz ticks.
        const qint64 base = (qint64(p[4] & 0x38) << 27) | (qint64(p[4] & 3) << 28) | (qint64(p[5]) << 20)
                            | (qint64(p[6] & 0xF8) << 12) | (qint64(p[6] & 3) << 13) | (qint64(p[7]) << 5) | (p[8] >> 3);
        out.append(ExtraPack{ps.mid(off, kPackSize), base});
    }
    return out;
}

} // namespace corvala::mux
