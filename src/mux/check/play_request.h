#pragma once

#include "mux/input/album_plan.h"
#include "mux/input/mux_error.h"
#include "mux/input/result.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/title_plan.h"

#include <QByteArray>
#include <QDataStream>
#include <QString>

#include <optional>

namespace corvala::mux {

// What the helper that plays a disc is asked: playDisc's arguments, as bytes.
struct PlayRequest
{
    QString discFolder;
    TitlePlan title;
    std::optional<AudioDigests> digests;
    bool exactChapterStarts = false;
    std::optional<AlbumPlan> scanPlan; // PlayOptions::scanPlan
    bool compareSources = false;
    bool readFacts = false; // PlayOptions::readFacts
};

QByteArray encodePlayRequest(const PlayRequest &request);
Result<PlayRequest> decodePlayRequest(const QByteArray &bytes);

// A failure as it crosses from the helper: all of it, its tool and whether a check found it included.
void writeFailure(QDataStream &out, const std::optional<MuxError> &failure);
std::optional<MuxError> readFailure(QDataStream &in);

} // namespace corvala::mux
