#include "mux/input/audio_source.h"

#include "mux/input/flac_source.h"
#include "mux/input/input_file.h"
#include "mux/input/mux_error.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <QCryptographicHash>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvala::mux {

namespace {

UniqueFd openSequential(const TrackAudio &track, int number)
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
    WavFileSource(const TrackAudio &track, int number)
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
    TrackAudio m_track;
    int m_number;
    UniqueFd m_fd;
    qint64 m_left;
    qint64 m_offset;
};

// A FLAC file decoded in pieces of about 1 MiB by a few threads at once, each piece from its own
// seek; the pieces are digested in order for the file's MD5 signature and handed to the reader in
// order, at most a few pieces ahead of it.
class FlacFileSource : public AudioSource
{
public:
    FlacFileSource(const TrackAudio &track, int number)
        : m_track(track)
        , m_number(number)
        , m_pieceFrames(std::max<qint64>(1, (1 << 20) / track.frameBytes()))
        , m_pieces(int((track.frames + m_pieceFrames - 1) / m_pieceFrames))
    {
        try {
            m_fd = openSequential(track, number);
            struct stat st{};
            ::fstat(m_fd.get(), &st);
            m_length = st.st_size;
        } catch (const MuxError &e) {
            m_openError = e.reason();
        }
        const int workers = std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, kWorkers);
        m_window = workers + 2;
        for (int w = 0; w < std::min(workers, std::max(1, m_pieces)); ++w)
            m_threads.emplace_back([this] { decodePieces(); });
        m_threads.emplace_back([this] { digestInOrder(); });
    }
    ~FlacFileSource() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &t : m_threads)
            t.join();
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
    static constexpr int kWorkers = 4;

    struct Piece
    {
        QByteArray bytes;
        QString error;
    };

    // The next piece into m_block; false at the end. A fault is told once the audio before it has
    // been read.
    bool take()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_ended || m_failed; });
        if (m_ready.empty()) {
            if (m_failed)
                throw MuxError(m_error, {}, {}, m_number);
            return false;
        }
        m_block = std::move(m_ready.front());
        m_ready.pop_front();
        m_at = 0;
        ++m_taken;
        lock.unlock();
        m_changed.notify_all();
        return true;
    }

    void decodePieces()
    {
        std::optional<FlacDecoder> decoder;
        while (true) {
            int i = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_claimed >= m_pieces || m_claimed < m_taken + m_window; });
                if (m_stop || m_claimed >= m_pieces)
                    return;
                i = m_claimed++;
            }
            Piece piece;
            if (!m_openError.isEmpty()) {
                piece.error = m_openError;
            } else {
                if (!decoder)
                    decoder.emplace(fileReader(m_fd.get()), m_length, m_track);
                const qint64 first = i * m_pieceFrames;
                const qint64 end = std::min(first + m_pieceFrames, m_track.frames);
                decoder->setRange(first, end);
                piece.bytes.reserve((end - first) * m_track.frameBytes());
                while (true) {
                    const Result<qint64> got = decoder->next(piece.bytes);
                    if (!got)
                        piece.error = got.error();
                    if (!got || *got == 0)
                        break;
                }
                if (!piece.error.isEmpty())
                    decoder.reset(); // a decoder that failed starts no other piece
            }
            {
                std::lock_guard lock(m_mutex);
                m_decoded.emplace(i, std::move(piece));
            }
            m_changed.notify_all();
        }
    }

    void digestInOrder()
    {
        QCryptographicHash md5(QCryptographicHash::Md5);
        for (int i = 0; i < m_pieces; ++i) {
            Piece piece;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || m_decoded.count(i) > 0; });
                if (m_stop)
                    return;
                auto it = m_decoded.find(i);
                piece = std::move(it->second);
                m_decoded.erase(it);
            }
            if (!piece.error.isEmpty())
                return end(piece.error);
            md5.addData(piece.bytes);
            {
                std::lock_guard lock(m_mutex);
                m_ready.push_back(std::move(piece.bytes));
            }
            m_changed.notify_all();
        }
        end(flacSignatureFault(m_track, md5.result()));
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

    const TrackAudio m_track;
    const int m_number;
    const qint64 m_pieceFrames;
    const int m_pieces;
    int m_window = 1; // pieces claimed but not yet taken by the reader
    UniqueFd m_fd;
    qint64 m_length = 0;
    QString m_openError;
    QByteArray m_block; // being read
    qsizetype m_at = 0;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_claimed = 0;
    int m_taken = 0;
    std::map<int, Piece> m_decoded;
    std::deque<QByteArray> m_ready; // digested, in order
    bool m_ended = false;
    bool m_failed = false;
    bool m_stop = false;
    QString m_error;
    std::vector<std::thread> m_threads;
};

} // namespace

std::unique_ptr<AudioSource> makeAudioSource(const TrackAudio &track, int number)
{
    if (track.isFlac())
        return std::make_unique<FlacFileSource>(track, number);
    return std::make_unique<WavFileSource>(track, number);
}

} // namespace corvala::mux
