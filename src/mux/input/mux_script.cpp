/*
 * Turns the bytes of a text script into a MuxScript, or into a ScriptError that names the line at
 * fault. parseTree() builds a tree of Blocks from the decoded lines; readSettings(), readContent()
 * and readNavigation() then copy what they need out of it and check it. readNavigation() must come
 * after readContent(), because it matches its cells with the segments found there. A fault
 * anywhere below parseScript() is thrown by the two-argument fail() and caught in parseScript()
 * alone.
 */
#include "mux/input/mux_script.h"

#include "mux/input/input_file.h"
#include "platform/codepage.h"
#include "platform/errors.h"

#include <QHash>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

namespace corvala::mux {

FrameRate FrameRate::of(VideoStandard s)
{
    // The NTSC rate is kept as the fraction 30000/1001, so that frame counts come from
    // whole-number arithmetic without rounding drift.
    if (s == VideoStandard::Ntsc)
        return FrameRate{30000, 1001, 3003, 30};
    return FrameRate{25, 1, 3600, 25};
}

qint64 FrameRate::framesFor(qint64 samples, int sampleRate) const
{
    // ceil(samples / rate * num / den)
    const qint64 n = samples * num;
    const qint64 d = qint64(sampleRate) * den;
    // Adding d - 1 rounds up, so a frame begun counts as a whole one. At 25 frames a second and
    // 48000 Hz, 48000 samples give exactly 25 frames and 48001 give 26. sampleRate must be above
    // 0.
    return (n + d - 1) / d;
}


QString ScriptError::text() const
{
    if (line > 0)
        return QStringLiteral("Line %1 of the script: %2").arg(line).arg(message);
    return message;
}

namespace {

// One line of a block. A navigation command is kept with an empty key and its whole text as the
// value.
struct Property
{
    QString key;
    QString value;
    int line = 0;
};

// A node of the script tree, which owns its children. They are held by pointer so that the raw
// pointers on parseTree()'s stack stay good while the children vector grows. A Property pointer
// handed out by prop() or add() holds only until the next property is added.
struct Block
{
    QString kind; // "Section" or "Item"
    QString name;
    int line = 0;
    std::vector<Property> props;
    // Lower-case key -> index into props, made only for blocks with many keys (a hash per block
    // would cost more than the block itself).
    std::unique_ptr<QHash<QString, size_t>> manyKeys;
    std::vector<std::unique_ptr<Block>> children;

    static constexpr size_t kLinearKeys = 24;

    // Finds a property by key in any case, or null. Entries without a key and "Item" entries are
    // passed over on both paths, as they may repeat and so name no single value.
    const Property *prop(QStringView key) const
    {
        if (manyKeys) {
            const auto it = manyKeys->constFind(key.toString().toLower());
            return it == manyKeys->constEnd() ? nullptr : &props[it.value()];
        }
        for (const Property &p : props)
            if (!p.key.isEmpty() && p.key != QLatin1String("Item") && p.key.compare(key, Qt::CaseInsensitive) == 0)
                return &p;
        return nullptr;
    }

