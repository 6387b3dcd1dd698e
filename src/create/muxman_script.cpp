#include "create/muxman_script.h"

#include "create/flac_check.h"
#include "create/tag_search.h"
#include "model/project_model.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"

#include <memory>

namespace corvala {

namespace {

// Plain pointers and numbers let the table be constexpr. A row's position is its entry number. One
// row too many does not compile, but one too few leaves a zeroed entry at the end, which comes out
// as no text and no line end.
struct RawEntry
{
    int tabs;
    const char *text;
    // False marks a line that composeScript has to finish with a value. Written through put()
    // instead, it would stay open and the next entry would run on in the same line.
    bool crlf;
};

// clang-format off
constexpr RawEntry kTemplate[ScriptTemplate::kEntries] = {
    {0, "Section=Settings", true}, // 0
    {0, "{", true}, // 1
    {1, "Project Name=", false}, // 2
    {1, "Provider ID=", false}, // 3
    {1, "Destination Folder=", false}, // 4
    {1, "Portfolio=C:\\MuxManTemp", true}, // 5
    {1, "Region Mask=00", true}, // 6
    {1, "Volume=1", true}, // 7
    {1, "Number of Volumes=1", true}, // 8
    {1, "Side=1", true}, // 9
    {1, "Create Default Nav=Yes", true}, // 10
    {1, "Item=Palette", true}, // 11
    {1, "{", true}, // 12
    {2, "Name=DefaultPalette", true}, // 13
    {2, "Color 0=0, 0, 255", true}, // 14
    {2, "Color 1=255, 0, 0", true}, // 15
    {2, "Color 2=0, 0, 0", true}, // 16
    {2, "Color 3=255, 255, 255", true}, // 17
    {2, "Color 4=0, 255, 0", true}, // 18
    {2, "Color 5=255, 0, 255", true}, // 19
    {2, "Color 6=255, 255, 0", true}, // 20
    {2, "Color 7=0, 125, 125", true}, // 21
    {2, "Color 8=125, 125, 125", true}, // 22
    {2, "Color 9=225, 225, 225", true}, // 23
    {2, "Color 10=125, 0, 0", true}, // 24
    {2, "Color 11=0, 125, 0", true}, // 25
    {2, "Color 12=0, 0, 125", true}, // 26
    {2, "Color 13=222, 0, 255", true}, // 27
    {2, "Color 14=222, 125, 0", true}, // 28
    {2, "Color 15=125, 0, 125", true}, // 29
    {1, "}", true}, // 30
    {0, "}", true}, // 31
    {0, "Section=Content", true}, // 32
    {0, "{", true}, // 33
    {1, "Item=Segment", true}, // 34
    {1, "{", true}, // 35
    {2, "Name=", false}, // 36
    {2, "Display Mode=none", true}, // 37
    {2, "Resolution=none", true}, // 38
    {2, "Force=No", true}, // 39
    {2, "Item=Video Stream", true}, // 40
    {2, "{", true}, // 41
    {3, "Coding Mode=Mpeg-2", true}, // 42
    {3, "Standard=PAL", true}, // 43
    {3, "CC Field 1=No", true}, // 44
    {3, "CC Field 2=No", true}, // 45
    {3, "Item=Video Play", true}, // 46
    {3, "{", true}, // 47
    {4, "File=", false}, // 48
    {4, "Size=0", true}, // 49
    {4, "Duration=Default", true}, // 50
    {3, "}", true}, // 51
    {2, "}", true}, // 52
    {2, "Item=Audio Stream", true}, // 53
    {2, "{", true}, // 54
    {3, "Stream Number=1", true}, // 55
    {3, "Language extension=1", true}, // 56
    {3, "Delay=0", true}, // 57
    {3, "Type=8491", true}, // 58
    {3, "Frame Size=960", true}, // 59
    {3, "Item=Audio Play", true}, // 60
    {3, "{", true}, // 61
    {4, "File=", false}, // 62
    {4, "Size=", false}, // 63
    {3, "}", true}, // 64
    {2, "}", true}, // 65
    {2, "Item=Sub-Picture Stream", true}, // 66
    {2, "{", true}, // 67
    {3, "Stream Number=1", true}, // 68
    {3, "Language extension=1", true}, // 69
    {3, "Display Mode=unspecified", true}, // 70
    {3, "Item=Sub-Picture Play", true}, // 71
    {3, "{", true}, // 72
    {4, "File=", false}, // 73
    {4, "Time Code=PAL", true}, // 74
    {4, "Display=00:00:01:00", true}, // 75
    {4, "Forced Start=No", true}, // 76
    {4, "Duration=00:00:05:00", true}, // 77
    {4, "Origin=0,0", true}, // 78
    {4, "Display Area=0,2,719,574", true}, // 79
    {4, "Color 1(Pa)=000000===", true}, // 80
    {4, "Color 2(E1)=ff0000===", true}, // 81
    {4, "Color 3(E2)=0000ff===", true}, // 82
    {4, "Color=9 3 4 3", true}, // 83
    {4, "Contr=15 15 15 0", true}, // 84
    {3, "}", true}, // 85
    {2, "}", true}, // 86
    {2, "Item=Scene List", true}, // 87
    {2, "{", true}, // 88
    {3, "Item=Scene", true}, // 89
    {3, "{", true}, // 90
    {4, "Name=", false}, // 91
    {4, "Scene Time=00:00:00:00", true}, // 92
    {4, "Uop=0", true}, // 93
    {3, "}", true}, // 94
    {2, "}", true}, // 95
    {1, "}", true}, // 96
    {0, "}", true}, // 97
    {0, "Section=Navigation", true}, // 98
    {0, "{", true}, // 99
    {1, "Item=First PGC", true}, // 100
    {1, "{", true}, // 101
    {2, "Name=FP", true}, // 102
    {2, "Menu ID=No Menu", true}, // 103
    {2, "Uop=0", true}, // 104
    {2, "PG Playback Mode=Sequential Playback", true}, // 105
    {2, "Repeat Times=0", true}, // 106
    {2, "PGC Still Time=0", true}, // 107
    {2, "Palette=DefaultPalette", true}, // 108
    {2, "Item=Pre Commands", true}, // 109
    {2, "{", true}, // 110
    {4, "JumpTT VTS01_TTL01", true}, // 111
    {2, "}", true}, // 112
    {2, "Item=Post Commands", true}, // 113
    {2, "{", true}, // 114
    {2, "}", true}, // 115
    {2, "Item=Cell Commands", true}, // 116
    {2, "{", true}, // 117
    {2, "}", true}, // 118
    {2, "Item=Program List", true}, // 119
    {2, "{", true}, // 120
    {2, "}", true}, // 121
    {1, "}", true}, // 122
    {1, "Item=VMG", true}, // 123
    {1, "{", true}, // 124
    {2, "Item=Language", true}, // 125
    {2, "{", true}, // 126
    {3, "Name=Unspecified_0", true}, // 127
    {3, "Language=unspecified", true}, // 128
    {3, "Item=PGC", true}, // 129
    {3, "{", true}, // 130
    {4, "Name=Unspecified_title", true}, // 131
    {4, "Menu ID=Title Menu", true}, // 132
    {4, "Uop=0", true}, // 133
    {4, "Next PGC=", true}, // 134
    {4, "GoUp PGC=", true}, // 135
    {4, "PG Playback Mode=Sequential Playback", true}, // 136
    {4, "Repeat Times=0", true}, // 137
    {4, "PGC Still Time=0", true}, // 138
    {4, "Palette=DefaultPalette", true}, // 139
    {4, "Item=Pre Commands", true}, // 140
    {4, "{", true}, // 141
    {6, "JumpTT VTS01_TTL01", true}, // 142
    {4, "}", true}, // 143
    {4, "Item=Post Commands", true}, // 144
    {4, "{", true}, // 145
    {4, "}", true}, // 146
    {4, "Item=Cell Commands", true}, // 147
    {4, "{", true}, // 148
    {4, "}", true}, // 149
    {4, "Item=Program List", true}, // 150
    {4, "{", true}, // 151
    {4, "}", true}, // 152
    {3, "}", true}, // 153
    {2, "}", true}, // 154
    {1, "}", true}, // 155
    {1, "Item=VTS01", true}, // 156
    {1, "{", true}, // 157
    {2, "Category=Not Specified", true}, // 158
    {2, "Item=Language", true}, // 159
    {2, "{", true}, // 160
    {3, "Name=Unspecified_1", true}, // 161
    {3, "Language=unspecified", true}, // 162
    {3, "Item=PGC", true}, // 163
    {3, "{", true}, // 164
    {4, "Name=Unspecified_root", true}, // 165
    {4, "Menu ID=Root Menu", true}, // 166
    {4, "Uop=0", true}, // 167
    {4, "Next PGC=", true}, // 168
    {4, "GoUp PGC=", true}, // 169
    {4, "PG Playback Mode=Sequential Playback", true}, // 170
    {4, "Repeat Times=0", true}, // 171
    {4, "PGC Still Time=0", true}, // 172
    {4, "Palette=DefaultPalette", true}, // 173
    {4, "Item=Pre Commands", true}, // 174
    {4, "{", true}, // 175
    {6, "JumpVTS_TT VTS01_TTL01", true}, // 176
    {4, "}", true}, // 177
    {4, "Item=Post Commands", true}, // 178
    {4, "{", true}, // 179
    {4, "}", true}, // 180
    {4, "Item=Cell Commands", true}, // 181
    {4, "{", true}, // 182
    {4, "}", true}, // 183
    {4, "Item=Program List", true}, // 184
    {4, "{", true}, // 185
    {4, "}", true}, // 186
    {3, "}", true}, // 187
    {2, "}", true}, // 188
    {2, "Item=Title", true}, // 189
    {2, "{", true}, // 190
    {3, "Name=VTS01_TTL01", true}, // 191
    {3, "Uop=0", true}, // 192
    {3, "Item=PGC", true}, // 193
    {3, "{", true}, // 194
    {4, "Name=VTS01_TTL01_PGC1", true}, // 195
    {4, "Menu ID=Title Entry", true}, // 196
    {4, "Uop=0", true}, // 197
    {4, "Next PGC=", true}, // 198
    {4, "Prev PGC=", true}, // 199
    {4, "GoUp PGC=", true}, // 200
    {4, "PG Playback Mode=Sequential Playback", true}, // 201
    {4, "Repeat Times=0", true}, // 202
    {4, "PGC Still Time=0", true}, // 203
    {4, "Palette=DefaultPalette", true}, // 204
    {4, "Item=Pre Commands", true}, // 205
    {4, "{", true}, // 206
    {4, "}", true}, // 207
    {4, "Item=Post Commands", true}, // 208
    {4, "{", true}, // 209
    {4, "}", true}, // 210
    {4, "Item=Cell Commands", true}, // 211
    {4, "{", true}, // 212
    {4, "}", true}, // 213
    {4, "Item=Program List", true}, // 214
    {4, "{", true}, // 215
    {5, "Item=Program", true}, // 216
    {5, "{", true}, // 217
    {6, "Name=VTS01_TTL01_pg", false}, // 218
    {6, "Item=Cell", true}, // 219
    {6, "{", true}, // 220
    {7, "Name=VTS01_TTL01_cell", false}, // 221
    {7, "Linked Scene=", false}, // 222
    {7, "Command=", true}, // 223
    {7, "Cell Still Time=0", true}, // 224
    {7, "VOBU Still Flag=False", true}, // 225
    {7, "Access Restriction Flag=Permitted", true}, // 226
    {7, "Cell Type=0", true}, // 227
    {7, "Seamless Flag=Default", true}, // 228
    {6, "}", true}, // 229
    {5, "}", true}, // 230
    {4, "}", true}, // 231
    {4, "}", true}, // 232
    {3, "}", true}, // 233
    {3, "Item=Part of Title List", true}, // 234
    {3, "{", true}, // 235
    {4, "Item=VTS01_TTL01_pg", false}, // 236
    {3, "}", true}, // 237
    {2, "}", true}, // 238
    {1, "}", true}, // 239
    {0, "}", true}, // 240
};
// clang-format on

// Entry numbers the writer completes or replaces.
enum : int {
    // These are positions in kTemplate, and nothing checks them against the text there. Inserting
    // or removing a row means renumbering every later name here and adjusting kEntries.
    kProjectName = 2, kProviderId = 3, kDestination = 4,
    kContentEnd = 31, kSegmentFirst = 34, kSceneName = 36, kStandard = 43, kPicture = 48,
    kAudioType = 58, kFrameSize = 59, kTrackFile = 62, kAudioSize = 63,
    // Entries 66 to 86 hold the whole sub-picture stream with both pairs of braces, so leaving out
    // exactly this range keeps the segment balanced.
    kSubFirst = 66, kBitmap = 73, kTimeCode = 74, kDisplayArea = 79, kColour = 83, kSubLast = 86,
    kSceneName2 = 91, kSegmentLast = 96, kContentClose = 97, kNavFirst = 98, kNavLast = 215,
    // Entries 216 to 230 are one complete program, repeated per track inside the list that opens
    // at entry 215 and closes at entry 231.
    kProgramFirst = 216, kProgramName = 218, kCellName = 221, kLinkedScene = 222, kProgramLast = 230,
    kListClose = 231, kUnused = 232, kPartOfTitle = 236, kLast = 240,
};

// Applied after the extension is cut: a 40-character file name ending in ".wav" shrinks to 36
// characters first and then to 31.
constexpr int kSceneNameMax = 31;

const QString kCrLf = QStringLiteral("\r\n");

} // namespace

ScriptTemplate::ScriptTemplate()
{
    // fromLatin1 makes separate strings, so setStandard changes this object alone and the constant
    // table keeps its PAL lines.
    for (int i = 0; i < kEntries; ++i)
        m_entries[i] = {kTemplate[i].tabs, QString::fromLatin1(kTemplate[i].text), kTemplate[i].crlf};
}

// Replaces whole entries, so the tab counts given here must agree with kTemplate. Each call sets
// all three lines, which lets the standard be switched back and forth.
void ScriptTemplate::setStandard(bool pal)
{
    m_entries[kStandard] = {3, pal ? QStringLiteral("Standard=PAL") : QStringLiteral("Standard=NTSC"), true};
    m_entries[kTimeCode] = {4, pal ? QStringLiteral("Time Code=PAL") : QStringLiteral("Time Code=NTSC"), true};
    // The last number is the bitmap frame height less 2: 576 - 2 = 574 for PAL and 480 - 2 = 478
    // for NTSC.
    m_entries[kDisplayArea] = {4, pal ? QStringLiteral("Display Area=0,2,719,574")
                                      : QStringLiteral("Display Area=0,2,719,478"), true};
}

ScriptTemplate makeScriptTemplate()
{
    return ScriptTemplate();
}

QString scenename(const QString &trackPath)
{
    const QString name = trackPath.mid(trackPath.lastIndexOf(kSep) + 1);
    if (name.size() < 4)
        throw RuntimeError(errcode::BadArgument, trackPath);
    const int ending = isFlacPath(name) ? 5 : 4; // the extension with its dot
    return name.left(name.size() - ending).left(kSceneNameMax);
}

bool isCodedAudioPath(const QString &path)
{
    const QString ending = ending4(path);
    return ending == QLatin1String(".ac3") || ending == QLatin1String(".dts");
}

qint64 audioSize(const QString &trackPath)
{
    if (isFlacPath(trackPath)) {
        const std::optional<FlacStreamInfo> info = readStreamInfo(trackPath);
        return info ? info->audioBytes() : -1;
    }
    const std::unique_ptr<InputFile> file = openIfPresent(trackPath);
    if (!file)
        return -1; // no "data", and no frame
    const qint64 length = file->size();
    if (isCodedAudioPath(trackPath))
        return length > 0 ? length : -1;
    const qint64 at = findDataChunk(*file, 0, length - 6);
    return at < 0 ? -1 : length - at - 5;
}

QString scriptPath(const QString &muxmanFolder)
{
    // No separator is added, so the folder must end with its own.
    return muxmanFolder + QStringLiteral("progettobatch.96k");
}

// Shared by the script and by saveSubtitleBitmaps, which keeps the name in the script equal to the
// name on disk. As with the script path, the folder must bring its closing separator.
QString bitmapPath(const QString &muxmanFolder, int track)
{
    return muxmanFolder + QStringLiteral("subpict") + QString::number(track) + QStringLiteral(".bmp");
}

namespace {

// Appends template entries, completed or replaced, to the script's text.
class ScriptWriter
{
public:
    explicit ScriptWriter(const ScriptTemplate &tmpl) : m_tmpl(tmpl) {}

