/*
 * Compares the distances that a VOBU's navigation data gives with the positions held in the
 * NavLayout, and reports a mismatch through its wrong() under the VOBU's index. Both functions
 * only read the layout and do not depend on each other's order. Stored distances are in sectors
 * relative to the VOBU's own start, so each is set against a difference of two absolute sectors.
 */
#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

namespace corvala::mux {

// A player scanning forward or back reads the VOBU's first reference pictures up to these ends.
void checkReferenceEnds(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const quint32 ref[3] = {v.dsi.vobu_1stref_ea, v.dsi.vobu_2ndref_ea, v.dsi.vobu_3rdref_ea};
    // Even where fewer than three reference pictures were found, all three stored ends must be in
    // rising or equal order and stay inside the VOBU.
    bool refsRight = ref[0] <= ref[1] && ref[1] <= ref[2] && ref[2] <= v.dsi.vobu_ea;
    QStringList ends;
    // For a VOBU at sector 1000 whose first reference picture ends at 1012, ref[0] must be 12. The
    // loop goes on after a mismatch so that the message can list every end found. referenceEnds
    // may hold three entries at most, as k also indexes ref.
    for (size_t k = 0; k < v.referenceEnds.size(); ++k) {
        refsRight = refsRight && qint64(v.sector) + ref[k] == v.referenceEnds[k];
        ends << QString::number(v.referenceEnds[k] - v.sector);
    }
    if (!refsRight)
        wrong(QStringLiteral("gives the ends of its reference pictures as %1, %2 and %3 sectors on%4: a player "
                             "scanning forward or back shows a broken picture")
                  .arg(ref[0])
                  .arg(ref[1])
                  .arg(ref[2])
                  .arg(ends.isEmpty() ? QString()
                                      : QStringLiteral(", where %1 sectors on")
                                            .arg(ends.size() == 1 ? QStringLiteral("the first ends ") + ends[0]
                                                                  : QStringLiteral("they end ")
                                                                        + QStringList(ends.mid(0, ends.size() - 1)).join(QStringLiteral(", "))
                                                                        + QStringLiteral(" and ") + ends.last())));
}

// The VOBU's end, the next and previous VOBU and the next and previous VOBU with video, each within
// the cell.
void checkVobuLinks(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const std::vector<Vobu> &vobus = l.vobus;
    const TitleTables &t = l.tables;
    // These are indices into vobus, not sectors; the links are judged within this range because
    // they must not leave the cell.
    const int first = l.cellFirst[v.cell], last = l.cellLast[v.cell];
    const bool lastInCell = i == last;
    // The cell's last VOBU has no successor to measure against and ends with the cell; testing for
    // it also keeps i + 1 in range. With VOBUs at 1000 and 1040, the first ends at 1039 and its
    // vobu_ea must be 39.
    const quint32 end = lastInCell ? t.cells[v.cell].last : vobus[size_t(i + 1)].sector - 1;
    if (v.sector + v.dsi.vobu_ea != end)
        wrong(QStringLiteral("ends its VOBU at sector %1 instead of %2: a player %3")
                  .arg(v.sector + v.dsi.vobu_ea)
                  .arg(end)
                  .arg(v.sector + v.dsi.vobu_ea < end ? QStringLiteral("skips the VOBU's last sectors")
                                                      : QStringLiteral("reads into the next VOBU")));
    const quint32 nextVobu = lastInCell ? kNone : vobus[size_t(i + 1)].sector - v.sector;
    // At the cell's end the whole word must equal kNone. Elsewhere only the bits in kOffset are
    // compared, so the flag bits beside the distance do not count: VOBUs at 1000 and 1040 need 40.
    if ((lastInCell ? v.sri.next_vobu != kNone : (v.sri.next_vobu & kOffset) != nextVobu))
        wrong(QStringLiteral("gives the next VOBU as %1 instead of %2: a player goes on from the wrong place")
                  .arg(v.sri.next_vobu == kNone ? QStringLiteral("none") : QString::number(v.sri.next_vobu & kOffset))
                  .arg(lastInCell ? QStringLiteral("none") : QString::number(nextVobu)));
    const bool firstInCell = i == first;
    // The mirror of the next link: the cell's first VOBU must have none, which also keeps i - 1
    // from falling below 0.
    const quint32 prevVobu = firstInCell ? kNone : v.sector - vobus[size_t(i - 1)].sector;
    if ((firstInCell ? v.sri.prev_vobu != kNone : (v.sri.prev_vobu & kOffset) != prevVobu))
        wrong(QStringLiteral("gives the previous VOBU as %1 instead of %2: a player stepping back lands off a VOBU")
                  .arg(v.sri.prev_vobu == kNone ? QStringLiteral("none") : QString::number(v.sri.prev_vobu & kOffset))
                  .arg(firstInCell ? QStringLiteral("none") : QString::number(prevVobu)));
    for (const auto &[link, forward] : {std::pair{v.sri.next_video, true}, std::pair{v.sri.prev_video, false}}) {
        const quint32 m = link & kOffset;
        // No link is accepted anywhere in the cell, since there may be no further VOBU with video
        // in that direction.
        if (m == kNone)
            continue;
        // A distance of 0 is refused on its own, because it leads back to this VOBU, which does
        // start in the cell and would pass the lookup.
        if (l.vobuAt(first, last, forward ? v.sector + m : v.sector - m) < 0 || m == 0)
            wrong(QStringLiteral("gives the %1 VOBU with video as %2 sectors away, where no VOBU of its cell "
                                 "starts")
                      .arg(forward ? QStringLiteral("next") : QStringLiteral("previous"))
                      .arg(m));
    }
}

} // namespace corvala::mux