    // Adds a property; a key other than "Item" may appear once. Returns the earlier one if any.
    const Property *add(Property p)
    {
        const bool keyed = !p.key.isEmpty() && p.key != QLatin1String("Item");
        if (keyed) {
            if (const Property *earlier = prop(p.key))
                return earlier;
            // Must come before the push_back, while props.size() is still the index that the new
            // property will get.
            if (manyKeys)
                manyKeys->insert(p.key.toLower(), props.size());
        }
        props.push_back(std::move(p));
        // The index is made once, when the 25th property has gone in, and covers all those before
        // it; from then on the insert above keeps it up to date.
        if (!manyKeys && props.size() > kLinearKeys) {
            manyKeys = std::make_unique<QHash<QString, size_t>>();
            for (size_t i = props.size(); i-- > 0;)
                if (!props[i].key.isEmpty() && props[i].key != QLatin1String("Item"))
                    manyKeys->insert(props[i].key.toLower(), i);
        }
        return nullptr;
    }
    // Looks at direct children only and gives the first of that name; find() searches the levels
    // below as well.
    const Block *child(const QString &childName) const
    {
        for (const auto &c : children)
            if (c->name.compare(childName, Qt::CaseInsensitive) == 0)
                return c.get();
        return nullptr;
    }
    // Keeps the order of the script, on which the numbering of segments and the matching of cells
    // rest.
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
        // A block is tested before its own children, and everything below it before its next
        // sibling. The recursion goes no deeper than the nesting that kMaxDepth allows.
        for (const auto &c : children) {
            if (c->name.compare(blockName, Qt::CaseInsensitive) == 0)
                return c.get();
            if (const Block *b = c->find(blockName))
                return b;
        }
        return nullptr;
    }
};

// Unwinds the reading to parseScript(), which returns the fault.
[[noreturn]] void fail(int line, const QString &message)
{
    throw ScriptError{line, message};
}

// A script text quoted in a message: at most 60 characters.
QString shown(QStringView s)
{
    if (s.size() <= 60)
        return s.toString();
    // 57 characters and the three dots make 60.
    return s.left(57).toString() + QStringLiteral("...");
}

// Only the left end is cut: blanks at the end of a line stay part of a property's value.
QStringView trimLeft(QStringView s)
{
    qsizetype i = 0;
    while (i < s.size() && (s[i] == QLatin1Char('\t') || s[i] == QLatin1Char(' ')))
        ++i;
    return s.mid(i);
}

bool isBlank(QStringView s)
{
    return s.trimmed().isEmpty();
}

// C0 controls, DEL, and the C1 controls that five undefined Windows-1252 bytes decode to.
bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// Far deeper than any script; keeps the recursive walks bounded.
constexpr size_t kMaxDepth = 32;

// The lines of text without their line ends; a last empty line (after the final line end) is dropped.
std::vector<QStringView> splitLines(const QString &text, size_t expected)
{
    std::vector<QStringView> lines;
    lines.reserve(expected);
    // The <= gives a text that ends in a line end one more, empty line: "a\nb\n" splits into "a",
    // "b" and "", and the last is dropped below. Only one is dropped, and always at the end, so an
    // index plus 1 remains the line number.
    for (qsizetype from = 0; from <= text.size();) {
        qsizetype nl = text.indexOf(QLatin1Char('\n'), from);
        if (nl < 0)
            nl = text.size();
        QStringView line = QStringView(text).mid(from, nl - from);
        // One carriage return before the line end is taken off, so CRLF scripts read like LF ones;
        // one left elsewhere in the text is refused later as a control character.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A view into text, which must therefore outlive the returned lines.
        lines.push_back(line);
        from = nl + 1;
    }
    if (!lines.empty() && lines.back().isEmpty())
        lines.pop_back();
    return lines;
}

// Gets the line after trimLeft(), so tabs may indent it; a tab further on is refused, being below
// 0x20.
void rejectControlCharacters(QStringView line, int lineNo)
{
    for (QChar c : line)
        if (isControl(c))
            fail(lineNo, QStringLiteral("the line holds a control character (code %1), which no script value may hold.")
                             .arg(c.unicode(), 2, 16, QLatin1Char('0')));
}

// A "key=value" line at lines[i]: it opens a block (i then moves to its "{") or adds a property.
void takeKeyLine(const std::vector<QStringView> &lines, size_t &i, std::vector<Block *> &stack, QStringView line,
                 qsizetype eq)
{
    const int lineNo = int(i + 1);
    Block *current = stack.back();
    const QString key = line.left(eq).toString();
    const QString value = line.mid(eq + 1).toString();
    const bool blockKey = key == QLatin1String("Item") || key == QLatin1String("Section");
    // "Item=x" opens a block when "{" follows; otherwise it is a plain value. Each blank line is
    // looked at by one such look-ahead only, so the whole walk stays linear.
    size_t next = i + 1;
    if (blockKey)
        while (next < lines.size() && isBlank(lines[next]))
            ++next;
    const bool opens = blockKey && next < lines.size() && lines[next].trimmed() == QLatin1String("{");
    if (opens) {
        // The stack also holds the root, so 32 blocks may be open at once and a 33rd is refused.
        if (stack.size() > kMaxDepth)
            fail(lineNo, QStringLiteral("blocks are nested too deeply."));
        auto block = std::make_unique<Block>();
        block->kind = key;
        block->name = value.trimmed();
        block->line = lineNo;
        // Taken before the move below hands the block to its parent; the parent owns it, and the
        // stack only points at it.
        Block *raw = block.get();
        current->children.push_back(std::move(block));
        stack.push_back(raw);
        // The loop in parseTree() then steps on to the line after the "{", so blank lines before
        // the brace are not visited again.
        i = next; // skip the "{"
    } else if (key == QLatin1String("Section")) {
        fail(lineNo, QStringLiteral("\"Section=%1\" is not followed by \"{\".").arg(shown(value)));
    } else {
        // "Item=" lines without a block list names (the part-of-title list) and may repeat.
        if (const Property *earlier = current->add(Property{key, value, lineNo}))
            fail(lineNo, QStringLiteral("\"%1=\" is given twice in one block, on lines %2 and %3.")
                             .arg(shown(key))
                             .arg(earlier->line)
                             .arg(lineNo));
    }
}

// Builds the tree in one pass. The top of the stack is the block being filled: a block that opens
// is pushed by takeKeyLine(), and a "}" pops it. Keys, names and values are copied into the
// blocks, so the tree needs neither the text nor its lines afterwards.
Block parseTree(const QByteArray &bytes)
{
    const QString text = fromCodePage(bytes);
    const std::vector<QStringView> lines = splitLines(text, size_t(bytes.count('\n')) + 1);

    Block root;
    root.kind = QStringLiteral("Root");
    std::vector<Block *> stack{&root};
    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = int(i + 1);
        const QStringView line = trimLeft(lines[i]);
        rejectControlCharacters(line, lineNo);
        if (isBlank(line))
            continue;
        const QStringView trimmed = line.trimmed();
        // takeKeyLine() steps over the "{" of each block it opens, so one met here belongs to
        // none.
        if (trimmed == QLatin1String("{"))
            fail(lineNo, QStringLiteral("\"{\" without an \"Item=\" or \"Section=\" line before it."));
        if (trimmed == QLatin1String("}")) {
            // Only the root is left, which no "}" may close.
            if (stack.size() == 1)
                fail(lineNo, QStringLiteral("\"}\" closes no open block."));
            stack.pop_back();
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // A "=" in first place counts as no "=" at all, since an empty key is reserved for
        // commands.
        if (eq <= 0) {
            // Navigation commands ("JumpTT VTS01_TTL01") stand alone inside their command blocks.
            if (Block *current = stack.back(); current->name.endsWith(QLatin1String(" Commands"), Qt::CaseInsensitive)) {
                // add() does not look for duplicates when the key is empty, so the same command
                // may stand several times.
                current->add(Property{QString(), line.toString(), lineNo});
                continue;
            }
            fail(lineNo, QStringLiteral("\"%1\" is not a \"name=value\" line.").arg(shown(line)));
        }
        takeKeyLine(lines, i, stack, line, eq);
    }
    // Names the innermost block still open, by the line that opened it.
    if (stack.size() > 1)
        fail(stack.back()->line, QStringLiteral("the block \"%1=%2\" is never closed with \"}\".")
                                     .arg(stack.back()->kind, shown(stack.back()->name)));
    return root;
}

// The property of that key, or a fault at the line where the block opens. The reference points
// into the tree and lives as long as the tree does.
const Property &required(const Block &b, const QString &key)
{
    const Property *p = b.prop(key);
    if (!p)
        fail(b.line, QStringLiteral("\"%1=%2\" has no \"%3=\" line.").arg(b.kind, b.name, key));
    return *p;
}

// The same for a direct child block.
const Block &requiredBlock(const Block &b, const QString &childName)
{
    const Block *c = b.child(childName);
    if (!c)
        fail(b.line, QStringLiteral("\"%1=%2\" has no \"Item=%3\" block.").arg(b.kind, b.name, childName));
    return *c;
}

VideoStandard standardOf(const Property &p)
{
    // Blanks around the word and its case do not matter. fail() does not return, so nothing needs
    // to follow it at the end.
    const QString v = p.value.trimmed();
    if (v.compare(QLatin1String("PAL"), Qt::CaseInsensitive) == 0)
        return VideoStandard::Pal;
    if (v.compare(QLatin1String("NTSC"), Qt::CaseInsensitive) == 0)
        return VideoStandard::Ntsc;
    fail(p.line, QStringLiteral("\"%1\" is neither PAL nor NTSC.").arg(shown(p.value)));
}

// A number of the property in [min, max], checked before anything is computed with it.
int intOf(const Property &p, const QString &text, int min, int max)
{
    // text may be one part of the property's value, such as a single number of "Color"; the
    // messages quote the whole value. It is read as 64 bits and held to the range before it is
    // narrowed to int, and a number too long even for 64 bits is reported as not a number.
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (!ok)
        fail(p.line, QStringLiteral("\"%1=%2\" is not a number.").arg(p.key, shown(p.value)));
    if (v < min || v > max)
        fail(p.line, QStringLiteral("\"%1=%2\" holds a number outside %3 to %4.").arg(p.key, shown(p.value)).arg(min).arg(max));
    return int(v);
}

// Project name, provider and portfolio may be missing and then stay as they are in s; the
// destination folder must be given.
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
    // The value is tested and stored untrimmed, so a blank before the "/" is refused as well.
    if (!dest.value.startsWith(QLatin1Char('/')))
        fail(dest.line, QStringLiteral("the destination folder \"%1\" is not an absolute path (one that starts with \"/\").")
                            .arg(shown(dest.value)));
    s.destination = dest.value;

