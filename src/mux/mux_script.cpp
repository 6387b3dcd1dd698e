/*
 * Turns the bytes of a build script into a MuxScript, or into a ScriptError that can carry a line
 * number. parseTree first builds a tree of named blocks and their name=value lines. readSettings,
 * readContent and readNavigation then pick the wanted values out of that tree; the content has to
 * be read before the navigation, since programs are matched to segments already stored. A problem
 * found on the way is thrown as a Failure by fail, and parseScript catches it at the top.
 */
#include "mux/mux_script.h"

#include "platform/codepage.h"

#include <QHash>
#include <QRegularExpression>

#include <memory>
#include <vector>

namespace corvala::mux {

QString ScriptError::text() const
{
    if (line > 0)
        return QStringLiteral("Line %1 of the script: %2").arg(line).arg(message);
    return message;
}

namespace {

// The value keeps its trailing blanks; readers trim it where that matters. The key is empty for a
// bare navigation command.
struct Property
{
    QString key;
    QString value;
    int line = 0;
};

// Children are held by pointer because parseTree keeps raw pointers to open blocks; held by value,
// they would move whenever the vector grew.
struct Block
{
    QString kind; // "Section" or "Item"
    QString name;
    int line = 0;
    std::vector<Property> props;
    std::vector<std::unique_ptr<Block>> children;

