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
Result<TrackAudio> readFlacInfo(const QString &path);

// The same over any source of length bytes; reads the "fLaC" mark and the first metadata block only.
Result<TrackAudio> parseFlacHeader(const WavReadAt &readAt, qint64 length, const QString &path);

// Decodes one FLAC stream with libFLAC, frame by frame, into little-endian interleaved sample frames
// as a WAV data chunk holds them, the whole stream or a range of it. The audio is held to its
// STREAMINFO: the same format in every frame, frames where they say they are, exactly its length.
// The MD5 signature is the caller's to check (flacSignatureFault), over the whole stream in order.
class FlacDecoder
{
public:
    // info: what parseFlacHeader() read from the same bytes. Decodes the whole stream until
    // setRange() says otherwise.
    FlacDecoder(WavReadAt readAt, qint64 length, const TrackAudio &info);
    ~FlacDecoder();
    FlacDecoder(const FlacDecoder &) = delete;
    FlacDecoder &operator=(const FlacDecoder &) = delete;

    // Decodes sample frames [first, end) next, seeking when first is not where decoding stands.
    void setRange(qint64 first, qint64 end);

    // Appends the samples of the next frame (of the range) to out and returns their byte count; 0 at
    // the end of the range. A range that ends the stream ends once the stream has been found to hold
    // exactly the length STREAMINFO tells.
    Result<qint64> next(QByteArray &out);

    struct State;

private:
    std::unique_ptr<State> m_state;
    QByteArray m_pending; // what a seek decoded
};

// The fault of a FLAC whose decoded audio has the MD5 digest md5 (the whole stream in order); empty
// when it matches the file's signature or the file has none.
QString flacSignatureFault(const TrackAudio &info, const QByteArray &md5);

} // namespace corvala::mux
