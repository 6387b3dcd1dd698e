#pragma once

#include <QList>
#include <QtGlobal>

namespace corvala::mux {

// Digests of an LPCM byte stream, one per block of at most kAudioDigestBlock bytes; a block also
// ends at each cut (where a track starts), so that a difference names its track.
struct AudioDigests
{
    qint64 bytes = 0;
    QList<quint64> blocks;
    QList<qint64> ends; // where each block ends in the stream
};

// A whole number of 24-bit stereo groups (12 bytes), of 16-bit frames and of 8-byte words.
inline constexpr qint64 kAudioDigestBlock = 3 << 15;

// Digests a byte stream that comes in pieces of any size. The 8-byte words of a block go in turn to
// four lanes (for speed: the lanes' multiplications overlap); each word goes through a mixing step
// that cannot be undone, and the lanes are mixed into the block's digest one after the other, so one
// changed word always changes its block's digest.
class AudioDigest
{
public:
    // cuts: byte offsets, ascending, where a block must end.
    explicit AudioDigest(QList<qint64> cuts = {}) : m_cuts(std::move(cuts)) { restart(); }
    void add(const char *data, qint64 n);
    qint64 bytes() const { return m_bytes; }
    // The digests of everything added so far, the last block closed as it stands.
    AudioDigests result() const;

private:
    static constexpr quint64 kSeed = 0x243F6A8885A308D3ull;
    static constexpr int kLanes = 4;
    quint64 closeBlock() const;
    void restart();

    QList<qint64> m_cuts;
    qsizetype m_nextCut = 0;
    AudioDigests m_done;
    quint64 m_lane[kLanes] = {};
    int m_next = 0; // the lane of the next whole word
    quint64 m_word = 0;
    int m_fill = 0;       // bytes in m_word
    qint64 m_inBlock = 0; // bytes of the open block
    qint64 m_bytes = 0;
};

} // namespace corvala::mux
