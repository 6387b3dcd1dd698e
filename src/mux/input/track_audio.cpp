/*
 * Puts a track's audio format into words: the name of its kind, and a line with the sample rate,
 * the sample size or channel mode, and the bit rate of coded audio.
 */
#include "mux/input/track_audio.h"

namespace corvala::mux {

QString audioKindName(TrackAudioKind kind)
{
    switch (kind) {
    case TrackAudioKind::DolbyDigital: return QStringLiteral("Dolby Digital");
    case TrackAudioKind::Dts: return QStringLiteral("DTS");
    default: return QStringLiteral("LPCM");
    }
}

QString TrackAudio::formatText() const
{
    if (isLpcm())
        return QStringLiteral("%1 kHz %2-bit %3")
            .arg(sampleRate / 1000)
            .arg(bits)
            .arg(channels == 2 ? QStringLiteral("stereo") : QStringLiteral("%1 channels").arg(channels));
    // Both tables are indexed by channelMode as the stream codes it, so their order must not
    // change.
    static const char *const ac3Modes[8] = {"1+1", "1/0", "2/0", "3/0", "2/1", "3/1", "2/2", "3/2"};
    static const char *const dtsModes[10] = {"1/0", "1+1", "2/0", "2/0 sum-difference", "2/0 Lt/Rt", "3/0", "2/1", "3/1", "2/2", "3/2"};
    QString mode;
    // A mode outside its table falls back to a count. channels includes the LFE, which is added
    // again below, so 6 with LFE gives "5 channels+LFE".
    if (coding == Coding::DolbyDigital && channelMode >= 0 && channelMode < 8)
        mode = QLatin1String(ac3Modes[channelMode]);
    else if (coding == Coding::Dts && channelMode >= 0 && channelMode < 10)
        mode = QLatin1String(dtsModes[channelMode]);
    else
        mode = QStringLiteral("%1 channels").arg(channels - (lfe ? 1 : 0));
    // Divided as a double to keep the fraction: 754500 gives 754.5.
    const QString rate = bitRate > 0 ? QStringLiteral("%1 kbit/s").arg(bitRate / 1000.0) : QStringLiteral("no fixed bit rate");
    return QStringLiteral("%1 %2 kHz %3%4 %5")
        .arg(audioKindName(kind()))
        .arg(sampleRate / 1000.0)
        .arg(mode, lfe ? QStringLiteral("+LFE") : QString(), rate);
}

} // namespace corvala::mux
