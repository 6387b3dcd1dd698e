#include "mux/input/audio_source.h"

#include "mux/input/flac_source.h"
#include "mux/input/input_file.h"
#include "mux/input/md5.h"
#include "mux/input/mux_error.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <QHashFunctions>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <sched.h>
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

// A FLAC file opened once for every pass over it, or why it cannot be.
struct FlacFile
{
    UniqueFd fd;
    qint64 length = 0;
    QString openError;
};

// A FLAC file decoded in pieces of about 512 KiB by a few threads at once, each piece from its own
// seek, and brought into order at most a few pieces ahead of where they are passed on: to the
// reader, or to the file's MD5 signature, or to both. A pass that does only one of the two keeps a
// hash of each piece, so that two passes can be shown to have decoded the same audio.
class FlacPieces
{
public:
    enum class Pass { ReadAndDigest, Read, Digest };

    FlacPieces(const TrackAudio &track, int number, const FlacFile &file, int workers, Pass pass)
        : m_track(track)
        , m_number(number)
        , m_file(file)
        , m_pass(pass)
        , m_pieceFrames(std::max<qint64>(1, kPieceBytes / track.frameBytes()))
        , m_pieces(int((track.frames + m_pieceFrames - 1) / m_pieceFrames))
        , m_window(workers + (pass == Pass::Digest ? 1 : 2))
        , m_hashes(pass == Pass::ReadAndDigest ? 0 : size_t(m_pieces))
    {
        for (int w = 0; w < std::min(workers, std::max(1, m_pieces)); ++w)
            m_threads.emplace_back([this] { decodePieces(); });
        m_threads.emplace_back([this] { passInOrder(); });
    }
    ~FlacPieces()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }

    // The next piece into block, whose bytes are read: its memory serves a later piece. False at the
    // end. A fault is told once the audio before it has been taken.
    bool take(QByteArray &block)
    {
        std::unique_lock lock(m_mutex);
        if (block.capacity() > 0)
            m_spare.push_back(std::move(block));
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_ended || m_failed; });
        if (m_ready.empty()) {

            if (m_failed)
                throw MuxError(m_error, {}, {}, m_number);
            block.clear();
            return false;
        }
        block = std::move(m_ready.front());
        m_ready.pop_front();
        ++m_passed;
        lock.unlock();
        m_changed.notify_all();
        return true;
    }

    // Waits for the pass's end; throws its fault.
    void finish()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_ended || m_failed; });
        if (m_failed)
            throw MuxError(m_error, {}, {}, m_number);
    }

    // Of each piece, once finish() has returned (Read and Digest passes).
    const std::vector<size_t> &hashes() const { return m_hashes; }

private:
    static constexpr qint64 kPieceBytes = 1 << 19;
    static constexpr size_t kHashSeed = 0x9E3779B97F4A7C15ull;

    struct Piece
    {
        QByteArray bytes;
        QString error;
    };

    Piece decodePiece(std::optional<FlacDecoder> &decoder, int i)
    {
        Piece piece;
        {
            std::lock_guard lock(m_mutex);
            if (!m_spare.empty()) {
                piece.bytes = std::move(m_spare.back());
                m_spare.pop_back();
                piece.bytes.resize(0); // keeps its memory
            }
        }
        if (!m_file.openError.isEmpty()) {
            piece.error = m_file.openError;
            return piece;
        }
        if (!decoder)
            decoder.emplace(fileReader(m_file.fd.get()), m_file.length, m_track);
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
        return piece;
    }

    void decodePieces()
    {
        std::optional<FlacDecoder> decoder;
        while (true) {
            int i = 0;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [this] { return m_stop || m_claimed >= m_pieces || m_claimed < m_passed + m_window; });
                if (m_stop || m_claimed >= m_pieces)
                    return;
                i = m_claimed++;
            }
            Piece piece = decodePiece(decoder, i);
            const size_t hash = m_hashes.empty() ? 0 : qHashBits(piece.bytes.constData(), size_t(piece.bytes.size()), kHashSeed);
            {
                std::lock_guard lock(m_mutex);
                if (!m_hashes.empty())
                    m_hashes[size_t(i)] = hash;
                m_decoded.emplace(i, std::move(piece));
            }
            m_changed.notify_all();
        }
    }

    void passInOrder()
    {
        Md5 md5;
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
            if (m_pass != Pass::Read)
                md5.add(piece.bytes);
            {
                std::lock_guard lock(m_mutex);
                if (m_pass == Pass::Digest) {
                    ++m_passed;
                    m_spare.push_back(std::move(piece.bytes));
                } else {
                    m_ready.push_back(std::move(piece.bytes));
                }
            }
            m_changed.notify_all();
        }
        end(m_pass == Pass::Read ? QString() : flacSignatureFault(m_track, md5.result()));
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

    const TrackAudio &m_track;
    const int m_number;
    const FlacFile &m_file;
    const Pass m_pass;
    const qint64 m_pieceFrames;
    const int m_pieces;
    const int m_window; // pieces claimed but not yet passed on

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_claimed = 0;
    int m_passed = 0;
    std::map<int, Piece> m_decoded;
    std::deque<QByteArray> m_ready; // in order, for the reader
    std::vector<QByteArray> m_spare; // memory of pieces passed on, for the next ones
    std::vector<size_t> m_hashes;
    bool m_ended = false;
    bool m_failed = false;
    bool m_stop = false;
    QString m_error;
    std::vector<std::thread> m_threads;
};

