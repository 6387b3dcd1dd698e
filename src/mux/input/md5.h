#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <array>

namespace corvala::mux {

// The MD5 digest (RFC 1321) of bytes that come in pieces of any size, as a FLAC's signature is made
// over its decoded audio. Faster than QCryptographicHash's, as the digest of a long track is on the
// path of a build.
class Md5
{
public:
    void add(const char *data, qint64 n);
    void add(const QByteArray &bytes) { add(bytes.constData(), bytes.size()); }
    // The 16 bytes of the digest of everything added.
    QByteArray result() const;

private:
    void blocks(const uchar *p, qint64 count);

    std::array<quint32, 4> m_state{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::array<uchar, 64> m_tail{}; // of a block not yet whole
    int m_fill = 0;
    quint64 m_bytes = 0;
};

} // namespace corvala::mux
