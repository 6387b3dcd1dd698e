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

} // namespace corvala::mux
