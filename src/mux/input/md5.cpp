/*
 * Computes an MD5 digest over data that arrives in pieces. add() first completes a block begun
 * earlier in m_tail, then runs blocks() straight over the whole 64-byte blocks in the caller's
 * buffer and keeps the rest in m_tail, so m_fill is below 64 between calls. result() pads and
 * finishes a copy, which leaves the object free to take more data afterwards.
 */
#include "mux/input/md5.h"

#include <QtEndian>

#include <cstring>

namespace corvala::mux {

namespace {

inline quint32 rotate(quint32 x, int c)
{
    // c must be from 1 to 31, as a shift by 32 bits is undefined; the steps below pass 4 to 23.
    return (x << c) | (x >> (32 - c));
}

// The four rounds' steps; G adds its two halves apart, so that they need not wait for each other.
inline void f(quint32 &a, quint32 b, quint32 c, quint32 d, quint32 x, int s, quint32 t)
{
    // Takes the bit of c where b has a 1 and the bit of d where it has a 0: the same as (b & c) |
    // (~b & d) with one operation fewer.
    a = rotate(a + (d ^ (b & (c ^ d))) + x + t, s) + b;
}
inline void g(quint32 &a, quint32 b, quint32 c, quint32 d, quint32 x, int s, quint32 t)
{
    // The halves never have a 1 in the same place, one being masked with ~d and the other with d,
    // so adding them carries nothing and equals an OR.
    a = rotate(a + x + t + (~d & c) + (d & b), s) + b;
}
inline void h(quint32 &a, quint32 b, quint32 c, quint32 d, quint32 x, int s, quint32 t)
{
    a = rotate(a + (b ^ c ^ d) + x + t, s) + b;
}
inline void i(quint32 &a, quint32 b, quint32 c, quint32 d, quint32 x, int s, quint32 t)
{
    a = rotate(a + (c ^ (b | ~d)) + x + t, s) + b;
}

} // namespace

void Md5::blocks(const uchar *p, qint64 count)
{
    // The state is worked on in locals and written back once after the last block; a count of 0
    // leaves it as it was.
    quint32 a0 = m_state[0], b0 = m_state[1], c0 = m_state[2], d0 = m_state[3];
    for (; count > 0; --count, p += 64) {
        // p may point anywhere into the caller's data; qFromLittleEndian reads a word at any
        // alignment and on any host byte order.
        quint32 w[16];
        for (int k = 0; k < 16; ++k)
            w[k] = qFromLittleEndian<quint32>(p + 4 * k);
        quint32 a = a0, b = b0, c = c0, d = d0;
        // Rather than moving the four values round after each step, the calls shift the argument
        // order, which is back at a, b, c, d after every four steps. This round takes the words in
        // order.
        f(a, b, c, d, w[0], 7, 0xd76aa478); f(d, a, b, c, w[1], 12, 0xe8c7b756); f(c, d, a, b, w[2], 17, 0x242070db);
        f(b, c, d, a, w[3], 22, 0xc1bdceee); f(a, b, c, d, w[4], 7, 0xf57c0faf); f(d, a, b, c, w[5], 12, 0x4787c62a);
        f(c, d, a, b, w[6], 17, 0xa8304613); f(b, c, d, a, w[7], 22, 0xfd469501); f(a, b, c, d, w[8], 7, 0x698098d8);
        f(d, a, b, c, w[9], 12, 0x8b44f7af); f(c, d, a, b, w[10], 17, 0xffff5bb1); f(b, c, d, a, w[11], 22, 0x895cd7be);
        f(a, b, c, d, w[12], 7, 0x6b901122); f(d, a, b, c, w[13], 12, 0xfd987193); f(c, d, a, b, w[14], 17, 0xa679438e);
        f(b, c, d, a, w[15], 22, 0x49b40821);
        // Step k of this round takes word (5k + 1) mod 16: 1, 6, 11, 0 and so on.
        g(a, b, c, d, w[1], 5, 0xf61e2562); g(d, a, b, c, w[6], 9, 0xc040b340); g(c, d, a, b, w[11], 14, 0x265e5a51);
        g(b, c, d, a, w[0], 20, 0xe9b6c7aa); g(a, b, c, d, w[5], 5, 0xd62f105d); g(d, a, b, c, w[10], 9, 0x02441453);
        g(c, d, a, b, w[15], 14, 0xd8a1e681); g(b, c, d, a, w[4], 20, 0xe7d3fbc8); g(a, b, c, d, w[9], 5, 0x21e1cde6);
        g(d, a, b, c, w[14], 9, 0xc33707d6); g(c, d, a, b, w[3], 14, 0xf4d50d87); g(b, c, d, a, w[8], 20, 0x455a14ed);
        g(a, b, c, d, w[13], 5, 0xa9e3e905); g(d, a, b, c, w[2], 9, 0xfcefa3f8); g(c, d, a, b, w[7], 14, 0x676f02d9);
        g(b, c, d, a, w[12], 20, 0x8d2a4c8a);
        // Here it is word (3k + 5) mod 16: 5, 8, 11, 14.
        h(a, b, c, d, w[5], 4, 0xfffa3942); h(d, a, b, c, w[8], 11, 0x8771f681); h(c, d, a, b, w[11], 16, 0x6d9d6122);
        h(b, c, d, a, w[14], 23, 0xfde5380c); h(a, b, c, d, w[1], 4, 0xa4beea44); h(d, a, b, c, w[4], 11, 0x4bdecfa9);
        h(c, d, a, b, w[7], 16, 0xf6bb4b60); h(b, c, d, a, w[10], 23, 0xbebfbc70); h(a, b, c, d, w[13], 4, 0x289b7ec6);
        h(d, a, b, c, w[0], 11, 0xeaa127fa); h(c, d, a, b, w[3], 16, 0xd4ef3085); h(b, c, d, a, w[6], 23, 0x04881d05);
        h(a, b, c, d, w[9], 4, 0xd9d4d039); h(d, a, b, c, w[12], 11, 0xe6db99e5); h(c, d, a, b, w[15], 16, 0x1fa27cf8);
        h(b, c, d, a, w[2], 23, 0xc4ac5665);
        // And here word 7k mod 16: 0, 7, 14, 5.
        i(a, b, c, d, w[0], 6, 0xf4292244); i(d, a, b, c, w[7], 10, 0x432aff97); i(c, d, a, b, w[14], 15, 0xab9423a7);
        i(b, c, d, a, w[5], 21, 0xfc93a039); i(a, b, c, d, w[12], 6, 0x655b59c3); i(d, a, b, c, w[3], 10, 0x8f0ccc92);
        i(c, d, a, b, w[10], 15, 0xffeff47d); i(b, c, d, a, w[1], 21, 0x85845dd1); i(a, b, c, d, w[8], 6, 0x6fa87e4f);
        i(d, a, b, c, w[15], 10, 0xfe2ce6e0); i(c, d, a, b, w[6], 15, 0xa3014314); i(b, c, d, a, w[13], 21, 0x4e0811a1);
        i(a, b, c, d, w[4], 6, 0xf7537e82); i(d, a, b, c, w[11], 10, 0xbd3af235); i(c, d, a, b, w[2], 15, 0x2ad7d2bb);
        i(b, c, d, a, w[9], 21, 0xeb86d391);
        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    m_state = {a0, b0, c0, d0};
}

void Md5::add(const char *data, qint64 n)
{
    const auto *p = reinterpret_cast<const uchar *>(data);
    m_bytes += quint64(n);
    // With m_fill at 60 and 10 new bytes, 4 complete the block and the other 6 go on to the code
    // below.
    if (m_fill > 0) {
        const int take = int(std::min<qint64>(n, 64 - m_fill));
        std::memcpy(m_tail.data() + m_fill, p, size_t(take));
        m_fill += take;
        p += take;
        n -= take;
        // All input is used up here; going on would set m_fill to 0 and lose the bytes gathered so
        // far.
        if (m_fill < 64)
            return;
        blocks(m_tail.data(), 1);
        m_fill = 0;
    }
    blocks(p, n / 64);
    m_fill = int(n % 64);
    std::memcpy(m_tail.data(), p + n / 64 * 64, size_t(m_fill));
}

QByteArray Md5::result() const
{
    Md5 last = *this;
    // 0x80, zeros to 56 bytes of a block, then the length in bits.
    uchar pad[72] = {0x80};
    // Counts the 0x80 byte too. With m_fill at 10 it is 46, and 46 + 8 bytes end the block at 64;
    // with 60 the length no longer fits, so 60 + 8 bytes end a second block at 128. The longest
    // padding, at m_fill 56, is 64 + 8 = 72 bytes, the size of pad.
    const int zeros = (m_fill < 56 ? 56 : 120) - m_fill;
    // Uses this object's m_bytes, as the count in last grows with the padding.
    qToLittleEndian<quint64>(m_bytes * 8, pad + zeros);
    last.add(reinterpret_cast<const char *>(pad), zeros + 8);
    QByteArray out(16, Qt::Uninitialized);
    for (int k = 0; k < 4; ++k)
        qToLittleEndian<quint32>(last.m_state[size_t(k)], out.data() + 4 * k);
    return out;
}

} // namespace corvala::mux
