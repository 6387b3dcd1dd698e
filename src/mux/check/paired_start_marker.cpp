/*
 * Turns the list of chapters that share a sample pair, and the padding flag, into a provider name
 * of fixed length and back. The encoder expects a marker that fits the form; the decoder checks
 * each part before it uses it and tells a foreign name from a damaged one.
 */
#include "mux/check/paired_start_marker.h"

#include <cctype>

namespace corvala::mux {

namespace {

constexpr char kTag[] = "CVL1";
constexpr int kTagBytes = 4;
constexpr int kDigits = 25;
// The last of the 25 * 4 = 100 bits. Chapters 1 to 99 take bits 0 to 98, so the flag never meets a
// chapter.
constexpr int kPaddedBit = 99;
constexpr int kMaxChapters = 99;

bool bitOf(const QByteArray &digits, int bit)
{
    // For bit 5 this takes digit 1 and shifts it right by 2, since a digit's high bit comes first.
    const int v = QByteArray(1, digits[bit / 4]).toInt(nullptr, 16);
    return (v >> (3 - bit % 4)) & 1;
}

} // namespace

PairedStartMarker pairedStartMarker(const TitlePlan &title)
{
    PairedStartMarker m;
    m.chapters = int(title.tracks.size());
    m.pairedChapters = pairedStartTracks(title);
    m.padded = title.paddingSamples > 0;
    return m;
}

QByteArray encodePairedStartMarker(const PairedStartMarker &marker)
{
    int bits[kDigits] = {};
    // Chapter 6 is bit 5: digit 1 gets 8 >> 1 = 4. Chapters must lie in 1 to 99, as 100 would set
    // the padding flag.
    for (int c : marker.pairedChapters)
        bits[(c - 1) / 4] |= 8 >> ((c - 1) % 4);
    if (marker.padded)
        bits[kPaddedBit / 4] |= 8 >> (kPaddedBit % 4);
    QByteArray out(kTag);
    out += QByteArray::number(marker.chapters).rightJustified(2, '0');
    for (int d : bits)
        out += QByteArray::number(d, 16).toUpper();
    // The tag, count and digits take 4 + 2 + 25 = 31 bytes, which leaves one NUL. A count of three
    // digits would leave no room for it.
    out.append(kProviderNameBytes - out.size(), '\0');
    return out;
}

Result<std::optional<PairedStartMarker>> decodePairedStartMarker(const QByteArray &providerName)
{
    if (!providerName.startsWith(kTag))
        return std::optional<PairedStartMarker>();
    if (providerName.size() != kProviderNameBytes)
        return fail(QStringLiteral("it is %1 bytes long").arg(providerName.size()));
    const QByteArray count = providerName.mid(kTagBytes, 2), digits = providerName.mid(kTagBytes + 2, kDigits);
    PairedStartMarker m;
    // Both characters are tested because toInt alone would also take a sign, as in "+7".
    const bool number = count.size() == 2 && std::isdigit(uchar(count[0])) && std::isdigit(uchar(count[1]));
    m.chapters = count.toInt();
    if (!number || m.chapters < 1 || m.chapters > kMaxChapters)
        return fail(QStringLiteral("its chapter count \"%1\" is no number from 01 to 99").arg(QString::fromLatin1(count)));
    // Has to come before bitOf, which would read a character that is no hex digit as 0.
    for (const char c : digits)
        if (!std::isdigit(uchar(c)) && (c < 'A' || c > 'F'))
            return fail(QStringLiteral("it holds the byte %1 where an upper-case hex digit belongs")
                            .arg(uchar(c), 2, 16, QLatin1Char('0')));
    if (providerName.at(kProviderNameBytes - 1) != '\0')
        return fail(QStringLiteral("it does not end in a NUL byte"));
    if (bitOf(digits, 0))
        return fail(QStringLiteral("it gives chapter 1 a sample of a chapter before it"));
    for (int bit = 1; bit < kPaddedBit; ++bit) {
        if (!bitOf(digits, bit))
            continue;
        // Bit 11 stands for chapter 12, so it is refused on a disc of 11 chapters.
        if (bit + 1 > m.chapters)
            return fail(QStringLiteral("it names chapter %1 of %2").arg(bit + 1).arg(m.chapters));
        m.pairedChapters << bit + 1;
    }
    m.padded = bitOf(digits, kPaddedBit);
    return std::optional<PairedStartMarker>(m);
}

} // namespace corvala::mux
