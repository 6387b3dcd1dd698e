/*
 * Plays a finished disc in a helper process and brings back what was found. playDisc packs the
 * request and waits in runIsolated; in the helper, playDiscEntry unpacks it, playHere reads the
 * tables, walks the title and checks what the walk met, and encodeReport packs the result for
 * decodeReport. A fault found by playHere travels as data in PlayReport. The two processes share
 * one page, where the helper writes the walk's progress and playDisc reads it. The cancel flag and
 * the progress callback stay on the calling side.
 */
#include "mux/check/disc_play.h"

#include "mux/check/check_fault.h"
#include "mux/check/disc_walk.h"
#include "mux/check/nav_checks.h"
#include "mux/check/play_request.h"
#include "mux/check/title_scan.h"
#include "mux/check/title_tables.h"
#include "mux/input/isolated_call.h"
#include "mux/stream/audio_units.h"
#include "mux/stream/lpcm.h"
#include "platform/unique_fd.h"

#include <QDataStream>
#include <QFile>
#include <QLocale>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace corvala::mux {

namespace {

QString thousands(qint64 v)
{
    return QLocale(QLocale::English).toString(v);
}

// Shared with the child: how far the walk has got.
struct PlayProgress
{
    // Atomic, as one process writes them while the other reads without a lock.
    std::atomic<qint64> played{0};
    std::atomic<qint64> total{0};
};

// The audio a player delivers: as long as the album, and equal to it with digests.
void checkPlayedAudio(const Walk &w, AudioDigest &digest, const TitlePlan &title,
                      const std::optional<AudioDigests> &digests)
{
    const int n = int(title.tracks.size());
    const qint64 expected = audioUnits(title).streamBytes;
    if (w.audioBytes != expected)
        fault(QStringLiteral("a player plays %1 sample frames, the album has %2%3")
                  .arg(audioStreamSample(title, w.audioBytes))
                  .arg(title.totalSamples)
                  .arg(title.paddingSamples ? QStringLiteral(" and %1 of padding").arg(title.paddingSamples)
                                            : QString()));
    if (digests) {
        const AudioDigests played = digest.result();
        // The longer list sets the count, so a block that only one side has is a difference too.
        // value() gives a default for it, which is why both sizes are tested as well.
        for (int b = 0; b < std::max(played.blocks.size(), digests->blocks.size()); ++b) {
            if (played.blocks.value(b) == digests->blocks.value(b) && b < played.blocks.size()
                && b < digests->blocks.size())
                continue;
            // A block begins where the one before it ends; past the end of the list, the expected
            // length of the stream is used.
            const qint64 from = audioStreamSample(title, b == 0 ? 0 : played.ends.value(b - 1, expected));
            const qint64 to = audioStreamSample(title, played.ends.value(b, expected));
            int k = 0;
            // Ends at the last track that begins at or before the difference, so the fault names
            // the track it starts in. With tracks at 0, 480000 and 960000, from = 528000 gives the
            // second, and at 48000 Hz the text says 1.00 s.
            for (int i = 0; i < n; ++i)
                if (title.tracks[i].firstSample <= from)
                    k = i;
            const TitleTrack &tt = title.tracks[k];
            fault(QStringLiteral("the audio a player plays differs from the album's between %1 and %2 s of the "
                                 "track (sample frames %3 to %4 of the title)")
                      .arg(double(from - tt.firstSample) / title.sampleRate, 0, 'f', 2)
                      .arg(double(std::min(to, tt.firstSample + tt.samples) - tt.firstSample) / title.sampleRate, 0,
                           'f', 2)
                      .arg(from)
                      .arg(to),
                  tt.number);
        }
    }
}

// The chapter keys: each lands on its own cell and starts with the audio the walk met there.
void checkChapterKeys(Player &player, const Walk &w, const TitlePlan &title, bool exactChapterStarts, PlayReport &r)
{
    const int n = int(title.tracks.size());
    // Only a 24-bit LPCM pair may bring one sample of the track before.
    const int group = title.audioKind == TrackAudioKind::Lpcm ? lpcmGroupFrames(title.bits) : 1;
    qint64 missed = 0, before = 0;
    QList<int> paired; // keys that start with the one sample of the track before in their first pair
    for (int k = 1; k <= n; ++k) {
        const QPair<int, qint64> key = player.chapterKey(k);
        const TitleTrack &tt = title.tracks[k - 1];
        if (key.first != k)
            fault(QStringLiteral("its chapter key lands on cell %1 instead of cell %2").arg(key.first).arg(k), tt.number);
        if (key.second != w.firstAudioPts[k - 1])
            fault(QStringLiteral("its chapter key starts with other audio than its cell holds"), tt.number);
        // Above 0 the cell begins after the track's first sample, below 0 it begins with audio of
        // the track before. A track at sample 1001 whose cell starts at 1000 gives -1; with a
        // group of 2 that is allowed and the track goes into paired.
        const qint64 offset = audioStreamSample(title, w.cellAudio[k - 1]) - tt.firstSample;
        if (exactChapterStarts && offset > 0)
            fault(QStringLiteral("its chapter key misses the track's first %1 sample frames (%2 ms): the cell "
                                 "before holds them")
                      .arg(offset)
                      .arg(double(offset) * 1000.0 / title.sampleRate, 0, 'f', 1),
                  tt.number);
        if (exactChapterStarts && -offset >= group)
            fault(QStringLiteral("its chapter key plays %1 sample frames (%2 ms) of the track before first")
                      .arg(-offset)
                      .arg(double(-offset) * 1000.0 / title.sampleRate, 0, 'f', 1),
                  tt.number);
        // Kept for each key, since without exactChapterStarts larger offsets are not faults but
        // are measured and told in the sentence below.
        r.chapterKeyOffset << offset;
        if (offset < 0 && -offset < group)
            paired << tt.number;
        // Both begin at 0, so each holds the largest distance on its own side: offsets of 480 and
        // -96 leave missed at 480 and before at 96.
        missed = std::max(missed, offset);
        before = std::max(before, -offset);
    }
    auto ms = [&](qint64 frames) { return QString::number(double(frames) * 1000.0 / title.sampleRate, 'f', 0); };
    QString start = QStringLiteral("starts with the track's first sample");
    // Three wordings for keys that start elsewhere: on both sides, only late, only early. An early
    // start within one group still counts as exact and is left to pairedStartText.
    if (missed > 0 || before >= group)
        start = QStringLiteral("starts %1").arg(
            missed > 0 && before >= group
                ? QStringLiteral("up to %1 ms into the track or up to %2 ms before it").arg(ms(missed), ms(before))
            : missed > 0 ? QStringLiteral("up to %1 ms into the track (the cell before holds the rest)").arg(ms(missed))
                         : QStringLiteral("up to %1 ms before the track, in the track before").arg(ms(before)));
    else if (!paired.isEmpty())
        start += QStringLiteral(", except that ") + pairedStartText(paired, title.sampleRate);
    r.checks << QStringLiteral("Every chapter key lands on its track's cell and %1.").arg(start);
}

// The scan's outcome: its first fault, else what its end found.
ScanOutcome scanOutcome(const Player &player, TitleScan &scan)
{
    ScanOutcome s;
    try {
        // A scan that stopped at a fault is not finished, as it saw the title only in part. The
        // caught fault goes into s.failure, so the walk's own results still reach the caller.
        if (player.scanFault())
            throw *player.scanFault();
        scan.finish(s.report);
    } catch (const MuxError &e) {
        s.failure = e;
    }
    return s;
}

PlayReport playHere(const QString &discFolder, const TitlePlan &title, const std::optional<AudioDigests> &digests,
                    bool exactChapterStarts, const PlayOptions &options, PlayProgress *progress)
{
    // r fills step by step; when a fault ends the try block, it keeps the facts and sentences
    // gathered so far beside the failure.
    PlayReport r;
    try {
        if (options.readFacts) {
            const Result<IfoFacts> facts = readIfoFactsHere(discFolder);
            if (!facts)
                fault(facts.error());
            r.facts = *facts;
        }
        const QByteArray path = QFile::encodeName(discFolder);
        const TitleTables t = readTitleTables(discFolder, title, r.checks);
        if (progress)
            progress->total = t.vobSectors;
        std::unique_ptr<TitleScan> scan;
        if (options.scanPlan)
            scan = std::make_unique<TitleScan>(*options.scanPlan, title, options.compareSources);
        Player player(path, t, title, scan.get(), progress ? &progress->played : nullptr);
        QList<qint64> cuts;
        for (int i = 1; i < title.tracks.size(); ++i)
            cuts << audioStreamByte(title, title.tracks[i].firstSample);
        AudioDigest digest(cuts);
        const Walk w = player.play(digest);
        checkPlayedAudio(w, digest, title, digests);
        r.chapters = w.chapters;
        r.samples = audioStreamSample(title, w.audioBytes);
        r.vobus = int(w.vobus.size());
        r.checks << QStringLiteral("Played from first play to the end as a player would: %1 chapters, %2 VOBUs each "
                                   "once and in order, %3 samples%4, with no still, pause or wait, and the stop after "
                                   "the last track.")
                        .arg(w.chapters)
                        .arg(thousands(r.vobus))
                        .arg(thousands(r.samples))
                        .arg(digests ? QStringLiteral(", equal to the album") : QString());
        checkNavigation(w, t, title, r.checks);
        checkChapterKeys(player, w, title, exactChapterStarts, r);
        // Comes last, so a fault of the walk, the navigation or the chapter keys leaves r.scan
        // empty and is the one reported.
        if (scan)
            r.scan = scanOutcome(player, *scan);
    } catch (const MuxError &e) {
        r.failure = e;
    }
    return r;
}

QByteArray encodeReport(const PlayReport &r)
{
    // decodeReport must read the same fields in the same order and with the same widths; scan and
    // facts each follow a flag that says whether they are there. cancelled is left out, as
    // playDisc sets it itself.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    writeFailure(out, r.failure);
    out << r.checks << qint32(r.chapters) << r.samples << qint32(r.vobus) << r.chapterKeyOffset << r.scan.has_value();
    if (r.scan) {
        writeFailure(out, r.scan->failure);
        out << r.scan->report.checks << r.scan->report.spillMs << r.scan->report.maxVideoBuffer
            << r.scan->report.maxAudioBuffer;
    }
    out << r.facts.has_value();
    if (r.facts)
        out << encodeIfoFacts(*r.facts);
    return bytes;
}

std::optional<PlayReport> decodeReport(const QByteArray &bytes)
{
    QDataStream in(bytes);
    PlayReport r;
    qint32 chapters = 0, vobus = 0;
    bool scanned = false;
    r.failure = readFailure(in);
    in >> r.checks >> chapters >> r.samples >> vobus >> r.chapterKeyOffset >> scanned;
    if (scanned) {
        ScanOutcome s;
        s.failure = readFailure(in);
        in >> s.report.checks >> s.report.spillMs >> s.report.maxVideoBuffer >> s.report.maxAudioBuffer;
        r.scan = s;
    }
    bool hasFacts = false;
    in >> hasFacts;
    if (hasFacts) {
        QByteArray facts;
        in >> facts;
        Result<IfoFacts> f = decodeIfoFacts(facts);
        if (!f)
            return std::nullopt;
        r.facts = *f;
    }
    // One test at the end is enough: QDataStream keeps its first error, so an answer cut short
    // shows here and none of its values are used.
    if (in.status() != QDataStream::Ok)
        return std::nullopt;
    r.chapters = chapters;
    r.vobus = vobus;
    return r;
}

} // namespace

