// The run's steps that tell the disc's size once it is counted.
#include "mux/run/disc_run.h"

#include "mux/input/disc_fit.h"

namespace corvala::mux {

// Returns one line when the disc fits a single layer and two otherwise; a disc too big for either
// is reported, not refused.
QStringList plannedSizeSteps(const DiscSize &size)
{
    const qint64 total = size.total();
    // whole must not be 0. With the sizes named in the messages below, a total of 5,000,000,000
    // bytes gives 106.4% of a single layer and 58.5% of a dual one.
    auto share = [](qint64 part, qint64 whole) { return 100.0 * double(part) / double(whole); };
    // Each arg() fills the lowest-numbered marker left, so the calls must keep the order of the
    // sentence.
    QStringList out{QStringLiteral("The disc will take %1 bytes (%2% of a single-layer DVD, %3% of a dual-layer "
                                   "one): audio %4%, pictures %5%, subtitles %6%, structure %7%.")
                        .arg(total)
                        .arg(share(total, kSingleLayerBytes), 0, 'f', 1)
                        .arg(share(total, kDualLayerBytes), 0, 'f', 1)
                        .arg(share(size.audio, total), 0, 'f', 1)
                        .arg(share(size.pictures, total), 0, 'f', 1)
                        .arg(share(size.subtitles, total), 0, 'f', 1)
                        .arg(share(size.structure, total), 0, 'f', 1)};
    const DiscFit fit = discFit(total);
    if (fit == DiscFit::None)
        out << QStringLiteral("This disc will not fit on a single-layer DVD (4,700,372,992 bytes) nor on a "
                              "dual-layer one (8,543,666,176 bytes); it is built all the same.");
    else if (fit == DiscFit::DualLayer)
        out << QStringLiteral("This disc will not fit on a single-layer DVD (4,700,372,992 bytes); it needs a "
                              "dual-layer one. It is built all the same.");
    return out;
}

} // namespace corvala::mux
