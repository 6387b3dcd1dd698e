#pragma once

// What the walk does with the blocks it reads: the audio digest, the scan of every pack and the time
// stamps and picture ends the navigation checks need, taken on a second thread.

#include "mux/check/title_scan.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/audio_units.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/sub_picture.h"

#include <QList>

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace corvala::mux {

// A sub-picture unit of stream 0: its time stamp, when it leaves the screen and the sector of its
// first packet.
struct ShownUnit
{
    qint64 pts = 0;
    qint64 end = 0;
    quint32 sector = 0;
};

// What a data block brought: its first audio packet's time stamp (-1 without one, -2 no audio) and
// its first video time stamp (-1 none).
struct BlockStamps
{
    qint64 audio = -2;
    qint64 video = -1;
};

// Feeds the payload of a pack's packets of the title's audio stream (units) to the digest and counts
// its bytes.
BlockStamps takeBlock(const uchar *block, const Pack &pack, const AudioUnits &units, AudioDigest &digest,
                      qint64 &bytes);

// Finds where a VOBU's first three reference (I or P) pictures end, as its navigation pack gives
// them: each ends at the sector of the last byte before the next picture, GOP, sequence header,
// sequence extension or sequence end start code in the VOBU's video.
class ReferenceEnds
{
public:
    void startVobu();

    // The payload of a video packet in sector.
    void video(const uchar *d, int n, quint32 sector);

    // The sectors where they end, as many as end inside the VOBU, three at most.
    const std::vector<qint64> &ends() const { return m_ends; }

private:
    qint64 sectorOf(size_t byte) const;

    std::vector<uchar> m_bytes; // the VOBU's video until its third reference picture ends
    std::vector<std::pair<size_t, quint32>> m_sectors; // where each packet's bytes start, and its sector
    size_t m_scanned = 0;
    bool m_refOpen = false;
    std::vector<qint64> m_ends;
};

// Takes the walk's blocks in their order on a second thread, so that reading the disc and looking at
// what it holds overlap.
class BlockTaker
{
public:
    // scan, when given, gets every block.
    BlockTaker(TitleScan *scan, AudioDigest &digest, const AudioUnits &units);
    ~BlockTaker();

    // A cell starts; its blocks follow.
    void cellStart(int cell) { add(Entry{0, cell, Entry::CellStart}, nullptr); }
    void block(const uchar *p, quint32 sector, bool nav) { add(Entry{sector, 0, nav ? Entry::Nav : Entry::Block}, p); }

    // Waits until every block given is taken; rethrows what taking them threw.
    void finish();

    qint64 audioBytes = 0;
    QList<qint64> cellAudio;       // per cell: audio bytes before it
    QList<qint64> firstAudioPts;   // per cell: its first audio packet's time stamp, -1 if none
    std::vector<qint64> vobuVideo; // per VOBU: its first video time stamp, -1 if none
    std::vector<std::vector<qint64>> referenceEnds; // per VOBU: where its first reference pictures end
    std::vector<std::pair<qint64, quint32>> audioStamps; // each audio time stamp and its pack's sector
    std::vector<ShownUnit> subPictures; // stream 0's units in stream order
    std::optional<MuxError> scanFault;  // the scan's first fault

private:
    static constexpr int kBatchBlocks = 512;
    static constexpr int kBatches = 4;

    struct Entry
    {
        quint32 sector = 0;
        int cell = 0;
        enum Kind { CellStart, Nav, Block } kind = Block;
    };
    struct Batch
    {
        std::vector<uchar> data;
        std::vector<Entry> entries;
        int blocks = 0;
    };

    void add(const Entry &e, const uchar *p);
    std::unique_ptr<Batch> takeFree();
    void hand(std::unique_ptr<Batch> b);
    void run();
    void take(const Batch &b);
    void subPicture(const uchar *block, const PesPacket &pes, quint32 sector);
    void scan(const uchar *block, quint32 sector, const Result<Pack> &pack);

    TitleScan *m_scan;
    AudioDigest &m_digest;
    const AudioUnits m_audioUnits;
    ReferenceEnds m_picture;
    SubPictureJoiner m_units;
    quint32 m_unitSector = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Batch>> m_free, m_full;
    std::unique_ptr<Batch> m_open;
    bool m_stop = false;
    bool m_busy = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

} // namespace corvala::mux
