#pragma once

#include "mux/input/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace corvala::mux {

enum class VideoStandard { Pal, Ntsc };

// Frame timing of a standard in 90 kHz ticks.
struct FrameRate
{
    int num = 25;  // frames per second = num / den
    int den = 1;
    int ticks = 3600;  // 90 kHz ticks per frame
    int nominal = 25;  // time-code frames per second

    static FrameRate of(VideoStandard s);
    double seconds(qint64 frames) const { return double(frames) * den / num; }
    // Frames needed to cover a track of the given length.
    qint64 framesFor(qint64 samples, int sampleRate) const;
};

// One "Sub-Picture Play" of a segment.
struct ScriptSubPicture
{
    QString file;
    // Start and length in frames of the time-code standard (25 or 30 per second).
    int displayFrames = 0;
    int durationFrames = 0;
    VideoStandard timeCode = VideoStandard::Pal;
    // The four numbers of "Color="; the third picks the text colour.
    std::array<int, 4> colour{9, 3, 4, 3};
    int originX = 0;
    int originY = 0;
    int line = 0; // line of the "Sub-Picture Play" item
};

// One "Item=Segment" of the content section.
struct ScriptSegment
{
    QString name;
    VideoStandard standard = VideoStandard::Pal;
    QString videoFile;
    QString audioFile;
    std::optional<ScriptSubPicture> subPicture;
    int line = 0; // line of "Item=Segment"
};

// One program of the title's program list, with the segment its cell plays.
struct ScriptProgram
{
    QString name;
    QString linkedScene;
    int segment = -1; // index into MuxScript::segments
    int line = 0;     // line of "Linked Scene="
};

// What the muxer needs from a script.
struct MuxScript
{
    QString projectName;
    QString providerId;
    QString destination;
    QString portfolio;
    // "Color n=r, g, b" of the palette named DefaultPalette, as 0xRRGGBB; -1 when absent.
    std::array<int, 16> palette;
    QList<ScriptSegment> segments;
    QList<ScriptProgram> programs;

    MuxScript() { palette.fill(-1); }
};

struct ScriptError
{
    int line = 0; // 1-based; 0 when the fault has no line
    QString message;
    QString text() const;
};

// The script, or the fault that stopped its reading.
using ScriptParse = Result<MuxScript, ScriptError>;

// The largest script read: 99 tracks need well under 1 MiB.
inline constexpr qsizetype kMaxScriptBytes = 16 * 1024 * 1024;

// Reads the bytes of a muxer script (Windows-1252, CR LF lines, "Item=" blocks in braces).
// Never throws; a fault is returned with its line number. Refused: more than kMaxScriptBytes, a
// control character anywhere but the indentation, a key given twice in one block, a number out of
// its range, a destination that is not an absolute path.
ScriptParse parseScript(const QByteArray &bytes);

// Reads and parses the script file at path. A folder, FIFO, device or socket is refused without
// being opened or read, with a message that says what it is; at most kMaxScriptBytes + 1 are read.
ScriptParse readScriptFile(const QString &path);

// "hh:mm:ss:ff" to a frame count at fps frames per second; nullopt when malformed.
std::optional<int> parseTimeCode(const QString &text, int fps);

} // namespace corvala::mux
