/*
 * Draws repeatable random albums that put track boundaries close to video frame boundaries.
 * generateAlbum() takes the format from kind and everything else from one seeded generator, so
 * adding or reordering a draw changes the albums of existing seeds. text() describes an album in
 * one line.
 */
#include "generated_album.h"

#include "mux/input/album_plan.h"

#include <QRandomGenerator>
#include <QStringList>

namespace corvala::test {

using namespace corvala::mux;

QString GeneratedAlbum::text() const
{
    QStringList lengths;
    for (const AlbumTrack &t : tracks)
        lengths << QString::number(t.samples) + (t.subtitle ? QStringLiteral("+sub") : QString());
    return QStringLiteral("%1/%2 %3%4: %5")
        .arg(sampleRate / 1000).arg(bits).arg(pal ? "PAL" : "NTSC", detailed ? ", detailed" : "")
        .arg(lengths.join(QLatin1Char(' ')));
}

GeneratedAlbum generateAlbum(quint32 seed, int kind)
{
    // Mixing in kind gives each kind its own sequence for the same seed.
    QRandomGenerator random(seed ^ (quint32(kind) * 0x9E3779B9u));
    GeneratedAlbum album;
    // kind / 2 picks the format and kind % 2 the standard: 5 is 96/24 NTSC.
    album.sampleRate = kind / 2 == 2 ? 96000 : 48000;
    album.bits = kind / 2 == 0 ? 16 : 24;
    album.pal = kind % 2 == 0;
    album.detailed = random.bounded(3) == 0;
    const FrameRate rate = FrameRate::of(album.pal ? VideoStandard::Pal : VideoStandard::Ntsc);
    const qint64 perFrame = qint64(album.sampleRate) * rate.den; // samples per frame, times rate.num
    // Rounds up to the first sample not before the frame: at 48000 Hz and 30000/1001 frames per
    // second, frame 1 starts at 1601.6, giving sample 1602.
    auto frameStart = [&](qint64 frame) { return (frame * perFrame + rate.num - 1) / rate.num; };
    const qint64 shortest = (kMinTrackFrames * perFrame + rate.num - 1) / rate.num;
    const qint64 longest = 2 * album.sampleRate;

    const int n = 3 + int(random.bounded(3));
    qint64 at = 0; // the next track's first sample
    for (int i = 0; i < n; ++i) {
        qint64 length = shortest;
        switch (random.bounded(4)) {
        case 0: // the shortest
            break;
        case 1:
            length = shortest + random.bounded(longest - shortest);
            break;
        default: { // the next track starts 1 to 10 samples before or after a frame starts
            // Ranges over -10 to -1 and 1 to 10, never 0, so the cut always misses the frame
            // start.
            const qint64 offset = (random.bounded(2) ? 1 : -1) * (1 + random.bounded(10));
            qint64 frame = (at + shortest + random.bounded(longest - shortest)) * rate.num / perFrame;
            // Rounding down to a frame and a negative offset can leave the track too short, so
            // later frames are tried.
            while (frameStart(frame) + offset - at < shortest)
                ++frame;
            length = frameStart(frame) + offset - at;
        }
        }
        AlbumTrack t{length, {}};
        if (random.bounded(2) == 0) {
            const double seconds = double(length) / album.sampleRate;
            // Reaches 1.2 times the track's length, so about one subtitle in six starts after its
            // track's end.
            const double start = random.bounded(seconds * 1.2);
            t.subtitle = std::pair{start, start + 0.1 + random.bounded(1.5)};
        }
        album.tracks << t;
        at += length;
    }
    return album;
}

} // namespace corvala::test