    // When a key occurs twice the first line wins. The pointer leads into props, so it lasts only
    // while the block does.
    const Property *prop(const QString &key) const
    {
        for (const Property &p : props)
            if (p.key.compare(key, Qt::CaseInsensitive) == 0)
                return &p;
        return nullptr;
    }
    const Block *child(const QString &childName) const
    {
        for (const auto &c : children)
            if (c->name.compare(childName, Qt::CaseInsensitive) == 0)
                return c.get();
        return nullptr;
    }
    QList<const Block *> childrenNamed(const QString &childName) const
    {
        QList<const Block *> out;
        for (const auto &c : children)
            if (c->name.compare(childName, Qt::CaseInsensitive) == 0)
                out.append(c.get());
        return out;
    }
    // First block of this name anywhere below, depth first.
    const Block *find(const QString &blockName) const
    {
        // A child's whole subtree is searched before its next sibling: if the first child holds a
        // Title deep inside and the second child is itself a Title, the deep one is returned.
        for (const auto &c : children) {
            if (c->name.compare(blockName, Qt::CaseInsensitive) == 0)
                return c.get();
            if (const Block *b = c->find(blockName))
                return b;
        }
        return nullptr;
    }
};

struct Failure
{
    ScriptError error;
};

// Being noreturn, it lets required dereference its pointer after the check and standardOf end
// without a return value.
[[noreturn]] void fail(int line, const QString &message)
{
    throw Failure{ScriptError{line, message}};
}

QString trimLeft(const QString &s)
{
    qsizetype i = 0;
    while (i < s.size() && (s[i] == QLatin1Char('\t') || s[i] == QLatin1Char(' ')))
        ++i;
    return s.mid(i);
}

// Far deeper than any script; keeps the recursive walks bounded.
constexpr size_t kMaxDepth = 32;

// Goes through the lines once, with a stack of the open blocks whose top receives new properties
// and children. Brace errors are reported here; which blocks and keys must be present is left to
// the readers.
Block parseTree(const QByteArray &bytes)
{
    const QString text = fromCodePage(bytes);
    QStringList lines = text.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    Block root;
    root.kind = QStringLiteral("Root");
    std::vector<Block *> stack{&root};
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNo = int(i + 1);
        QString line = lines[i];
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        line = trimLeft(line);
        if (line.trimmed().isEmpty())
            continue;
        // The brace of a proper block is consumed together with its opening line further down, so
        // one met here has no opener.
        if (line.trimmed() == QLatin1String("{"))
            fail(lineNo, QStringLiteral("\"{\" without an \"Item=\" or \"Section=\" line before it."));
        if (line.trimmed() == QLatin1String("}")) {
            if (stack.size() == 1)
                fail(lineNo, QStringLiteral("\"}\" closes no open block."));
            stack.pop_back();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            // Navigation commands ("JumpTT VTS01_TTL01") stand alone inside their command blocks.
            if (stack.back()->name.endsWith(QLatin1String(" Commands"), Qt::CaseInsensitive)) {
                stack.back()->props.push_back(Property{QString(), line, lineNo});
                continue;
            }
            fail(lineNo, QStringLiteral("\"%1\" is not a \"name=value\" line.").arg(line));
        }
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        // Unlike the later lookups this test is case-sensitive: "item=x" is an ordinary property
        // and opens no block.
        const bool blockKey = key == QLatin1String("Item") || key == QLatin1String("Section");
        // "Item=x" opens a block when "{" follows; otherwise it is a plain value.
        qsizetype next = i + 1;
        while (next < lines.size() && lines[next].trimmed().isEmpty())
            ++next;
        const bool opens = blockKey && next < lines.size() && lines[next].trimmed() == QLatin1String("{");
        if (opens) {
            // The stack includes the root, so 32 blocks may be open inside one another and the
            // 33rd fails. find and the destruction of the tree recurse once per level.
            if (stack.size() > kMaxDepth)
                fail(lineNo, QStringLiteral("blocks are nested too deeply."));
            auto block = std::make_unique<Block>();
            block->kind = key;
            block->name = value.trimmed();
            block->line = lineNo;
            Block *raw = block.get();
            stack.back()->children.push_back(std::move(block));
            stack.push_back(raw);
            i = next; // skip the "{"
        } else if (key == QLatin1String("Section")) {
            fail(lineNo, QStringLiteral("\"Section=%1\" is not followed by \"{\".").arg(value));
        } else {
            stack.back()->props.push_back(Property{key, value, lineNo});
        }
    }
    if (stack.size() > 1)
        fail(stack.back()->line, QStringLiteral("the block \"%1=%2\" is never closed with \"}\".")
                                     .arg(stack.back()->kind, stack.back()->name));
    return root;
}

// Checks only that the line is there; an empty value passes. The failure points at the line
// opening the block, as the missing line has none of its own.
const Property &required(const Block &b, const QString &key)
{
    const Property *p = b.prop(key);
    if (!p)
        fail(b.line, QStringLiteral("\"%1=%2\" has no \"%3=\" line.").arg(b.kind, b.name, key));
    return *p;
}

const Block &requiredBlock(const Block &b, const QString &childName)
{
    const Block *c = b.child(childName);
    if (!c)
        fail(b.line, QStringLiteral("\"%1=%2\" has no \"Item=%3\" block.").arg(b.kind, b.name, childName));
    return *c;
}

VideoStandard standardOf(const Property &p)
{
    const QString v = p.value.trimmed();
    if (v.compare(QLatin1String("PAL"), Qt::CaseInsensitive) == 0)
        return VideoStandard::Pal;
    if (v.compare(QLatin1String("NTSC"), Qt::CaseInsensitive) == 0)
        return VideoStandard::Ntsc;
    fail(p.line, QStringLiteral("\"%1\" is neither PAL nor NTSC.").arg(p.value));
}

// text is one part of p.value; the message quotes the complete property. Signs are accepted, while
// fractions, empty parts and values outside int fail.
int intOf(const Property &p, const QString &text)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok)
        fail(p.line, QStringLiteral("\"%1=%2\" is not a number.").arg(p.key, p.value));
    return v;
}

