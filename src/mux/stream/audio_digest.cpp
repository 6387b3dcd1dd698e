/*
 * Splits a byte stream into blocks and reduces each to one 64-bit value. add spreads a block's
 * words over the lanes, closeBlock folds lanes, leftover bytes and length together, and restart
 * clears the per-block state. The stream position, cut index and finished blocks outlive a
 * restart, so block ends stay offsets in the whole stream.
 */
#include "mux/stream/audio_digest.h"

#include <algorithm>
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

void AudioDigest::restart()
{
    for (int k = 0; k < kLanes; ++k)
        m_lane[k] = kSeed + quint64(k) * 0x9E3779B97F4A7C15ull;
    m_next = 0;
    m_word = 0;
    m_fill = 0;
    m_inBlock = 0;
}

void AudioDigest::add(const char *data, qint64 n)
{
    while (n > 0) {
        // Cuts at or behind the position are passed over, so a cut at 0 or a repeated cut makes no
        // empty block.
        while (m_nextCut < m_cuts.size() && m_cuts[m_nextCut] <= m_bytes)
            ++m_nextCut;
        qint64 blockLeft = kAudioDigestBlock - m_inBlock;
        if (m_nextCut < m_cuts.size())
            blockLeft = std::min(blockLeft, m_cuts[m_nextCut] - m_bytes);
        // Whole words need an empty m_word and eight bytes left in both piece and block. Otherwise
        // single bytes build the word, low byte first as memcpy loads it on a little-endian
        // machine, so piece sizes do not change the digest there.
        if (m_fill == 0 && n >= 8 && blockLeft >= 8) {
            const qint64 words = std::min(n, blockLeft) / 8;
            auto word = [&](qint64 i) {
                quint64 w;
                std::memcpy(&w, data + i * 8, 8);
                return w;
            };
            qint64 i = 0;
            // Catches up to lane 0 first, since the unrolled loop gives word i to that lane.
            for (; i < words && m_next != 0; ++i, m_next = (m_next + 1) % kLanes)
                m_lane[m_next] = mix(m_lane[m_next], word(i));
            quint64 a = m_lane[0], b = m_lane[1], c = m_lane[2], d = m_lane[3];
            for (; i + kLanes <= words; i += kLanes) {
                a = mix(a, word(i));
                b = mix(b, word(i + 1));
                c = mix(c, word(i + 2));
                d = mix(d, word(i + 3));
            }
            m_lane[0] = a;
            m_lane[1] = b;
            m_lane[2] = c;
            m_lane[3] = d;
            for (; i < words; ++i, m_next = (m_next + 1) % kLanes)
                m_lane[m_next] = mix(m_lane[m_next], word(i));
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
                m_lane[m_next] = mix(m_lane[m_next], m_word);
                m_next = (m_next + 1) % kLanes;
                m_word = 0;
                m_fill = 0;
            }
        }
        if (m_inBlock == kAudioDigestBlock || (m_nextCut < m_cuts.size() && m_bytes == m_cuts[m_nextCut])) {
            m_done.blocks << closeBlock();
            m_done.ends << m_bytes;
            restart();
        }
    }
    m_done.bytes = m_bytes;
}

quint64 AudioDigest::closeBlock() const
{
    quint64 h = kSeed;
    for (int k = 0; k < kLanes; ++k)
        h = mix(h, m_lane[k]);
    if (m_fill > 0)
        h = mix(h, m_word);
    // The length tells apart tails that fill m_word alike: bytes 1, 2 and bytes 1, 2, 0 both give
    // 0x0201.
    return mix(h, quint64(m_inBlock));
}

AudioDigests AudioDigest::result() const
{
    // Closing the block on a copy leaves it open, so add can go on afterwards.
    AudioDigests r = m_done;
    if (m_inBlock > 0) {
        r.blocks << closeBlock();
        r.ends << m_bytes;
    }
    r.bytes = m_bytes;
    return r;
}

} // namespace corvala::mux
