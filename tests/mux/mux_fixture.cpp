#include "mux_fixture.h"

#include <algorithm>
#include <cmath>

#include <QFile>
#include <QtEndian>

#include <functional>

namespace corvala::test {

namespace {

class Lines
{
public:
    // Text must stay within Latin-1, since toLatin1() has no byte for other characters.
    void add(int tabs, const QString &text)
    {
        m_bytes.append(QByteArray(tabs, '\t'));
        m_bytes.append(text.toLatin1());
        m_bytes.append("\r\n");
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

// Writes little-endian whatever the host's byte order, as BMP fields need: put32(b, 54) adds the
// bytes 36 00 00 00.
void put32(QByteArray &b, quint32 v)
{
    char c[4];
    qToLittleEndian(v, c);
    b.append(c, 4);
}

void put16(QByteArray &b, quint16 v)
{
    char c[2];
    qToLittleEndian(v, c);
    b.append(c, 2);
}

// Asks pixel(x, row) for 0xRRGGBB with row 0 at the top of the picture, whatever the storage
// order, so callers never deal with row order or padding.
QByteArray bmp(int w, int h, const std::function<quint32(int, int)> &pixel, bool topDown = false)
{
    // BMP rows are padded to a multiple of four bytes: w = 3 gives 9 bytes of pixels and a stride
    // of 12, while w = 720 gives 2160 and needs no padding.
    const int stride = (w * 3 + 3) / 4 * 4;
    QByteArray b("BM");
    put32(b, quint32(54 + stride * h));
    put32(b, 0);
    put32(b, 54);
    put32(b, 40);
    put32(b, quint32(w));
    // A negative height marks rows stored top first; the cast keeps its two's complement bits, so
    // -576 is written as 0xFFFFFDC0. The row loop must follow the same flag, or the picture would
    // be read upside down.
    put32(b, quint32(topDown ? -h : h));
    put16(b, 1);
    put16(b, 24);
    put32(b, 0);
    put32(b, quint32(stride * h));
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    for (int i = 0; i < h; ++i) { // bottom row first, unless top-down
        const int row = topDown ? i : h - 1 - i;
        QByteArray line;
        for (int x = 0; x < w; ++x) {
            const quint32 c = pixel(x, row);
            // Blue goes first, then green and red, so 0x304880 is stored as 80 48 30.
            line.append(char(c & 0xFF));
            line.append(char((c >> 8) & 0xFF));
            line.append(char((c >> 16) & 0xFF));
        }
        line.append(QByteArray(stride - w * 3, '\0'));
        b.append(line);
    }
    return b;
}

} // namespace

QString muxProgram()
{
    return QStringLiteral(CORVALA_MUX_PROGRAM);
}

QByteArray plainBmp(int width, int height, quint32 rgb)
{
    return bmp(width, height, [rgb](int, int) { return rgb; });
}

QByteArray halvesBmp(int width, int height, bool topDown)
{
    return bmp(width, height, [height](int, int y) { return y < height / 2 ? 0xFFFFFFu : 0x000000u; }, topDown);
}

QByteArray detailedBmp(int width, int height)
{
    return bmp(width, height, [=](int x, int y) -> quint32 {
        // Unsigned products wrap modulo 2^32, so the grain is the same on each run; the shift
        // keeps the top five bits, a value from 0 to 31.
        const quint32 grain = (quint32(x) * 2654435761u ^ quint32(y) * 40503u) >> 27;
        const double r = std::hypot(x - width / 2.0, y - height / 2.0);
        // Red can reach 128 + 100 + 31 = 259 and would spill out of its byte without the clamp
        // below. Blue needs none: it runs from 138 to 200 in one case and from 40 to 133 in the
        // other.
        const int red = int(128 + 100 * std::sin(x * 0.9) * std::cos(y * 0.35)) + int(grain);
        const int green = int(128 + 110 * std::sin(r * 0.45));
        const int blue = (x / 3 + y / 5) % 2 ? 200 - int(grain) * 2 : 40 + int(grain) * 3;
        return quint32(std::clamp(red, 0, 255)) << 16 | quint32(std::clamp(green, 0, 255)) << 8 | quint32(blue);
    });
}

QByteArray subtitleBmp(int width, int height)
{
    // Three solid 60 x 80 blocks with 20-pixel gaps around the middle, two thirds down.
    const int top = height * 2 / 3 - 40;
    return bmp(width, height, [=](int x, int y) -> quint32 {
        const bool inRow = y >= top && y < top + 80;
        const int rel = x - 270;
        // 220 pixels hold three blocks and two gaps: columns 270 to 329, 350 to 409 and 430 to
        // 489. The test rel >= 0 is needed because % keeps the sign: -5 % 80 is -5 and would pass
        // as less than 60.
        const bool inBlock = rel >= 0 && rel < 220 && rel % 80 < 60;
        return inRow && inBlock ? 0x000000u : 0xC0C0C0u;
    });
}

// Track names serve as keys: the segment, its scene and the cell's linked scene carry the same
// text, so each track needs a name of its own.
QByteArray muxScript(const QString &destination, bool pal, const QList<ScriptTrack> &tracks, const QString &projectName)
{
    const QString standard = pal ? QStringLiteral("PAL") : QStringLiteral("NTSC");
    Lines l;
    l.add(0, "Section=Settings");
    l.add(0, "{");
    l.add(1, "Project Name=" + projectName);
    l.add(1, "Provider ID=AB");
    l.add(1, "Destination Folder=" + destination);
    l.add(1, "Portfolio=C:\\MuxManTemp");
    l.add(1, "Region Mask=00");
    l.add(1, "Volume=1");
    l.add(1, "Number of Volumes=1");
    l.add(1, "Side=1");
    l.add(1, "Create Default Nav=Yes");
    l.add(1, "Item=Palette");
    l.add(1, "{");
    l.add(2, "Name=DefaultPalette");
    const char *palette[16] = {"0, 0, 255",     "255, 0, 0",     "0, 0, 0",     "255, 255, 255",
                               "0, 255, 0",     "255, 0, 255",   "255, 255, 0", "0, 125, 125",
                               "125, 125, 125", "225, 225, 225", "125, 0, 0",   "0, 125, 0",
                               "0, 0, 125",     "222, 0, 255",   "222, 125, 0", "125, 0, 125"};
    for (int i = 0; i < 16; ++i)
        l.add(2, QStringLiteral("Color %1=%2").arg(i).arg(QLatin1String(palette[i])));
    l.add(1, "}");
    l.add(0, "}");
    l.add(0, "Section=Content");
    l.add(0, "{");
    for (const ScriptTrack &t : tracks) {
        l.add(1, "Item=Segment");
        l.add(1, "{");
        l.add(2, "Name=" + t.name);
        l.add(2, "Display Mode=none");
        l.add(2, "Resolution=none");
        l.add(2, "Force=No");
        l.add(2, "Item=Video Stream");
        l.add(2, "{");
        l.add(3, "Coding Mode=Mpeg-2");
        l.add(3, "Standard=" + standard);
        l.add(3, "CC Field 1=No");
        l.add(3, "CC Field 2=No");
        l.add(3, "Item=Video Play");
        l.add(3, "{");
        l.add(4, "File=" + t.picture);
        l.add(4, "Size=0");
        l.add(4, "Duration=Default");
        l.add(3, "}");
        l.add(2, "}");
        l.add(2, "Item=Audio Stream");
        l.add(2, "{");
        l.add(3, "Stream Number=1");
        l.add(3, "Language extension=1");
        l.add(3, "Delay=0");
        l.add(3, "Type=8491");
        l.add(3, "Frame Size=960");
        l.add(3, "Item=Audio Play");
        l.add(3, "{");
        l.add(4, "File=" + t.wav);
        l.add(4, "Size=1003");
        l.add(3, "}");
        l.add(2, "}");
        if (!t.subtitle.isEmpty()) {
            l.add(2, "Item=Sub-Picture Stream");
            l.add(2, "{");
            l.add(3, "Stream Number=1");
            l.add(3, "Language extension=1");
            l.add(3, "Display Mode=unspecified");
            l.add(3, "Item=Sub-Picture Play");
            l.add(3, "{");
            l.add(4, "File=" + t.subtitle);
            l.add(4, "Time Code=" + standard);
            l.add(4, "Display=00:00:01:00");
            l.add(4, "Forced Start=No");
            l.add(4, "Duration=00:00:05:00");
            l.add(4, "Origin=0,0");
            l.add(4, pal ? "Display Area=0,2,719,574" : "Display Area=0,2,719,478");
            l.add(4, "Color 1(Pa)=000000===");
            l.add(4, "Color 2(E1)=ff0000===");
            l.add(4, "Color 3(E2)=0000ff===");
            // Only the third entry follows the track; the default colour 4 gives "Color=9 3 4 3".
            l.add(4, QStringLiteral("Color=9 3 %1 3").arg(t.colour));
            l.add(4, "Contr=15 15 15 0");
            l.add(3, "}");
            l.add(2, "}");
        }
        l.add(2, "Item=Scene List");
        l.add(2, "{");
        l.add(3, "Item=Scene");
        l.add(3, "{");
        l.add(4, "Name=" + t.name);
        l.add(4, "Scene Time=00:00:00:00");
        l.add(4, "Uop=0");
        l.add(3, "}");
        l.add(2, "}");
        l.add(1, "}");
    }
    l.add(0, "}");
    l.add(0, "Section=Navigation");
    l.add(0, "{");
    l.add(1, "Item=First PGC");
    l.add(1, "{");
    l.add(2, "Name=FP");
    l.add(2, "Item=Pre Commands");
    l.add(2, "{");
    l.add(4, "JumpTT VTS01_TTL01");
    l.add(2, "}");
    l.add(2, "Item=Program List");
    l.add(2, "{");
    l.add(2, "}");
    l.add(1, "}");
    l.add(1, "Item=VTS01");
    l.add(1, "{");
    l.add(2, "Category=Not Specified");
    l.add(2, "Item=Title");
    l.add(2, "{");
    l.add(3, "Name=VTS01_TTL01");
    l.add(3, "Uop=0");
    l.add(3, "Item=PGC");
    l.add(3, "{");
    l.add(4, "Name=VTS01_TTL01_PGC1");
    l.add(4, "Menu ID=Title Entry");
    l.add(4, "Item=Program List");
    l.add(4, "{");
    // Program names count from 1 and the part of title list below repeats them, so both loops must
    // number the tracks alike: two tracks give pg1 and pg2 in each.
    for (int i = 0; i < tracks.size(); ++i) {
        l.add(5, "Item=Program");
        l.add(5, "{");
        l.add(6, QStringLiteral("Name=VTS01_TTL01_pg%1").arg(i + 1));
        l.add(6, "Item=Cell");
        l.add(6, "{");
        l.add(7, QStringLiteral("Name=VTS01_TTL01_cell%1").arg(i + 1));
        l.add(7, "Linked Scene=" + tracks[i].name);
        l.add(7, "Command=");
        l.add(7, "Cell Still Time=0");
        l.add(6, "}");
        l.add(5, "}");
    }
    l.add(4, "}");
    l.add(3, "}");
    l.add(3, "Item=Part of Title List");
    l.add(3, "{");
    for (int i = 0; i < tracks.size(); ++i)
        l.add(4, QStringLiteral("Item=VTS01_TTL01_pg%1").arg(i + 1));
    l.add(3, "}");
    l.add(2, "}");
    l.add(1, "}");
    l.add(0, "}");
    return l.bytes();
}

QString writeProgram(const TempFolder &dir, const QString &name, const QByteArray &script)
{
    const QString path = dir.write(name, script);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// iBytes and pBytes count whole pictures with their 8 header bytes, so both must be at least 8.
// The result has 12 + 8 + iBytes + 14 * pBytes bytes: 1000 and 100 give 2420.
QByteArray handMadeGop(int iBytes, int pBytes, char iFill, char pFill)
{
    // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
    // string would end.
    QByteArray es("\0\0\1\xB3\x2D\x02\x40\x23\xFF\xFF\xE0\x18", 12);
    es += QByteArray("\0\0\1\xB8\x00\x08\x00\x40", 8); // 00:00:00:00, closed
    QByteArray i("\0\0\1\0\x00\x0F\xFF\xF8", 8);       // temporal reference 0, I
    i += QByteArray(iBytes - 8, iFill);
    es += i;
    for (int n = 1; n < 15; ++n) {
        QByteArray p("\0\0\1\0", 4);
        // The 10-bit temporal reference spans two bytes: its upper eight bits here, its lower two
        // at the top of the next. n = 5 gives 0x01, then 0x40 | 0x10 | 0x07 = 0x57.
        p += char(n >> 2);
        p += char(((n & 3) << 6) | (2 << 3) | 0x07); // P, vbv_delay 0xFFFF
        p += QByteArray("\xFF\xF8", 2);
        p += QByteArray(pBytes - 8, pFill);
        es += p;
    }
    return es;
}

// Stops at the first file that cannot be read, with error set and the earlier tracks still in the
// plan, so look at error first. File names count from 0 but track numbers from 1: t0.wav becomes
// track 1.
WavAlbum planOfWavs(const TempFolder &dir, bool pal, const QList<QByteArray> &wavFiles)
{
    using namespace corvala::mux;
    WavAlbum album;
    album.plan.standard = pal ? VideoStandard::Pal : VideoStandard::Ntsc;
    for (const QByteArray &bytes : wavFiles) {
        const Result<TrackAudio> w = readWavInfo(dir.write(QStringLiteral("t%1.wav").arg(album.wavs.size()), bytes));
        if (!w) {
            album.error = w.error();
            return album;
        }
        album.wavs << *w;
        TrackPlan t;
        t.number = int(album.plan.tracks.size()) + 1;
        t.audio = *w;
        album.plan.tracks << t;
    }
    return album;
}

} // namespace corvala::test
