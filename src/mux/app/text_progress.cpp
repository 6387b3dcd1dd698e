/*
 * Runs a build from the command line and words its plan, progress and results as lines of text.
 * runTextMode() leads: it loads and prints the plan, refuses a bad image or burn target, then
 * builds, writes the image and burns, ending at the first step that fails. The functions that word
 * a result only return strings; what is shown goes through printLine(), which passes it to
 * terminalLine(). The observers print while a step is running, the summaries once it has ended.
 */
#include "mux/app/text_progress.h"

#include "mux/app/plain_summary.h"
#include "mux/input/mux_error.h"
#include "mux/stream/title_plan.h"

#include <QElapsedTimer>

#include <algorithm>
#include <QFile>

#include <cstdio>
#include <mutex>

namespace corvala::mux {

PlanCheck loadPlan(const QString &scriptPath)
{
    // A folder, FIFO or device as the script is refused by its type, never opened or read.
    const ScriptParse parsed = readScriptFile(scriptPath);
    // An error tied to a line of the script is introduced with the script's path; one without a
    // line number is passed on in its own words.
    if (!parsed)
        return fail(parsed.error().line > 0
                        ? QStringLiteral("The script %1 cannot be read. %2").arg(scriptPath, parsed.error().text())
                        : parsed.error().text());
    return checkPlan(*parsed);
}

QString sizeText(qint64 bytes)
{
    // Units are decimal, not binary: 4,700,372,992 bytes read "4.70 GB" and 734,003,200 read
    // "734.0 MB".
    if (bytes >= 1000LL * 1000 * 1000)
        return QStringLiteral("%1 GB").arg(double(bytes) / 1e9, 0, 'f', 2);
    return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
}

QString durationText(double seconds)
{
    // Rounding comes before the split into fields, so 59.6 seconds become "1:00" and never "0:60".
    // From an hour on the minutes get two digits as well: 3725 seconds read "1:02:05".
    const qint64 s = qint64(seconds + 0.5);
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3").arg(s / 3600).arg(s / 60 % 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QStringList planLines(const AlbumPlan &plan)
{
    QStringList out;
    out << QStringLiteral("Project: %1").arg(plan.projectName.isEmpty() ? QStringLiteral("(no name)") : plan.projectName);
    out << QStringLiteral("Destination: %1").arg(plan.destination);
    out << QStringLiteral("%1 tracks, %2, %3, total %4")
               .arg(plan.tracks.size())
               .arg(plan.format().formatText(),
                    plan.standard == VideoStandard::Pal ? QStringLiteral("PAL 720 x 576") : QStringLiteral("NTSC 720 x 480"),
                    durationText(plan.totalSeconds()));
    // The name, length and subtitle mark go in with one arg() call, which fills its markers in a
    // single pass. Chained calls would take a "%3" inside a track's name for a marker.
    for (const TrackPlan &t : plan.tracks)
        out << QStringLiteral("  %1. %2  %3%4")
                   .arg(t.number)
                   .arg(t.name, durationText(t.audio.seconds()), t.subtitle ? QStringLiteral("  (subtitle)") : QString());
    out << QStringLiteral("Estimated disc size: at most %1 of %2 on a single-layer DVD (the exact size is told once the "
                          "pictures are encoded)")
               .arg(sizeText(plan.estimatedBytes), sizeText(kSingleLayerBytes));
    // The figure is an upper estimate, so passing the limit only warns; the plan stays valid.
    if (discFit(plan.estimatedBytes) != DiscFit::SingleLayer)
        out << QStringLiteral("Warning: this disc may be larger than a single-layer DVD (4,700,372,992 bytes); it is built "
                              "all the same.");
    return out;
}

namespace {

// "Disc size: ... of a single-layer DVD", and a warning when it does not fit on one.
QStringList sizeLines(const QString &What, const QString &what, qint64 bytes)
{
    QStringList out{QStringLiteral("%1 size: %2 (%3 bytes), %4% of a single-layer DVD (4,700,372,992 bytes).")
                        .arg(What, sizeText(bytes))
                        .arg(bytes)
                        .arg(100.0 * double(bytes) / double(kSingleLayerBytes), 0, 'f', 1)};
    // A single-layer fit adds no line, so the result holds one line or two.
    const DiscFit fit = discFit(bytes);
    if (fit == DiscFit::DualLayer)
        out << QStringLiteral("The %1 does not fit on a single-layer DVD.").arg(what);
    else if (fit == DiscFit::None)
        out << QStringLiteral("The %1 does not fit on a single-layer DVD nor on a dual-layer one.").arg(what);
    return out;
}

} // namespace

QStringList summaryLines(const AlbumPlan &plan, const DiscRunOutcome &outcome, double elapsedSeconds)
{
    // An empty answer here decides the form: the details then stand alone, without the blank line
    // and the heading.
    const QStringList plain = plainSummaryLines(plan, outcome);
    if (plain.isEmpty())
        return detailLines(plan, outcome, elapsedSeconds);
    return plain + QStringList{QString(), QStringLiteral("Details:")} + detailLines(plan, outcome, elapsedSeconds);
}

QStringList detailLines(const AlbumPlan &plan, const DiscRunOutcome &outcome, double elapsedSeconds)
{
    QStringList out;
    if (outcome.ok) {
        // The word "verified" depends on there being check results; a good build with an empty
        // list is told as not checked.
        out << (outcome.checks.isEmpty() ? QStringLiteral("The disc is built, not checked, in %1.")
                                         : QStringLiteral("The disc is built and verified in %1.")).arg(outcome.destination);
        out << QStringLiteral("Tracks: %1, total length %2.").arg(plan.tracks.size()).arg(durationText(plan.totalSeconds()));
        out << sizeLines(QStringLiteral("Disc"), QStringLiteral("disc"), outcome.discBytes);
        // Without a planned total there is nothing to tell, and the percentage below would divide
        // by zero.
        if (outcome.planned.total() > 0)
            out << QStringLiteral("Told before the title was muxed: %1 bytes; pictures %2% of the disc.")
                       .arg(outcome.planned.total())
                       .arg(100.0 * double(outcome.planned.pictures) / double(outcome.planned.total()), 0, 'f', 1);
        if (!outcome.spillMs.isEmpty()) {
            // The largest spill speaks for all tracks, since one sentence covers the whole title.
            // Below 0.05 ms it counts as none, which matches the single decimal printed further
            // down: 0.04 would read "0.0 ms", while 0.06 is told as "0.1 ms".
            double most = 0;
            for (double ms : outcome.spillMs)
                most = std::max(most, ms);
            // A 24-bit pair may hold the last sample of one track and the first of the next.
            if (most < 0.05 && outcome.pairedStarts.isEmpty())
                out << QStringLiteral("Gapless: one title, one chapter per track, each chapter's cell holding its own "
                                      "track's audio and nothing of the track before.");
            else if (most < 0.05)
                out << QStringLiteral("Gapless: one title, one chapter per track, each chapter's cell holding its own "
                                      "track's audio, except that %1.")
                           .arg(pairedStartText(outcome.pairedStarts, plan.format().sampleRate));
            else
                out << QStringLiteral("Gapless: one title, one chapter per track; at most %1 ms of audio from the end of a "
                                      "track lies in the first VOBU of the next chapter.")
                           .arg(most, 0, 'f', 1);
        }
        for (const QString &n : outcome.notes)
            out << QStringLiteral("Note: ") + n;
        if (!outcome.checks.isEmpty())
            out << QStringLiteral("Verification:");
        for (const QString &c : outcome.checks)
            out << QStringLiteral("  ") + c;
    } else {
        out << outcome.error;
        // The tool is named only when it left output to show, so a failure without any ends with
        // the error and the notes.
        if (!outcome.toolOutput.isEmpty()) {
            out << QStringLiteral("Last output of %1:").arg(outcome.tool);
            for (const QString &l : outcome.toolOutput)
                out << QStringLiteral("  ") + l;
        }
        for (const QString &n : outcome.notes)
            out << QStringLiteral("Note: ") + n;
    }
    // Closes the summary of a good build and of a failed one alike.
    out << QStringLiteral("Time: %1.").arg(durationText(elapsedSeconds));
    return out;
}

QStringList imageSummaryLines(const ImageOutcome &outcome)
{
    QStringList out;
    if (outcome.ok) {
        out << QStringLiteral("The image %1 is written and checked.").arg(outcome.image);
        out << sizeLines(QStringLiteral("Image"), QStringLiteral("image"), outcome.imageBytes);
        out << QStringLiteral("Image check:");
        for (const QString &c : outcome.checks)
            out << QStringLiteral("  ") + c;
    } else {
        // The outcome's error follows a fixed opening here, unlike in detailLines() and
        // burnSummaryLines(), where it stands as a line of its own.
        out << QStringLiteral("No image was written. %1").arg(outcome.error);
        if (!outcome.toolOutput.isEmpty()) {
            out << QStringLiteral("Last output of %1:").arg(outcome.tool);
            for (const QString &l : outcome.toolOutput)
                out << QStringLiteral("  ") + l;
        }
    }
    return out;
}

QStringList burnSummaryLines(const BurnOutcome &outcome)
{
    QStringList out;
    if (outcome.ok) {
        out << QStringLiteral("Burned and verified: the disc in %1 holds the album, byte for byte as the image.")
                   .arg(outcome.device);
        for (const QString &c : outcome.checks)
            out << QStringLiteral("  ") + c;
        // Success ends here; everything below words a failure.
        return out;
    }
    out << outcome.error;
    if (!outcome.toolOutput.isEmpty()) {
        out << QStringLiteral("Last output of %1:").arg(outcome.tool);
        for (const QString &l : outcome.toolOutput)
            out << QStringLiteral("  ") + l;
    }
    return out;
}

QString burnProgressText(double fraction, double secondsLeft)
{
    // The percentage is cut, not rounded, so 0.999 reads "99%" and "100%" waits for the full
    // fraction.
    QString text = QStringLiteral("Disc: %1% done").arg(int(fraction * 100));
    // A negative secondsLeft leaves the time out; zero still prints "about 0:00 left".
    if (secondsLeft >= 0)
        text += QStringLiteral(", about %1 left").arg(durationText(secondsLeft));
    return text;
}

QString terminalLine(const QString &line, int maxChars)
{
    QString out = line;
    // Characters are replaced one for one, so the length stays the same. Newlines, tabs and escape
    // characters are control characters too: the text stays on one line and cannot send the
    // terminal a command sequence.
    for (QChar &c : out) {
        const QChar::Category cat = c.category();
        // Other_Format holds the bidirectional overrides that reorder what a terminal shows.
        if (cat == QChar::Other_Control || cat == QChar::Other_Format || c == QChar::LineSeparator
            || c == QChar::ParagraphSeparator)
            c = QLatin1Char('?');
    }
    // A limit under 40 turns the shortening off, as the note alone would take up most of the room.
    if (out.size() > maxChars && maxChars >= 40) {
        // A third of the room goes to the end of the line; the start gets what the note leaves
        // over.
        const qsizetype keepEnd = maxChars / 3;
        auto note = [&](qsizetype keepStart) {
            return QStringLiteral(" [... %1 characters ...] ").arg(out.size() - keepStart - keepEnd);
        };
        // The note's length depends on the count it holds; fit it from a first guess.
        const qsizetype keepStart = maxChars - keepEnd - note(maxChars - keepEnd - 30).size();
        // With 1000 characters and a limit of 300, keepEnd is 100 and the guess of 170 gives a
        // 26-character note, so keepStart is 174. The line becomes 174 + 26 + 100 = 300
        // characters, and the note counts 726 left out. The note has to be worded before out is
        // replaced, because it reads the full length from it.
        out = out.left(keepStart) + note(keepStart) + out.right(keepEnd);
    }
    return out;
}

namespace {

void printLine(const QString &line)
{
    // Paths, track names and tool output all pass here, so the cleaning is done at this one place
    // and the callers need not think of it.
    std::fputs(terminalLine(line).toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    // Flushed after each line, so that progress shows at once even when standard output is a pipe
    // or a file and would be buffered.
    std::fflush(stdout);
}

class TextObserver : public DiscRunObserver
{
public:
    void step(const QString &text) override
    {
        // printLine() writes the text and the newline in separate calls; the lock keeps steps
        // reported from different threads from mixing.
        std::lock_guard lock(m_mutex);
        printLine(text);
    }

private:
    std::mutex m_mutex;
};

// Image steps, and the progress in steps of ten per cent.
class TextImageObserver : public ImageObserver
{
public:
    void step(const QString &text) override { printLine(text); }
    void progress(double fraction) override
    {
        // Cut to whole tenths and printed only when higher than the last: 0.37 prints "30%", a
        // jump from 0.1 to 0.45 prints "40%" alone, and a fraction that stays or falls back prints
        // nothing. As m_tenth starts at 0, no "0%" appears.
        const int tenth = int(fraction * 10);
        if (tenth > m_tenth) {
            m_tenth = tenth;
            printLine(QStringLiteral("Image: %1%").arg(tenth * 10));
        }
    }

private:
    int m_tenth = 0;
};

// Burn steps, and the progress in steps of ten per cent with the time left.
class TextBurnObserver : public BurnObserver
{
public:
    void step(const QString &text) override { printLine(text); }
    void progress(double fraction, double secondsLeft) override
    {
        const int tenth = int(fraction * 10);
        if (tenth > m_tenth) {
            m_tenth = tenth;
            // Passes the whole tenth instead of the fraction, so the line reads "30% done" and not
            // "37% done"; the time left is the one reported with this call.
            printLine(burnProgressText(tenth / 10.0, secondsLeft));
        }
    }

private:
    int m_tenth = 0;
};

// Why the disc in the writer cannot take a disc, before the long work; empty when it can.
QString burnTargetProblem(const BurnRequest &burn)
{
    RunControl control;
    // Both exceptions become text, so the caller has a single test to make: any non-empty answer
    // stops the run before the build.
    try {
        return mediumProblem(burn.device, readMedium(burn.device, burn.options, control), -1);
    } catch (const MuxError &e) {
        return e.message();
    } catch (const Cancelled &) {
        return QStringLiteral("Stopped.");
    }
}

// Writes the built disc (the image at imagePath, when there is one) onto the DVD; the exit status.
int burnInTextMode(const BurnRequest &burn, const QString &discFolder, const QString &label, const QString &imagePath,
                   const ImageOptions &imageOptions)
{
    TextBurnObserver observer;
    RunControl control;
    // Without an image the folder is burned, and only then do the label and imageOptions matter;
    // an existing image is burned as it is.
    const BurnOutcome outcome = imagePath.isEmpty()
                                    ? burnDisc(discFolder, label, burn.device, burn.options, imageOptions, observer, control)
                                    : burnImage(imagePath, burn.device, burn.options, observer, control);
    for (const QString &l : burnSummaryLines(outcome))
        printLine(l);
    return outcome.ok ? 0 : 1;
}

} // namespace

int runTextMode(const QString &scriptPath, bool run, const DiscRunOptions &options, const QString &imagePath,
                const ImageOptions &imageOptions, const BurnRequest &burn)
{
    const PlanCheck check = loadPlan(scriptPath);
    if (!check.ok()) {
        printLine(check.error());
        return 1;
    }
    const AlbumPlan &plan = *check;
    for (const QString &l : planLines(plan))
        printLine(l);
    // Status 2 marks a plan that was shown but not built, apart from 1 for a failure and 0 for
    // success.
    if (!run) {
        printLine(QStringLiteral("Nothing built: add -run to build this disc."));
        return 2;
    }
    // Works on a copy, since the helper and the inputs are filled in here. The helper comes from
    // the build's options and replaces one set in imageOptions.
    ImageOptions imageRun = imageOptions;
    imageRun.helper = options.helper;
    // Null, not empty, means that no image is wanted: an empty but non-null path still counts as a
    // request and has to pass imageTargetProblem().
    if (!imagePath.isNull()) {
        // Refused before the long work, not after it.
        imageRun.inputs << buildInputs(plan, scriptPath);
        const QString problem = imageTargetProblem(imagePath, plan.destination, imageRun.inputs);
        if (!problem.isEmpty()) {
            printLine(QStringLiteral("No image can be written. %1 Nothing was built.").arg(problem));
            return 1;
        }
    }
    // The disc in the writer is looked at before the build starts, so an unusable one costs no
    // encoding time.
    if (!burn.device.isEmpty()) {
        const QString problem = burnTargetProblem(burn);
        if (!problem.isEmpty()) {
            printLine(QStringLiteral("No disc can be written. %1 Nothing was built.").arg(problem));
            return 1;
        }
    }
    // Measures the build alone; the time for the image and the burn is not part of the summary.
    QElapsedTimer timer;
    timer.start();
    TextObserver observer;
    RunControl control;
    const DiscRunOutcome outcome = runDisc(plan, options, observer, control);
    for (const QString &l : summaryLines(plan, outcome, timer.elapsed() / 1000.0))
        printLine(l);
    if (!outcome.ok)
        return 1;
    // Without an image the status is that of the build, or of a burn made straight from the built
    // folder.
    if (imagePath.isNull())
        return burn.device.isEmpty() ? 0
                                     : burnInTextMode(burn, outcome.destination, volumeLabel(plan.projectName), {}, imageRun);
    TextImageObserver imageObserver;
    RunControl imageControl;
    const ImageOutcome image = writeDiscImage(outcome.destination, imagePath, volumeLabel(plan.projectName), imageRun,
                                              imageObserver, imageControl);
    for (const QString &l : imageSummaryLines(image))
        printLine(l);
    // A failed image also cancels the burn; the disc folder built before it is not touched here.
    if (!image.ok)
        return 1;
    // The label and path come from the image's outcome, so the burn uses what was really written.
    return burn.device.isEmpty() ? 0 : burnInTextMode(burn, outcome.destination, image.label, image.image, imageRun);
}

} // namespace corvala::mux
