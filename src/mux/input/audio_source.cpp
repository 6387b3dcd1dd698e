#include "mux/input/audio_source.h"

#include "mux/input/flac_source.h"
#include "mux/input/input_file.h"
#include "mux/input/mux_error.h"
#include "platform/errors.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corvala::mux {

namespace {

UniqueFd openSequential(const WavInfo &track, int number)
{
    Result<UniqueFd> file = openInputFile(track.path, QStringLiteral("the file"));
    if (!file)
        throw MuxError(file.error(), {}, {}, number);
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return std::move(*file);
}

// A WAV file's data chunk, read as it lies.
class WavFileSource : public AudioSource
{
public:
    WavFileSource(const WavInfo &track, int number)
        : m_track(track), m_number(number), m_left(track.dataBytes()), m_offset(track.dataOffset)
    {
    }

    qint64 read(char *out, qint64 n) override
    {
        if (!m_fd.valid() && m_left > 0)
            m_fd = openSequential(m_track, m_number);
        qint64 done = 0;
        while (done < n && m_left > 0) {
            const qint64 want = std::min(n - done, m_left);
            const ssize_t r = ::pread(m_fd.get(), out + done, size_t(want), off_t(m_offset));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                throw MuxError(QStringLiteral("The file %1 ended or failed before its audio was read (%2).")
                                   .arg(m_track.path, r < 0 ? errnoText() : QStringLiteral("cut short")),
                               {}, {}, m_number);
            done += r;
            m_offset += r;
            m_left -= r;
        }
        return done;
    }

private:
    WavInfo m_track;
    int m_number;
    UniqueFd m_fd;
    qint64 m_left;
    qint64 m_offset;
};

// A FLAC file decoded by a thread of its own into a few blocks ahead of the reader.
class FlacFileSource : public AudioSource
{
public:
    FlacFileSource(const WavInfo &track, int number) : m_track(track), m_number(number)
    {
        m_thread = std::thread([this] { decode(); });
    }
    ~FlacFileSource() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    qint64 read(char *out, qint64 n) override
    {
        qint64 done = 0;
        while (done < n) {
            if (m_at == m_block.size() && !take())
                break;
            const qint64 part = std::min<qint64>(n - done, m_block.size() - m_at);
            std::memcpy(out + done, m_block.constData() + m_at, size_t(part));
            m_at += part;
            done += part;
        }
        return done;
    }

    void finish() override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended || m_failed; });
        if (m_failed)
            throw MuxError(m_error, {}, {}, m_number);
    }

private:
    static constexpr qsizetype kBlock = 1 << 20;
    static constexpr size_t kAhead = 4; // blocks

    // The next decoded block into m_block; false at the end. A fault is told once the audio
    // decoded before it has been read.
    bool take()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_blocks.empty() || m_ended || m_failed; });
        if (m_blocks.empty()) {
            if (m_failed)
                throw MuxError(m_error, {}, {}, m_number);
            return false;
        }
        m_block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_at = 0;
        lock.unlock();
        m_changed.notify_all();
        return true;
    }

    // Waits for room; false when the reader has gone.
    bool post(QByteArray &block)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_blocks.size() < kAhead || m_stop; });
        if (m_stop)
            return false;
        if (!block.isEmpty())
            m_blocks.push_back(std::move(block));
        block = QByteArray();
        lock.unlock();
        m_changed.notify_all();
        return true;
    }

    void end(const QString &error)
    {
        {
            std::lock_guard lock(m_mutex);
            m_failed = !error.isEmpty();
            m_ended = error.isEmpty();
            m_error = error;
        }
        m_changed.notify_all();
    }

    void decode()
    {
        UniqueFd fd;
        try {
            fd = openSequential(m_track, m_number);
        } catch (const MuxError &e) {
            end(e.reason());
            return;
        }
        struct stat st{};
        ::fstat(fd.get(), &st);
        FlacDecoder decoder(fileReader(fd.get()), st.st_size, m_track);
        QByteArray block;
        while (true) {
            if (block.isEmpty())
                block.reserve(kBlock + 64 * 1024);
            const Result<qint64> got = decoder.next(block);
            if (!got || *got == 0) {
                if (post(block))
                    end(got ? QString() : got.error());
                return;
            }
            if (block.size() >= kBlock && !post(block))
                return;
        }
    }

    WavInfo m_track;
    int m_number;
    QByteArray m_block; // being read
    qsizetype m_at = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_blocks;
    bool m_ended = false;
    bool m_failed = false;
    bool m_stop = false;
    QString m_error;
    std::thread m_thread;
};

} // namespace

WavReadAt fileReader(int fd)
{
    return [fd](char *buf, qint64 n, qint64 offset) -> qint64 {
        qint64 done = 0;
        while (done < n) {
            const ssize_t r = ::pread(fd, buf + done, size_t(n - done), off_t(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            done += r;
        }
        return done;
    };
}

std::unique_ptr<AudioSource> makeAudioSource(const WavInfo &track, int number)
{
    if (track.isFlac())
        return std::make_unique<FlacFileSource>(track, number);
    return std::make_unique<WavFileSource>(track, number);
}

} // namespace corvala::mux