// A FLAC file decoded for the reader and held to its MD5 signature: by the pieces the reader takes,
// or, with threads to spare, by a second pass of its own beside the reader, which then never waits
// for the signature's digest; the two passes must decode the same audio.
class FlacFileSource : public AudioSource
{
public:
    FlacFileSource(const TrackAudio &track, int number, const FlacDecoding &decoding)
        : m_track(track), m_number(number)
    {
        try {
            m_file.fd = openSequential(track, number);
            struct stat st{};
            ::fstat(m_file.fd.get(), &st);
            m_file.length = st.st_size;
        } catch (const MuxError &e) {
            m_file.openError = e.reason();
        }
        // A file without a signature has nothing for a second pass to prove.
        const bool twoPasses = decoding.verifyThreads > 0 && track.hasSignature();
        if (twoPasses)
            m_verifier = std::make_unique<FlacPieces>(m_track, number, m_file, decoding.verifyThreads,
                                                      FlacPieces::Pass::Digest);
        m_pieces = std::make_unique<FlacPieces>(m_track, number, m_file, std::max(1, decoding.threads),
                                                twoPasses || !track.hasSignature() ? FlacPieces::Pass::Read
                                                                                   : FlacPieces::Pass::ReadAndDigest);
    }

    qint64 read(char *out, qint64 n) override
    {
        qint64 done = 0;
        while (done < n) {
            if (m_at == m_block.size()) {
                m_at = 0;
                if (!m_pieces->take(m_block))
                    break;
            }
            const qint64 part = std::min<qint64>(n - done, m_block.size() - m_at);
            std::memcpy(out + done, m_block.constData() + m_at, size_t(part));
            m_at += part;
            done += part;
        }
        return done;
    }

    void finish() override
    {
        m_pieces->finish();
        if (!m_verifier)
            return;
        m_verifier->finish();
        if (m_pieces->hashes() != m_verifier->hashes())
            throw MuxError(QStringLiteral("%1 decoded to other audio on a second reading: it changed while it was read.")
                               .arg(m_track.path),
                           {}, {}, m_number);
    }

private:
    const TrackAudio m_track;
    const int m_number;
    FlacFile m_file;
    QByteArray m_block; // being read
    qsizetype m_at = 0;
    std::unique_ptr<FlacPieces> m_verifier; // the second pass, which digests
    std::unique_ptr<FlacPieces> m_pieces;
};

} // namespace

FlacDecoding FlacDecoding::forCores(int cores)
{
    // Two passes from 8 cores: the reader's pass, the second pass's three threads and its digest, the
    // muxer and dvdauthor each find a core.
    if (cores >= 8)
        return {cores >= 12 ? 5 : 4, 3};
    return {std::clamp(cores - 1, 2, 4), 0};
}

FlacDecoding FlacDecoding::forThisMachine()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : int(std::thread::hardware_concurrency());
    return forCores(std::max(1, cores));
}

std::unique_ptr<AudioSource> makeAudioSource(const TrackAudio &track, int number, const FlacDecoding &decoding)
{
    if (track.isFlac())
        return std::make_unique<FlacFileSource>(track, number, decoding);
    return std::make_unique<WavFileSource>(track, number);
}

} // namespace corvala::mux
