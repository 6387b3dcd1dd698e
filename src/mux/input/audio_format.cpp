/*
 * Chooses how a track's audio is handled from its file's ending alone, and words what the FLAC
 * signatures prove. checkOneAudioFormat compares kinds across the script and readTrackAudio picks
 * a reader, both through trackAudioKind, so the check and the reading cannot disagree about a
 * file. The two FLAC texts work on a finished plan and split its FLAC tracks by whether they carry
 * a signature.
 */
#include "mux/input/audio_format.h"

#include "mux/input/album_plan.h"
#include "mux/input/coded_audio.h"
#include "mux/input/flac_source.h"

#include <QFileInfo>

namespace corvala::mux {

namespace {

QString kindText(TrackAudioKind kind)
{
    switch (kind) {
    case TrackAudioKind::DolbyDigital: return QStringLiteral("Dolby Digital (AC-3)");
    case TrackAudioKind::Dts: return QStringLiteral("DTS");
    default: return QStringLiteral("LPCM (WAV or FLAC)");
    }
}

} // namespace

TrackAudioKind trackAudioKind(const QString &path)
{
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("ac3"))
        return TrackAudioKind::DolbyDigital;
    if (ext == QLatin1String("dts"))
        return TrackAudioKind::Dts;
    // Takes in unknown endings as well as WAV and FLAC; readTrackAudio then leaves them to the WAV
    // reader to judge.
    return TrackAudioKind::Lpcm;
}

Result<Done> checkOneAudioFormat(const MuxScript &script)
{
    // An empty script passes, since first() below needs a track; checkPlan refuses such a script
    // before it calls this.
    if (script.programs.isEmpty())
        return Done{};
    const ScriptSegment &first = script.segments[script.programs.first().segment];
    const TrackAudioKind kind = trackAudioKind(first.audioFile);
    for (int i = 1; i < script.programs.size(); ++i) {
        const ScriptSegment &seg = script.segments[script.programs[i].segment];
        const TrackAudioKind other = trackAudioKind(seg.audioFile);
        if (other != kind)
            return fail(QStringLiteral("Track 1 (%1) is %2 and track %3 (%4) is %5; one disc title carries one audio "
                                       "format.")
                            .arg(first.name, kindText(kind))
                            .arg(i + 1)
                            .arg(seg.name, kindText(other)));
    }
    return Done{};
}

Result<TrackAudio> readTrackAudio(const QString &path)
{
    switch (trackAudioKind(path)) {
    case TrackAudioKind::DolbyDigital: return readCodedAudioInfo(path, TrackAudio::Coding::DolbyDigital);
    case TrackAudioKind::Dts: return readCodedAudioInfo(path, TrackAudio::Coding::Dts);
    default: break;
    }
    // FLAC shares the LPCM kind with WAV, so both may sit on one disc, and the reader is chosen by
    // a second look at the ending.
    if (QFileInfo(path).suffix().toLower() == QLatin1String("flac"))
        return readFlacInfo(path);
    return readWavInfo(path);
}

QString flacProofText(const AlbumPlan &plan)
{
    int flac = 0, withSignature = 0;
    for (const TrackPlan &t : plan.tracks) {
        flac += t.audio.isFlac() ? 1 : 0;
        withSignature += t.audio.isFlac() && t.audio.hasSignature() ? 1 : 0;
    }
    // Must come first: without FLAC tracks both counts are 0, and the test below would claim proof
    // for every one.
    if (withSignature == 0)
        return {};
    if (withSignature == flac)
        return QStringLiteral("Every FLAC track decoded to the audio its own MD5 signature describes, so the disc's "
                              "audio is proven equal to the masters themselves.");
    return QStringLiteral("%1 of the %2 FLAC tracks decoded to the audio their own MD5 signatures describe, so for "
                          "them the disc's audio is proven equal to the masters themselves.")
        .arg(withSignature)
        .arg(flac);
}

QStringList unsignedFlacNotes(const AlbumPlan &plan)
{
    QStringList notes;
    // Names the tracks flacProofText leaves out: of 3 FLAC tracks with 2 signed, that text says 2
    // of the 3 and this adds one note.
    for (const TrackPlan &t : plan.tracks)
        if (t.audio.isFlac() && !t.audio.hasSignature())
            notes << QStringLiteral("Track %1 (%2): the FLAC file %3 has no MD5 signature; its decoded audio could not "
                                    "be checked against the master.")
                         .arg(t.number)
                         .arg(t.name, t.audio.path);
    return notes;
}

} // namespace corvala::mux
