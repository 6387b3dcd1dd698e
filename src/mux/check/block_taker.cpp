/*
 * Copies the blocks of a disc walk into batches on the reading thread and looks into them on a
 * second one, in the order they came. add fills the open batch, hand queues it, run passes it to
 * take, and the emptied batch comes back through takeFree, which makes the reader wait when the
 * worker falls behind. The result fields belong to the worker until finish has returned. finish
 * gives the open batch away, so nothing may be added after it.
 */
#include "mux/check/block_taker.h"

#include "mux/stream/lpcm.h"

#include <dvdread/dvd_reader.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace corvala::mux {

BlockStamps takeBlock(const uchar *block, const Pack &pack, const AudioUnits &units, AudioDigest &digest,
                      qint64 &bytes)
{
    BlockStamps s;
    for (const PesPacket &pes : pack.packets) {
        if (pes.streamId == 0xE0 && pes.pts && s.video < 0)
            s.video = *pes.pts;
        if (pes.streamId == 0xBD && pes.subStream == units.subStream && pes.payloadSize > units.headerBytes) {
            const int n = pes.payloadSize - units.headerBytes;
            digest.add(reinterpret_cast<const char *>(block + pes.payloadOffset + units.headerBytes), n);
            // Only the first audio packet decides: without a stamp it turns -2 into -1, so a stamp
            // of 900 on the block's second packet is not taken.
            if (s.audio == -2)
                s.audio = pes.pts ? *pes.pts : -1;
            bytes += n;
        }
    }
    return s;
}

void ReferenceEnds::startVobu()
{
    m_bytes.clear();
    m_sectors.clear();
    m_scanned = 0;
    m_refOpen = false;
    m_ends.clear();
}

void ReferenceEnds::video(const uchar *d, int n, quint32 sector)
{
    if (m_ends.size() == 3 || n <= 0)
        return;
    m_sectors.emplace_back(m_bytes.size(), sector);
    m_bytes.insert(m_bytes.end(), d, d + n);
    // A start code and the two bytes after it are looked at whole: the last ones wait for more.
    const size_t end = m_bytes.size() >= 5 ? m_bytes.size() - 5 : 0;
    // The loop reads up to m_bytes[i + 5], so i stays below size - 5. With 12 bytes held, end is
    // 7: the last start looked at is 6 and its last byte 11. A start at 7 waits for the next
    // packet, when the search goes on from m_scanned.
    for (size_t i = m_scanned; i < end && m_ends.size() < 3; ++i) {
        const void *one = std::memchr(m_bytes.data() + i + 2, 0x01, end - i);
        if (!one)
            break;
        i = size_t(static_cast<const uchar *>(one) - m_bytes.data()) - 2;
        if (m_bytes[i] != 0 || m_bytes[i + 1] != 0)
            continue;
        const uchar code = m_bytes[i + 3];
        // The extension code 0xB5 closes only with identifier 1 or 2 in its upper four bits;
        // others, such as the picture coding extension (8), belong to the picture that is still
        // open.
        const bool closes = code == 0x00 || code == 0xB3 || code == 0xB8 || code == 0xB7
                            || (code == 0xB5 && (m_bytes[i + 4] >> 4 == 1 || m_bytes[i + 4] >> 4 == 2));
        // Byte i - 1 is the picture's last, so a start code at the very front of a packet gives
        // the sector of the packet before. Clearing m_refOpen lets a sequence header, GOP and
        // picture in a row close it once.
        if (closes && m_refOpen && i > 0) {
            m_ends.push_back(sectorOf(i - 1));
            m_refOpen = false;
        }
        if (code == 0x00) {
            const int type = (m_bytes[i + 5] >> 3) & 7; // picture_coding_type: 1 I, 2 P
            m_refOpen = type == 1 || type == 2;
        }
    }
    m_scanned = std::max(m_scanned, end);
}

qint64 ReferenceEnds::sectorOf(size_t byte) const
{
    // Finds the first packet that begins after byte and steps back one. With packets at 0 and
    // 2000, byte 1999 gives the first and byte 2000 the second. The first packet begins at 0, so
    // there is one to step back to.
    auto it = std::upper_bound(m_sectors.begin(), m_sectors.end(), std::pair{byte, ~quint32(0)});
    return std::prev(it)->second;
}

BlockTaker::BlockTaker(TitleScan *scan, AudioDigest &digest, const AudioUnits &units)
    : m_scan(scan), m_digest(digest), m_audioUnits(units)
{
    for (int i = 0; i < kBatches; ++i) {
        auto b = std::make_unique<Batch>();
        b->data.resize(size_t(kBatchBlocks) * DVD_VIDEO_LB_LEN);
        m_free.push_back(std::move(b));
    }
    m_open = takeFree();
    m_thread = std::thread([this] { run(); });
}

BlockTaker::~BlockTaker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // run leaves only when m_full is empty, so batches already handed over are still taken before
    // the join returns.
    m_changed.notify_all();
    m_thread.join();
}