// The name, provider and portfolio may be absent and then keep what MuxScript starts with; the
// destination must be there.
void readSettings(const Block &settings, MuxScript &s)
{
    if (const Property *p = settings.prop(QStringLiteral("Project Name")))
        s.projectName = p->value;
    if (const Property *p = settings.prop(QStringLiteral("Provider ID")))
        s.providerId = p->value;
    if (const Property *p = settings.prop(QStringLiteral("Portfolio")))
        s.portfolio = p->value;
    const Property &dest = required(settings, QStringLiteral("Destination Folder"));
    if (dest.value.trimmed().isEmpty())
        fail(dest.line, QStringLiteral("the destination folder is empty."));
    s.destination = dest.value;

    static const QRegularExpression colourKey(QStringLiteral("^Color (\\d+)$"));
    static const QRegularExpression rgb(QStringLiteral("^\\s*(\\d+)\\s*,\\s*(\\d+)\\s*,\\s*(\\d+)\\s*$"));
    // Matching palettes are applied in file order, so a later colour overwrites an earlier one
    // with the same index. A palette with no Name line counts as the default one, and other names
    // are skipped.
    for (const Block *pal : settings.childrenNamed(QStringLiteral("Palette"))) {
        const Property *name = pal->prop(QStringLiteral("Name"));
        if (name && name->value.trimmed() != QLatin1String("DefaultPalette"))
            continue;
        for (const Property &p : pal->props) {
            const auto k = colourKey.match(p.key);
            if (!k.hasMatch())
                continue;
            const int index = k.captured(1).toInt();
            const auto m = rgb.match(p.value);
            if (index > 15 || !m.hasMatch())
                fail(p.line, QStringLiteral("\"%1=%2\" is not a palette colour.").arg(p.key, p.value));
            const int r = m.captured(1).toInt(), g = m.captured(2).toInt(), b = m.captured(3).toInt();
            if (r > 255 || g > 255 || b > 255)
                fail(p.line, QStringLiteral("\"%1=%2\" is not a palette colour.").arg(p.key, p.value));
            // Packed as 0xRRGGBB: "16,128,255" gives 0x1080FF.
            s.palette[size_t(index)] = (r << 16) | (g << 8) | b;
        }
    }
}

ScriptSubPicture readSubPicture(const Block &play, VideoStandard standard)
{
    ScriptSubPicture sp;
    sp.line = play.line;
    sp.file = required(play, QStringLiteral("File")).value;
    sp.timeCode = standard;
    if (const Property *tc = play.prop(QStringLiteral("Time Code")))
        sp.timeCode = standardOf(*tc);
    const int fps = sp.timeCode == VideoStandard::Pal ? 25 : 30;
    const Property &display = required(play, QStringLiteral("Display"));
    const Property &duration = required(play, QStringLiteral("Duration"));
    const auto d = parseTimeCode(display.value, fps);
    if (!d)
        fail(display.line, QStringLiteral("\"%1\" is not a time code hh:mm:ss:ff.").arg(display.value));
    const auto l = parseTimeCode(duration.value, fps);
    // A display time of zero is fine, but a duration of zero would show nothing and is refused.
    if (!l || *l <= 0)
        fail(duration.line, QStringLiteral("\"%1\" is not a time code hh:mm:ss:ff.").arg(duration.value));
    sp.displayFrames = *d;
    sp.durationFrames = *l;
    if (const Property *c = play.prop(QStringLiteral("Color"))) {
        const QStringList parts = c->value.simplified().split(QLatin1Char(' '));
        if (parts.size() != 4)
            fail(c->line, QStringLiteral("\"Color=%1\" needs four numbers.").arg(c->value));
        for (int i = 0; i < 4; ++i)
            sp.colour[size_t(i)] = intOf(*c, parts[i]);
    }
    if (const Property *o = play.prop(QStringLiteral("Origin"))) {
        const QStringList parts = o->value.split(QLatin1Char(','));
        if (parts.size() != 2)
            fail(o->line, QStringLiteral("\"Origin=%1\" needs two numbers.").arg(o->value));
        sp.originX = intOf(*o, parts[0]);
        sp.originY = intOf(*o, parts[1]);
    }
    return sp;
}

// A segment must have a name, a video file and an audio file; the sub-picture is optional. Where a
// stream holds several play blocks the first one is taken.
void readContent(const Block &content, MuxScript &s)
{
    for (const Block *seg : content.childrenNamed(QStringLiteral("Segment"))) {
        ScriptSegment out;
        out.line = seg->line;
        out.name = required(*seg, QStringLiteral("Name")).value;
        const Block &video = requiredBlock(*seg, QStringLiteral("Video Stream"));
        out.standard = standardOf(required(video, QStringLiteral("Standard")));
        out.videoFile = required(requiredBlock(video, QStringLiteral("Video Play")), QStringLiteral("File")).value;
        const Block &audio = requiredBlock(*seg, QStringLiteral("Audio Stream"));
        out.audioFile = required(requiredBlock(audio, QStringLiteral("Audio Play")), QStringLiteral("File")).value;
        if (const Block *sub = seg->child(QStringLiteral("Sub-Picture Stream")))
            out.subPicture = readSubPicture(requiredBlock(*sub, QStringLiteral("Sub-Picture Play")), out.standard);
        // File order is kept because readNavigation tells segments of equal name apart by it.
        s.segments.append(out);
    }
    if (s.segments.isEmpty())
        fail(content.line, QStringLiteral("the content section has no segment."));
}

