/*
 * Turns an overlay picture into a DVD sub-picture unit and reads such units back. Encoding
 * classifies pixels into colour indexes, crops to the box in use, writes two interlaced fields as
 * nibble codes and ends with two display control sequences, one to show and one to hide. The
 * joiner rebuilds whole units from packets and relies on the size in a unit's first two bytes.
 * Reading walks the control sequences with bounds checks, and pixel decoding runs that walk first
 * to learn the rectangle. Offsets inside a unit count from its first byte and are stored high byte
 * first.
 */
#include "mux/stream/sub_picture.h"

#include <vector>

namespace corvala::mux {

namespace {

// Display control commands.
constexpr uchar kForcedStart = 0x00;
constexpr uchar kStart = 0x01;
constexpr uchar kStop = 0x02;
constexpr uchar kSetColour = 0x03;
constexpr uchar kSetContrast = 0x04;
constexpr uchar kSetArea = 0x05;
constexpr uchar kSetPixelAddress = 0x06;
constexpr uchar kChangeColourContrast = 0x07;
constexpr uchar kEnd = 0xFF;
constexpr int kDelayUnit = kSubPictureDelayTicks;

// Packs 4-bit values into a byte array, high nibble first. m_half says that the last byte's low
// nibble is still free, so nothing else may append to the array in the middle of a line.
class NibbleWriter
{
public:
    explicit NibbleWriter(QByteArray &out) : m_out(out) {}
    void put(int nibble)
    {
        if (m_half) {
            m_out[m_out.size() - 1] = char(uchar(m_out.back()) | (nibble & 0xF));
        } else {
            m_out.append(char((nibble & 0xF) << 4));
        }
        m_half = !m_half;
    }
    // Writes the lowest nibbles of bits, most significant first, so leading zeros are kept: 0x52
    // in three nibbles gives 0, 5, 2.
    void put(quint32 bits, int nibbles)
    {
        for (int i = nibbles - 1; i >= 0; --i)
            put(int(bits >> (4 * i)));
    }
    // Leaves a free low nibble at zero; the next put() then starts a new byte.
    void alignByte() { m_half = false; }

private:
    QByteArray &m_out;
    bool m_half = false;
};

// One line of colour indexes as runs: 1-3, 4-15, 16-63 and 64-255 pixels, or to the end of the line.
void encodeLine(const uchar *px, int width, NibbleWriter &w)
{
    int x = 0;
    while (x < width) {
        const int c = px[x];
        int run = 1;
        while (x + run < width && px[x + run] == c)
            ++run;
        // Up to three pixels fit in one nibble, so the four-nibble code for the rest of the line
        // is used from four up.
        if (x + run == width && run > 3) {
            w.put(quint32(c), 4); // 14 zero bits then the colour: to the end of the line
            x = width;
            break;
        }
        int left = run;
        while (left > 0) {
            const int n = std::min(left, 255);
            // The count sits above two colour bits, and its size sets the code's length. 20 pixels
            // of colour 2 give 20 * 4 + 2 = 82, written as 052. A run of 300 inside a line is
            // split into 255 and 45.
            const quint32 code = (quint32(n) << 2) | quint32(c);
            if (n < 4)
                w.put(code, 1);
            else if (n < 16)
                w.put(code, 2);
            else if (n < 64)
                w.put(code, 3);
            else
                w.put(code, 4);
            left -= n;
        }
        x += run;
    }
    w.alignByte();
}

// Overwrites two bytes that the caller has already reserved; bits of v above the lowest 16 are
// lost.
void put16(QByteArray &b, int at, int v)
{
    b[at] = char(v >> 8);
    b[at + 1] = char(v);
}

// The caller must make sure that at + 1 lies inside the array. The uchar casts stop bytes from
// 0x80 up from being sign-extended.
int get16(const QByteArray &b, int at)
{
    return (uchar(b[at]) << 8) | uchar(b[at + 1]);
}

} // namespace

QByteArray encodeSubPicture(const QImage &overlay, quint32 textRgb, qint64 durationTicks,
                            const SubPictureColours &colours)
{
    const QImage img = overlay.convertToFormat(QImage::Format_ARGB32);
    const int w = img.width(), h = img.height();
    std::vector<uchar> index(size_t(w) * size_t(h), 0);
    // The box starts inside out, so the first visible pixel sets all four sides and x1 stays -1
    // when there is none.
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(img.constScanLine(y));
        QRgb any = 0; // most lines are wholly transparent: one quick pass tells
        for (int x = 0; x < w; ++x)
            any |= line[x];
        if (qAlpha(any) == 0)
            continue;
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0)
                continue;
            // Alpha is masked out of the comparison, so a half-transparent pixel counts fully as
            // text or outline; the contrasts decide the opacity on screen.
            index[size_t(y) * w + x] = (line[x] & 0xFFFFFFu) == (textRgb & 0xFFFFFFu) ? 1 : 2;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    }
    if (x1 < 0)
        return {};

    // Reserves the header: the unit's size at 0 and the offset of the first control sequence at 2,
    // both filled in once known.
    QByteArray unit(4, '\0');
    const int width = x1 - x0 + 1;
    int fieldStart[2];
    // The first field takes rows y0, y0 + 2 and so on, the second the rows between. A box one row
    // high leaves the second field without data.
    for (int field = 0; field < 2; ++field) {
        fieldStart[field] = int(unit.size());
        NibbleWriter nw(unit);
        for (int y = y0 + field; y <= y1; y += 2)
            encodeLine(index.data() + size_t(y) * w + x0, width, nw);
    }
    // Keeps the control sequences at even offsets; the first one is 24 bytes long, so the second
    // stays even too.
    if (unit.size() % 2)
        unit.append('\0');

    const int first = int(unit.size());
    put16(unit, 2, first);
    // First sequence: show at once, forced, with colours, contrast, area and the two fields.
    QByteArray seq(4, '\0');
    seq.append(char(kForcedStart));
    seq.append(char(kSetColour));
    // One nibble per entry, highest index first: the default palette becomes 0x32, 0x10. Entries
    // must lie in 0..15 or they spill into their neighbour.
    seq.append(char((colours.palette[3] << 4) | colours.palette[2]));
    seq.append(char((colours.palette[1] << 4) | colours.palette[0]));
    seq.append(char(kSetContrast));
    seq.append(char((colours.contrast[3] << 4) | colours.contrast[2]));
    seq.append(char((colours.contrast[1] << 4) | colours.contrast[0]));
    seq.append(char(kSetArea));
    // Each pair of coordinates is packed as two 12-bit numbers in three bytes: x0 = 100 and x1 =
    // 619 (0x064, 0x26B) become 06 42 6B. Both ends are inclusive.
    seq.append(char(x0 >> 4));
    seq.append(char(((x0 & 0xF) << 4) | (x1 >> 8)));
    seq.append(char(x1));
    seq.append(char(y0 >> 4));
    seq.append(char(((y0 & 0xF) << 4) | (y1 >> 8)));
    seq.append(char(y1));
    seq.append(char(kSetPixelAddress));
    seq.append(QByteArray(4, '\0'));
    put16(seq, seq.size() - 4, fieldStart[0]);
    put16(seq, seq.size() - 2, fieldStart[1]);
    seq.append(char(kEnd));
    const int second = first + int(seq.size());
    put16(seq, 0, 0);
    put16(seq, 2, second);
    unit.append(seq);
    // Second sequence: hide after the duration, rounded down so the unit never outlasts its span;
    // it points at itself as the last one.
    const qint64 delay = std::clamp<qint64>(durationTicks / kDelayUnit, 1, 0xFFFF);
    // For 450000 ticks the delay is 439 units. The lower clamp keeps the hiding after the showing
    // at delay 0, the upper one fits the 16-bit field.
    QByteArray stop(4, '\0');
    put16(stop, 0, int(delay));
    put16(stop, 2, second);
    stop.append(char(kStop));
    stop.append(char(kEnd));
    unit.append(stop);
    put16(unit, 0, int(unit.size()));
    // The limit is below 65536, so a unit whose 16-bit offsets have wrapped is dropped here as
    // well.
    if (unit.size() > kMaxSubPictureUnit)
        return {};
    return unit;
}