void BlockTaker::finish()
{
    hand(std::move(m_open));
    std::unique_lock lock(m_mutex);
    // m_busy is set under the same lock that empties m_full, so a batch in work cannot be missed
    // here.
    m_changed.wait(lock, [&] { return m_full.empty() && !m_busy; });
    if (m_error)
        std::rethrow_exception(m_error);
    // take stores a VOBU's ends when the next navigation pack comes; the last VOBU has none after
    // it.
    if (!vobuVideo.empty())
        referenceEnds.push_back(m_picture.ends());
}

void BlockTaker::add(const Entry &e, const uchar *p)
{
    // The block is copied, so the caller may reuse its buffer. A cell start brings no block and
    // does not fill the batch.
    if (p) {
        std::memcpy(m_open->data.data() + size_t(m_open->blocks) * DVD_VIDEO_LB_LEN, p, DVD_VIDEO_LB_LEN);
        ++m_open->blocks;
    }
    m_open->entries.push_back(e);
    if (m_open->blocks == kBatchBlocks) {
        hand(std::move(m_open));
        m_open = takeFree();
    }
}

std::unique_ptr<BlockTaker::Batch> BlockTaker::takeFree()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_free.empty() || m_error; });
    if (m_error)
        std::rethrow_exception(m_error);
    std::unique_ptr<Batch> b = std::move(m_free.front());
    m_free.pop_front();
    b->entries.clear();
    b->blocks = 0;
    return b;
}

void BlockTaker::hand(std::unique_ptr<Batch> b)
{
    {
        std::lock_guard lock(m_mutex);
        m_full.push_back(std::move(b));
    }
    m_changed.notify_all();
}

void BlockTaker::run()
{
    for (;;) {
        std::unique_ptr<Batch> b;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stop || !m_full.empty(); });
            if (m_full.empty())
                return;
            b = std::move(m_full.front());
            m_full.pop_front();
            m_busy = true;
        }
        try {
            // Runs without the lock, so the reader can fill another batch meanwhile.
            take(*b);
        } catch (...) {
            std::lock_guard lock(m_mutex);
            m_error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(b));
            m_busy = false;
        }
        m_changed.notify_all();
    }
}

void BlockTaker::take(const Batch &b)
{
    const uchar *p = b.data.data();
    for (const Entry &e : b.entries) {
        if (e.kind == Entry::CellStart) {
            if (m_scan && !scanFault)
                m_scan->startCell(e.cell);
            cellAudio << audioBytes;
            firstAudioPts << -1;
            continue;
        }
        const uchar *block = p;
        p += DVD_VIDEO_LB_LEN;
        const Result<Pack> pack = readPack(block);
        scan(block, e.sector, pack);
        if (e.kind == Entry::Nav) {
            if (!vobuVideo.empty())
                referenceEnds.push_back(m_picture.ends());
            m_picture.startVobu();
            vobuVideo.push_back(-1);
            continue;
        }
        if (!pack)
            continue;
        for (const PesPacket &pes : pack->packets) {
            if (pes.streamId == 0xE0)
                m_picture.video(block + pes.payloadOffset, pes.payloadSize, e.sector);
            else if (pes.streamId == 0xBD && pes.subStream == 0x20)
                subPicture(block, pes, e.sector);
        }
        const BlockStamps s = takeBlock(block, *pack, m_audioUnits, m_digest, audioBytes);
        if (s.audio != -2 && !firstAudioPts.isEmpty() && firstAudioPts.last() == -1)
            firstAudioPts.last() = s.audio;
        if (s.audio >= 0)
            audioStamps.emplace_back(s.audio, e.sector);
        if (s.video >= 0 && !vobuVideo.empty() && vobuVideo.back() < 0)
            vobuVideo.back() = s.video;
    }
}

// Stream 0's units, for the sub-picture sync addresses; what is wrong with them is the scan's to say.
void BlockTaker::subPicture(const uchar *block, const PesPacket &pes, quint32 sector)
{
    // The unit may be complete only some packets later, so the sector of its stamped packet is
    // kept until then.
    if (pes.pts)
        m_unitSector = sector;
    if (!m_units.add(block + pes.payloadOffset + 1, pes.payloadSize - 1, pes.pts))
        return;
    ShownUnit u{m_units.pts(), std::numeric_limits<qint64>::max(), m_unitSector}; // never taken off
    const Result<SubPictureInfo> info = readSubPicture(m_units.unit());
    if (info && info->durationTicks >= 0)
        u.end = u.pts + info->durationTicks;
    subPictures.push_back(u);
}

void BlockTaker::scan(const uchar *block, quint32 sector, const Result<Pack> &pack)
{
    // After the first fault the scan gets no more blocks, while the digest, stamps and picture
    // ends go on.
    if (!m_scan || scanFault)
        return;
    try {
        if (pack)
            m_scan->pack(block, *pack, sector);
        else
            m_scan->pack(block, sector); // words what is wrong with it
    } catch (const MuxError &e) {
        // The first fault in the stream's order: a difference in the audio before it comes first.
        try {
            m_scan->audioSoFar();
            scanFault = e;
        } catch (const MuxError &audio) {
            scanFault = audio;
        }
    }
}

} // namespace corvala::mux
