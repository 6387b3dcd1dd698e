/*
 * Supplies the starting values of a saved state and small rules for its fields: default folders,
 * colour codes, track titles and counts, and the test for text the code page cannot hold. The
 * functions keep no state between calls. defaultState takes its folders from defaultFolders, which
 * tries the user's folders first unless the copy is portable; unrepresentableFields collects the
 * names that unrepresentableMessage turns into one message.
 */
#include "model/project_model.h"

#include "platform/codepage.h"
#include "platform/paths.h"

#include <QStandardPaths>

namespace corvala {

SavedState defaultState(const QString &programFolder)
{
    SavedState s;
    s.nome = QStringLiteral("Test project");
    s.provider = QStringLiteral("KZ");
    DefaultFolders folders = defaultFolders(programFolder);
    s.selfile[kMuxmanMode] = std::move(folders.muxman);
    s.selfile[kOutputMode] = std::move(folders.output);
    // The array starts as zeros and colourLook has no entry for 0, so an unfilled slot would have
    // no colours.
    s.slotcolour.fill(kDefaultColour);
    s.pal = true;
    return s;
}

DefaultFolders defaultFolders(const QString &programFolder)
{
    return defaultFolders(programFolder, portableCopy(programFolder));
}

DefaultFolders defaultFolders(const QString &programFolder, bool portable)
{
    if (!portable) {
        DefaultFolders user{userMuxmanFolder(), userOutputFolder()};
        // Both or neither: when one of the user's folders is missing, the two defaults come from
        // the program folder together.
        if (!user.muxman.isEmpty() && !user.output.isEmpty())
            return user;
    }
    return {programFolder + kSep, programFolder + kSep + QStringLiteral("Video_ts") + kSep};
}

QString userMuxmanFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + kSep + QStringLiteral("corvala") + kSep;
}

QString userOutputFolder()
{
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    bool lossy = false;
    toCodePage(music, &lossy);
    if (music.isEmpty() || lossy || music.contains(QLatin1Char(' '))) {
        const QString data = userMuxmanFolder();
        // An empty data folder is passed on as empty, not as a bare "Video_ts", so that
        // defaultFolders can see the lack and fall back.
        return data.isEmpty() ? QString() : data + QStringLiteral("Video_ts") + kSep;
    }
    return music + kSep + QStringLiteral("Video_ts") + kSep;
}

std::optional<ColourLook> colourLook(int code)
{
    const QColor white(255, 255, 255);
    auto plain = [&](QColor c) { return ColourLook{c, c, white}; };
    switch (code) {
    case 4: return ColourLook{white, white, QColor(128, 128, 128)};
    case 2: return plain(QColor(255, 0, 0));
    case 15: return plain(QColor(255, 128, 0));
    case 6: return plain(QColor(255, 0, 255));
    case 5: return plain(QColor(0, 255, 0));
    case 9: return plain(QColor(128, 128, 128));
    default: return std::nullopt;
    }
}

std::optional<qint16> nextColourCode(const QColor &swatch)
{
    // Each row pairs a swatch colour of colourLook with the code that follows it, so a colour
    // changed there must change here too. The codes run 4, 2, 15, 6, 5, 9 and back to 4; a colour
    // outside the table gives nothing.
    static constexpr struct { int r, g, b; qint16 next; } kCycle[] = {
        {255, 255, 255, 2}, {255, 0, 0, 15}, {255, 128, 0, 6},
        {255, 0, 255, 5}, {0, 255, 0, 9}, {128, 128, 128, 4},
    };
    for (const auto &c : kCycle)
        if (swatch.red() == c.r && swatch.green() == c.g && swatch.blue() == c.b)
            return c.next;
    return std::nullopt;
}

QString wavtitle(const QString &path)
{
    // The cut is by length, not by the dot: "song.wav" keeps 4 characters, but "song.flac" would
    // give "song.". A path of 4 characters or fewer has no title.
    const qsizetype end = path.size() - 4; // characters kept: up to and including this 1-based position
    if (end <= 0)
        return {};
    qsizetype start = 0; // 0-based index where the title starts
    // Searches backwards, so the last separator wins. As p counts from 1, it is also the 0-based
    // index just after that separator.
    for (qsizetype p = end; p >= 1; --p) {
        if (isTitleSeparator(path.at(p - 1))) {
            start = p;
            break;
        }
    }
    return path.mid(start, end - start);
}

int trackCount(const SlotTable<QString> &slottrack)
{
    // Searches from the top, so gaps count: with only slots 0 and 4 filled the result is 5.
    for (int s = kSlots - 1; s >= 0; --s)
        if (!slottrack[s].isEmpty())
            return s + 1;
    return 0;
}

QStringList unrepresentableFields(const SavedState &s)
{
    QStringList fields;
    auto check = [&](const QString &text, const QString &name) {
        bool lossy = false;
        toCodePage(text, &lossy);
        if (lossy)
            fields << name;
    };
    for (int m = 0; m < kSavedModes; ++m) {
        const QString what = m == kOutputMode ? QStringLiteral("output folder")
                             : m == kMuxmanMode ? QStringLiteral("Muxman folder")
                                                : QStringLiteral("chooser folder %1").arg(m);
        // Drive and folder are tested as one text, so a loss in either or both gives one entry.
        check(s.seldrive[m] + s.seldir[m], QStringLiteral("remembered %1").arg(what));
        check(s.selfile[m], m == kOutputMode || m == kMuxmanMode ? what : QStringLiteral("remembered file %1").arg(m));
    }
    check(s.nome, QStringLiteral("Name"));
    check(s.provider, QStringLiteral("Provider ID"));
    for (int slot = 0; slot < kSlots; ++slot) {
        check(s.slottrack[slot], QStringLiteral("Track %1 path").arg(slot + 1));
        check(s.slotimage[slot], QStringLiteral("Track %1 image").arg(slot + 1));
        check(s.slotsubtitle[slot], QStringLiteral("Track %1 subtitle").arg(slot + 1));
    }
    return fields;
}

QString unrepresentableMessage(const QStringList &fields, const QString &file)
{
    constexpr int kNamed = 3;
    QString names = fields.mid(0, kNamed).join(QStringLiteral(", "));
    if (fields.size() > kNamed)
        names += QStringLiteral(" and %1 more").arg(fields.size() - kNamed);
    // Both texts go in through one arg call, so a "%2" inside the file name is not taken for a
    // placeholder.
    return QStringLiteral("Some characters cannot be stored in %1 and were saved as \"?\": %2. "
                          "Paths with such characters will not be found when the file is loaded again.")
        .arg(file, names);
}

QString trimSpaces(const QString &text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && text.at(b) == QLatin1Char(' '))
        ++b;
    while (e > b && text.at(e - 1) == QLatin1Char(' '))
        --e;
    return text.mid(b, e - b);
}

} // namespace corvala
