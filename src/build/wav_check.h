#pragma once

#include "build/tag_search.h"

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
// Throws RuntimeError on read failures and when the first audio byte lies beyond 32-bit offsets.
WavCheckResult checkWaveSource(const ByteReader &read, qint64 length, WavHeader &header);
// The same over bytes in memory.
WavCheckResult checkWaveBytes(const QByteArray &bytes, WavHeader &header);

// Examines the file of slottrack[slot]; records its sample rate and block align in slotrate and
// slotalign. Returns true on pass. On fail it has beeped and shown the message through host.
// Throws RuntimeError for run-time failures.
bool checkwave(ProjectModel &model, WavHeader &wavheader, int slot, Host &host);

} // namespace corvala
