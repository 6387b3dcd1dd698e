#pragma once

#include "mux/build_plan.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace corvala::mux {

class ChildRegistry;

struct VerifyReport
{
    bool ok = false;
    QStringList checks; // what was checked and found right, one sentence each
    QString failure;    // the first thing found wrong
};

// Checks a finished disc folder (the folder that holds VIDEO_TS) against its plan with libdvdread:
// one title, a chapter and a cell per track, LPCM attributes equal to the sources, a sub-picture
// stream where subtitles exist, each cell within one video frame of its track, whole LPCM sample
// groups with matching headers in every pack; then decodes every chapter's audio with ffmpeg and
// compares it with its WAV sample by sample.
VerifyReport verifyDisc(const QString &discFolder, const BuildPlan &plan, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children = nullptr,
                        const std::atomic<bool> *cancel = nullptr,
                        const std::function<void(int track, double fraction)> &progress = {},
                        const QList<QByteArray> &sourceHashes = {});

// MD5 of a track's audio as the disc must give it back decoded: the WAV's data chunk in its own
// little-endian order, then the zero frame of an odd 24-bit track. Empty when the file cannot be read.
QByteArray sourceAudioMd5(const WavInfo &wav);

} // namespace corvala::mux
