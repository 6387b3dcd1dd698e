#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>

namespace corvala {

struct ProjectModel;

// One line of the muxer script: TABs, a literal, and CR LF or nothing (an open line
// that the writer completes with a value and then CR LF).
struct ScriptEntry
{
    int tabs;
    QString text;
    bool crlf;
};

// The 241 lines of the muxer script, built once at start-up; only the three
// video-standard lines change afterwards.
class ScriptTemplate
{
public:
    static constexpr int kEntries = 241;

    ScriptTemplate();
    // Sets entries 43, 74 and 79 to the PAL or NTSC lines.
    void setStandard(bool pal);
    const ScriptEntry &entry(int index) const { return m_entries.at(index); }
    int size() const { return kEntries; }

private:
    std::array<ScriptEntry, kEntries> m_entries;
};

// The template with the PAL lines; called by start-up.
ScriptTemplate makeScriptTemplate();

// Scene name of a track path: the file name after the last separator without its last 4
// characters (5 for ".flac"), at most 31 characters. Throws RuntimeError 5 when the file name is
// shorter than 4.
QString scenename(const QString &trackPath);

// Whether a track path ends in ".ac3" or ".dts", in any letter case: Dolby Digital or DTS, which the
// disc carries as it is.
bool isCodedAudioPath(const QString &path);

// Size written for a track: L - o - 5, where o is the first offset of "data" in [0, L - 6];
// -1 when there is none. A missing file reads as empty. For a ".flac" track: the bytes its
// STREAMINFO gives decoded, -1 without a readable STREAMINFO. For a ".ac3" or ".dts" track: the
// file's length L, -1 when the file is missing or empty.
qint64 audioSize(const QString &trackPath);

// Values of one build that the script takes besides the slot tables.
struct ScriptJob
{
    QString muxmanFolder; // exactly as entered; prefixes the bitmap paths
    QString nome;         // trimmed
    QString provider;     // trimmed
    QString outputPath;   // trimmed
    int trackcount = 0;
};

// The script's text for slots 0 .. trackcount-1 in the single-byte code page with CR LF.
// When a track has no audio size (audioSize() gives -1), bytes holds the lines composed before
// its size line and invalidSlot names the slot. Throws RuntimeError for run-time failures.
struct ComposedScript
{
    QByteArray bytes;
    int invalidSlot = -1;
};
ComposedScript composeScript(const ScriptTemplate &scriptTemplate, const ProjectModel &model, const ScriptJob &job);

// Path of the script in the muxer folder.
QString scriptPath(const QString &muxmanFolder);
// Path of a subtitle bitmap for track t (1-based) in the muxer folder.
QString bitmapPath(const QString &muxmanFolder, int track);

} // namespace corvala
