/*
 * Saves and restores the program's state as one file of fixed-size records without separators: 320
 * texts and 101 numbers, each padded with spaces. A value is found purely by its position, so
 * encodeState and decodeState must handle the fields in exactly the same order and with the same
 * record kinds. Saving encodes the whole state in memory before writing it. Restoring is all or
 * nothing: a short file or an unreadable number yields no state at all.
 */
#include "model/state_file.h"

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

#include <cstring>

namespace corvala {

namespace {

// Text is cut to kTextRecord characters before conversion, so only the kept part can set lossy.
// The resize then makes the record exactly kTextRecord bytes, which keeps later records at their
// offsets. lossy is only ever raised, so one flag can gather many calls.
void appendText(QByteArray &out, const QString &text, bool &lossy)
{
    bool lost = false;
    QByteArray bytes = toCodePage(text.left(kTextRecord), &lost);
    lossy |= lost;
    bytes.resize(kTextRecord, ' ');
    out.append(bytes);
}

// Decodes a record's bytes without the spaces around them.
QString decodeTrimmed(const char *p, qsizetype n)
{
    // Records are mostly padding: skip trailing spaces eight bytes at a time.
    constexpr quint64 kSpaces = 0x2020202020202020ULL;
    // With "ab" and 18 spaces, n goes 20, 12, 4 here and the byte loop below takes it to 2. memcpy
    // allows any alignment, and byte order is irrelevant because all eight bytes are equal.
    while (n >= 8) {
        quint64 word;
        std::memcpy(&word, p + n - 8, 8);
        if (word != kSpaces)
            break;
        n -= 8;
    }
    while (n > 0 && p[n - 1] == ' ')
        --n;
    if (n == 0)
        return {};
    qsizetype b = 0;
    while (b < n && p[b] == ' ')
        ++b;
    return fromCodePage(p + b, n - b);
}

// Walks the records front to back. It keeps a reference to the bytes, so they must outlive the
// reader.
class RecordReader
{
public:
    explicit RecordReader(const QByteArray &bytes) : m_bytes(bytes) {}

    std::optional<QString> text()
    {
        // A record that is cut off counts as missing, and the position stays where it was.
        if (m_pos + kTextRecord > m_bytes.size())
            return std::nullopt;
        const QString t = decodeTrimmed(m_bytes.constData() + m_pos, kTextRecord);
        m_pos += kTextRecord;
        return t;
    }

    std::optional<qint16> number()
    {
        if (m_pos + kNumberRecord > m_bytes.size())
            return std::nullopt;
        const QString t = fromCodePage(m_bytes.constData() + m_pos, kNumberRecord);
        m_pos += kNumberRecord;
        return parseNumber16(t);
    }

private:
    const QByteArray &m_bytes;
    qsizetype m_pos = 0;
};

} // namespace

QString stateFilePath(const QString &programFolder)
{
    return stateFolder(programFolder) + kSep + QStringLiteral("init.txt");
}

QByteArray numberRecord(qint16 value)
{
    QByteArray bytes = QByteArray::number(value);
    bytes.resize(kNumberRecord, ' ');
    return bytes;
}

// Accepts an optional sign and ASCII digits, with spaces around them. nullopt stands for both
// malformed and out-of-range text; the project file reader, which also uses this, tells the two
// apart itself.
std::optional<qint16> parseNumber16(const QString &text)
{
    const QString t = trimSpaces(text);
    if (t.isEmpty())
        return std::nullopt;
    qsizetype i = 0;
    const bool negative = t.at(0) == QLatin1Char('-');
    if (negative || t.at(0) == QLatin1Char('+'))
        ++i;
    if (i == t.size())
        return std::nullopt;
    qint32 value = 0;
    for (; i < t.size(); ++i) {
        const QChar c = t.at(i);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
        // Checked at each digit, so value never exceeds 327689 and cannot overflow however long
        // the text is. 32768 itself must get through here because -32768 is valid; the range test
        // after the sign then refuses +32768.
        if (value > 32768)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > 32767 || value < -32768)
        return std::nullopt;
    return static_cast<qint16>(value);
}

QByteArray encodeState(const SavedState &s, bool *lossy)
{
    QByteArray out;
    out.reserve(kStateFileSize);
    bool lost = false;
    for (int m = 0; m < kSavedModes; ++m) {
        appendText(out, s.seldrive[m], lost);
        appendText(out, s.seldir[m], lost);
        appendText(out, s.selfile[m], lost);
    }
    appendText(out, trimSpaces(s.nome), lost);
    appendText(out, trimSpaces(s.provider), lost);
    for (int slot = 0; slot < kSlots; ++slot) {
        appendText(out, s.slottrack[slot], lost);
        appendText(out, s.slotimage[slot], lost);
        appendText(out, s.slotsubtitle[slot], lost);
        out.append(numberRecord(s.slotcolour[slot]));
    }
    // True is stored as -1, but decodeState takes any non-zero number as true.
    out.append(numberRecord(s.pal ? -1 : 0));
    if (lossy)
        *lossy = lost;
    return out;
}

std::optional<SavedState> decodeState(const QByteArray &bytes)
{
    RecordReader r(bytes);
    SavedState s;
    for (int m = 0; m < kSavedModes; ++m) {
        // Declarators in one declaration are initialised left to right, so the three reads follow
        // the file order. As arguments of a single function call they would have no such
        // guarantee.
        auto drive = r.text(), dir = r.text(), file = r.text();
        if (!drive || !dir || !file)
            return std::nullopt;
        s.seldrive[m] = *drive;
        s.seldir[m] = *dir;
        s.selfile[m] = *file;
    }
    auto nome = r.text(), provider = r.text();
    if (!nome || !provider)
        return std::nullopt;
    s.nome = *nome;
    s.provider = *provider;
    for (int slot = 0; slot < kSlots; ++slot) {
        auto track = r.text(), image = r.text(), subtitle = r.text();
        auto colour = r.number();
        if (!track || !image || !subtitle || !colour)
            return std::nullopt;
        s.slottrack[slot] = *track;
        s.slotimage[slot] = *image;
        s.slotsubtitle[slot] = *subtitle;
        s.slotcolour[slot] = *colour;
    }
    // Bytes after this last record are ignored.
    const auto standard = r.number();
    if (!standard)
        return std::nullopt;
    s.pal = *standard != 0;
    return s;
}

void savestate(const QString &programFolder, const SavedState &state)
{
    // The configuration folder is made on first use, private to the user; a failure shows as a missing path.
    const QString folder = stateFolder(programFolder);
    if (folder != programFolder && !QFileInfo(folder).isDir()) {
        // Parents are made first with default permissions, so the owner-only permissions apply to
        // the last folder alone. Neither result is tested, because the write below fails if the
        // folder is absent.
        QDir().mkpath(QFileInfo(folder).path());
        QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    writeFileAtomic(stateFilePath(programFolder), encodeState(state));
}

std::optional<SavedState> restorestate(const QString &programFolder)
{
    try {
        return decodeState(readFile(stateFilePath(programFolder), kStateFileSize));
    } catch (const RuntimeError &) {
        // A missing or unreadable file looks the same to the caller as one that does not decode.
        return std::nullopt;
    }
}

} // namespace corvala
