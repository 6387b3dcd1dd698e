#include "mux/check/nav_checks.h"

#include "mux/check/check_fault.h"

namespace corvala::mux {

namespace {

// The search pointers' distances in half seconds: fwda from the farthest to the nearest, bwda the other way.
constexpr int kSearchHalfSeconds[19] = {240, 120, 60, 20, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

} // namespace

// The search pointers: for each distance, the VOBU of the cell playing at that time from this one's
// start, none past the cell's ends. At a time that falls on a VOBU boundary either neighbour will do.
void checkSearchPointers(const NavLayout &l, int i)
{
    const Vobu &v = l.vobus[size_t(i)];
    auto wrong = [&](const QString &what) { l.wrong(i, what); };
    const std::vector<Vobu> &vobus = l.vobus;
    const int first = l.cellFirst[v.cell], last = l.cellLast[v.cell];
    const std::vector<qint64> &vobuStart = l.vobuStart, &vobuEnd = l.vobuEnd;
    const qint64 start = vobuStart[size_t(i)];
    const qint64 cellStart = vobuStart[size_t(first)];
    const qint64 cellEnd = vobuEnd[size_t(last)];
    for (int k = 0; k < 19; ++k) {
        for (bool forward : {true, false}) {
            const quint32 ptr = forward ? v.sri.fwda[k] : v.sri.bwda[18 - k];
            const qint64 at = start + (forward ? 1 : -1) * qint64(kSearchHalfSeconds[k]) * 45000;
            QList<quint32> allowed;
            if (at >= cellEnd || at < cellStart)
                allowed << kNone;
            for (int j : l.playingAt(first, last, at)) {
                const Vobu &o = vobus[size_t(j)];
                allowed << (forward ? o.sector - v.sector : v.sector - o.sector);
            }
            if (at == cellEnd)
                allowed << kNone;
            const quint32 got = ptr == kNone ? kNone : ptr & kOffset;
            if (!allowed.contains(got))
                wrong(QStringLiteral("points %1 %2 s to %3: a player scanning %4 lands %5")
                          .arg(forward ? QStringLiteral("forward") : QStringLiteral("back"))
                          .arg(kSearchHalfSeconds[k] / 2.0)
                          .arg(got == kNone ? QStringLiteral("nothing") : QStringLiteral("%1 sectors away").arg(got))
                          .arg(forward ? QStringLiteral("forward") : QStringLiteral("back"))
                          .arg(got == kNone ? QStringLiteral("nowhere") : QStringLiteral("off the VOBU playing then")));
        }
    }
}

} // namespace corvala::mux