    static const QRegularExpression colourKey(QStringLiteral("^Color (\\d+)$"));
    static const QRegularExpression rgb(QStringLiteral("^\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*,\\s*(\\d{1,3})\\s*$"));
    for (const Block *pal : settings.childrenNamed(QStringLiteral("Palette"))) {
        // A palette without a name counts as the default one, and one with another name is passed
        // over. If several count, a later colour replaces an earlier one of the same index.
        const Property *name = pal->prop(QStringLiteral("Name"));
        if (name && name->value.trimmed() != QLatin1String("DefaultPalette"))
            continue;
        for (const Property &p : pal->props) {
            // The pattern is matched with its case, and keys of another form are ignored rather
            // than refused.
            const auto k = colourKey.match(p.key);
            if (!k.hasMatch())
                continue;
            // The pattern sets no limit on the digits of the index, so one too large for int shows
            // up here.
            bool indexOk = false;
            const int index = k.captured(1).toInt(&indexOk);
            const auto m = rgb.match(p.value);
            if (!indexOk || index > 15 || !m.hasMatch())
                fail(p.line, QStringLiteral("\"%1=%2\" is not a palette colour.").arg(p.key, shown(p.value)));
            const int r = m.captured(1).toInt(), g = m.captured(2).toInt(), b = m.captured(3).toInt();
            if (r > 255 || g > 255 || b > 255)
                fail(p.line, QStringLiteral("\"%1=%2\" is not a palette colour.").arg(p.key, shown(p.value)));
            // Red goes into the high byte and blue into the low one: "16, 128, 255" becomes
            // 0x1080FF. The checks above keep each part within its 8 bits and the index within 0
            // to 15.
            s.palette[size_t(index)] = (r << 16) | (g << 8) | b;
        }
    }
}

