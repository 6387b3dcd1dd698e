#pragma once

#include "mux/still_video.h"
#include "mux/wav_source.h"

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

// A sink that writes to a file descriptor (a file, pipe or FIFO).
class FdSink : public PackSink
{
public:
    FdSink(int fd, QString what) : m_fd(fd), m_what(std::move(what)) {}
    void write(const char *data, qsizetype size) override;

private:
    int m_fd;
    QString m_what;
};

struct MuxStats
{
    qint64 packs = 0;
    qint64 videoFrames = 0;
    qint64 audioBytes = 0;
    int lateUnits = 0;         // access units whose last byte arrived after their decoding time
    qint64 maxVideoBuffer = 0; // peak decoder buffer fill in bytes
    qint64 maxAudioBuffer = 0;
};

inline constexpr int kPackSize = 2048;
inline constexpr int kMuxRate = 25200;           // 10.08 Mbit/s in units of 50 bytes/s
inline constexpr qint64 kStartPts = 45000;       // first presentation time, 0.5 s at 90 kHz
inline constexpr qint64 kVideoBuffer = 232 * 1024;
inline constexpr qint64 kAudioBuffer = 58 * 1024; // private stream 1

// Writes one segment as 2048-byte MPEG-2 program stream packs: the still's GOP repeated for
// videoFrames frames and the track's LPCM audio, each LPCM packet carrying whole sample groups.
// progress gets the fraction of audio written; cancel is polled.
// A ready-made pack (a sub-picture from spumux) sent once the clock reaches sendAt (90 kHz).
struct ExtraPack
{
    QByteArray pack; // 2048 bytes; its SCR is rewritten when it is sent
    qint64 sendAt = 0;
};

MuxStats muxSegment(const StillGop &gop, qint64 videoFrames, const FrameRate &rate, const WavInfo &wav,
                    PackSink &out, const std::function<void(double)> &progress = {},
                    const std::atomic<bool> *cancel = nullptr, const QList<ExtraPack> &extras = {});

// The packs of a stream that carry a sub-picture (private stream 1, sub-streams 0x20 to 0x3F) or
// spumux's "dvdauthor-data" palette packet, with the time each was sent.
QList<ExtraPack> subPicturePacks(const QByteArray &programStream);

} // namespace corvala::mux
