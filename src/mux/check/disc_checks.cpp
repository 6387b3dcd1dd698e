/*
 * Holds a finished disc to its plan and returns sentences on what passed; the first fault is
 * thrown instead. checkDisc compares the backups itself, then has playDisc read the tables, walk
 * the title and scan its packs in a helper process. What comes back is judged in order: the play's
 * own failure, the title's shape, its streams, its seamless cells and last the scan.
 * checkTitleShape must run before checkSeamlessCells, which indexes the cells without asking how
 * many there are.
 */
#include "mux/check/disc_checks.h"

#include "mux/check/check_fault.h"
#include "mux/check/disc_play.h"
#include "mux/check/ifo_tables.h"
#include "mux/stream/ps_muxer.h"

#include <QDir>
#include <QFile>

#include <memory>

namespace corvala::mux {

namespace {

// Time for the walk as a player: a minute, and a second for every 20 MB of the title.
int playTimeoutMs(const QString &discFolder)
{
    // Sizes come from the directory alone. 4 GB give 60000 + 200000 ms, or 4 minutes 20 seconds;
    // without a matching file the minute remains. The limit of an hour is applied in 64 bits,
    // before the value is narrowed to int.
    qint64 bytes = 0;
    const QDir folder(videoTsFolder(discFolder));
    for (const QFileInfo &f : folder.entryInfoList({QStringLiteral("VTS_01_*.VOB")}, QDir::Files))
        bytes += f.size();
    return int(std::min<qint64>(60000 + bytes / 20000, 3600000));
}

// A file that cannot be opened is a fault of its own, so two missing files never pass as two equal
// empty ones.
void compareBackup(const QString &folder, const QString &stem)
{
    QFile ifo(folder + QLatin1Char('/') + stem + QStringLiteral(".IFO"));
    QFile bup(folder + QLatin1Char('/') + stem + QStringLiteral(".BUP"));
    if (!ifo.open(QIODevice::ReadOnly))
        fault(QStringLiteral("%1.IFO cannot be read").arg(stem));
    if (!bup.open(QIODevice::ReadOnly))
        fault(QStringLiteral("%1.BUP cannot be read").arg(stem));
    if (ifo.readAll() != bup.readAll())
        fault(QStringLiteral("%1.BUP differs from %1.IFO").arg(stem));
}

// The title, its chapters, program chain, programs and cells: one of each per track.
void checkTitleShape(const IfoFacts &f, const TitlePlan &title, QStringList &checks)
{
    // The counts below are held to n: three tracks need three chapters, programs and cells. The
    // sizes of chapterPrograms and cells are settled here, before the loop below and
    // checkSeamlessCells index them.
    const int n = int(title.tracks.size());
    if (f.titles != 1)
        fault(QStringLiteral("the disc has %1 titles instead of one").arg(f.titles));
    if (f.chapters != n || f.chapterPrograms.size() != n)
        fault(QStringLiteral("the title has %1 chapters instead of %2").arg(f.chapters).arg(n));
    if (f.titleSet != 1 || f.titleSetTitle != 1)
        fault(QStringLiteral("the title is not the first of title set 1"));
    checks << QStringLiteral("One title with %1 chapters; first play starts it.").arg(n);

    if (f.programChains != 1 || f.programs != n || f.cells.size() != n)
        fault(QStringLiteral("the title set has %1 program chains, the title %2 programs and %3 cells instead of "
                             "one chain and %4 programs and cells")
                  .arg(f.programChains)
                  .arg(f.programs)
                  .arg(f.cells.size())
                  .arg(n));
    for (int i = 0; i < n; ++i) {
        // value(i) gives 0 past the end of the list, which is never i + 1, so a programCells that
        // is too short ends as a fault and not as a bad index.
        if (f.programCells.value(i) != i + 1)
            fault(QStringLiteral("its program does not start at cell %1").arg(i + 1), title.tracks[i].number);
        // Both numbers count from 1: the third track needs (1, 3).
        if (f.chapterPrograms[i] != qMakePair(1, i + 1))
            fault(QStringLiteral("its chapter does not point at program %1").arg(i + 1), title.tracks[i].number);
    }
    checks << QStringLiteral("One program chain with one program and one cell per track; chapter n plays "
                             "program n.");
}

// The streams the title offers: audio stream 0 selected, LPCM of the sources, the video standard, subtitles.
void checkStreamAttributes(const IfoFacts &f, const AlbumPlan &plan, const TitlePlan &title, QStringList &checks)
{
    if (!f.audioEnabled)
        fault(QStringLiteral("the title's program chain does not make audio stream 0 available"));
    if (!f.selectsAudioZero)
        fault(QStringLiteral("the title does not select audio stream 0 before it plays"));
    checks << QStringLiteral("The title makes audio stream 0 available and selects it before it plays.");

    const TrackAudio &fmt = plan.format();
    if (f.audioStreams != 1)
        fault(QStringLiteral("the disc has %1 audio streams instead of one").arg(f.audioStreams));
    // The wanted attributes come from the title in libdvdread's own type and are compared field by
    // field; the text of plan.format() serves only the sentences.
    const audio_attr_t want = audioAttributes(title);
    if (f.audioFormat != want.audio_format || f.quantization != want.quantization
        || f.sampleFrequency != want.sample_frequency || f.channels != want.channels)
        fault(QStringLiteral("the disc's audio attributes do not describe %1")
                  .arg(fmt.isLpcm() ? fmt.formatText() + QStringLiteral(" LPCM") : fmt.formatText()));
    checks << QStringLiteral("Audio stream: %1, as the sources.")
                  .arg(fmt.isLpcm() ? QStringLiteral("LPCM ") + fmt.formatText() : fmt.formatText());

    const bool pal = plan.standard == VideoStandard::Pal;
    const QString standard = pal ? QStringLiteral("PAL") : QStringLiteral("NTSC");
    if (f.videoFormat != (pal ? 1 : 0) || f.aspect != 0)
        fault(QStringLiteral("the disc's video is not %1 4:3").arg(standard));
    checks << QStringLiteral("Video: %1 4:3.").arg(standard);

    bool subtitles = false;
    // One track with a subtitle is enough to need the stream; with none, the sub-picture facts are
    // not looked at.
    for (const TitleTrack &t : title.tracks)
        subtitles = subtitles || t.subtitle.has_value();
    if (subtitles) {
        if (f.subPictureStreams < 1 || !f.subPictureEnabled)
            fault(QStringLiteral("the disc has no sub-picture stream although subtitles are shown"));
        checks << QStringLiteral("A sub-picture stream for the subtitles.");
    }
}

void checkSeamlessCells(const IfoFacts &f, const TitlePlan &title, QStringList &checks)
{
    const int n = int(title.tracks.size());
    // The first cell has none before it to join, so the flags count from the second on. A title of
    // one track has no seam and adds no sentence.
    for (int i = 1; i < n; ++i) {
        if (!f.cells[i].seamless)
            fault(QStringLiteral("its cell is not marked seamless"), title.tracks[i].number);
        if (f.cells[i].stcDiscontinuity)
            fault(QStringLiteral("its cell is marked with a clock break (STC discontinuity)"), title.tracks[i].number);
    }
    if (n > 1)
        checks << QStringLiteral("Cells 2 to %1 are seamless with no clock break.").arg(n);
}

// Every pack of the title, as the walk played it.
void takeScan(const PlayReport &play, CheckReport &report)
{
    if (!play.scan)
        fault(QStringLiteral("the title's packs were not scanned"));
    // The scan's fault travels inside the report of an otherwise good play. It is thrown before
    // the figures are read, since a scan that failed may have filled them only in part.
    if (play.scan->failure)
        throw *play.scan->failure;
    const CheckReport &scanned = play.scan->report;
    report.checks << scanned.checks;
    report.spillMs = scanned.spillMs;
    report.maxVideoBuffer = scanned.maxVideoBuffer;
    report.maxAudioBuffer = scanned.maxAudioBuffer;
    report.checks << play.checks;
}

} // namespace

CheckReport checkDisc(const QString &helper, const QString &discFolder, const AlbumPlan &plan, const TitlePlan &title,
                      const std::atomic<bool> *cancel, const std::function<void(double)> &progress,
                      const std::optional<AudioDigests> &digests)
{
    CheckReport report;
    const QString folder = videoTsFolder(discFolder);
    // The backups are compared first and in this process, so one that differs is reported without
    // the long walk.
    compareBackup(folder, QStringLiteral("VIDEO_TS"));
    compareBackup(folder, QStringLiteral("VTS_01_0"));
    report.checks << QStringLiteral("VIDEO_TS.BUP and VTS_01_0.BUP equal their IFO files byte for byte.");

    // The walk as a player checks every IFO field before it plays, and scans every pack it plays,
    // so the disc is read once. Each cell holds its own track: a chapter key must start with the
    // track's first sample. The facts below say in the summary what the walk has held.
    PlayOptions options;
    options.scanPlan = &plan;
    options.compareSources = !digests; // with digests the walk has compared the audio already
    options.cancel = cancel;
    options.progress = progress;
    options.readFacts = true;
    const PlayReport play = playDisc(helper, discFolder, title, digests, true, playTimeoutMs(discFolder), options);
    // The failure goes first because facts and scan may be unset when the play broke off.
    if (play.failure)
        throw *play.failure;
    if (!play.facts)
        fault(QStringLiteral("the IFO facts were not read"));
    const IfoFacts &facts = *play.facts;
    checkTitleShape(facts, title, report.checks);
    checkStreamAttributes(facts, plan, title, report.checks);
    checkSeamlessCells(facts, title, report.checks);
    takeScan(play, report);
    return report;
}

} // namespace corvala::mux