QByteArray playDiscEntry(const QByteArray &request, int sharedFd)
{
    Result<PlayRequest> q = decodePlayRequest(request);
    if (!q)
        throw MuxError(q.error());
    // Without a descriptor or a mapping the disc is still played, only with no progress.
    void *page = sharedFd < 0 ? MAP_FAILED
                              : ::mmap(nullptr, sizeof(PlayProgress), PROT_READ | PROT_WRITE, MAP_SHARED, sharedFd, 0);
    PlayOptions options;
    options.scanPlan = q->scanPlan ? &*q->scanPlan : nullptr;
    options.compareSources = q->compareSources;
    options.readFacts = q->readFacts;
    return encodeReport(playHere(q->discFolder, q->title, q->digests, q->exactChapterStarts, options,
                                 page == MAP_FAILED ? nullptr : static_cast<PlayProgress *>(page)));
}

PlayReport playDisc(const QString &helper, const QString &discFolder, const TitlePlan &title,
                    const std::optional<AudioDigests> &digests, bool exactChapterStarts, int timeoutMs,
                    const PlayOptions &options)
{
    // The helper's progress, in a page both processes map.
    const UniqueFd shared(::memfd_create("corvala-play-progress", MFD_CLOEXEC));
    // A new memfd is empty and must get its size before use, since touching a mapped page beyond
    // the file's end raises SIGBUS. A failure at any of these steps only costs the progress.
    void *page = shared.valid() && ::ftruncate(shared.get(), sizeof(PlayProgress)) == 0
                     ? ::mmap(nullptr, sizeof(PlayProgress), PROT_READ | PROT_WRITE, MAP_SHARED, shared.get(), 0)
                     : MAP_FAILED;
    PlayProgress *progress = page == MAP_FAILED ? nullptr : new (page) PlayProgress;
    const auto unmap = qScopeGuard([&] {
        if (progress)
            ::munmap(page, sizeof(PlayProgress));
    });
    bool stopped = false; // the helper was ended by a cancel
    IsolatedCall call;
    call.name = kPlayDiscCall;
    PlayRequest request{discFolder, title, digests, exactChapterStarts, std::nullopt, options.compareSources,
                        options.readFacts};
    // The plan itself goes into the request, since a pointer means nothing in the other process.
    if (options.scanPlan)
        request.scanPlan = *options.scanPlan;
    call.request = encodePlayRequest(request);
    call.timeoutMs = timeoutMs;
    call.sharedFd = progress ? shared.get() : -1;
    if (options.cancel || options.progress)
        call.keepGoing = [&] {
            // total is 0 until the helper has read the title's tables; testing it also avoids a
            // division by zero.
            if (options.progress && progress && progress->total > 0)
                options.progress(std::min(1.0, double(progress->played) / double(progress->total)));
            // Tells a helper ended by a cancel from one that crashed or ran out of time, as
            // neither brings an answer.
            stopped = options.cancel && options.cancel->load();
            return !stopped;
        };
    // In a helper process: libdvdread and libdvdnav may crash on a damaged disc.
    const Result<QByteArray> result = runIsolated(helper, call);
    std::optional<PlayReport> r = result ? decodeReport(*result) : std::nullopt;
    // An answer that was still read whole counts even after a cancel.
    if (!r && stopped) {
        PlayReport cancelled;
        cancelled.cancelled = true;
        cancelled.failure = MuxError::foundByCheck(QStringLiteral("the check was cancelled"));
        return cancelled;
    }
    // Covers both a call that failed, with its own text, and an answer that decodeReport could not
    // read.
    if (!r) {
        PlayReport failed;
        failed.failure = MuxError::foundByCheck(QStringLiteral("playing the disc with libdvdnav %1")
                                                    .arg(result ? QStringLiteral("gave no answer") : result.error()));
        return failed;
    }
    // The last poll may have come before the walk's end, so the full fraction is reported once
    // more; after a fault it is not.
    if (r->ok() && options.progress)
        options.progress(1.0);
    return *r;
}

} // namespace corvala::mux
