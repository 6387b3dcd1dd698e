#pragma once

// The navigation checks: every navigation pack the walk met against where the VOBUs really are, then
// the playing times, the VOBU address map and the time map. One file per family; each throws the
// first fault it finds.

#include "mux/check/disc_walk.h"
#include "mux/check/title_tables.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>

#include <optional>
#include <vector>

namespace corvala::mux {

constexpr quint32 kSameOrLater = 0x7FFFFFFF; // a sub-picture sync address: this VOBU or a later one
constexpr quint32 kBackward = 0x80000000;    // a sub-picture sync address that points back

// A time in 90 kHz ticks as seconds with three decimals.
QString seconds(qint64 ticks);

// A BCD time of an IFO or a navigation pack, in 90 kHz ticks; -1 when it holds no valid rate. Its
// seconds count whole frames at the nominal rate (30 for NTSC's 29.97).
qint64 bcdTicks(const dvd_time_t &t);

// A VOBU as its navigation pack gives it: where it starts, its time span and its cell.
struct SyncVobu
{
    quint32 sector = 0;
    qint64 start = 0;
    qint64 end = 0;
    int cell = 0;
};

// The walk's VOBUs as the checks look at them: where each should start and end, and each cell's.
struct NavLayout
{
    NavLayout(const Walk &w, const TitleTables &t, const TitlePlan &title);

    // The VOBU among from..to that starts at sector, -1 for none.
    int vobuAt(int from, int to, quint32 sector) const;
    // The VOBUs among from..to playing at time at: the last that starts by then, and the one before it
    // when at falls on their boundary.
    QVarLengthArray<int, 2> playingAt(int from, int to, qint64 at) const;
    // Throws what is wrong with VOBU i's navigation pack.
    [[noreturn]] void wrong(int i, const QString &what) const;

    const Walk &walk;
    const TitleTables &tables;
    const TitlePlan &title;
    const std::vector<Vobu> &vobus;
    qint64 titleEnd = 0;
    QList<int> cellFirst, cellLast; // per cell: its first and last VOBU
    // Where each VOBU should start and end: the plan's GOPs, one VOBU each; else its first picture.
    // Start times rise with the VOBUs.
    std::vector<qint64> vobuStart, vobuEnd;
    bool subtitles = false;
    std::vector<SyncVobu> syncVobus; // for subPictureSync
};

// Each navigation pack (family by family), then the playing times, the VOBU address map and the time
// map; a sentence per family that passed goes to checks.
void checkNavigation(const Walk &w, const TitleTables &t, const TitlePlan &title, QStringList &checks);

// nav_place.cpp: where a pack and its VOBU are in place and time.
void checkPackPlace(const NavLayout &l, int i);
void checkSeamless(const NavLayout &l, int i);
void checkPlainVobu(const NavLayout &l, int i);
void checkPlayingTimes(const NavLayout &l);

// vobu_links.cpp: the VOBU's own end, its reference pictures' and its links to its neighbours.
void checkReferenceEnds(const NavLayout &l, int i);
void checkVobuLinks(const NavLayout &l, int i);

// search_pointers.cpp
void checkSearchPointers(const NavLayout &l, int i);

// sync_addresses.cpp
void checkSyncAddresses(const NavLayout &l, int i);

// address_map.cpp and time_map.cpp
void checkAddressMap(const NavLayout &l);
void checkCellLastVobus(const NavLayout &l);
void checkTimeMap(const NavLayout &l);

// The sub-picture sync address the navigation pack of vobus[i] must give, with units in stream order
// (a unit still on screen when the next comes does not change it): the VOBU holding the unit on screen during this VOBU;
// with none on screen and none coming during it, this VOBU; else the VOBU holding the next unit to
// come. Only within the cell: this VOBU and other cells read 0x7FFFFFFF, and a backward offset carries
// the top bit. Before the first unit dvdauthor takes the second as the next one; before the only unit it
// reads past its list, and nullopt says that any value is taken there. 0 without units.
std::optional<quint32> subPictureSync(const std::vector<SyncVobu> &vobus, const std::vector<ShownUnit> &units, int i);

} // namespace corvala::mux
