/*
 * Checks the header bytes of each pack against the fixed form the title should have. pack() is the
 * way in: it tests the pack header, then either the fixed parts of a navigation pack or each PES
 * packet in turn. m_lastScr carries the clock from one call to the next, so the packs must come in
 * the order of the disc. The first mismatch ends the check, as wrongPack does not return.
 */
#include "mux/check/stream_headers.h"

#include "mux/check/check_fault.h"
#include "mux/check/field_list.h"
#include "mux/stream/ps_muxer.h"

#include <array>
#include <cmath>
#include <cstring>

namespace corvala::mux {

namespace {

constexpr int kPackHeader = 14;
// The time one pack takes at the mux rate, in 27 MHz ticks; the rate counts units of 50 bytes a
// second. For packs of 2048 bytes and a rate of 25200 it is 43885.7, cut to 43885, so that packs
// sent at exactly the full rate still pass after rounding.
constexpr qint64 kMinScrStep = qint64(double(kPackSize) * 27000000.0 / (kMuxRate * 50.0)); // one pack at the mux rate
constexpr uchar kPci[7] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xD4, 0x00}; // private stream 2, PCI sub-stream
constexpr uchar kDsi[7] = {0x00, 0x00, 0x01, 0xBF, 0x03, 0xFA, 0x01}; // private stream 2, DSI sub-stream
// Skips the pack header, the system header, the PCI packet's start code and length (6 bytes) and
// its 0x3D4 bytes of content. With a system header of 24 bytes that is 14 + 24 + 6 + 980 = 1024.
constexpr int kDsiAt = kPackHeader + int(kSystemHeader.size()) + 6 + 0x3D4;

[[noreturn]] void wrongPack(quint32 sector, const QString &what, int track)
{
    fault(QStringLiteral("the pack at sector %1 %2").arg(sector).arg(what), track);
}

// A PES time stamp's four-bit prefix and its three marker bits.
bool stampRight(const uchar *p, int prefix)
{
    return p[0] >> 4 == prefix && (p[0] & 1) && (p[2] & 1) && (p[4] & 1);
}

// Padding is 0xFF; a program end code there ends the stream for a player's demuxer.
void padding(const uchar *d, int n, quint32 sector, int track)
{
    static const std::array<uchar, kPackSize> kFF = [] {
        std::array<uchar, kPackSize> a;
        a.fill(0xFF);
        return a;
    }();
    // One comparison settles the usual case; the loop below runs only to find and name the byte
    // that differs. The table is one pack long, so n must not exceed kPackSize.
    if (std::memcmp(d, kFF.data(), size_t(n)) == 0)
        return;
    // The length is given because the code begins with a NUL byte, at which a plain C string would
    // end.
    static const QByteArray kEnd("\x00\x00\x01\xB9", 4);
    for (int i = 0; i < n; ++i) {
        if (d[i] == 0xFF)
            continue;
        // The view is cut at n - i bytes and copies nothing, so an end code that begins near the
        // end of the padding is not compared beyond it.
        if (QByteArray::fromRawData(reinterpret_cast<const char *>(d + i), n - i).startsWith(kEnd))
            wrongPack(sector, QStringLiteral("holds a program end code in the middle of the title: a player stops there"), track);
        wrongPack(sector, QStringLiteral("holds %1 in its padding instead of FF: a player may take it for a packet").arg(d[i], 2, 16, QLatin1Char('0')), track);
    }
}

} // namespace

void StreamHeaders::pack(const uchar *p, const Pack &pack, quint32 sector, int track)
{
    // Comes before the split below, so that navigation packs move the clock on as well.
    packHeader(p, pack, sector, track);
    // A navigation pack goes no further than navPack: its two packets are private stream 2 (0xBF),
    // which pes() would refuse as a stream the title does not have.
    if (pack.systemHeader) {
        if (!pack.isNav())
            wrongPack(sector, QStringLiteral("carries a system header but is no navigation pack: a player may start a VOBU there"), track);
        navPack(p, sector, track);
        return;
    }
    for (const PesPacket &pes : pack.packets)
        this->pes(p, pes, sector, track);
}

