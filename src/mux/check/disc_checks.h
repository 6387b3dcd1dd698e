#pragma once

#include "mux/input/album_plan.h"
#include "mux/stream/audio_digest.h"
#include "mux/stream/title_plan.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <optional>

namespace corvala::mux {

struct CheckReport
{
    bool ok = false;
    QStringList checks; // one sentence per check that passed
    QString failure;    // the first fault, naming the track when one is concerned
    QList<double> spillMs; // per boundary: audio of track n-1 inside cell n, n = 2..tracks
    double maxVideoBuffer = 0; // peak decoder buffer fill as a fraction of its limit
    double maxAudioBuffer = 0;
};

// Proves what the build summary claims about a finished disc (the folder holding VIDEO_TS, or
// VIDEO_TS itself): IFO equal to BUP, the title's layout and cell flags through libdvdread, then
// every pack of the title in cell order: LPCM packets, the continuous audio against the sources,
// video frames and clock, chapter points, sub-pictures inside their tracks, decoder buffers.
// Then plays the disc as a player does (see playDisc), comparing the audio played with digests
// when given. progress gets the fraction of the title read; cancel is polled.
CheckReport checkDisc(const QString &discFolder, const AlbumPlan &plan, const TitlePlan &title,
                      const std::atomic<bool> *cancel = nullptr, const std::function<void(double)> &progress = {},
                      const std::optional<AudioDigests> &digests = std::nullopt);

// What the checks need from the IFO files, read through libdvdread.
struct IfoCell
{
    quint32 firstSector = 0;
    quint32 lastSector = 0;
    bool seamless = false;
    bool stcDiscontinuity = false;
};

struct IfoFacts
{
    int titles = 0;
    int chapters = 0;          // of title 1
    int titleSet = 0;          // title 1's title set and its number there
    int titleSetTitle = 0;
    bool firstPlayJumpsToTitle = false;
    QList<QPair<int, int>> chapterPrograms; // per chapter of title 1: program chain and program
    int programChains = 0;
    int programs = 0;
    QList<int> programCells; // first cell of each program
    QList<IfoCell> cells;
    bool selectsAudioZero = false; // a pre-command of the title's program chain sets audio stream 0
    bool audioEnabled = false;     // the program chain makes audio stream 0 available
    int audioStreams = 0;
    int audioFormat = -1;      // 4: LPCM
    int quantization = -1;     // 0: 16 bit, 2: 24 bit
    int sampleFrequency = -1;  // 0: 48 kHz, 1: 96 kHz
    int channels = -1;         // count minus one
    int videoFormat = -1;      // 0: NTSC, 1: PAL
    int aspect = -1;           // 0: 4:3
    int subPictureStreams = 0;
    bool subPictureEnabled = false; // the program chain enables sub-picture stream 0
};

// Reads the IFO facts of a disc folder; nullopt with error set when libdvdread cannot read them.
std::optional<IfoFacts> readIfoFacts(const QString &discFolder, QString *error);

} // namespace corvala::mux
