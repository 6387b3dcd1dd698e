/*
 * Turns a finished build into a list of plain sentences. plainSummaryLines walks the plan and the
 * outcome in a fixed order, from where the disc is to how many notes are left, and the helpers
 * word the size, the gapless play and the lowered pictures. gaplessText reads the spill list
 * without testing it, so it is called just when that list holds something. No state is kept
 * between calls.
 */
#include "mux/app/plain_summary.h"

#include "mux/app/text_progress.h"
#include "mux/input/disc_fit.h"

#include <algorithm>

namespace corvala::mux {

QString softerText(double psnr)
{
    // Both limits count towards the milder wording: 40 gives "slightly softer", 39.9 and 32 give
    // "softer", 31.9 gives "clearly softer".
    if (psnr >= 40)
        return QStringLiteral("slightly softer");
    return psnr >= 32 ? QStringLiteral("softer") : QStringLiteral("clearly softer");
}

// Needs at least one track, since takeLast must not be called on an empty list. The order given is
// kept and duplicates are not removed.
QString tracksText(const QList<int> &tracks)
{
    QStringList numbers;
    for (int n : tracks)
        numbers << QString::number(n);
    if (numbers.size() == 1)
        return QStringLiteral("track ") + numbers.first();
    // The last number is split off before joining: 1, 4, 9 leaves "1, 4" for the commas and "9"
    // for after the "and".
    const QString last = numbers.takeLast();
    return QStringLiteral("tracks %1 and %2").arg(numbers.join(QStringLiteral(", ")), last);
}

namespace {

QString fitText(qint64 bytes)
{
    switch (discFit(bytes)) {
    case DiscFit::SingleLayer:
        return QStringLiteral("It takes %1 and fits on a single-layer DVD (DVD-R or DVD+R).").arg(sizeText(bytes));
    case DiscFit::DualLayer:
        return QStringLiteral("It takes %1: too big for a single-layer DVD, it needs a dual-layer one (DVD-R DL or "
                              "DVD+R DL).")
            .arg(sizeText(bytes));
    // A size that fits neither kind leaves the switch and gets the sentence below it.
    case DiscFit::None:
        break;
    }
    return QStringLiteral("It takes %1: too big for any DVD, even a dual-layer one.").arg(sizeText(bytes));
}

QString gaplessText(const DiscRunOutcome &outcome, int sampleRate)
{
    const QString gapless = QStringLiteral("The tracks play one into the next with no gap");
    // The worst track speaks for the whole disc. max_element is dereferenced at once, so spillMs
    // must not be empty here.
    const double most = *std::max_element(outcome.spillMs.begin(), outcome.spillMs.end());
    // Below 0.05 the figure with one decimal would read "0.0 ms", so such a spill counts as none.
    if (most >= 0.05)
        return gapless + QStringLiteral("; skipping to a track may first play up to %1 ms of the end of the track "
                                        "before.")
                             .arg(most, 0, 'f', 1);
    if (outcome.pairedStarts.isEmpty())
        return gapless + QStringLiteral(", and skipping to a track starts it exactly at its beginning.");
    const bool one = outcome.pairedStarts.size() == 1;
    // The figure is the length of one sample: at 48000 Hz, 1e6 / 48000 gives "20.8" millionths of
    // a second.
    return gapless + QStringLiteral(". Skipping to %1 starts %2 %3 millionths of a second early, far too little to "
                                    "hear; every other track starts exactly at its beginning.")
                         .arg(tracksText(outcome.pairedStarts), one ? QStringLiteral("it") : QStringLiteral("them"),
                              QString::number(1e6 / sampleRate, 'f', 1));
}

// "for its first half second", "for its first 1.2 seconds".
QString openingText(double seconds)
{
    // The rounded text is compared, not the number, so 0.46 also reads as "half second" and 0.96
    // as "first second".
    const QString s = QString::number(seconds, 'f', 1);
    if (s == QLatin1String("0.5"))
        return QStringLiteral("for its first half second");
    if (s == QLatin1String("1.0"))
        return QStringLiteral("for its first second");
    return QStringLiteral("for its first %1 seconds").arg(s);
}

QString pictureText(const LoweredPicture &p)
{
    const QString whose = p.tracks.size() == 1 ? QStringLiteral("Track %1's picture").arg(p.tracks.first())
                                               : QStringLiteral("The picture of %1").arg(tracksText(p.tracks));
    // A length above zero means that just the opening is lowered; otherwise the sentence speaks of
    // the whole picture.
    if (p.seconds > 0)
        return QStringLiteral("%1 is shown %2 %3, so that it arrives in time.")
            .arg(whose, softerText(p.psnr), openingText(p.seconds));
    return QStringLiteral("%1 is shown %2, so that the pictures fit in their share of the disc.")
        .arg(whose, softerText(p.psnr));
}

} // namespace

QStringList plainSummaryLines(const AlbumPlan &plan, const DiscRunOutcome &outcome)
{
    // The empty list is also a signal: the window then hides the plain summary and opens the
    // details.
    if (!outcome.ok)
        return {};
    const bool verified = !outcome.checks.isEmpty();
    QStringList out;
    out << (verified ? QStringLiteral("The disc is ready in %1.") : QStringLiteral("The disc is made in %1, but it was "
                                                                                   "not checked."))
               .arg(outcome.destination);
    out << QStringLiteral("%1, %2 in all.")
               .arg(plan.tracks.size() == 1 ? QStringLiteral("1 track") : QStringLiteral("%1 tracks").arg(plan.tracks.size()),
                    durationText(plan.totalSeconds()));
    out << fitText(outcome.discBytes);
    if (!outcome.spillMs.isEmpty())
        out << gaplessText(outcome, plan.format().sampleRate);
    // The check compares the disc's audio with the sources, sample for sample or byte for byte, or fails.
    if (verified && plan.format().isLpcm())
        out << QStringLiteral("The sound on the disc is exactly that of your files, %1, sample for sample.")
                   .arg(plan.format().formatText());
    else if (verified)
        out << QStringLiteral("The sound on the disc is exactly that of your files, their %1 frames unchanged.")
                   .arg(plan.format().formatText());
    if (outcome.lowered.isEmpty())
        out << QStringLiteral("Every picture is shown at full quality.");
    for (const LoweredPicture &p : outcome.lowered)
        out << pictureText(p);
    // One note is taken off per lowered picture, as each has its own sentence above: 5 notes and 2
    // pictures leave "3 more notes". The difference is signed, so fewer notes than pictures gives
    // a negative number and no line.
    if (const qsizetype more = outcome.notes.size() - outcome.lowered.size(); more > 0)
        out << (more == 1 ? QStringLiteral("See Details for one more note.")
                          : QStringLiteral("See Details for %1 more notes.").arg(more));
    return out;
}

} // namespace corvala::mux
