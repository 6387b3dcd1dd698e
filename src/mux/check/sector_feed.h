#pragma once

#include "mux/check/ifo_facts.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dvdread/dvd_reader.h>

namespace corvala::mux {

// Hands the title's sectors, cell by cell in large blocks, from a reader thread to the checks.
class SectorFeed
{
public:
    struct Block
    {
        int cell = 0;
        quint32 first = 0; // first sector of the block
        int sectors = 0;
        bool cellStart = false;
        std::vector<uchar> data;
        QString error;
    };

    SectorFeed(dvd_file_t *vobs, const QList<IfoCell> &cells);
    ~SectorFeed();

    // The next block; empty at the end. Give it back with recycle().
    std::unique_ptr<Block> next();
    void recycle(std::unique_ptr<Block> b);

private:
    static constexpr int kBlockSectors = 1024; // 2 MiB per read
    static constexpr int kBlocks = 3;

    void run();
    void finish();

    dvd_file_t *m_vobs;
    QList<IfoCell> m_cells;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Block>> m_free, m_full;
    bool m_stop = false;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace corvala::mux
