#pragma once

// The IFO tables' fields that the walk does not follow, checked before it: the management tables of
// VIDEO_TS.IFO, the title set's of VTS_01_0.IFO, against the album plan and the files' real sectors.

#include "mux/stream/title_plan.h"

#include <QString>
#include <QStringList>

#include <dvdread/ifo_types.h>

namespace corvala::mux {

// The sectors each file of the disc takes (0 for a file it does not have).
struct DiscFileSectors
{
    quint32 vmgIfo = 0, vmgVob = 0, vmgBup = 0;
    quint32 vtsIfo = 0, vtsVobs = 0, vtsBup = 0;
};

// The VIDEO_TS folder of a disc folder (holding VIDEO_TS, or VIDEO_TS itself).
QString videoTsFolder(const QString &discFolder);

// The sectors of the files of the VIDEO_TS folder.
DiscFileSectors fileSectors(const QString &videoTsFolder);

// Where the title set and the files of its set start, in sectors from VIDEO_TS.IFO, as the IFOs give them.
struct IfoPlaces
{
    quint32 vmgVob = 0;   // the VMG's menu VOB; 0 for none
    quint32 vmgBup = 0;   // the last sectors of the VMG hold its BUP
    quint32 vtsIfo = 0;
    quint32 vtsVobs = 0;
    quint32 vtsBup = 0;
};
IfoPlaces ifoPlaces(const ifo_handle_t &vmg, const ifo_handle_t &vts, const DiscFileSectors &files);

// The title's audio stream attributes: LPCM of its word length, rate and channels, or Dolby Digital
// or DTS (quantization 3, "dynamic range control") at 48 kHz with its channels.
audio_attr_t audioAttributes(const TitlePlan &title);

// Every field of both IFOs against what title and the files make of it; throws the first fault. The
// program chain's navigation (cells, programs, chapters, times, maps) is checkTables' and the walk's.
void checkIfoTables(const ifo_handle_t &vmg, const ifo_handle_t &vts, const TitlePlan &title,
                    const DiscFileSectors &files, QStringList &checks);

} // namespace corvala::mux