// Reads only the first Title found at any depth and links its programs to segments. Counting uses
// per name, together with the closing check, means that on success each segment is played by
// exactly one program.
void readNavigation(const Block &nav, MuxScript &s)
{
    const Block *title = nav.find(QStringLiteral("Title"));
    if (!title)
        fail(nav.line, QStringLiteral("the navigation section has no \"Item=Title\"."));
    const Block &pgc = requiredBlock(*title, QStringLiteral("PGC"));
    const Block &list = requiredBlock(pgc, QStringLiteral("Program List"));
    // The n-th cell linked to a scene name plays the n-th segment of that name.
    QHash<QString, int> used;
    for (const Block *prog : list.childrenNamed(QStringLiteral("Program"))) {
        const Block &cell = requiredBlock(*prog, QStringLiteral("Cell"));
        const Property &link = required(cell, QStringLiteral("Linked Scene"));
        ScriptProgram p;
        if (const Property *n = prog->prop(QStringLiteral("Name")))
            p.name = n->value;
        p.linkedScene = link.value;
        p.line = link.line;
        // With segments A, B, A, the first cell linked to A finds seen at 0 and takes index 0; the
        // second starts at 1, passes index 0 and takes index 2; a third finds none and fails.
        int seen = used.value(link.value, 0);
        for (int i = 0; i < s.segments.size(); ++i) {
            // Compared exactly, including case and trailing blanks.
            if (s.segments[i].name != link.value)
                continue;
            if (seen-- == 0) {
                p.segment = i;
                break;
            }
        }
        if (p.segment < 0)
            fail(link.line, QStringLiteral("no segment named \"%1\" is left for this cell.").arg(link.value));
        used[link.value] = used.value(link.value, 0) + 1;
        s.programs.append(p);
    }
    if (s.programs.isEmpty())
        fail(list.line, QStringLiteral("the title's program list is empty."));
    for (int i = 0; i < s.segments.size(); ++i) {
        bool linked = false;
        for (const ScriptProgram &p : s.programs)
            linked = linked || p.segment == i;
        if (!linked)
            fail(s.segments[i].line, QStringLiteral("the segment \"%1\" is not played by any program.")
                                         .arg(s.segments[i].name));
    }
}

} // namespace

// Gives a count of frames, or nothing when the text is malformed or a field is out of range.
// "00:01:02:03" is 62 seconds and 3 frames: 62 * 25 + 3 = 1553 at 25 fps, 1863 at 30. Hours have
// two digits at most, so the result fits an int at these rates.
std::optional<int> parseTimeCode(const QString &text, int fps)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d{1,2}):(\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int h = m.captured(1).toInt(), mi = m.captured(2).toInt(), s = m.captured(3).toInt(),
              f = m.captured(4).toInt();
    if (mi > 59 || s > 59 || f >= fps)
        return std::nullopt;
    return ((h * 60 + mi) * 60 + s) * fps + f;
}

// result.script is assigned only after the three readers succeed, so a caller gets a whole script
// or an error, not a half-filled one.
ScriptParse parseScript(const QByteArray &bytes)
{
    ScriptParse result;
    try {
        const Block root = parseTree(bytes);
        const Block *settings = root.child(QStringLiteral("Settings"));
        const Block *content = root.child(QStringLiteral("Content"));
        const Block *nav = root.child(QStringLiteral("Navigation"));
        if (!settings || !content || !nav)
            fail(0, QStringLiteral("the script lacks its Settings, Content or Navigation section."));
        MuxScript s;
        readSettings(*settings, s);
        readContent(*content, s);
        readNavigation(*nav, s);
        result.script = std::move(s);
    } catch (const Failure &f) {
        result.error = f.error;
    }
    return result;
}

} // namespace corvala::mux
