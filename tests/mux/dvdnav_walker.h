#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace corvala::test {

// Where a block was met: the title and chapter libdvdnav reports for it.
struct WalkPosition
{
    int title = 0;
    int chapter = 0;
};

// A DVDNAV_CELL_CHANGE on the way, with the first video time stamp that followed it.
struct WalkCell
{
    int cell = 0;
    int program = 0;
    WalkPosition position;
    qint64 cellStart = 0; // 90 kHz from the program chain's start, as libdvdnav's play time gives it
    qint64 block = 0;     // index of the first block after the change
    std::optional<qint64> firstVideoPts;
    qint64 lpcmBefore = 0;  // LPCM bytes received before the change
    qint64 codedBefore = 0; // Dolby Digital or DTS bytes received before it
};

// A sub-picture unit as a player shows it.
struct WalkSubPicture
{
    int subStream = 0;
    qint64 pts = 0;
    qint64 start = 0; // 90 kHz
    std::optional<qint64> end;
};

struct Walk
{
    QString error;   // empty when the walk reached the end of the title
    int stops = 0;   // DVDNAV_STOP met
    std::vector<WalkPosition> blocks; // per NAV or data block
    QList<WalkCell> cells;
    QByteArray audio; // the title's LPCM as one stream, in WAV order (little-endian frames)
    QByteArray coded; // the title's Dolby Digital (sub-stream 0x80) or DTS (0x88) frames as one stream
    int codedSubStream = 0;
    int audioBits = 0;
    int audioChannels = 0;
    QList<WalkSubPicture> subPictures;
    qint64 videoPictures = 0;
    int sequenceExtensions = 0;
    int progressiveSequences = 0;

    // The cells met in the given title, in the order played.
    QList<WalkCell> cellsOf(int title) const
    {
        QList<WalkCell> out;
        for (const WalkCell &cell : cells)
            if (cell.position.title == title)
                out << cell;
        return out;
    }
};

// Plays a disc folder with libdvdnav from first play to DVDNAV_STOP or the end of the title,
// handing every NAV and data block to onBlock.
Walk walkDisc(const QString &discFolder,
              const std::function<void(const uchar *block, const WalkPosition &where)> &onBlock = {});

// Plays a disc folder as a player does after the chapter key: libdvdnav's part_play of the title's
// chapter, then on to the end of the title.
Walk playChapter(const QString &discFolder, int chapter);

} // namespace corvala::test
