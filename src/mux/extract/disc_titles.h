#pragma once

#include <QList>
#include <QString>

#include <dvdread/dvd_reader.h>

namespace corvala::mux {

// The audio coding of a title's first audio stream.
enum class AudioCoding { Lpcm, Ac3, Dts };

// A run of sectors of a title set's VOBs, both ends included.
struct SectorRange
{
    quint32 first = 0;
    quint32 last = 0;
};

// One chapter (part of title): the cells it plays, in order.
struct ChapterCells
{
    QList<SectorRange> cells;
};

// One title of the disc as the IFOs describe it: where its chapters lie and which audio it plays.
struct DiscTitle
{
    int number = 0;   // 1-based, as the title search table counts it
    int titleSet = 0; // VTS number
    AudioCoding coding = AudioCoding::Lpcm;
    int subStream = 0; // private stream 1 sub-stream id: 0xA0.., 0x80.. or 0x88..
    int bits = 0;      // LPCM word length as the title set's audio attributes give it
    QList<ChapterCells> chapters;
};

// What the IFOs of a disc tell about its titles and its name.
struct DiscTitles
{
    QString name; // the disc's title: volume label of an image, else the name of the folder holding VIDEO_TS
    QList<DiscTitle> titles;
    QByteArray providerName; // VIDEO_TS.IFO's 32 bytes at 0x40
};

// Reads the IFOs of the disc that dvd opened from the path disc (a VIDEO_TS folder, the folder above
// it, or an ISO image). Throws MuxError naming the file or the table that cannot be read.
DiscTitles readDiscTitles(dvd_reader_t *dvd, const QString &disc);

// The disc's name made safe for a file name: no separators or control characters, no leading dots.
QString safeFileTitle(const QString &name);

} // namespace corvala::mux
