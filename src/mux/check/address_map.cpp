/*
 * Compares the sectors written in the title's navigation tables with those of the VOBUs found by
 * walking the title. One check covers the address map entry by entry, the other the last VOBU of
 * each cell; both report a mismatch through fault() with a track number.
 */
#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

#include <algorithm>

namespace corvala::mux {

// The VOBU address map: every VOBU the walk met, in order, and no other.
void checkAddressMap(const NavLayout &l)
{
    const std::vector<Vobu> &vobus = l.vobus;
    const TitleTables &t = l.tables;
    const TitlePlan &title = l.title;
    const int count = int(vobus.size());
    // Runs to the longer of the two lists, with kNone standing in for a missing side. With 3 VOBUs
    // and 4 entries, the entry at index 3 meets kNone and is reported; an entry past the last VOBU
    // has no cell, so its track is 0.
    for (int i = 0; i < std::max(count, int(t.vobuMap.size())); ++i) {
        const quint32 real = i < count ? vobus[size_t(i)].sector : kNone;
        const quint32 listed = i < t.vobuMap.size() ? t.vobuMap[i] : kNone;
        if (real != listed)
            fault(QStringLiteral("the VOBU address map lists %1 VOBUs where the title has %2, the first wrong one at "
                                 "sector %3 instead of %4: a player that seeks through it lands off a VOBU")
                      .arg(t.vobuMap.size())
                      .arg(count)
                      .arg(listed == kNone ? QStringLiteral("none") : QString::number(listed))
                      .arg(real == kNone ? QStringLiteral("none") : QString::number(real)),
                  i < count ? title.tracks[vobus[size_t(i)].cell].number : 0);
    }
}

// Each cell's last VOBU, as the program chain gives it, against the walk's.
void checkCellLastVobus(const NavLayout &l)
{
    // Needs cellLast and the tracks to be at least as long as the cell table, in the same order.
    for (int c = 0; c < l.tables.cells.size(); ++c) {
        const quint32 real = l.vobus[size_t(l.cellLast[c])].sector;
        if (l.tables.cells[c].lastVobu != real)
            fault(QStringLiteral("its cell gives its last VOBU as the one at sector %1 instead of %2: a player that "
                                 "steps back from the next track or ends the cell lands off a VOBU")
                      .arg(l.tables.cells[c].lastVobu)
                      .arg(real),
                  l.title.tracks[c].number);
    }
}

} // namespace corvala::mux
