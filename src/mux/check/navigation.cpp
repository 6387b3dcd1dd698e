/*
 * Builds one NavLayout, the place and time where each VOBU should be, and runs the navigation
 * checks against it. The packs are taken one by one, first for what they say of themselves and
 * then for their links to others, and the title's tables come last. The lines added to checks are
 * claims of success: a failed check leaves through fault, which does not return, so they are
 * reached only when the checks before them have passed.
 */
#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

#include <algorithm>

namespace corvala::mux {

QString seconds(qint64 ticks)
{
    return QString::number(double(ticks) / 90000.0, 'f', 3);
}

// Turns a BCD time into 90 kHz ticks, or gives -1 when the two high bits of frame_u hold neither
// known rate. The low six bits are the frame count: 0x52 is rate 1 and 12 frames, 43200 ticks. At
// rate 3 a second counts 30 frames of 3003 ticks, so 10 s comes to 900900 ticks, a little over ten
// seconds of real time.
qint64 bcdTicks(const dvd_time_t &t)
{
    auto bcd = [](int b) { return (b >> 4) * 10 + (b & 15); };
    const int rate = t.frame_u >> 6;
    if (rate != 1 && rate != 3)
        return -1;
    const int fps = rate == 1 ? 25 : 30;
    const qint64 frame = rate == 1 ? 3600 : 3003;
    return ((qint64(bcd(t.hour)) * 3600 + bcd(t.minute) * 60 + bcd(t.second)) * fps + bcd(t.frame_u & 0x3F)) * frame;
}

NavLayout::NavLayout(const Walk &w, const TitleTables &t, const TitlePlan &title)
    : walk(w), tables(t), title(title), vobus(w.vobus), titleEnd(kStartPts + title.frameTime(title.totalFrames)),
      cellFirst(t.cells.size(), -1), cellLast(t.cells.size(), -1), vobuStart(w.vobus.size()), vobuEnd(w.vobus.size())
{
    // The first index is kept and the last is overwritten until the loop ends. The searches
    // between the two take a cell's VOBUs to be one unbroken run.
    for (int i = 0; i < int(vobus.size()); ++i) {
        if (cellFirst[vobus[size_t(i)].cell] < 0)
            cellFirst[vobus[size_t(i)].cell] = i;
        cellLast[vobus[size_t(i)].cell] = i;
    }
    const bool byGop = title.gops.size() == qsizetype(vobus.size());
    for (int i = 0; i < int(vobus.size()); ++i) {
        const Vobu &v = vobus[size_t(i)];
        // With one planned GOP for each VOBU the start comes from the plan and owes nothing to the
        // disc. Otherwise the best source at hand is taken: the VOBU's first video time stamp,
        // then the title's start for the first VOBU, and last the start time in the pack itself.
        vobuStart[size_t(i)] = byGop ? kStartPts + title.frameTime(title.gops[i].firstFrame)
                               : v.firstVideoPts >= 0 ? v.firstVideoPts
                               : i == 0               ? kStartPts
                                                      : qint64(v.pci.vobu_s_ptm);
    }
    // Needs a loop of its own, as each end is the start of the VOBU after it, which must be filled
    // in first.
    for (int i = 0; i < int(vobus.size()); ++i)
        vobuEnd[size_t(i)] = i + 1 < int(vobus.size()) ? vobuStart[size_t(i + 1)] : titleEnd;
    subtitles = std::any_of(title.tracks.begin(), title.tracks.end(),
                            [](const TitleTrack &tt) { return tt.subtitle.has_value(); });
    for (const Vobu &v : vobus)
        syncVobus.push_back(SyncVobu{v.sector, qint64(v.pci.vobu_s_ptm), qint64(v.pci.vobu_e_ptm), v.cell});
}

// Searches from and to inclusive by halves, so the VOBUs there must be in rising sector order.
// Only an exact start counts: with VOBUs at 0, 300 and 610, sector 300 gives index 1 and sector
// 301 gives -1.
int NavLayout::vobuAt(int from, int to, quint32 sector) const
{
    const auto end = vobus.begin() + to + 1;
    const auto it = std::lower_bound(vobus.begin() + from, end, sector,
                                     [](const Vobu &v, quint32 s) { return v.sector < s; });
    return it != end && it->sector == sector ? int(it - vobus.begin()) : -1;
}

// Finds the last VOBU that starts at or before the time, then walks back while the ends still
// reach it. With starts 0, 45000 and 90000, the time 45000 gives 1 and then 0, since one begins
// and the other ends there. A time before the first start or after the last end gives an empty
// list.
QVarLengthArray<int, 2> NavLayout::playingAt(int from, int to, qint64 at) const
{
    QVarLengthArray<int, 2> found;
    int j = int(std::upper_bound(vobuStart.begin() + from, vobuStart.begin() + to + 1, at) - vobuStart.begin()) - 1;
    for (; j >= from && vobuEnd[size_t(j)] >= at; --j)
        found.append(j);
    return found;
}

void NavLayout::wrong(int i, const QString &what) const
{
    const Vobu &v = vobus[size_t(i)];
    fault(QStringLiteral("the navigation pack at sector %1 %2").arg(v.sector).arg(what), title.tracks[v.cell].number);
}

void checkNavigation(const Walk &w, const TitleTables &t, const TitlePlan &title, QStringList &checks)
{
    const NavLayout l(w, t, title);
    const int count = int(l.vobus.size());
    // Each pack's own place first: its sector, times and cell, and the addresses into its VOBU.
    for (int i = 0; i < count; ++i) {
        checkPackPlace(l, i);
        checkSeamless(l, i);
        checkPlainVobu(l, i);
        checkReferenceEnds(l, i);
        checkSyncAddresses(l, i);
    }
    // Then its links to other VOBUs.
    for (int i = 0; i < count; ++i) {
        checkVobuLinks(l, i);
        checkSearchPointers(l, i);
    }
    checks << QStringLiteral("All %1 navigation packs give their own sector, their VOBU's end and where its first "
                             "three reference pictures end, the next and previous VOBU, the search pointers 0.5 to "
                             "120 s forward and back, their times, their cell and where the audio%2 of their start "
                             "%3 as the disc really is, with no buttons, no audio gap and no early end of the picture.")
                  .arg(count)
                  .arg(l.subtitles ? QStringLiteral(" and the subtitle") : QString(),
                       l.subtitles ? QStringLiteral("lie") : QStringLiteral("lies"));
    checkPlayingTimes(l);
    checkAddressMap(l);
    checkCellLastVobus(l);
    checkTimeMap(l);
    checks << QStringLiteral("The cell address table, the VOBU address map (%1 VOBUs) and the time map (%2 entries, "
                             "every %3 s, each change of track marked) point where the cells and VOBUs are.")
                  .arg(count)
                  .arg(t.timeMap.size())
                  .arg(t.timeUnit);
}

} // namespace corvala::mux
