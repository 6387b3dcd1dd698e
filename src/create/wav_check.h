#pragma once

#include "create/tag_search.h"

#include <QByteArray>
#include <QString>

namespace corvala {

class Host;
struct ProjectModel;

// Fields of the WAV file examined last; sampleRate and blockAlign are the build's reference format.
struct WavHeader
{
    QByteArray chunkId;
    qint32 riffSize = 0;
    QByteArray formType, fmtId;
    qint32 fmtSize = 0;
    qint16 formatTag = 0, channels = 0;
    qint32 sampleRate = 0, byteRate = 0;
    qint16 blockAlign = 0, bitsPerSample = 0;
    // WAVE_FORMAT_EXTENSIBLE only (40-byte "fmt " chunk, format tag 0xFFFE); zero otherwise.
    qint16 validBits = 0;
    QByteArray subFormat;
    QByteArray dataTag;
    qint32 dataSize = 0;
    qint32 dataoffset = 0; // offset of the first audio byte
};

// Outcome of the header tests over one file.
struct WavCheckResult
{
    bool pass = false;
    QString fragment;        // appended to the path in the message; empty on pass
    bool headerRead = false; // the header fields were read (and slotrate/slotalign are due)
};

// The header tests over a file of the given length read through read; fills header.
// acceptExtensible: a WAVE_FORMAT_EXTENSIBLE file with PCM samples (valid bits equal to the
// container bits) passes as plain PCM does; only Corvala's own muxer reads those.
// Throws RuntimeError on read failures and when the first audio byte lies beyond 32-bit offsets.
WavCheckResult checkWaveSource(const ByteReader &read, qint64 length, WavHeader &header,
                               bool acceptExtensible = false);
// The same over bytes in memory.
WavCheckResult checkWaveBytes(const QByteArray &bytes, WavHeader &header, bool acceptExtensible = false);

// Examines the file of slottrack[slot] (extensible files only with muxvariant 2); records its sample rate and block align in slotrate and
// slotalign. Returns true on pass. On fail it has beeped and shown the message through host.
// Throws RuntimeError for run-time failures.
bool checkwave(ProjectModel &model, WavHeader &wavheader, int slot, Host &host);

} // namespace corvala