void StreamHeaders::packHeader(const uchar *p, const Pack &pack, quint32 sector, int track)
{
    // Marker bits, the mux rate and its two markers, five reserved bits and no stuffing.
    if ((p[4] & 0xC4) != 0x44 || !(p[6] & 0x04) || !(p[8] & 0x04) || !(p[9] & 0x01) || (p[12] & 0x03) != 0x03
        || p[13] != 0xF8)
        wrongPack(sector, QStringLiteral("has a malformed pack header (%1): a player may lose the stream's clock")
                              .arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(p + 4), 10).toHex(' '))),
                  track);
    if (pack.muxRate != kMuxRate)
        wrongPack(sector, QStringLiteral("gives its mux rate as %1 bytes/s instead of %2: a player reads the disc at "
                                         "the wrong speed")
                              .arg(qint64(pack.muxRate) * 50)
                              .arg(qint64(kMuxRate) * 50),
                  track);
    // m_lastScr is negative until a pack has been seen, so the first one is compared with nothing.
    // Running back is tested before the smallest step, because a negative step would otherwise be
    // reported as a pack that comes too soon.
    if (m_lastScr >= 0 && pack.scr <= m_lastScr)
        wrongPack(sector, QStringLiteral("is due at %1 s, not after the pack before it at %2 s: a player's clock runs back")
                              .arg(double(pack.scr) / 27e6, 0, 'f', 6)
                              .arg(double(m_lastScr) / 27e6, 0, 'f', 6),
                  track);
    if (m_lastScr >= 0 && pack.scr - m_lastScr < kMinScrStep)
        wrongPack(sector, QStringLiteral("is due %1 µs after the pack before it, sooner than its mux rate lets a player "
                                         "read it: a player's buffers overflow")
                              .arg((pack.scr - m_lastScr) / 27),
                  track);
    m_lastScr = pack.scr;
}

void StreamHeaders::navPack(const uchar *p, quint32 sector, int track) const
{
    if (std::memcmp(p + kPackHeader, kSystemHeader.data(), kSystemHeader.size()) != 0)
        wrongPack(sector, QStringLiteral("has another system header than the title's: a player sets its buffers up otherwise"), track);
    // Seven bytes of each packet are compared: start code, length and sub-stream number. The right
    // length also fixes where the next packet begins.
    if (std::memcmp(p + kPackHeader + kSystemHeader.size(), kPci, sizeof kPci) != 0 || std::memcmp(p + kDsiAt, kDsi, sizeof kDsi) != 0)
        wrongPack(sector, QStringLiteral("has its PCI and DSI packets out of place: a player loses its navigation"), track);
}

void StreamHeaders::pes(const uchar *p, const PesPacket &pes, quint32 sector, int track) const
{
    const int id = pes.streamId;
    // Leaves before the flags are read, since a padding packet has no flags and no time stamps.
    if (id == 0xBE) {
        padding(p + pes.payloadOffset, pes.payloadSize, sector, track);
        return;
    }
    if (id != 0xE0 && id != 0xBD)
        wrongPack(sector, QStringLiteral("carries stream %1, which the title does not have: a player may play it").arg(id, 2, 16, QLatin1Char('0')), track);
    if (id == 0xBD && pes.subStream != m_audioSubStream && pes.subStream != 0x20)
        wrongPack(sector, QStringLiteral("carries private sub-stream %1, which the title does not have: a player may play it").arg(pes.subStream, 2, 16, QLatin1Char('0')), track);
    const uchar *h = p + pes.headerOffset;
    // When the two flags are ignored they are masked out on both sides of the comparison: h[6] of
    // 0x80 then passes, as 0x81 becomes 0x80 too. Otherwise it must be 0x81 exactly.
    const int copyFlags = isIgnoredField("PES", "the copyright and original flags") ? 0x03 : 0;
    // Not scrambled, no priority or alignment; only time stamps, no other header fields.
    if ((h[6] & ~copyFlags) != (0x81 & ~copyFlags) || (h[7] & 0x3F) != 0 || (h[7] & 0xC0) == 0x40)
        wrongPack(sector, QStringLiteral("has PES flags %1 %2 where the title has only time stamps: a player may take "
                                         "it as scrambled or read other fields")
                              .arg(h[6], 2, 16, QLatin1Char('0'))
                              .arg(h[7], 2, 16, QLatin1Char('0')),
                  track);
    // A DTS without a PTS has been refused just above, so dts implies pts here and a DTS lies five
    // bytes after the PTS. The prefix is 2 for a PTS alone, and 3 and 1 for the two together.
    const bool pts = h[7] & 0x80, dts = (h[7] & 0xC0) == 0xC0;
    if ((pts && !stampRight(h + 9, dts ? 3 : 2)) || (dts && !stampRight(h + 14, 1)))
        wrongPack(sector, QStringLiteral("has a malformed time stamp: a player may show or play it at the wrong time"), track);
    const int stamps = (pts ? 5 : 0) + (dts ? 5 : 0);
    // The header has 9 fixed bytes, then h[8] bytes of stamps and stuffing. With a PTS alone and
    // h[8] of 8, bytes 14 to 16 must be FF.
    for (int i = 9 + stamps; i < 9 + h[8]; ++i)
        if (h[i] != 0xFF)
            wrongPack(sector, QStringLiteral("holds %1 in its PES header's stuffing instead of FF: a player may read "
                                             "the packet from the wrong place")
                                  .arg(h[i], 2, 16, QLatin1Char('0')),
                      track);
}

} // namespace corvala::mux
