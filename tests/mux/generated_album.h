#pragma once

#include "album_fixture.h"

#include <QString>

namespace corvala::test {

// The album formats and standards, as generateAlbum() numbers them: 48/16, 48/24, 96/24, each PAL
// then NTSC.
inline constexpr int kAlbumKinds = 6;

// An album drawn from a seed: three to five tracks, each at random length, 1 to 10 samples either
// side of a video frame's start, or the shortest a chapter may be; subtitles at random, some past
// their track's end; the detailed picture or plain ones.
struct GeneratedAlbum
{
    int sampleRate = 0;
    int bits = 0;
    bool pal = true;
    bool detailed = false;
    QList<AlbumTrack> tracks;

    // "96/24 PAL, detailed: 288001 287997 288002+sub".
    QString text() const;
};

GeneratedAlbum generateAlbum(quint32 seed, int kind);

} // namespace corvala::test
