/*
 * Works out which sync addresses the navigation pack of one VOBU should hold and reports those
 * that differ. checkSyncAddresses derives the audio address from the time stamps collected in the
 * walk and takes the sub-picture address from subPictureSync, which needs no more than lists of
 * VOBUs and units. The lookups are binary searches, so VOBUs must be in sector order, and stamps
 * and units in time order.
 */
#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

#include <algorithm>

namespace corvala::mux {

namespace {

QString syncWords(quint32 sync)
{
    // Zero and kSameOrLater are tested first because they are markers, not a distance with a
    // direction bit.
    if (sync == 0)
        return QStringLiteral("nothing");
    if (sync == kSameOrLater)
        return QStringLiteral("its own VOBU");
    return QStringLiteral("the VOBU %1 sectors %2").arg(sync & ~kBackward).arg(sync & kBackward ? "back" : "on");
}

} // namespace

// An empty result means that no address can be named; the caller then leaves the stored one
// uncompared.
std::optional<quint32> subPictureSync(const std::vector<SyncVobu> &vobus, const std::vector<ShownUnit> &units, int i)
{
    if (units.empty())
        return 0;
    const SyncVobu &v = vobus[size_t(i)];
    // Index of the last VOBU that starts at or before the sector, or -1 if the sector lies before
    // the first: with VOBUs at 0, 100 and 250, sector 180 gives 1.
    const auto holding = [&](quint32 sector) {
        return int(std::upper_bound(vobus.begin(), vobus.end(), sector,
                                    [](quint32 x, const SyncVobu &o) { return x < o.sector; })
                   - vobus.begin())
               - 1;
    };
    const int n = int(units.size());
    // The last unit that starts by the VOBU's start; before the first, the first.
    const int a = std::max(0, int(std::upper_bound(units.begin(), units.end(), v.start,
                                                   [](qint64 x, const ShownUnit &u) { return x < u.pts; })
                                  - units.begin())
                                  - 1);
    const ShownUnit &u = units[size_t(a)];
    int to = i;
    if (u.pts < v.end && u.end >= v.start)
        to = holding(u.sector);
    else if (u.end < v.start && (a + 1 == n || units[size_t(a + 1)].pts >= v.end))
        to = i;
    else if (a + 1 < n)
        to = holding(units[size_t(a + 1)].sector);
    else
        return std::nullopt;
    // A target before the first VOBU or in another cell is not expressed as a distance.
    if (to < 0 || to == i || vobus[size_t(to)].cell != v.cell)
        return kSameOrLater;
    // With this VOBU at sector 1000, a target at 900 gives 100 with kBackward set, and one at 1300
    // gives 300.
    return to < i ? (v.sector - vobus[size_t(to)].sector) | kBackward : vobus[size_t(to)].sector - v.sector;
}

// The audio sync address: the pack of the last audio packet that starts by the VOBU's start; the
// sub-picture sync address, with subtitles; nothing for streams the disc does not have.
void checkSyncAddresses(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const Walk &w = l.walk;
    const bool subtitles = l.subtitles;
    const auto &stamps = w.audioStamps;
    // The highest possible sector in the key makes stamps equal to the VOBU's start count as not
    // later, so one step back lands on the last of them.
    auto at = std::upper_bound(stamps.begin(), stamps.end(), std::pair{qint64(v.pci.vobu_s_ptm), ~quint32(0)});
    if (at != stamps.begin())
        --at;
    quint16 sync = 0x3FFF;
    // Decides the case where even the first stamp is later than the VOBU's start: if it is past
    // the end too, 0x3FFF stands.
    if (at != stamps.end() && at->first <= qint64(v.pci.vobu_e_ptm)) {
        const qint64 off = qint64(at->second) - qint64(v.sector);
        // Five sectors back gives 0x8005 and twelve on gives 0x000C; a distance above 0x1FFF gives
        // 0.
        sync = qAbs(off) > 0x1FFF ? 0 : off < 0 ? quint16(-off | 0x8000) : quint16(off);
    }
    if (v.sync.a_synca[0] != sync)
        wrong(QStringLiteral("points its audio sync to %1 instead of %2: a player that starts here finds the "
                             "sound at the wrong place")
                  .arg(v.sync.a_synca[0], 4, 16, QLatin1Char('0'))
                  .arg(sync, 4, 16, QLatin1Char('0')));
    for (int k = 1; k < 8; ++k)
        if (v.sync.a_synca[k] != 0)
            wrong(QStringLiteral("points its audio sync for stream %1, which the disc does not have").arg(k));
    if (subtitles) {
        const std::optional<quint32> spSync = subPictureSync(l.syncVobus, w.subPictures, i);
        if (spSync && v.sync.sp_synca[0] != *spSync)
            wrong(QStringLiteral("points its sub-picture sync to %1 instead of %2: a player that starts here "
                                 "shows the wrong subtitle or none")
                      .arg(syncWords(v.sync.sp_synca[0]), syncWords(*spSync)));
    }
    // Sub-picture stream 0 only, and only with subtitles.
    for (int k = subtitles ? 1 : 0; k < 32; ++k)
        if (v.sync.sp_synca[k] != 0)
            wrong(QStringLiteral("points its sub-picture sync for stream %1, which the disc does not have").arg(k));
}

} // namespace corvala::mux