ScriptSubPicture readSubPicturePlay(const Block &play, VideoStandard standard)
{
    ScriptSubPicture sp;
    sp.line = play.line;
    sp.file = required(play, QStringLiteral("File")).value;
    // The segment's standard decides how time codes are counted, unless the block has its own
    // "Time Code".
    sp.timeCode = standard;
    if (const Property *tc = play.prop(QStringLiteral("Time Code")))
        sp.timeCode = standardOf(*tc);
    // Time codes count 30 whole frames to an NTSC second, not 30000/1001.
    const int fps = sp.timeCode == VideoStandard::Pal ? 25 : 30;
    const Property &display = required(play, QStringLiteral("Display"));
    const Property &duration = required(play, QStringLiteral("Duration"));
    const auto d = parseTimeCode(display.value, fps);
    if (!d)
        fail(display.line, QStringLiteral("\"%1\" is not a time code hh:mm:ss:ff.").arg(shown(display.value)));
    const auto l = parseTimeCode(duration.value, fps);
    // A start of zero is fine, but a duration of zero is refused.
    if (!l || *l <= 0)
        fail(duration.line, QStringLiteral("\"%1\" is not a time code hh:mm:ss:ff.").arg(shown(duration.value)));
    sp.displayFrames = *d;
    sp.durationFrames = *l;
    if (const Property *c = play.prop(QStringLiteral("Color"))) {
        // simplified() turns each run of blanks into one, so the split yields no empty parts.
        const QStringList parts = c->value.simplified().split(QLatin1Char(' '));
        if (parts.size() != 4)
            fail(c->line, QStringLiteral("\"Color=%1\" needs four numbers.").arg(shown(c->value)));
        for (int i = 0; i < 4; ++i)
            sp.colour[size_t(i)] = intOf(*c, parts[i], 0, 255);
    }
    if (const Property *o = play.prop(QStringLiteral("Origin"))) {
        const QStringList parts = o->value.split(QLatin1Char(','));
        if (parts.size() != 2)
            fail(o->line, QStringLiteral("\"Origin=%1\" needs two numbers.").arg(shown(o->value)));
        // Inside the largest frame, 720 x 576.
        sp.originX = intOf(*o, parts[0], 0, 719);
        sp.originY = intOf(*o, parts[1], 0, 575);
    }
    return sp;
}

