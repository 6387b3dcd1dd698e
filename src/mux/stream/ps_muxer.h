#pragma once

// stream/: the album as one program stream. The title plan (title_plan), LPCM audio and its digests,
// the still video, sub-pictures and the overlay they are drawn from, and here the scheduler that
// interleaves them into packs; pack_reader reads packs back.

#include "mux/stream/still_video.h"
#include "mux/input/wav_source.h"

#include <array>
#include <atomic>
#include <functional>

namespace corvala::mux {

// Receives the program stream as it is made; throws MuxError when it cannot take more.
class PackSink
{
public:
    virtual ~PackSink() = default;
    virtual void write(const char *data, qsizetype size) = 0;
};

// A sink that writes to a file descriptor (a file, pipe or FIFO). Into a pipe the bytes go by
// vmsplice from a ring of buffers, so the kernel neither copies them in nor holds the pipe locked
// while it does: the reader takes them straight from the ring. The reader must read them (as
// dvdauthor does), not splice them on, or it would see the ring written again.
class FdSink : public PackSink
{
public:
    FdSink(int fd, QString what);
    ~FdSink() override;
    FdSink(const FdSink &) = delete;
    FdSink &operator=(const FdSink &) = delete;
    void write(const char *data, qsizetype size) override;

private:
    void writeAll(const char *data, qsizetype size);
    void splice(const char *data, qsizetype size);
    [[noreturn]] void failed();

    int m_fd;
    QString m_what;
    char *m_ring = nullptr; // only for a pipe
    qsizetype m_ringSize = 0;
    qsizetype m_at = 0;     // where the next bytes go in the ring
};

struct MuxStats
{
    qint64 packs = 0;
    qint64 navPacks = 0;
    qint64 videoPacks = 0;
    qint64 audioPacks = 0;
    qint64 subPicturePacks = 0;
    int lateUnits = 0;         // access units whose last byte arrived after their decoding time
    qint64 maxVideoBuffer = 0; // peak decoder buffer fill in bytes
    qint64 maxAudioBuffer = 0;
    // For each track after the first: audio of the track before it sent after its chapter's
    // navigation pack, in ms.
    QList<double> spillMs;
};

inline constexpr int kPackSize = 2048;
inline constexpr int kMuxRate = 25200;           // 10.08 Mbit/s in units of 50 bytes/s
inline constexpr qint64 kStartPts = 45000;       // first presentation time, 0.5 s at 90 kHz
inline constexpr qint64 kVideoBuffer = 232 * 1024;
inline constexpr qint64 kAudioBuffer = 58 * 1024; // private stream 1
inline constexpr double kBufferUse = 0.92;        // the share of each buffer the scheduler fills

// The system header of every navigation pack.
inline constexpr std::array<uchar, 24> kSystemHeader = {
    0x00, 0x00, 0x01, 0xBB, 0x00, 0x12,
    uchar(0x80 | (kMuxRate >> 15)), uchar(kMuxRate >> 7), uchar(((kMuxRate << 1) & 0xFE) | 1),
    0x04,             // one audio stream, variable rate, not constrained
    0xE1,             // audio and video locked, one video stream
    0x7F,
    0xB9, 0xE0, 0xE8, // video: 232 KB buffer
    0xB8, 0xC0, 0x20, // audio: 4 KB
    0xBD, 0xE0, 0x3A, // private stream 1: 58 KB
    0xBF, 0xE0, 0x02, // private stream 2: 2 KB
};

// A sub-picture unit and its presentation time (90 kHz, on the title's clock).
struct SubPictureUnit
{
    QByteArray data;
    qint64 pts = 0;
    int track = 0; // index into TitlePlan::tracks; its packs go after that track's chapter starts
};

class TitleAudio;
struct TitlePlan;

// The first audio byte of a track's chapter cell in the title's audio stream: the track's first
// sample or coded frame, or the start of the 24-bit group that holds its first sample.
qint64 chapterAudioByte(const TitlePlan &title, qsizetype track);

// The largest first picture (bytes, headers included) of a track's chapter that reaches its
// decoder in time when the chapter's navigation pack waits for the last audio of the track before,
// worked out by the scheduler's own rules. Bounded only by the video buffer for the first track.
qint64 chapterPictureBudget(const TitlePlan &title, qsizetype track);

// Writes the whole title as 2048-byte MPEG-2 program stream packs with one clock: every track's
// still GOPs from its chapter frame on, the tracks' audio back to back (LPCM carrying whole sample
// groups, or Dolby Digital or DTS frames), and the sub-pictures, each in its own track. stills holds one GOP per track.
// progress gets the fraction of audio written; cancel is polled.
MuxStats muxTitle(const TitlePlan &title, const QList<const StillGop *> &stills, TitleAudio &audio,
                  const QList<SubPictureUnit> &subPictures, PackSink &out,
                  const std::function<void(double)> &progress = {}, const std::atomic<bool> *cancel = nullptr);

// The same title's packs counted, nothing read or written: the scheduler decides alike.
MuxStats countTitle(const TitlePlan &title, const QList<const StillGop *> &stills,
                    const QList<SubPictureUnit> &subPictures, const std::atomic<bool> *cancel = nullptr);

} // namespace corvala::mux
