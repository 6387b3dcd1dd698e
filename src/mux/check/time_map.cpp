#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

namespace corvala::mux {

// The time map: an entry per time unit of the title, each on the VOBU playing then, with each cell
// change marked.
void checkTimeMap(const NavLayout &l)
{
    const std::vector<Vobu> &vobus = l.vobus;
    const std::vector<qint64> &vobuEnd = l.vobuEnd;
    const TitleTables &t = l.tables;
    const TitlePlan &title = l.title;
    const int count = int(vobus.size());
    const qint64 total = l.titleEnd - kStartPts;
    if (t.timeUnit <= 0)
        fault(QStringLiteral("the title has no time map: a player cannot search by time"));
    // A time map's second is as many frames as the nominal rate has: 30 of NTSC's 29.97 a second.
    const qint64 unit = qint64(t.timeUnit) * title.rate.ticks * ((90000 + title.rate.ticks / 2) / title.rate.ticks);
    const qint64 entries = total / unit;
    if (t.timeMap.size() != entries && !(total % unit == 0 && t.timeMap.size() == entries - 1))
        fault(QStringLiteral("the time map has %1 entries instead of %2: a player's time search misses the end")
                  .arg(t.timeMap.size())
                  .arg(entries));
    QList<int> entryCell; // the cell of each entry's VOBU
    for (int e = 0; e < t.timeMap.size(); ++e) {
        const qint64 at = kStartPts + (e + 1) * unit;
        const quint32 sector = t.timeMap[e] & 0x7FFFFFFF;
        bool fits = false;
        quint32 want = 0;
        for (int j : l.playingAt(0, count - 1, at)) {
            const size_t k = size_t(j);
            if (vobus[k].sector == sector) {
                fits = true;
                entryCell << vobus[k].cell;
            }
            if (at < vobuEnd[k])
                want = vobus[k].sector;
        }
        if (!fits)
            fault(QStringLiteral("the time map sends %1 s to sector %2 instead of the VOBU at %3: a player's time "
                                 "search lands on the wrong place")
                      .arg(seconds(at - kStartPts))
                      .arg(sector)
                      .arg(want));
    }
    // The high bit of an entry marks a cell change before the next entry (the last entry may have it).
    for (int e = 0; e + 1 < t.timeMap.size(); ++e) {
        const bool marked = t.timeMap[e] & 0x80000000u;
        const bool change = entryCell[e] != entryCell[e + 1];
        if (marked != change)
            fault(QStringLiteral("the time map %1 a cell change between %2 and %3 s: a player's time search %4")
                      .arg(marked ? QStringLiteral("marks") : QStringLiteral("does not mark"))
                      .arg(seconds((e + 1) * unit), seconds((e + 2) * unit))
                      .arg(marked ? QStringLiteral("treats the track as broken there")
                                  : QStringLiteral("runs on across the track change")),
                  title.tracks[entryCell[e]].number);
    }
}

} // namespace corvala::mux
