#pragma once

// The title's program chain and the tables that place its cells and VOBUs, as VTS_01_0.IFO gives
// them; read before the walk, which follows them, and checked against the plan's one title.

#include "mux/stream/title_plan.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <dvdread/ifo_types.h>

namespace corvala::mux {

// A cell of the program chain: the fields that change playback.
struct CellEntry
{
    quint32 first = 0;
    quint32 last = 0;
    quint32 lastVobu = 0;     // where its last VOBU starts
    quint32 firstIlvuEnd = 0; // where its first interleaved unit ends; 0 without
    int stillTime = 0;
    int commands = 0;
    int blockMode = 0;
    int blockType = 0;
    bool interleaved = false;
    bool stillVobus = false; // playback mode 1: each VOBU a still
    bool restricted = false;
    int vobId = 0;
    int cellId = 0;
    dvd_time_t time{};
};

struct TitleTables
{
    int vmgChapters = 0;
    int stillTime = 0;
    int playbackMode = 0;
    quint32 prohibited = 0;
    int nextPgc = 0, prevPgc = 0, upPgc = 0;
    QList<QByteArray> pre, post;
    int cellCommands = 0;
    dvd_time_t time{};
    QList<int> programMap;
    QList<QPair<int, int>> chapters; // program chain and program of each chapter
    QList<CellEntry> cells;
    struct Address
    {
        int vob = 0, cell = 0;
        quint32 first = 0, last = 0;
    };
    QList<Address> addresses;
    QList<quint32> vobuMap;
    int timeUnit = 0;
    QList<quint32> timeMap;
    quint32 timeMapsLastByte = 0; // the time map table's own end
    quint32 timeMapsEnd = 0;      // where its maps end: its last byte, as they are
    qint64 vobSectors = 0;
};

// Reads the title's tables and checks them and every other IFO field (checkIfoTables); throws the
// first fault.
TitleTables readTitleTables(const QString &discFolder, const TitlePlan &title, QStringList &checks);

} // namespace corvala::mux
