#include "mux/stream/audio_digest.h"

#include <cstring>

namespace corvala::mux {

namespace {

// xor, multiply by an odd number, fold the high half down: each step is a bijection of h.
inline quint64 mix(quint64 h, quint64 w)
{
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

} // namespace

void AudioDigest::add(const char *data, qint64 n)
{
    while (n > 0) {
        while (m_nextCut < m_cuts.size() && m_cuts[m_nextCut] <= m_bytes)
            ++m_nextCut;
        qint64 blockLeft = kAudioDigestBlock - m_inBlock;
        if (m_nextCut < m_cuts.size())
            blockLeft = std::min(blockLeft, m_cuts[m_nextCut] - m_bytes);
        if (m_fill == 0 && n >= 8 && blockLeft >= 8) {
            const qint64 words = std::min(n, blockLeft) / 8;
            quint64 h = m_h;
            for (qint64 i = 0; i < words; ++i) {
                quint64 w;
                std::memcpy(&w, data + i * 8, 8);
                h = mix(h, w);
            }
            m_h = h;
            data += words * 8;
            n -= words * 8;
            m_inBlock += words * 8;
            m_bytes += words * 8;
        } else {
            m_word |= quint64(uchar(*data)) << (8 * m_fill);
            ++data;
            --n;
            ++m_inBlock;
            ++m_bytes;
            if (++m_fill == 8) {
                m_h = mix(m_h, m_word);
                m_word = 0;
                m_fill = 0;
            }
        }
        if (m_inBlock == kAudioDigestBlock || (m_nextCut < m_cuts.size() && m_bytes == m_cuts[m_nextCut])) {
            m_done.blocks << closeBlock(m_h, m_word, m_fill, m_inBlock);
            m_done.ends << m_bytes;
            m_h = kSeed;
            m_word = 0;
            m_fill = 0;
            m_inBlock = 0;
        }
    }
    m_done.bytes = m_bytes;
}

quint64 AudioDigest::closeBlock(quint64 h, quint64 word, int fill, qint64 inBlock)
{
    if (fill > 0)
        h = mix(h, word);
    return mix(h, quint64(inBlock));
}

AudioDigests AudioDigest::result() const
{
    AudioDigests r = m_done;
    if (m_inBlock > 0) {
        r.blocks << closeBlock(m_h, m_word, m_fill, m_inBlock);
        r.ends << m_bytes;
    }
    r.bytes = m_bytes;
    return r;
}

} // namespace corvala::mux
