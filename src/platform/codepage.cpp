/*
 * Converts between QString text and Windows-1252 bytes with kHigh as the one source for bytes
 * 0x80..0x9F; the other bytes equal their character numbers. Encoding searches kHigh by character,
 * while decoding indexes a 256-entry table built from it on first use, so both directions follow
 * the same mapping.
 */
#include "platform/codepage.h"

#include <array>

namespace corvala {

namespace {

// 0x80..0x9F; the five bytes Windows leaves undefined map to the C1 control of the same value.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char encodeOne(char16_t c, bool &ok)
{
    ok = true;
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return static_cast<char>(c);
    // The index gives the byte: U+20AC is kHigh[0] and becomes 0x80, U+0178 is kHigh[31] and
    // becomes 0x9F.
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] == c)
            return static_cast<char>(0x80 + i);
    ok = false;
    return '?';
}

} // namespace

QByteArray toCodePage(const QString &text, bool *lossy)
{
    QByteArray out;
    out.reserve(text.size());
    bool anyLost = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        // Only the low half is skipped. ch still holds the high half, which matches no table
        // entry, so the pair counts as lost; a surrogate without its partner also gives one '?'.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i; // one character outside the BMP becomes one '?'
        bool ok = false;
        out.append(encodeOne(ch.unicode(), ok));
        anyLost |= !ok;
    }
    if (lossy)
        *lossy = anyLost;
    return out;
}

// Byte to character, one table look-up per byte.
const std::array<char16_t, 256> &decodeTable()
{
    static const std::array<char16_t, 256> table = [] {
        std::array<char16_t, 256> t{};
        for (int b = 0; b < 256; ++b)
            t[b] = (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : char16_t(b);
        return t;
    }();
    return table;
}

QString fromCodePage(const char *data, qsizetype size)
{
    const auto &table = decodeTable();
    // The storage may start uninitialised because the loop writes each of its units.
    QString out(size, Qt::Uninitialized);
    auto *dst = reinterpret_cast<char16_t *>(out.data());
    const auto *src = reinterpret_cast<const unsigned char *>(data);
    for (qsizetype i = 0; i < size; ++i)
        dst[i] = table[src[i]];
    return out;
}

QString fromCodePage(const QByteArray &bytes)
{
    return fromCodePage(bytes.constData(), bytes.size());
}

} // namespace corvala
