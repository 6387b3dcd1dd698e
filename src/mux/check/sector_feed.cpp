/*
 * Reads the sectors of the cells on a thread of its own, ahead of the consumer. A fixed set of
 * blocks circulates: run() takes one from m_free, fills it and queues it in m_full, next() hands
 * it out, and recycle() returns it. A consumer that keeps its blocks therefore stalls the reader.
 * m_mutex guards both queues and both flags.
 */
#include "mux/check/sector_feed.h"

#include "mux/stream/ps_muxer.h"

#include <algorithm>

namespace corvala::mux {

SectorFeed::SectorFeed(dvd_file_t *vobs, const QList<IfoCell> &cells) : m_vobs(vobs), m_cells(cells)
{
    m_thread = std::thread([this] { run(); });
}

SectorFeed::~SectorFeed()
{
    {
        // The reader looks at m_stop only when it takes a free block, so the join below waits for
        // a read under way to end.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

std::unique_ptr<SectorFeed::Block> SectorFeed::next()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_full.empty() || m_done; });
    // Blocks still queued are handed out even after m_done is set; null means finished and
    // drained.
    if (m_full.empty())
        return nullptr;
    std::unique_ptr<Block> b = std::move(m_full.front());
    m_full.pop_front();
    m_changed.notify_all();
    return b;
}

void SectorFeed::recycle(std::unique_ptr<Block> b)
{
    std::lock_guard lock(m_mutex);
    m_free.push_back(std::move(b));
    m_changed.notify_all();
}

void SectorFeed::run()
{
    for (int i = 0; i < kBlocks; ++i) {
        auto b = std::make_unique<Block>();
        b->data.resize(size_t(kBlockSectors) * kPackSize);
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(b));
    }
    for (int c = 0; c < m_cells.size(); ++c) {
        const IfoCell &cell = m_cells[c];
        for (quint32 s = cell.firstSector; s <= cell.lastSector;) {
            std::unique_ptr<Block> b;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_free.empty() || m_stop; });
                if (m_stop) {
                    m_done = true;
                    return;
                }
                b = std::move(m_free.front());
                m_free.pop_front();
            }
            // The last block of a cell may be short: 2500 sectors come as 1024, 1024 and 452.
            const int n = int(std::min<quint32>(kBlockSectors, cell.lastSector - s + 1));
            b->cell = c;
            b->first = s;
            b->cellStart = s == cell.firstSector;
            const int got = DVDReadBlocks(m_vobs, int(s), size_t(n), b->data.data());
            b->sectors = std::max(0, got);
            b->error = got == n ? QString()
                                : QStringLiteral("sector %1 of the title cannot be read (the VOB file ends "
                                                 "before its cell)")
                                      .arg(s + quint32(std::max(0, got)));
            // Noted now, because the move below leaves b empty.
            const bool broken = !b->error.isEmpty();
            {
                std::lock_guard lock(m_mutex);
                m_full.push_back(std::move(b));
            }
            m_changed.notify_all();
            if (broken)
                return finish();
            s += quint32(n);
        }
    }
    finish();
}

void SectorFeed::finish()
{
    std::lock_guard lock(m_mutex);
    m_done = true;
    m_changed.notify_all();
}

} // namespace corvala::mux