// Reads the segments in script order; their position in s.segments is the index that
// readNavigation() later stores in a program. Each needs a name, a video and an audio block.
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
        // The sub-picture may be left out, but a stream block that is there must hold its play
        // block.
        if (const Block *sub = seg->child(QStringLiteral("Sub-Picture Stream")))
            out.subPicture = readSubPicturePlay(requiredBlock(*sub, QStringLiteral("Sub-Picture Play")), out.standard);
        s.segments.append(out);
    }
    if (s.segments.isEmpty())
        fail(content.line, QStringLiteral("the content section has no segment."));
}

// Links each program's cell to a segment so that every segment is played exactly once. With
// segments named A, B, A, the cells A, A, B get segments 0, 2 and 1; a third cell A would be
// refused.
void readNavigation(const Block &nav, MuxScript &s)
{
    // Takes the first "Title" at any depth; the PGC and the program list must then be its direct
    // child and grandchild.
    const Block *title = nav.find(QStringLiteral("Title"));
    if (!title)
        fail(nav.line, QStringLiteral("the navigation section has no \"Item=Title\"."));
    const Block &pgc = requiredBlock(*title, QStringLiteral("PGC"));
    const Block &list = requiredBlock(pgc, QStringLiteral("Program List"));
    // The n-th cell linked to a scene name plays the n-th segment of that name.
    QHash<QString, QList<int>> byName;
    // Scene names are compared exactly, with case and blanks, unlike the names of keys and blocks.
    // Indices are appended in rising order, which makes named[seen] the next one in script order.
    for (int i = 0; i < s.segments.size(); ++i)
        byName[s.segments[i].name].append(i);
    QHash<QString, int> used;
    std::vector<bool> linked(size_t(s.segments.size()), false);
    for (const Block *prog : list.childrenNamed(QStringLiteral("Program"))) {
        const Block &cell = requiredBlock(*prog, QStringLiteral("Cell"));
        const Property &link = required(cell, QStringLiteral("Linked Scene"));
        ScriptProgram p;
        if (const Property *n = prog->prop(QStringLiteral("Name")))
            p.name = n->value;
        p.linkedScene = link.value;
        p.line = link.line;
        // Counts the cells that have already used this name. The reference stays good because used
        // is not touched again before the increment below.
        int &seen = used[link.value];
        const QList<int> named = byName.value(link.value);
        if (seen < named.size())
            p.segment = named[seen];
        // A negative index means that no segment was assigned: the name is unknown, or all its
        // segments are taken.
        if (p.segment < 0)
            fail(link.line, QStringLiteral("no segment named \"%1\" is left for this cell.").arg(shown(link.value)));
        ++seen;
        linked[size_t(p.segment)] = true;
        s.programs.append(p);
    }
    if (s.programs.isEmpty())
        fail(list.line, QStringLiteral("the title's program list is empty."));
    // The loop above gives out each segment at most once; this one makes sure that none was left
    // out.
    for (int i = 0; i < s.segments.size(); ++i)
        if (!linked[size_t(i)])
            fail(s.segments[i].line, QStringLiteral("the segment \"%1\" is not played by any program.")
                                         .arg(shown(s.segments[i].name)));
}

} // namespace

