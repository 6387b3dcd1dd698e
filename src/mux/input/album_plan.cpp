/*
 * Turns a parsed script into a checked AlbumPlan, stopping at the first fault with a message for
 * the user. checkPlan tests the track count and the kinds of audio first, then opens each track's
 * audio, picture and subtitle bitmap in program order, and only then measures track lengths and
 * estimates the disc's size, which need the finished list. The first track sets the video standard
 * and audio format that the others must match. failureText uses such a plan to put a track's name
 * to an error.
 */
#include "mux/input/album_plan.h"

#include "mux/input/audio_format.h"
#include "mux/input/input_file.h"
#include "mux/input/picture_header.h"

#include <QFileInfo>

namespace corvala::mux {

double AlbumPlan::totalSeconds() const
{
    double s = 0;
    for (const TrackPlan &t : tracks)
        s += t.audio.seconds();
    return s;
}

QSize AlbumPlan::frameSize() const
{
    return standard == VideoStandard::Pal ? QSize(720, 576) : QSize(720, 480);
}

// The fixed codes win over the palette: code 4 is white even if palette entry 4 holds another
// colour.
std::optional<quint32> subtitleColour(int code, const std::array<int, 16> &palette)
{
    // The colours the main window shows for its six codes.
    switch (code) {
    case 4: return 0xFFFFFFu;
    case 2: return 0xFF0000u;
    case 15: return 0xFF8000u;
    case 6: return 0xFF00FFu;
    case 5: return 0x00FF00u;
    case 9: return 0x808080u;
    default: break;
    }
    // The range test must come before the index; a negative entry counts as unset.
    if (code >= 0 && code < 16 && palette[size_t(code)] >= 0)
        return quint32(palette[size_t(code)]);
    return std::nullopt;
}

// 62500 bytes a second is the stills' 0.5 Mbit/s, and 3500 rounds up 2048 / 0.6, about 3413. One
// minute of 48 kHz 16-bit stereo: 11,520,000 bytes of audio become 11,772,934 in packs, stills and
// navigation add 3,960,000, and 64 KiB for the track and 2 MiB for the disc bring the total to
// 17,895,622.
qint64 estimateDiscBytes(const QList<TrackPlan> &tracks)
{
    qint64 total = 0;
    for (const TrackPlan &t : tracks) {
        // LPCM carries 24-bit samples in groups of two frames; coded frames go as they are.
        const qint64 groupFrames = t.audio.bits == 16 ? 1 : 2;
        // Rounds up to whole groups: 5 frames of 24-bit audio count as 6, while 5 of 16-bit audio
        // stay 5.
        const qint64 audio = t.audio.isLpcm()
            ? (t.audio.frames + groupFrames - 1) / groupFrames * groupFrames * t.audio.frameBytes()
            : t.audio.dataBytes();
        // Audio packs carry about 2004 of their 2048 bytes; the stills take at most 0.5 Mbit/s, and a
        // navigation pack opens every 0.6 s. The exact size is known once the stills are encoded.
        total += audio * 2048 / 2004 + qint64(t.audio.seconds() * (62500.0 + 3500.0)) + 64 * 1024;
    }
    return total + 2 * 1024 * 1024;
}

double minTrackSeconds(VideoStandard standard)
{
    // Ten frames last 0.4 s at PAL's 25 frames a second and about 0.334 s at NTSC's 30000/1001.
    return FrameRate::of(standard).seconds(kMinTrackFrames);
}

Result<Done> checkTrackLengths(const AlbumPlan &plan)
{
    const FrameRate rate = FrameRate::of(plan.standard);
    for (const TrackPlan &t : plan.tracks) {
        // frames covered = samples * fps / sampleRate; a track covering kMinTrackFrames whole frame
        // periods always holds that many frame starts of its own, wherever it begins.
        const qint64 minNumerator = qint64(kMinTrackFrames) * t.audio.sampleRate * rate.den;
        // Compared in whole numbers with both sides multiplied out, so no rounding can let a short
        // track pass. At 30000/1001 frames a second and 48 kHz the minimum is 16016 samples; 16015
        // fails, and the message sets 333 ms against 334 ms.
        if (t.audio.frames * rate.num < minNumerator) {
            // Track rounded down, minimum rounded up: the two never read the same.
            const qint64 minSamples = (minNumerator + rate.num - 1) / rate.num;
            const qint64 trackMs = t.audio.frames * 1000 / t.audio.sampleRate;
            const qint64 minMs = (minNumerator * 1000 + qint64(rate.num) * t.audio.sampleRate - 1)
                / (qint64(rate.num) * t.audio.sampleRate);
            return fail(QStringLiteral("Track %1 (%2) lasts %3 ms (%4 samples); every track must last at least %5 ms "
                                  "(%6 samples, %7 video frames) to have a chapter of its own on the disc.")
                .arg(t.number)
                .arg(t.name)
                .arg(trackMs)
                .arg(t.audio.frames)
                .arg(minMs)
                .arg(minSamples)
                .arg(kMinTrackFrames));
        }
    }
    return Done{};
}

PlanCheck checkPlan(const MuxScript &script)
{
    auto bad = [](const QString &why) { return fail(why); };
    if (script.programs.size() > kMaxTracks)
        return bad(QStringLiteral("The script has %1 tracks; a disc holds at most %2.")
                       .arg(script.programs.size()).arg(kMaxTracks));
    if (script.programs.isEmpty())
        return bad(QStringLiteral("The script has no tracks."));
    // Comes before the loop so that mixed kinds are reported before an audio file is opened.
    if (const Result<Done> one = checkOneAudioFormat(script); !one)
        return bad(one.error());
    AlbumPlan plan;
    plan.projectName = script.projectName.trimmed();
    plan.destination = script.destination;
    // first() relies on the empty check above, and a program's segment must already be a valid
    // index into script.segments.
    plan.standard = script.segments[script.programs.first().segment].standard;
    for (int i = 0; i < script.programs.size(); ++i) {
        const ScriptSegment &seg = script.segments[script.programs[i].segment];
        TrackPlan t;
        t.number = i + 1;
        t.name = seg.name;
        const QString who = QStringLiteral("Track %1 (%2)").arg(t.number).arg(seg.name);
        if (seg.standard != plan.standard)
            return bad(QStringLiteral("%1 is %2 while the first track is %3; one disc has one video standard.")
                           .arg(who, seg.standard == VideoStandard::Pal ? QStringLiteral("PAL") : QStringLiteral("NTSC"),
                                plan.standard == VideoStandard::Pal ? QStringLiteral("PAL") : QStringLiteral("NTSC")));
        const Result<TrackAudio> wav = readTrackAudio(seg.audioFile);
        if (!wav)
            return bad(QStringLiteral("%1: %2").arg(who, wav.error()));
        t.audio = *wav;
        // Track 1 has nothing to match, and i > 0 keeps first() off the list while it is still
        // empty.
        if (i > 0 && !t.audio.sameFormat(plan.tracks.first().audio))
            return bad(QStringLiteral("%1 is %2 but track 1 is %3; all tracks of a disc need the same format.")
                           .arg(who, t.audio.formatText(), plan.tracks.first().audio.formatText()));
        t.picture = seg.videoFile;
        if (const Result<Done> usable = checkInputFile(t.picture, QStringLiteral("the picture")); !usable)
            return bad(QStringLiteral("%1: %2").arg(who, usable.error()));
        const QString ext = QFileInfo(t.picture).suffix().toLower();
        if (ext != QLatin1String("bmp") && ext != QLatin1String("dib") && ext != QLatin1String("tga"))
            return bad(QStringLiteral("%1: the picture %2 is not a .bmp, .dib or .tga file.").arg(who, t.picture));
        const Result<PictureHeader> picture = readPictureHeader(t.picture, QStringLiteral("the picture"));
        if (!picture)
            return bad(QStringLiteral("%1: %2").arg(who, picture.error()));
        // The picture's size is only recorded; unlike a subtitle bitmap, it is not held to the
        // frame here.
        t.pictureSize = picture->size;
        if (seg.subPicture) {
            const ScriptSubPicture &sp = *seg.subPicture;
            SubtitlePlan s;
            s.bitmap = sp.file;
            const Result<PictureHeader> bitmap = readPictureHeader(s.bitmap, QStringLiteral("the subtitle bitmap"));
            if (!bitmap)
                return bad(QStringLiteral("%1: %2").arg(who, bitmap.error()));
            const QSize bitmapSize = bitmap->size;
            const QSize frame = plan.frameSize();
            if (bitmapSize.width() > frame.width() || bitmapSize.height() > frame.height())
                return bad(QStringLiteral("%1: the subtitle bitmap %2 is %3 x %4 pixels, larger than the %5 x %6 frame.")
                               .arg(who, s.bitmap)
                               .arg(bitmapSize.width())
                               .arg(bitmapSize.height())
                               .arg(frame.width())
                               .arg(frame.height()));
            // The subtitle's times count in the rate of its own time code, not that of the disc's
            // standard. At 25 frames a second, display frame 50 with a duration of 100 runs from 2
            // s to 6 s.
            const FrameRate tc = FrameRate::of(sp.timeCode);
            s.startSeconds = tc.seconds(sp.displayFrames);
            // Widened to 64 bits before adding, so the sum of the two counts cannot overflow an
            // int.
            s.endSeconds = tc.seconds(qint64(sp.displayFrames) + sp.durationFrames);
            const auto colour = subtitleColour(sp.colour[2], script.palette);
            if (!colour)
                return bad(QStringLiteral("Line %1 of the script: %2 has the subtitle colour %3, which is neither "
                                          "one of the window's colours nor in the palette.")
                               .arg(sp.line).arg(who).arg(sp.colour[2]));
            s.textRgb = *colour;
            s.originX = sp.originX;
            s.originY = sp.originY;
            t.subtitle = s;
        }
        plan.tracks.append(t);
    }
    // Runs after the files of all tracks were read, so a fault in a later file is reported before
    // an earlier track that is too short.
    if (const Result<Done> lengths = checkTrackLengths(plan); !lengths)
        return bad(lengths.error());
    plan.estimatedBytes = estimateDiscBytes(plan.tracks);
    return plan;
}

QString failureText(const MuxError &e, const AlbumPlan &plan)
{
    // Track numbers are 1-based; 0 or a number beyond the list gives a text without a track
    // instead of an index out of range.
    const bool named = e.track() > 0 && e.track() <= plan.tracks.size();
    const QString name = named ? plan.tracks[e.track() - 1].name : QString();
    if (e.isCheckFault())
        return named ? QStringLiteral("Checking the disc, track %1 (%2): %3.").arg(e.track()).arg(name, e.reason())
                     : QStringLiteral("Checking the disc: %1.").arg(e.reason());
    // Name and reason go into one arg() call: chained calls would also fill in a % followed by a
    // digit inside the track's name.
    return named ? QStringLiteral("Track %1 (%2): %3").arg(e.track()).arg(name, e.reason()) : e.reason();
}

} // namespace corvala::mux
