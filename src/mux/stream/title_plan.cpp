/*
 * Lays an album's tracks end to end on one sample clock and derives video frames, GOPs and
 * subtitle times from it. planTitle() makes two passes: the first adds up samples and sets chapter
 * frames, the second needs the following chapter or the title's frame count to close each track,
 * cut it into GOPs and fit its subtitle. Subtitles that stay visible also claim palette entries.
 * The paired-start functions work on a finished plan.
 */
#include "mux/stream/title_plan.h"

#include "mux/stream/lpcm.h"
#include "mux/stream/sub_picture.h"

#include <QStringList>

#include <algorithm>

namespace corvala::mux {

namespace {

void addSubtitleColour(TitlePlan &title, quint32 rgb)
{
    // Entries 0 and 1 are taken, so subtitle colours start at 2. The count can pass 14, so the
    // search is capped at the slots that exist.
    const auto used = title.palette.begin() + 2;
    if (std::find(used, used + std::min(title.subtitleColours, 14), rgb) != used + std::min(title.subtitleColours, 14))
        return;
    if (title.subtitleColours < 14)
        title.palette[size_t(2 + title.subtitleColours)] = rgb;
    ++title.subtitleColours;
}

} // namespace

TitlePlan planTitle(const AlbumPlan &plan)
{
    TitlePlan title;
    title.rate = FrameRate::of(plan.standard);
    const TrackAudio &fmt = plan.format();
    title.audioKind = fmt.kind();
    title.sampleRate = fmt.sampleRate;
    title.bits = fmt.bits;
    title.channels = fmt.channels;
    title.codedFrameBytes = fmt.codedFrameBytes;
    title.codedFrameSamples = fmt.codedFrameSamples;

    // frameOfSample() uses the title's frame rate and sample rate, so both must be set before this
    // loop.
    for (const TrackPlan &t : plan.tracks) {
        TitleTrack tt;
        tt.number = t.number;
        tt.firstSample = title.totalSamples;
        tt.samples = t.audio.frames;
        tt.chapterFrame = title.frameOfSample(tt.firstSample);
        title.totalSamples += tt.samples;
        title.tracks.append(tt);
    }
    const int group = fmt.isLpcm() ? lpcmGroupFrames(fmt.bits) : 1; // coded tracks are whole frames
    // Only the title's end is padded, not each track. With groups of 2, a total of 5 gives (2 - 1)
    // % 2 = 1, and a total of 4 gives 2 % 2 = 0 instead of a whole extra group.
    title.paddingSamples = (group - title.totalSamples % group) % group;
    title.totalFrames = std::max<qint64>(1, title.rate.framesFor(title.totalSamples, fmt.sampleRate));

    // Frames of the shortest VOBU inside a cell: 0.4 s.
    const qint64 minGop = (qint64(2) * title.rate.num + 5 * title.rate.den - 1) / (5 * title.rate.den);
    for (int i = 0; i < title.tracks.size(); ++i) {
        TitleTrack &tt = title.tracks[i];
        tt.endFrame = i + 1 < title.tracks.size() ? title.tracks[i + 1].chapterFrame : title.totalFrames;

        // GOPs as even as possible, none longer than kMaxGopFrames; each but the cell's last lasts at
        // least 0.4 s, so where even ones would be shorter the last takes what is left.
        const qint64 n = tt.frames();
        // Rounded up; n must be at least 1, or n / k would divide by zero. With minGop 10, 32
        // frames give k = 3 and lengths 11, 11, 10; 16 frames give k = 2, but 8 is too short, so
        // they become 10 and 6.
        const qint64 k = (n + kMaxGopFrames - 1) / kMaxGopFrames;
        const bool even = n / k >= minGop;
        qint64 at = tt.chapterFrame;
        for (qint64 g = 0; g < k; ++g) {
            const int len = even ? int(n / k + (g < n % k ? 1 : 0)) : g + 1 < k ? int(minGop) : int(n - (k - 1) * minGop);
            title.gops.append(TitleGop{at, len, i});
            at += len;
        }

        const TrackPlan &t = plan.tracks[i];
        if (!t.subtitle)
            continue;
        // Times count from the track's first sample; the subtitle ends where the next chapter starts.
        const qint64 trackStart = title.sampleTime(tt.firstSample);
        // A chapter frame is rounded down and can begin before this track's last sample ends, so
        // the earlier of the two times counts.
        const qint64 limit = std::min(title.sampleTime(tt.firstSample + tt.samples), title.frameTime(tt.endFrame));
        const SubtitleSpan span{trackStart + qint64(t.subtitle->startSeconds * 90000.0 + 0.5),
                                trackStart + qint64(t.subtitle->endSeconds * 90000.0 + 0.5)};
        // A sub-picture shows for at least one delay unit: one that starts nearer the end would outlast its track.
        if (span.start + kSubPictureDelayTicks > limit || span.end <= span.start) {
            tt.subtitleFate = SubtitleFate::LeftOut;
        } else if (span.end > limit) {
            tt.subtitleFate = SubtitleFate::Cut;
            tt.subtitle = SubtitleSpan{span.start, limit};
        } else {
            tt.subtitleFate = SubtitleFate::Shown;
            tt.subtitle = span;
        }
        if (tt.subtitle)
            addSubtitleColour(title, t.subtitle->textRgb);
    }
    return title;
}

QList<int> pairedStartTracks(const TitlePlan &title)
{
    if (title.audioKind != TrackAudioKind::Lpcm)
        return {};
    const int group = lpcmGroupFrames(title.bits);
    QList<int> out;
    // The first track starts at sample 0 and shares nothing. With 24-bit tracks of 5, 4 and 3
    // samples the starts are 0, 5 and 9, so the second and third are listed.
    for (qsizetype i = 1; i < title.tracks.size(); ++i)
        if (title.tracks[i].firstSample % group != 0)
            out << title.tracks[i].number;
    return out;
}

QString pairedStartText(const QList<int> &tracks, int sampleRate)
{
    QStringList numbers;
    for (int n : tracks)
        numbers << QString::number(n);
    // The list must not be empty, as takeLast() needs an entry. Tracks 2, 5 and 7 read "tracks 2,
    // 5 and 7".
    const QString last = numbers.takeLast();
    const QString which = numbers.isEmpty() ? QStringLiteral("track ") + last
                                            : QStringLiteral("tracks %1 and %2").arg(numbers.join(QStringLiteral(", ")), last);
    return QStringLiteral("at %1 one sample (%2 \u00b5s) of the track before comes first, as it shares %3 first 24-bit "
                          "sample pair")
        .arg(which, QString::number(1e6 / sampleRate, 'f', 1),
             tracks.size() == 1 ? QStringLiteral("its") : QStringLiteral("their"));
}

} // namespace corvala::mux
