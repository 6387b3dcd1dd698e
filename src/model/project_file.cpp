#include "model/project_file.h"

#include "model/state_file.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_io.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace corvala {

namespace {

constexpr int kTypeMismatch = 13;
const QByteArray kLineEnd = QByteArrayLiteral("\r\n");

void addLine(QByteArray &out, const QString &text)
{
    out += toCodePage(text);
    out += kLineEnd;
}

constexpr qsizetype kBlock = qsizetype(64) << 10;

// Whether the first `limit` bytes hold a CR LF, scanned in blocks.
bool holdsCrLf(const ProjectByteReader &read, qint64 length, qint64 limit)
{
    QByteArray buffer(kBlock, Qt::Uninitialized);
    const qint64 end = std::min(length, limit);
    for (qint64 pos = 0; pos + 1 < end;) {
        const qint64 got = read(pos, buffer.data(), std::min<qint64>(kBlock, end - pos));
        if (got < 2)
            return false;
        if (QByteArrayView(buffer.constData(), got).indexOf("\r\n") >= 0)
            return true;
        pos += got - 1; // a CR at the end of one block pairs with an LF at the start of the next
    }
    return false;
}

// Reads the lines one by one through a small buffer, so a file of any size takes little memory.
// A line ends at CR LF; in a file without any CR LF (within the first line's reach), at LF. A lone
// CR or LF inside a CR LF file belongs to the value. The last line may end at the end of the file.
class LineReader
{
public:
    LineReader(ProjectByteReader read, qint64 length)
        : m_read(std::move(read)), m_length(length)
    {
        // A CR LF file has one within reach of the first line's end; without it the first line
        // could not be read as CR LF anyway.
        m_crlf = holdsCrLf(m_read, m_length, kMaxProjectValue + 2);
    }

    QString line()
    {
        if (m_pos >= m_length)
            throw RuntimeError(errcode::PastEnd);
        // One buffer for every line: a big file leaves no trail of freed line buffers behind.
        QByteArray &value = m_value;
        value.resize(0);
        for (;;) {
            if (m_bufPos >= m_buf.size() && !fill())
                break; // the end of the file ends the last line
            const QByteArrayView rest(m_buf.constData() + m_bufPos, m_buf.size() - m_bufPos);
            const qsizetype lf = rest.indexOf('\n');
            const qsizetype take = lf < 0 ? rest.size() : lf;
            value.append(rest.first(take));
            m_bufPos += take;
            m_pos += take;
            if (lf >= 0) {
                ++m_bufPos;
                ++m_pos;
                if (!m_crlf)
                    break;
                if (value.endsWith('\r')) {
                    value.chop(1);
                    break;
                }
                value.append('\n'); // a lone LF belongs to the value
            }
            if (value.size() > kMaxProjectValue + 1) // +1: a CR that may still pair with an LF
                throw RuntimeError(errcode::StringTooLong);
        }
        if (value.size() > kMaxProjectValue)
            throw RuntimeError(errcode::StringTooLong);
        return fromCodePage(value);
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

    bool fill()
    {
        if (m_pos >= m_length)
            return false;
        m_buf.resize(kBlock);
        const qint64 got = m_read(m_pos, m_buf.data(), std::min<qint64>(kBlock, m_length - m_pos));
        m_buf.resize(got);
        m_bufPos = 0;
        return got > 0;
    }

    ProjectByteReader m_read;
    qint64 m_length;
    bool m_crlf = true;
    qint64 m_pos = 0; // file offset of m_buf[m_bufPos]
    QByteArray m_buf;
    qsizetype m_bufPos = 0;
    QByteArray m_value;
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
    return decodeProject(
        [&bytes](qint64 offset, char *buffer, qint64 n) -> qint64 {
            if (offset >= bytes.size())
                return 0;
            const qint64 got = std::min<qint64>(n, bytes.size() - offset);
            std::memcpy(buffer, bytes.constData() + offset, size_t(got));
            return got;
        },
        bytes.size(), previous);
}

ProjectRead decodeProject(const ProjectByteReader &read, qint64 length, const SavedState &previous)
{
    ProjectRead r;
    r.opened = true;
    r.state = previous;
    SavedState &s = r.state;
    try {
        LineReader in(read, length);
        // Each value is taken only once its line has been read whole.
        auto text = [&](QString &target) {
            target = in.line();
            ++r.lines;
        };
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

ProjectRead readproject(const QString &path, const SavedState &previous, const std::function<void()> &whileReading)
{
    std::unique_ptr<InputFile> file;
    try {
        file = std::make_unique<InputFile>(path);
    } catch (const RuntimeError &e) {
        ProjectRead r;
        r.state = previous;
        r.failure = e.code();
        return r;
    }
    InputFile &f = *file;
    qint64 sinceTick = 0;
    auto read = [&](qint64 offset, char *buffer, qint64 n) {
        const qint64 got = f.readAt(offset, buffer, n);
        sinceTick += std::max<qint64>(got, 0);
        if (whileReading && sinceTick >= kReadTick) {
            sinceTick = 0;
            whileReading();
        }
        return got;
    };
    return decodeProject(read, f.size(), previous);
}

} // namespace corvala
