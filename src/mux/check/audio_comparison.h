#pragma once

#include "mux/check/check_fault.h"
#include "mux/input/album_plan.h"
#include "mux/stream/audio_units.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/title_plan.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvala::mux {

// Compares the title's audio payload, as it comes, with the sources back to back (LPCM converted back
// to WAV order, coded frames as they are) on a thread of its own, a chunk at a time, while the next
// chunk is gathered.
class AudioComparison
{
public:
    AudioComparison(const AlbumPlan &plan, const TitlePlan &title);
    ~AudioComparison();

    // Takes whole LPCM sample groups or any coded bytes.
    void add(const uchar *audio, int bytes);

    // Compares the audio received so far, so that a difference before a later fault is told first.
    void compareSoFar();

    // Compares what is left; the total must be the sources plus the padding.
    void finish();

private:
    static constexpr size_t kChunk = 4 << 20;

    // Hands the gathered bytes to the comparing thread once it is free; raises what it found before.
    void submit();

    // Called with the lock held.
    void raise();

    void run();

    int trackOf(qint64 sample) const;

    void compare(const std::vector<uchar> &lpcm);

    const TitlePlan &m_title;
    ConcatenatedAudio m_source;
    const AudioUnits m_units;
    std::vector<uchar> m_fill; // gathered by the scan
    std::vector<uchar> m_work; // being compared
    std::vector<char> m_wav, m_src;
    qint64 m_done = 0; // bytes compared; read by the scan only while the comparing thread is idle
    bool m_failed = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false;
    bool m_stop = false;
    std::optional<MuxError> m_fault;
    std::thread m_thread;
};

} // namespace corvala::mux