// Converts hh:mm:ss:ff into a count of frames, or gives nothing when the form or a field is wrong.
// Each field may have one or two digits.
std::optional<int> parseTimeCode(const QString &text, int fps)
{
    static const QRegularExpression re(QStringLiteral("^\\s*(\\d{1,2}):(\\d{1,2}):(\\d{1,2}):(\\d{1,2})\\s*$"));
    const auto m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const int h = m.captured(1).toInt(), mi = m.captured(2).toInt(), s = m.captured(3).toInt(),
              f = m.captured(4).toInt();
    // Frame numbers run from 0 to fps - 1, so ":25" is refused at 25 frames a second and accepted
    // at 30. Hours are bounded only by their two digits, which keeps the result well within int.
    if (mi > 59 || s > 59 || f >= fps)
        return std::nullopt;
    // 00:01:02:03 at 25 frames a second is 62 * 25 + 3 = 1553.
    return ((h * 60 + mi) * 60 + s) * fps + f;
}

ScriptParse parseScript(const QByteArray &bytes)
{
    try {
        // Tested before anything is decoded or split; readScriptFile() relies on this test to
        // refuse a file that is too large.
        if (bytes.size() > kMaxScriptBytes)
            fail(0, QStringLiteral("the script is larger than 16 MiB, far more than 99 tracks need."));
        const Block root = parseTree(bytes);
        // Only blocks at the top level count as sections, and they may stand in any order.
        const Block *settings = root.child(QStringLiteral("Settings"));
        const Block *content = root.child(QStringLiteral("Content"));
        const Block *nav = root.child(QStringLiteral("Navigation"));
        if (!settings || !content || !nav)
            fail(0, QStringLiteral("the script lacks its Settings, Content or Navigation section."));
        MuxScript s;
        readSettings(*settings, s);
        readContent(*content, s);
        readNavigation(*nav, s);
        return s;
    } catch (const ScriptError &e) {
        // The one-argument fail() of the outer namespace makes a failed result, while the
        // two-argument one used above throws.
        return corvala::mux::fail(e);
    }
}

ScriptParse readScriptFile(const QString &path)
{
    // Owns the descriptor, which is closed on every way out of the function.
    const Result<UniqueFd> file = openInputFile(path, QStringLiteral("The script"));
    if (!file)
        return fail(ScriptError{0, file.error()});
    const int fd = file->get();
    // One byte more than the limit is enough to tell that a script is too large.
    QByteArray bytes;
    bytes.resize(kMaxScriptBytes + 1);
    qsizetype got = 0;
    // One read may give fewer bytes than asked for, so reading goes on until the end of the file
    // or a full buffer. A read interrupted by a signal is tried again.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(ScriptError{0, QStringLiteral("The script %1 cannot be read (%2).")
                                           .arg(path, errnoText())});
        if (n == 0)
            break;
        got += n;
    }
    // Cuts off the part of the buffer that was not filled. A full buffer keeps its one byte over
    // the limit, and parseScript() refuses it.
    bytes.truncate(got);
    return parseScript(bytes);
}

} // namespace corvala::mux
