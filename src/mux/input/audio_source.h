#pragma once

#include "mux/input/input_file.h"
#include "mux/input/wav_source.h"

#include <memory>

namespace corvala::mux {

// The sample frames of one track, little-endian and interleaved as a WAV data chunk holds them, read
// from the start to the end. Failures throw MuxError naming the track.
class AudioSource
{
public:
    virtual ~AudioSource() = default;
    // Copies up to n bytes; fewer only at the end of the track, 0 there.
    virtual qint64 read(char *out, qint64 n) = 0;
    // Tells what only the end can tell (a FLAC's signature); called once every byte has been read.
    virtual void finish() {}
};


// How many threads decode a FLAC for its reader, and how many decode it a second time beside the
// reader to hold it to its MD5 signature (0: the pieces the reader takes are digested themselves, and
// the reader waits for the digest).
struct FlacDecoding
{
    int threads = 2;
    int verifyThreads = 0;

    static FlacDecoding forCores(int cores);
    // For the processors this process may run on.
    static FlacDecoding forThisMachine();
};

// The source of track number (1-based) as the album plan describes it: a WAV file's data chunk read
// as it lies, or a FLAC file decoded in pieces by a few threads at once, a few MiB ahead of the
// reader and held to its MD5 signature. A failure waits for the read that meets it, so a source can
// be made ahead of its turn.
std::unique_ptr<AudioSource> makeAudioSource(const TrackAudio &track, int number,
                                             const FlacDecoding &decoding = FlacDecoding::forThisMachine());

} // namespace corvala::mux
