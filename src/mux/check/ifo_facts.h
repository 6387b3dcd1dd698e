#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "mux/input/result.h"

namespace corvala::mux {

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

// Reads the IFO facts in this process; libdvdread's ifoOpen may crash on a corrupt IFO, so callers run
// it in a helper process (readIfoFacts, or the walk's helper).
Result<IfoFacts> readIfoFactsHere(const QString &discFolder);

// The facts as bytes, so that they can come back from another process.
QByteArray encodeIfoFacts(const Result<IfoFacts> &facts);
Result<IfoFacts> decodeIfoFacts(const QByteArray &bytes);

// Reads the IFO facts of a disc folder in a process of helper (see runIsolated); the error says why
// libdvdread could not.
Result<IfoFacts> readIfoFacts(const QString &helper, const QString &discFolder);

// The helper's side of readIfoFacts: the disc folder in UTF-8.
inline constexpr char kIfoFactsCall[] = "ifo-facts";
QByteArray ifoFactsEntry(const QByteArray &request, int sharedFd);

} // namespace corvala::mux
