#include "model/project_file.h"

#include "model/state_file.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_io.h"

namespace corvala {

namespace {

constexpr int kTypeMismatch = 13;
const QByteArray kLineEnd = QByteArrayLiteral("\r\n");

void addLine(QByteArray &out, const QString &text)
{
    out += toCodePage(text);
    out += kLineEnd;
}

// Reads the lines one by one; a line ends at CR LF, a lone CR or a lone LF, or at the end of the bytes.
class LineReader
{
public:
    explicit LineReader(const QByteArray &bytes) : m_bytes(bytes) {}

    QString line()
    {
        if (m_pos >= m_bytes.size())
            throw RuntimeError(errcode::PastEnd);
        qsizetype end = m_pos;
        while (end < m_bytes.size() && m_bytes[end] != '\r' && m_bytes[end] != '\n')
            ++end;
        const QString text = fromCodePage(m_bytes.constData() + m_pos, end - m_pos);
        m_pos = end;
        if (m_pos < m_bytes.size() && m_bytes[m_pos] == '\r')
            ++m_pos;
        if (m_pos < m_bytes.size() && m_bytes[m_pos] == '\n' && (m_pos == end || m_bytes[m_pos - 1] == '\r'))
            ++m_pos;
        return text;
    }

    qint16 number()
    {
        const QString text = line();
        if (const auto value = parseNumber16(text))
            return *value;
        throw RuntimeError(looksNumeric(text) ? errcode::Overflow : kTypeMismatch, text);
    }

private:
    static bool looksNumeric(const QString &text)
    {
        QString t = text.trimmed();
        if (t.startsWith(QLatin1Char('-')) || t.startsWith(QLatin1Char('+')))
            t.remove(0, 1);
        if (t.isEmpty())
            return false;
        for (const QChar c : t)
            if (!c.isDigit())
                return false;
        return true;
    }

    const QByteArray &m_bytes;
    qsizetype m_pos = 0;
};

} // namespace

QByteArray numberLine(qint16 value)
{
    QByteArray bytes = value < 0 ? QByteArray() : QByteArrayLiteral(" ");
    bytes += QByteArray::number(value);
    bytes += ' ';
    return bytes;
}

QByteArray encodeProject(const SavedState &s)
{
    QByteArray out;
    for (int m = 0; m < kSavedModes; ++m) {
        addLine(out, s.seldrive[m]);
        addLine(out, s.seldir[m]);
        addLine(out, s.selfile[m]);
    }
    addLine(out, trimSpaces(s.nome));
    addLine(out, trimSpaces(s.provider));
    for (int slot = 0; slot < kSlots; ++slot) {
        addLine(out, s.slottrack[slot]);
        addLine(out, s.slotimage[slot]);
        addLine(out, s.slotsubtitle[slot]);
    }
    out += numberLine(s.pal ? -1 : 0) + kLineEnd;
    for (int slot = 0; slot < kSlots; ++slot)
        out += numberLine(s.slotcolour[slot]) + kLineEnd;
    return out;
}

ProjectRead decodeProject(const QByteArray &bytes, const SavedState &previous)
{
    ProjectRead r;
    r.opened = true;
    r.state = previous;
    SavedState &s = r.state;
    LineReader in(bytes);
    // Each value is taken only once its line has been read whole.
    auto text = [&](QString &target) {
        target = in.line();
        ++r.lines;
    };
    try {
        for (int m = 0; m < kSavedModes; ++m) {
            text(s.seldrive[m]);
            text(s.seldir[m]);
            text(s.selfile[m]);
        }
        text(s.nome);
        text(s.provider);
        for (int slot = 0; slot < kSlots; ++slot) {
            text(s.slottrack[slot]);
            text(s.slotimage[slot]);
            text(s.slotsubtitle[slot]);
        }
        s.pal = in.number() != 0;
        ++r.lines;
        for (int slot = 0; slot < kSlots; ++slot) {
            s.slotcolour[slot] = in.number();
            ++r.lines;
        }
    } catch (const RuntimeError &e) {
        r.failure = e.code();
    }
    return r;
}

void writeproject(const QString &path, const SavedState &state)
{
    writeFileAtomic(path, encodeProject(state));
}

ProjectRead readproject(const QString &path, const SavedState &previous)
{
    QByteArray bytes;
    try {
        bytes = readFile(path);
    } catch (const RuntimeError &e) {
        ProjectRead r;
        r.state = previous;
        r.failure = e.code();
        return r;
    }
    return decodeProject(bytes, previous);
}

} // namespace corvala
