#include "mux/stream/still_video.h"

#include "mux/input/mux_error.h"

#include <algorithm>

namespace corvala::mux {

namespace {

// Offsets of every start code (00 00 01 xx) in es.
QList<qsizetype> startCodes(const QByteArray &es)
{
    QList<qsizetype> out;
    const auto *d = reinterpret_cast<const uchar *>(es.constData());
    for (qsizetype i = 0; i + 3 < es.size(); ++i) {
        if (d[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
            out.append(i);
    }
    return out;
}

} // namespace

StillGop::StillGop(const QByteArray &es)
{
    const auto *d = reinterpret_cast<const uchar *>(es.constData());
    const QList<qsizetype> codes = startCodes(es);
    qsizetype auStart = 0;
    bool inPicture = false;
    qsizetype end = es.size();
    for (qsizetype c : codes) {
        const uchar code = d[c + 3];
        if (code == 0xB7) { // sequence end: not part of any picture
            end = c;
            break;
        }
        const bool auHead = code == 0xB3 || code == 0xB8 || code == 0x00;
        if (auHead && inPicture) {
            m_pictures.append(es.mid(auStart, c - auStart));
            auStart = c;
            inPicture = false;
        }
        if (code == 0x00) {
            if (c + 6 > es.size())
                throw MuxError(QStringLiteral("The still picture's MPEG-2 stream is cut short."));
            const int type = (d[c + 5] >> 3) & 7;
            if (type == 3)
                throw MuxError(QStringLiteral("The still picture's MPEG-2 stream has B pictures."));
            if ((type == 1) != m_pictures.isEmpty())
                throw MuxError(QStringLiteral("The still picture's MPEG-2 stream does not start with its only I picture."));
            inPicture = true;
        }
        if (code == 0xB8 && m_pictures.isEmpty())
            m_gopHeader = c;
    }
    if (inPicture)
        m_pictures.append(es.mid(auStart, end - auStart));
    if (m_pictures.isEmpty() || m_gopHeader < 0 || es.isEmpty() || d[0] != 0 || es.mid(0, 4) != QByteArray("\0\0\1\xB3", 4))
        throw MuxError(QStringLiteral("The still picture's MPEG-2 stream lacks its sequence or GOP header."));
    // Variable bit rate: every picture's vbv_delay becomes 0xFFFF.
    for (QByteArray &pic : m_pictures) {
        const qsizetype p = pic.indexOf(QByteArray("\0\0\1\0", 4));
        if (p < 0 || p + 8 > pic.size())
            continue;
        auto *q = reinterpret_cast<uchar *>(pic.data()) + p + 4;
        // temporal_reference(10) picture_coding_type(3) vbv_delay(16)
        q[1] |= 0x07;
        q[2] = 0xFF;
        q[3] |= 0xF8;
    }
}

namespace {

// MSB-first bit writer for the few fields of a repeat picture.
class Bits
{
public:
    void put(quint32 value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_acc = quint8(m_acc << 1 | ((value >> i) & 1));
            if (++m_used == 8) {
                m_out.append(char(m_acc));
                m_acc = 0;
                m_used = 0;
            }
        }
    }
    // Pads with zero bits to the next byte.
    QByteArray bytes()
    {
        if (m_used > 0)
            put(0, 8 - m_used);
        return m_out;
    }

private:
    QByteArray m_out;
    quint8 m_acc = 0;
    int m_used = 0;
};

void putAddressIncrement(Bits &b, int increment)
{
    for (; increment > 33; increment -= 33)
        b.put(0x008, 11); // macroblock_escape
    // macroblock_address_increment codes 1..33
    static const struct { quint8 code, length; } vlc[33] = {
        {1, 1}, {3, 3}, {2, 3}, {3, 4}, {2, 4}, {3, 5}, {2, 5}, {7, 7}, {6, 7}, {11, 8}, {10, 8},
        {9, 8}, {8, 8}, {7, 8}, {6, 8}, {23, 10}, {22, 10}, {21, 10}, {20, 10}, {19, 10}, {18, 10},
        {35, 11}, {34, 11}, {33, 11}, {32, 11}, {31, 11}, {30, 11}, {29, 11}, {28, 11}, {27, 11},
        {26, 11}, {25, 11}, {24, 11}};
    b.put(vlc[increment - 1].code, vlc[increment - 1].length);
}

// A forward-predicted macroblock with a zero frame motion vector and no coded blocks.
void putZeroMotionMacroblock(Bits &b)
{
    b.put(0b001, 3); // macroblock_type: motion forward, not coded
    b.put(0b10, 2);  // frame_motion_type: frame
    b.put(0b1, 1);   // motion_code 0, horizontal
    b.put(0b1, 1);   // motion_code 0, vertical
}

} // namespace

QByteArray repeatPicture(int temporalReference, int widthMbs, int heightMbs)
{
    Bits head;
    head.put(0x00000100, 32);
    head.put(quint32(temporalReference) & 0x3FF, 10);
    head.put(2, 3);       // P picture
    head.put(0xFFFF, 16); // vbv_delay: variable rate
    head.put(0, 1);       // full_pel_forward_vector
    head.put(7, 3);       // forward_f_code, unused in MPEG-2
    head.put(0, 1);       // extra_bit_picture
    QByteArray out = head.bytes();
    // Picture coding extension: f_code forward 1/1, backward unused; frame picture, top field first,
    // field/frame prediction, interlaced frame.
    out += QByteArray("\0\0\1\xB5\x81\x1F\xF3\x80\x00", 9);
    for (int row = 0; row < heightMbs; ++row) {
        Bits slice;
        slice.put(0x00000101 + quint32(row), 32);
        slice.put(2, 5); // quantiser_scale_code, unused with no coded blocks
        slice.put(0, 1); // extra_bit_slice
        putAddressIncrement(slice, 1);
        putZeroMotionMacroblock(slice);
        putAddressIncrement(slice, widthMbs - 1);
        putZeroMotionMacroblock(slice);
        out += slice.bytes();
    }
    return out;
}

QByteArray stillGopStream(const QByteArray &iPicture, int pictures, int widthMbs, int heightMbs)
{
    QByteArray out = iPicture;
    if (out.endsWith(QByteArray("\0\0\1\xB7", 4)))
        out.chop(4);
    for (int i = 1; i < pictures; ++i)
        out += repeatPicture(i, widthMbs, heightMbs);
    return out;
}

void setSequenceLimits(QByteArray &picture, qint64 maxRate, int vbvBits)
{
    if (picture.size() < 12 || !picture.startsWith(QByteArray("\0\0\1\xB3", 4)))
        throw MuxError(QStringLiteral("The still picture's MPEG-2 stream lacks its sequence or GOP header."));
    auto *q = reinterpret_cast<uchar *>(picture.data()) + 8;
    // bit_rate_value(18, units of 400 bit/s) marker(1) vbv_buffer_size_value(10, units of 16 kbit)
    // constrained_parameters_flag(1) and the two matrix flags (2), kept
    const quint32 rate = quint32(std::min<qint64>((maxRate + 399) / 400, 0x3FFFF));
    const quint32 vbv = quint32(std::min(vbvBits / 16384, 0x3FF));
    const quint32 bits = rate << 14 | 1u << 13 | vbv << 3 | (q[3] & 7u);
    q[0] = uchar(bits >> 24);
    q[1] = uchar(bits >> 16);
    q[2] = uchar(bits >> 8);
    q[3] = uchar(bits);
}

QList<QByteArray> intraPictures(const QByteArray &es)
{
    QList<QByteArray> out;
    qsizetype end = es.size();
    if (es.endsWith(QByteArray("\0\0\1\xB7", 4)))
        end -= 4;
    qsizetype start = -1;
    for (qsizetype c : startCodes(es)) {
        if (c >= end || uchar(es[c + 3]) != 0xB3)
            continue;
        if (start >= 0)
            out.append(es.mid(start, c - start));
        start = c;
    }
    if (start >= 0)
        out.append(es.mid(start, end - start));
    return out;
}

qsizetype StillGop::totalSize() const
{
    qsizetype n = 0;
    for (const QByteArray &p : m_pictures)
        n += p.size();
    return n;
}

QByteArray StillGop::picture(int i, qint64 gopFrame, const FrameRate &rate) const
{
    QByteArray pic = m_pictures[i];
    if (i != 0)
        return pic;
    // GOP time code: drop_frame(1) hh(5) mm(6) marker(1) ss(6) ff(6) closed(1) broken(1)
    const qint64 frame = gopFrame;
    const int ff = int(frame % rate.nominal);
    const qint64 secs = frame / rate.nominal;
    const int ss = int(secs % 60), mm = int(secs / 60 % 60), hh = int(secs / 3600 % 24);
    const quint32 bits = (quint32(hh) << 26) | (quint32(mm) << 20) | (1u << 19) | (quint32(ss) << 13)
                         | (quint32(ff) << 7) | (1u << 6);
    auto *q = reinterpret_cast<uchar *>(pic.data()) + m_gopHeader + 4;
    q[0] = uchar(bits >> 24);
    q[1] = uchar(bits >> 16);
    q[2] = uchar(bits >> 8);
    q[3] = uchar((q[3] & 0x1F) | (bits & 0xE0)); // keep the reserved bits as they were
    return pic;
}

} // namespace corvala::mux
