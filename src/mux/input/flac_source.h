#pragma once

#include "mux/input/result.h"
#include "mux/input/wav_source.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace corvala::mux {

// The STREAMINFO of the FLAC file at path, held to what the disc carries as readWavInfo holds a WAV
// file: 48 or 96 kHz, stereo, 16 or 24 bit, and a length it tells. A path that is not a regular file
// is refused without being opened.
Result<WavInfo> readFlacInfo(const QString &path);

// The same over any source of length bytes; reads the "fLaC" mark and the first metadata block only.
Result<WavInfo> parseFlacHeader(const WavReadAt &readAt, qint64 length, const QString &path);

// Decodes one FLAC stream with libFLAC, frame by frame, into little-endian interleaved sample frames
// as a WAV data chunk holds them. The audio is held to its STREAMINFO: the same format in every
// frame, exactly its length, and its MD5 signature (when it has one) once the last frame is decoded.
class FlacDecoder
{
public:
    // info: what parseFlacHeader() read from the same bytes.
    FlacDecoder(WavReadAt readAt, qint64 length, const WavInfo &info);
    ~FlacDecoder();
    FlacDecoder(const FlacDecoder &) = delete;
    FlacDecoder &operator=(const FlacDecoder &) = delete;

    // Appends the samples of the next frame to out and returns their byte count; 0 at the end of the
    // stream, once its length and its signature have been found right.
    Result<qint64> next(QByteArray &out);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace corvala::mux
