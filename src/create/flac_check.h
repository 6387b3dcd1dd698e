#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace corvala {

class Host;
struct ProjectModel;

// What the front end takes from a FLAC file's STREAMINFO, read by hand: the mark "fLaC", the first
// metadata block's 4-byte header (type 0, 34 bytes long), then the block's 34 bytes.
struct FlacStreamInfo
{
    qint32 sampleRate = 0;
    qint16 channels = 0;
    qint16 bits = 0;
    qint64 totalSamples = 0; // sample frames

    qint16 blockAlign() const { return qint16(channels * bits / 8); }
    // Bytes of the decoded audio: what the script's size line of a FLAC track holds.
    qint64 audioBytes() const { return totalSamples * blockAlign(); }
};

// Size of what parseStreamInfo() reads from the start of the file.
inline constexpr qint64 kFlacHeadBytes = 42;

// The STREAMINFO in the first 42 bytes of a file; nullopt when they do not hold one, or one that
// gives no sample rate or no length.
std::optional<FlacStreamInfo> parseStreamInfo(QByteArrayView head);

// The same from the file at path; a missing file has none. Throws RuntimeError for other failures.
std::optional<FlacStreamInfo> readStreamInfo(const QString &path);

// Whether a track path ends in ".flac", in any letter case.
bool isFlacPath(const QString &path);

// Examines the FLAC file of slottrack[slot]: records its sample rate and block align in slotrate
// and slotalign, as checkwave does for a WAV file. A file without a readable STREAMINFO gets the
// invalid-audio message (after the beep) and false.
bool checkflac(ProjectModel &model, int slot, Host &host);

} // namespace corvala