// unit() keeps the last complete unit, but pts() changes as soon as the next time stamp arrives,
// so the caller must take both right after a true result.
bool SubPictureJoiner::add(const uchar *data, int size, std::optional<qint64> pts)
{
    m_dropped = Dropped::Nothing;
    if (pts) {
        if (!m_bytes.isEmpty())
            m_dropped = Dropped::CutShort;
        m_bytes.clear();
        m_pts = *pts;
    } else if (m_bytes.isEmpty()) {
        m_dropped = Dropped::NoTimeStamp;
        return false;
    }
    m_bytes.append(reinterpret_cast<const char *>(data), size);
    // The size field itself may be split between packets, so it is read only once two bytes are
    // there.
    if (m_bytes.size() < 2 || m_bytes.size() < get16(m_bytes, 0))
        return false;
    // Bytes beyond the stated size are discarded, and the next unit needs a packet with a time
    // stamp.
    m_unit = m_bytes.left(get16(m_bytes, 0));
    m_bytes.clear();
    return true;
}

Result<SubPictureInfo> readSubPicture(const QByteArray &unit)
{
    const auto malformed = [] { return fail(QStringLiteral("a malformed display control sequence")); };
    if (unit.size() < 4 || get16(unit, 0) != unit.size())
        return malformed();
    SubPictureInfo out;
    bool shown = false;
    int at = get16(unit, 2);
    // Links may only go forward, which rules out loops; the guard also limits the walk to 64
    // sequences, after which what was read so far is used.
    for (int guard = 0; guard < 64; ++guard) {
        if (at + 4 > unit.size())
            return malformed();
        const qint64 delay = qint64(get16(unit, at)) * kDelayUnit;
        const int next = get16(unit, at + 2);
        int p = at + 4;
        while (p < unit.size()) {
            const uchar cmd = uchar(unit[p++]);
            if (cmd == kEnd)
                break;
            // Captures p by reference, so it tests the bytes left at the current position, after
            // the command byte.
            auto need = [&](int n) { return p + n <= unit.size(); };
            switch (cmd) {
            case kForcedStart:
            case kStart:
                out.forced = out.forced || cmd == kForcedStart;
                if (!shown)
                    out.startTicks = delay;
                shown = true;
                break;
            case kStop:
                // The first stop wins. Its delay counts from the unit's presentation time, as
                // startTicks does.
                if (out.durationTicks < 0)
                    out.durationTicks = delay;
                break;
            case kSetColour:
            case kSetContrast: {
                if (!need(2))
                    return malformed();
                // Undoes the encoder's order, highest index first. A later sequence replaces the
                // values of an earlier one.
                std::array<int, 4> &v = cmd == kSetColour ? out.palette : out.contrast;
                v[3] = uchar(unit[p]) >> 4;
                v[2] = uchar(unit[p]) & 0xF;
                v[1] = uchar(unit[p + 1]) >> 4;
                v[0] = uchar(unit[p + 1]) & 0xF;
                p += 2;
                break;
            }
            case kSetArea:
                if (!need(6))
                    return malformed();
                out.x0 = (uchar(unit[p]) << 4) | (uchar(unit[p + 1]) >> 4);
                out.x1 = ((uchar(unit[p + 1]) & 0xF) << 8) | uchar(unit[p + 2]);
                out.y0 = (uchar(unit[p + 3]) << 4) | (uchar(unit[p + 4]) >> 4);
                out.y1 = ((uchar(unit[p + 4]) & 0xF) << 8) | uchar(unit[p + 5]);
                p += 6;
                break;
            case kSetPixelAddress:
                if (!need(4))
                    return malformed();
                p += 4;
                break;
            case kChangeColourContrast: {
                // Its size counts its own two bytes.
                const int length = need(2) ? get16(unit, p) : 0;
                if (length < 2 || !need(length))
                    return malformed();
                p += length;
                break;
            }
            default:
                // The length of an unknown command is unknown too, so the walk cannot step over
                // it.
                return malformed();
            }
        }
        // A sequence that links to itself is the last.
        if (next == at)
            break;
        if (next < at)
            return malformed();
        at = next;
    }
    if (!shown)
        return fail(QStringLiteral("no display control sequence shows it"));
    return out;
}