    // The entry's tabs and text, without its line end.
    void lead(int i) { m_out += QString(m_tmpl.entry(i).tabs, QLatin1Char('\t')) + m_tmpl.entry(i).text; }
    void put(int i)
    {
        lead(i);
        if (m_tmpl.entry(i).crlf)
            m_out += kCrLf;
    }
    void putRange(int from, int to)
    {
        for (int i = from; i <= to; ++i)
            put(i);
    }
    void complete(int i, const QString &value)
    {
        lead(i);
        m_out += value + kCrLf;
    }
    void replace(int tabs, const QString &text) { m_out += QString(tabs, QLatin1Char('\t')) + text + kCrLf; }
    QString &text() { return m_out; }

private:
    const ScriptTemplate &m_tmpl;
    QString m_out;
};

// Entries 0 .. kSegmentFirst - 1: the project's name, provider and destination.
void writeHead(ScriptWriter &w, const ScriptJob &job)
{
    for (int i = 0; i <= kContentEnd; ++i) {
        if (i == kProjectName) {
            w.complete(i, job.nome);
        } else if (i == kProviderId) {
            w.complete(i, job.provider);
        } else if (i == kDestination) {
            w.lead(i);
            w.text() += job.outputPath;
            w.text().chop(1); // the output path's closing separator
            w.text() += kCrLf;
        } else {
            w.put(i);
        }
    }
    w.putRange(kContentEnd + 1, kSegmentFirst - 1);
}

// The audio stream's "Type=" and "Frame Size=" lines of slot s; empty texts keep the table's lines.
// "Type=" is the stream's two audio attribute bytes in hex: coding mode (bits 7-5) and language type 1
// (0x04), then quantization (bits 7-6), sample rate (bits 5-4: 0 for 48 kHz, 1 for 96 kHz) and channels - 1.
// "Frame Size=" is the bytes of one access unit.
//
// | track          | Type | Frame Size | access unit                                                 |
// | LPCM 48k 24bit | 8481 | 480        | 1/600 s of samples                                          |
// | LPCM 48k 16bit | 8401 | 320        | 1/600 s of samples                                          |
// | LPCM 96k 24bit | 8491 | 960        | 1/600 s of samples (the table's lines, for any other track) |
// | .ac3           | 0401 | 1792       | the largest Dolby Digital frame: 1536 samples at 448 kbit/s |
// | .dts           | C401 | 2048       | the largest DTS frame: 512 samples at 1536 kbit/s           |
//
// The coded kinds' lines are fixed: the file is not read, so they say 48 kHz and 2 channels whatever it
// holds, and their frame size is the most a disc's frame of that kind takes. The muxer reads the file
// itself and ignores these lines.
struct FormatLines
{
    QString type;
    QString frameSize;
};

FormatLines formatLines(const ProjectModel &model, int s)
{
    const QString &path = model.slottrack[s];
    const QString ending = ending4(path);
    if (ending == QLatin1String(".ac3"))
        return {QStringLiteral("Type=0401"), QStringLiteral("Frame Size=1792")};
    if (ending == QLatin1String(".dts"))
        return {QStringLiteral("Type=C401"), QStringLiteral("Frame Size=2048")};
    const bool lpcm48 = (ending == QLatin1String(".wav") || isFlacPath(path)) && model.slotrate[s] == 48000;
    if (lpcm48 && model.slotalign[s] == 6)
        return {QStringLiteral("Type=8481"), QStringLiteral("Frame Size=480")};
    if (lpcm48 && model.slotalign[s] == 4)
        return {QStringLiteral("Type=8401"), QStringLiteral("Frame Size=320")};
    return {};
}

// The segment of track t (1-based); false when its track has no audio size, the text then ending before it.
bool writeSegment(ScriptWriter &w, const ProjectModel &model, const ScriptJob &job, const QString &scene, int t)
{
    const int s = t - 1;
    const bool subtitle = !model.slotsubtitle[s].isEmpty();
    const FormatLines format = formatLines(model, s);
    for (int i = kSegmentFirst; i <= kSegmentLast; ++i) {
        if (i == kSubFirst && !subtitle)
            i = kSubLast + 1;
        switch (i) {
        case kSceneName:
        case kSceneName2:
            w.complete(i, scene);
            break;
        case kPicture:
            w.complete(i, model.slotimage[s]);
            break;
        case kAudioType:
        case kFrameSize: {
            const QString &line = i == kAudioType ? format.type : format.frameSize;
            if (line.isEmpty())
                w.put(i);
            else
                w.replace(3, line);
            break;
        }
        case kTrackFile:
            w.complete(i, model.slottrack[s]);
            break;
        case kAudioSize: {
            const qint64 size = audioSize(model.slottrack[s]);
            if (size < 0)
                return false;
            w.complete(i, QString::number(size));
            break;
        }
        case kBitmap:
            w.complete(i, bitmapPath(job.muxmanFolder, t));
            break;
        case kColour:
            w.replace(4, QStringLiteral("Color=9 3 ") + QString::number(model.slotcolour[s]) + QStringLiteral(" 3"));
            break;
        default:
            w.put(i);
        }
    }
    return true;
}

// From the content's close to the end: navigation, one program per track, the parts of title.
void writeTail(ScriptWriter &w, const QStringList &scenes)
{
    const int count = int(scenes.size());
    w.put(kContentClose);
    w.putRange(kNavFirst, kNavLast);
    for (int t = 1; t <= count; ++t) {
        for (int i = kProgramFirst; i <= kProgramLast; ++i) {
            if (i == kProgramName || i == kCellName)
                w.complete(i, QString::number(t));
            else if (i == kLinkedScene)
                w.complete(i, scenes[t - 1]);
            else
                w.put(i);
        }
    }
    w.put(kListClose); // entry kUnused repeats it and is left out, so the braces balance
    w.putRange(kUnused + 1, kPartOfTitle - 1);
    for (int t = 1; t <= count; ++t)
        w.complete(kPartOfTitle, QString::number(t));
    w.putRange(kPartOfTitle + 1, kLast);
}

} // namespace

// The audio lines of a 48 kHz ".wav" or ".flac" track follow its format; a ".ac3" or ".dts" track gets
// the fixed lines of its kind (formatLines); every other track keeps the table's lines, those of 96 kHz
// 24 bit. A FLAC is decoded to LPCM for the disc, so its lines are those of the LPCM stream it gives,
// and its size line the decoded bytes (STREAMINFO's total samples times the block align) where a WAV's
// is its data chunk plus 3. A Dolby Digital or DTS file goes onto the disc as it is: its size line is
// the file's length.
ComposedScript composeScript(const ScriptTemplate &tmpl, const ProjectModel &model, const ScriptJob &job)
{
    const int count = job.trackcount;
    QStringList scenes;
    for (int s = 0; s < count; ++s)
        scenes << scenename(model.slottrack[s]);

    ScriptWriter w(tmpl);
    writeHead(w, job);
    for (int t = 1; t <= count; ++t)
        if (!writeSegment(w, model, job, scenes[t - 1], t))
            return {toCodePage(w.text()), t - 1};
    writeTail(w, scenes);
    return {toCodePage(w.text()), -1};
}

} // namespace corvala
