#include "mux/stream/still_video.h"

#include "mux/input/mux_error.h"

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
