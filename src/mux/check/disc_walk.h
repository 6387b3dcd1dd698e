#pragma once

// The walk: plays the disc with libdvdnav as a player with no key pressed does, from first play to
// the stop, and presses the chapter keys; refuses what a player would do wrong on the way and keeps
// what it met for the navigation checks.

#include "mux/check/block_taker.h"
#include "mux/check/title_tables.h"

#include <QByteArray>
#include <QPair>

#include <atomic>
#include <optional>
#include <vector>

#include <dvdnav/dvdnav.h>
#include <dvdread/nav_types.h>

namespace corvala::mux {

constexpr quint32 kNone = 0x3FFFFFFF;   // a search pointer or VOBU link that leads nowhere
constexpr quint32 kOffset = 0x3FFFFFFF; // the sector count of a link; the two high bits are flags

// One VOBU as a player met it.
struct Vobu
{
    quint32 sector = 0; // where the player read it
    int cell = 0;       // index into the cells
    pci_gi_t pci{};
    dsi_gi_t dsi{};
    vobu_sri_t sri{};
    hl_gi_t highlight{};
    sml_pbi_t seamless{};
    synci_t sync{};
    nsml_agli_t angles{};       // PCI: non-seamless angle destinations
    sml_agli_t seamlessAngles{}; // DSI: seamless angle destinations
    bool buttonTables = false;  // PCI: a byte of the button colour or button table set
    qint64 firstVideoPts = -1; // of the first video packet with a time stamp after the navigation pack
    std::vector<qint64> referenceEnds; // the sectors where its first reference pictures end, up to three
};

// What the walk from first play to the stop met.
struct Walk
{
    std::vector<Vobu> vobus;
    QList<qint64> cellAudio;     // per cell: audio bytes played before it
    QList<qint64> firstAudioPts; // per cell: the time stamp of its first audio packet, -1 if none
    // The time stamp of each pack whose audio packet has one, and the pack's sector.
    std::vector<std::pair<qint64, quint32>> audioStamps;
    std::vector<ShownUnit> subPictures; // stream 0's units in stream order
    qint64 audioBytes = 0;
    int chapters = 0;
};

struct NavHandle;

class Player
{
public:
    // scan, when given, gets every block the walk plays; played counts them for the caller's progress.
    Player(const QByteArray &path, const TitleTables &tables, const TitlePlan &title, TitleScan *scan = nullptr,
           std::atomic<qint64> *played = nullptr);

    // The scan's first fault, kept until the walk's own checks are done.
    const std::optional<MuxError> &scanFault() const { return m_scanFault; }

    // From first play to the stop, as a player with no key pressed; throws the first fault.
    Walk play(AudioDigest &digest);

    // Presses chapter key k (1-based): the cell it lands on and the time stamp of the first audio packet
    // (-2 when none comes).
    QPair<int, qint64> chapterKey(int k);

private:
    NavHandle open();
    int playingTrack() const;
    void refuseHold(int32_t event, const uint8_t *buf) const;
    void cellChange(dvdnav_t *nav, const uint8_t *buf, Walk &w, BlockTaker &taker);
    void playBlock(dvdnav_t *nav, uint8_t *buf, bool navPack, Walk &w, BlockTaker &taker);
    void endWalk(Walk &w, BlockTaker &taker);
    void endCell(int cell, quint32 next) const;
    QString leadText() const;
    QString skippedTime(quint32 from, quint32 to) const;

    QByteArray m_path;
    const TitleTables &m_t;
    const TitlePlan &m_title;
    TitleScan *m_scan;
    std::atomic<qint64> *m_played;
    std::optional<MuxError> m_scanFault;
    std::optional<Vobu> m_lastNav;
    // Where the walk is.
    int m_cell = -1;     // index of the cell being played
    quint32 m_next = 0;  // the sector due next
    bool m_inTitle = false;
    qint64 m_blocks = 0;
    qint64 m_limit = 0;  // more blocks than this: the player goes round in circles
};

} // namespace corvala::mux
