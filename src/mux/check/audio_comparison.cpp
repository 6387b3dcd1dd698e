/*
 * Checks the title's audio against the source tracks on a second thread. add() gathers bytes in
 * m_fill; submit() swaps them into m_work and sets m_busy, which gives that buffer to run() until
 * it clears the flag. A fault found there is kept in m_fault and thrown in the caller's thread at
 * the next submit(), compareSoFar() or finish(). finish() comes last, as it also checks the total
 * length.
 */
#include "mux/check/audio_comparison.h"

#include "mux/input/mux_error.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/ps_muxer.h"

#include <cstring>

namespace corvala::mux {

AudioComparison::AudioComparison(const AlbumPlan &plan, const TitlePlan &title)
    : m_title(title)
    , m_source([&] {
        QList<TrackAudio> w;
        for (const TrackPlan &t : plan.tracks)
            w << t.audio;
        return w;
    }())
    , m_units(audioUnits(title))
{
    m_fill.reserve(kChunk + kPackSize);
    m_work.reserve(kChunk + kPackSize);
    // Started last, when the members that run() uses are ready.
    m_thread = std::thread([this] { run(); });
}

AudioComparison::~AudioComparison()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    // A comparison under way is finished first; a chunk not yet begun is dropped.
    m_thread.join();
}

void AudioComparison::add(const uchar *audio, int bytes)
{
    m_fill.insert(m_fill.end(), audio, audio + bytes);
    if (m_fill.size() >= kChunk)
        submit();
}

void AudioComparison::compareSoFar()
{
    submit();
    std::unique_lock lock(m_mutex);
    // submit() only hands the chunk over, so its result has to be awaited before raise() can tell
    // it.
    m_changed.wait(lock, [this] { return !m_busy; });
    raise();
}

void AudioComparison::finish()
{
    compareSoFar();
    const qint64 expected = m_units.streamBytes;
    if (m_done != expected)
        fault(QStringLiteral("the title's audio holds %1 sample frames, the tracks back to back %2 (plus %3 "
                             "padding)")
                  .arg(audioStreamSample(m_title, m_done))
                  .arg(m_title.totalSamples)
                  .arg(m_title.paddingSamples),
              trackOf(audioStreamSample(m_title, std::min(m_done, expected))));
}

void AudioComparison::submit()
{
    std::unique_lock lock(m_mutex);
    // m_work may not be swapped while the thread still reads it.
    m_changed.wait(lock, [this] { return !m_busy; });
    raise();
    if (m_fill.empty())
        return;
    std::swap(m_fill, m_work);
    m_fill.clear();
    m_busy = true;
    lock.unlock();
    m_changed.notify_all();
}

void AudioComparison::raise()
{
    // The fault is not cleared, so later calls throw it again.
    if (m_fault)
        throw *m_fault;
}

void AudioComparison::run()
{
    std::unique_lock lock(m_mutex);
    while (true) {
        m_changed.wait(lock, [this] { return m_busy || m_stop; });
        if (m_stop)
            return;
        // Compares without the lock, so that the caller can go on gathering. An exception leaving
        // this thread would end the program, hence the catch.
        lock.unlock();
        std::optional<MuxError> found;
        try {
            compare(m_work);
        } catch (const MuxError &e) {
            found = e;
        }
        lock.lock();
        if (found && !m_fault)
            m_fault = found;
        m_busy = false;
        m_changed.notify_all();
    }
}

int AudioComparison::trackOf(qint64 sample) const
{
    int t = 1;
    // Takes the last track that starts at or before the sample: with starts 0, 1000 and 2500,
    // sample 999 is in track 1 and 1000 in track 2.
    for (const TitleTrack &tt : m_title.tracks)
        if (tt.firstSample <= sample)
            t = tt.number;
    return t;
}

void AudioComparison::compare(const std::vector<uchar> &lpcm)
{
    // Only whole pieces are compared: 100 bytes in pieces of 12 give 96.
    const qint64 n = qint64(lpcm.size()) / m_units.pieceBytes * m_units.pieceBytes;
    if (n == 0 || m_failed)
        return;
    m_wav.resize(size_t(n));
    m_src.resize(size_t(n));
    if (m_units.lpcm())
        lpcmToWav(reinterpret_cast<const char *>(lpcm.data()), m_wav.data(), n / m_units.pieceBytes, m_title.bits,
                  m_title.channels);
    else
        std::memcpy(m_wav.data(), lpcm.data(), size_t(n));
    qint64 got = 0;
    try {
        got = m_source.read(m_src.data(), n);
    } catch (const MuxError &) {
        m_failed = true;
        throw; // as the source's reader words it, with its tool
    }
    // Past the sources only zero padding may follow.
    std::memset(m_src.data() + got, 0, size_t(n - got));
    if (std::memcmp(m_wav.data(), m_src.data(), size_t(n)) != 0) {
        m_failed = true;
        // memcmp() has found a difference, so this search ends within n.
        qint64 i = 0;
        while (m_wav[size_t(i)] == m_src[size_t(i)])
            ++i;
        // m_done still counts only the earlier chunks, so adding i gives the byte's place in the
        // whole stream.
        const qint64 sample = audioStreamSample(m_title, m_done + i);
        if (sample >= m_title.totalSamples)
            fault(QStringLiteral("the padding after the last sample frame is not silent"),
                  m_title.tracks.last().number);
        const int track = trackOf(sample);
        fault(QStringLiteral("the title's audio differs from the sources at sample frame %1 of the title (frame "
                             "%2 of the track)")
                  .arg(sample)
                  .arg(sample - m_title.tracks[track - 1].firstSample),
              track);
    }
    m_done += n;
}

} // namespace corvala::mux
