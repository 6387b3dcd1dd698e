#pragma once

#include "fixtures/temp_folder.h"
#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

namespace corvala::test {

// ffmpeg's encoder arguments for Dolby Digital and for DTS.
inline const QStringList kAc3 = {"-c:a", "ac3"};
inline const QStringList kDts = {"-c:a", "dca", "-strict", "-2"};

// seconds of pink noise (a different one per seed) encoded by ffmpeg; empty when ffmpeg fails.
QByteArray encodeNoise(const QStringList &codec, int channels, int rate, double seconds, int seed);

// An album of Dolby Digital or DTS files (ending "ac3" or "dts"), one plain picture each, planned from
// its muxer script into dir/disc/VIDEO_TS.
struct CodedAlbum
{
    CodedAlbum(const QString &ending, bool pal, const QList<QByteArray> &tracks);
    // Builds the planned disc with corvala-mux's engine, checked when verify is set.
    corvala::mux::DiscRunOutcome build(bool verify) const;

    TempFolder dir;
    QString destination;
    QList<QByteArray> files;
    corvala::mux::PlanCheck plan = corvala::mux::fail(QStringLiteral("not planned"));
};

} // namespace corvala::test