QImage decodeSubPicture(const QByteArray &unit)
{
    const Result<SubPictureInfo> read = readSubPicture(unit);
    // The ends are inclusive, so passing this test gives a width and height of at least 1.
    if (!read || read->x1 < read->x0 || read->y1 < read->y0)
        return {};
    const SubPictureInfo &info = *read;
    // The pixel addresses are the first command of the first sequence that sets them.
    const int seqAt = get16(unit, 2);
    int fieldAt[2] = {4, 4};
    // A set-area command takes seven bytes, so its code stands seven bytes before an address
    // command that directly follows it, as the encoder writes them.
    for (int p = seqAt + 4; p + 5 <= unit.size(); ++p)
        if (uchar(unit[p]) == kSetPixelAddress && uchar(unit[p - 7]) == kSetArea) {
            fieldAt[0] = get16(unit, p + 1);
            fieldAt[1] = get16(unit, p + 3);
            break;
        }
    const int w = info.x1 - info.x0 + 1, h = info.y1 - info.y0 + 1;
    QImage img(w, h, QImage::Format_Grayscale8);
    img.fill(0);
    for (int field = 0; field < 2; ++field) {
        // Positions count in nibbles, hence twice the byte address.
        qsizetype nib = qsizetype(fieldAt[field]) * 2;
        auto get = [&]() -> int {
            const qsizetype byte = nib / 2;
            // Past the end of the unit this yields zeros, which read as "colour 0 to the end of
            // the line", so the loops still finish.
            if (byte >= unit.size())
                return 0;
            const int v = nib % 2 ? uchar(unit[byte]) & 0xF : uchar(unit[byte]) >> 4;
            ++nib;
            return v;
        };
        for (int y = field; y < h; y += 2) {
            int x = 0;
            while (x < w) {
                // 4, 8, 12 or 16 bits: each longer code starts with more zero bits.
                quint32 v = quint32(get());
                // 052 shows the steps: 0 is below 0x4, 05 is below 0x10, and 0x052 reaches 0x40,
                // so reading stops at three nibbles with 20 pixels of colour 2.
                if (v < 0x4) {
                    v = (v << 4) | quint32(get());
                    if (v < 0x10) {
                        v = (v << 4) | quint32(get());
                        if (v < 0x40)
                            v = (v << 4) | quint32(get());
                    }
                }
                const int c = int(v & 3);
                int run = int(v >> 2);
                if (run == 0)
                    run = w - x;
                for (int i = 0; i < run && x < w; ++i)
                    img.scanLine(y)[x++] = uchar(c);
            }
            // Lines start on a whole byte, matching alignByte() in the encoder.
            if (nib % 2)
                ++nib;
        }
    }
    return img;
}

} // namespace corvala::mux
