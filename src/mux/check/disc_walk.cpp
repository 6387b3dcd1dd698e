/*
 * Plays a disc through libdvdnav and throws at the first step where a player would leave the
 * planned order. The loop in play turns libdvdnav's events into cell changes and blocks; m_cell
 * and m_next hold the position, and each one must agree with the cell table. Blocks that pass go
 * to the BlockTaker, whose findings endWalk moves into the Walk once the stop is reached. The
 * chapter keys are tried on separate handles and leave that position alone.
 */
#include "mux/check/disc_walk.h"

#include "mux/check/check_fault.h"

#include <dvdread/nav_read.h>

#include <algorithm>
#include <cstdarg>

namespace corvala::mux {

namespace {

// Drops the messages; without a callback libdvdnav prints its log to the standard streams.
void quietNav(void *, dvdnav_logger_level_t, const char *, va_list) {}
const dvdnav_logger_cb kQuietNav{quietNav};

constexpr int kChapterKeyBlocks = 4096; // how far a chapter key's start is followed for its first audio

} // namespace

// Closes a libdvdnav handle.
struct NavHandle
{
    dvdnav_t *nav = nullptr;
    // Runs on a thrown fault too, so a refused disc does not leave its handle open.
    ~NavHandle()
    {
        if (nav)
            dvdnav_close(nav);
    }
};

// The tables and the title are kept by reference and must outlive the player, while the path is
// copied.
Player::Player(const QByteArray &path, const TitleTables &tables, const TitlePlan &title, TitleScan *scan,
               std::atomic<qint64> *played)
    : m_path(path), m_t(tables), m_title(title), m_scan(scan), m_played(played)
{
}

Walk Player::play(AudioDigest &digest)
{
    NavHandle h = open();
    Walk w;
    BlockTaker taker(m_scan, digest, audioUnits(m_title));
    // Allows the title to be read twice over plus some slack: 100000 sectors give a limit of
    // 210000 blocks.
    m_limit = m_t.vobSectors * 2 + 10000;
    m_cell = -1;
    m_next = 0;
    m_inTitle = false;
    m_blocks = 0;
    uint8_t data[DVD_VIDEO_LB_LEN];
    for (qint64 events = 0;; ++events) {
        // Events are bounded apart from blocks, because a disc whose commands jump in a circle can
        // yield events without a single sector. With a limit of 210000 blocks the loop gives up
        // after 840000 events.
        if (events > 4 * m_limit)
            fault(QStringLiteral("a player does not stop: it keeps going without reaching the end of the album"));
        int32_t event = 0, len = 0;
        uint8_t *buf = data; // a block stays in libdvdnav's cache until given back
        if (dvdnav_get_next_cache_block(h.nav, &buf, &event, &len) != DVDNAV_STATUS_OK)
            fault(QStringLiteral("a player stops with an error%1: %2")
                      .arg(m_cell >= 0 ? QStringLiteral(" in track %1").arg(playingTrack()) : QString(),
                           QString::fromLocal8Bit(dvdnav_err_to_string(h.nav))),
                  playingTrack());
        if (event == DVDNAV_STOP)
            break;
        // Comes before the position checks, so a still or a wait ends the walk here and needs no
        // skip call.
        refuseHold(event, buf);
        if (event == DVDNAV_CELL_CHANGE)
            cellChange(h.nav, buf, w, taker);
        else if (event == DVDNAV_NAV_PACKET || event == DVDNAV_BLOCK_OK)
            playBlock(h.nav, buf, event == DVDNAV_NAV_PACKET, w, taker);
        // libdvdnav may have pointed buf into its own cache. Such a block is returned after
        // playBlock is done, since the taker and the navigation parsing still read from it; if buf
        // still points to data, nothing was lent.
        if (buf != data && (event == DVDNAV_NAV_PACKET || event == DVDNAV_BLOCK_OK))
            dvdnav_free_cache_block(h.nav, buf);
    }
    endWalk(w, taker);
    return w;
}

QPair<int, qint64> Player::chapterKey(int k)
{
    // Each key gets a fresh handle, so the result does not depend on where the walk or an earlier
    // key left the player.
    NavHandle h = open();
    if (dvdnav_part_play(h.nav, 1, k) != DVDNAV_STATUS_OK)
        fault(QStringLiteral("a player cannot press its chapter key: %1")
                  .arg(QString::fromLocal8Bit(dvdnav_err_to_string(h.nav))),
              m_title.tracks[k - 1].number);
    uint8_t buf[DVD_VIDEO_LB_LEN];
    int cell = 0;
    AudioDigest none;
    qint64 bytes = 0;
    // Counts plain blocks, not events or navigation packs, so the bound measures how much of the
    // stream was followed.
    for (int blocks = 0; blocks < kChapterKeyBlocks;) {
        int32_t event = 0, len = 0;
        if (dvdnav_get_next_block(h.nav, buf, &event, &len) != DVDNAV_STATUS_OK || event == DVDNAV_STOP)
            break;
        // Unlike in play, holds are passed over here: libdvdnav repeats a still or a wait until it
        // is skipped, and the loop would not get to the audio.
        if (event == DVDNAV_STILL_FRAME)
            dvdnav_still_skip(h.nav);
        else if (event == DVDNAV_WAIT)
            dvdnav_wait_skip(h.nav);
        else if (event == DVDNAV_CELL_CHANGE && cell == 0)
            cell = reinterpret_cast<const dvdnav_cell_change_event_t *>(buf)->cellN;
        else if (event == DVDNAV_BLOCK_OK) {
            ++blocks;
            const Result<Pack> pack = readPack(buf);
            if (!pack)
                continue;
            // The digest and the byte count are throwaways that takeBlock asks for; the time stamp
            // is what matters, and -2 stands for a block without audio.
            const BlockStamps s = takeBlock(buf, *pack, audioUnits(m_title), none, bytes);
            if (s.audio != -2)
                return {cell, s.audio};
        }
    }
    return {cell, -2};
}

NavHandle Player::open()
{
    NavHandle h;
    if (dvdnav_open2(&h.nav, nullptr, &kQuietNav, m_path.constData()) != DVDNAV_STATUS_OK)
        fault(QStringLiteral("libdvdnav cannot open the disc"));
    dvdnav_set_readahead_flag(h.nav, 1);
    // Makes dvdnav_get_position count from the start of the program chain instead of the current
    // program; playBlock relies on this when it adds the first cell's sector.
    dvdnav_set_PGC_positioning_flag(h.nav, 1);
    return h;
}

// The number of the track being played, 0 before the first.
int Player::playingTrack() const
{
    return m_cell >= 0 ? m_title.tracks[m_cell].number : 0;
}

// A still or a wait: the player holds the sound.
void Player::refuseHold(int32_t event, const uint8_t *buf) const
{
    if (event == DVDNAV_STILL_FRAME) {
        const int length = reinterpret_cast<const dvdnav_still_event_t *>(buf)->length;
        fault(QStringLiteral("a player holds a still of %1 after it: silence until it goes on")
                  .arg(length == 0xFF ? QStringLiteral("no end") : QStringLiteral("%1 s").arg(length)),
              playingTrack());
    }
    if (event == DVDNAV_WAIT)
        fault(QStringLiteral("a player waits for its decoders to empty%1: a gap in the sound")
                  .arg(m_cell >= 0 ? QStringLiteral(" after track %1").arg(playingTrack()) : QString()),
              playingTrack());
}

// The player goes on to a cell: the next one of the title, showing its chapter.
void Player::cellChange(dvdnav_t *nav, const uint8_t *buf, Walk &w, BlockTaker &taker)
{
    const int n = int(m_title.tracks.size());
    int32_t titleNumber = 0, part = 0;
    dvdnav_current_title_info(nav, &titleNumber, &part);
    const auto *e = reinterpret_cast<const dvdnav_cell_change_event_t *>(buf);
    if (titleNumber != 1)
        fault(m_inTitle ? QStringLiteral("after the last track a player goes on to title %1 instead of stopping")
                              .arg(titleNumber)
                        : QStringLiteral("first play leads a player to title %1, not to the album").arg(titleNumber));
    // The old cell is closed before the new one is judged, so a cell left too early is reported as
    // unplayed sectors. It needs m_cell and m_next as they were, before they move on below.
    if (m_cell >= 0)
        endCell(m_cell, m_next);
    // An index from 0, while libdvdnav numbers cells from 1: after the third track m_cell is 2,
    // wanted is 3 and cellN must be 4. After the last track wanted equals n, so a jump back to
    // cell 1 is reported as a repeat.
    const int wanted = m_cell + 1;
    if (e->cellN - 1 != wanted)
        fault(wanted >= n ? QStringLiteral("after the last track a player plays cell %1 (track %2) again instead of "
                                           "stopping")
                                .arg(e->cellN)
                                .arg(e->cellN)
                          : QStringLiteral("after %1 a player plays cell %2 instead of cell %3: the tracks come out "
                                           "of order")
                                .arg(m_cell >= 0 ? QStringLiteral("track %1").arg(playingTrack())
                                                 : QStringLiteral("first play"))
                                .arg(e->cellN)
                                .arg(wanted + 1),
              wanted < n ? m_title.tracks[wanted].number : m_title.tracks.last().number);
    // Each track is one chapter, one program and one cell, so all three numbers must be the same.
    if (part != wanted + 1 || e->pgN != wanted + 1)
        fault(QStringLiteral("a player shows chapter %1 (program %2) while it plays the track").arg(part).arg(e->pgN),
              m_title.tracks[wanted].number);
    m_inTitle = true;
    m_cell = wanted;
    m_next = m_t.cells[m_cell].first;
    taker.cellStart(m_cell);
    ++w.chapters;
}

// A block played: the one due next; a navigation pack's VOBU is kept.
void Player::playBlock(dvdnav_t *nav, uint8_t *buf, bool navPack, Walk &w, BlockTaker &taker)
{
    if (!m_inTitle || m_cell < 0)
        fault(QStringLiteral("a player plays sectors outside the album before it"));
    if (++m_blocks > m_limit)
        fault(QStringLiteral("a player does not stop: it plays the title's sectors over and over"));
    // Inside a VOBU libdvdnav reads on block by block: where it is, is asked at each VOBU's start.
    quint32 sector = m_next;
    // Between navigation packs the sector is taken to be the one due, so a skip or a repeat can
    // show up only at the start of a VOBU.
    if (navPack) {
        uint32_t pos = 0, length = 0;
        dvdnav_get_position(nav, &pos, &length);
        sector = m_t.cells[0].first + pos;
    }
    const int track = playingTrack();
    if (sector != m_next) {
        // With sector 1000 due, arriving at 1012 means that 1000 to 1011 were skipped, and
        // arriving at 990 means that 990 to 999 are heard twice.
        const QString where = QStringLiteral("sectors %1 to %2").arg(std::min(sector, m_next)).arg(std::max(sector, m_next) - 1);
        if (sector > m_next)
            fault(QStringLiteral("a player skips %1 of the track (%2)%3").arg(where, skippedTime(m_next, sector), leadText()),
                  track);
        fault(QStringLiteral("a player plays %1 of the track twice%2").arg(where, leadText()), track);
    }
    m_next = sector + 1;
    taker.block(buf, sector, navPack);
    // Stored once in 1024 blocks, which is enough for progress; relaxed order will do because no
    // other data is published with the count.
    if (m_played && (m_blocks & 1023) == 0)
        m_played->store(m_blocks, std::memory_order_relaxed);
    if (!navPack)
        return;
    // Everything is copied out of the pack, because buf goes back to libdvdnav after this call.
    Vobu v;
    v.sector = sector;
    v.cell = m_cell;
    pci_t pci;
    dsi_t dsi;
    // The PCI data follows the pack header (14 bytes), system header (24), packet header (6) and
    // substream number (1): 45, or 0x2D. Its packet ends at byte 1024, and another 6 + 1 bytes
    // lead to the DSI data at 1031, or 0x407.
    navRead_PCI(&pci, buf + 0x2D);
    navRead_DSI(&dsi, buf + 0x407);
    v.pci = pci.pci_gi;
    v.dsi = dsi.dsi_gi;
    v.sri = dsi.vobu_sri;
    v.highlight = pci.hli.hl_gi;
    v.seamless = dsi.sml_pbi;
    v.sync = dsi.synci;
    v.angles = pci.nsml_agli;
    v.seamlessAngles = dsi.sml_agli;
    // The button colours and the button table follow the highlight's general information.
    const uint8_t *buttons = buf + 0x2D + 0x76;
    // 0x2A0 is 672 bytes: 24 of button colours and 36 buttons of 18 bytes each.
    v.buttonTables = std::any_of(buttons, buttons + 0x2A0, [](uint8_t b) { return b != 0; });
    w.vobus.push_back(v);
    // Set after the position checks, so when one of them fails leadText still describes the VOBU
    // before, whose links brought the player here.
    m_lastNav = v;
}

// The stop: after the last track, with all of it played; what the taker found goes into the walk.
void Player::endWalk(Walk &w, BlockTaker &taker)
{
    const int n = int(m_title.tracks.size());
    if (!m_inTitle)
        fault(QStringLiteral("a player stops before it reaches the album"));
    // Safe to index with m_cell, because m_inTitle is set together with the first cell.
    endCell(m_cell, m_next);
    if (m_cell != n - 1)
        fault(QStringLiteral("a player stops after track %1: the rest of the album is never played").arg(playingTrack()),
              playingTrack());
    // Must come before the results are taken over, two of which are moved out of the taker.
    taker.finish();
    w.audioBytes = taker.audioBytes;
    w.cellAudio = taker.cellAudio;
    w.firstAudioPts = taker.firstAudioPts;
    w.audioStamps = std::move(taker.audioStamps);
    w.subPictures = std::move(taker.subPictures);
    // Both lists run in the order of the navigation packs, so the same index means the same VOBU.
    for (size_t i = 0; i < w.vobus.size() && i < taker.vobuVideo.size(); ++i) {
        w.vobus[i].firstVideoPts = taker.vobuVideo[i];
        w.vobus[i].referenceEnds = taker.referenceEnds.at(i);
    }
    m_scanFault = taker.scanFault;
}

// A cell's last sector reached: the player must have read all of it.
void Player::endCell(int cell, quint32 next) const
{
    const CellEntry &c = m_t.cells[cell];
    // next is one past the last sector read. For a cell of sectors 1000 to 1999, 2000 passes, 1500
    // reports 1500 to 1999 as unplayed, and 2003 reports play up to 2002.
    if (next != c.last + 1)
        fault(next <= c.last ? QStringLiteral("a player leaves its cell at sector %1 and never plays sectors %1 to %2 "
                                              "(%3)%4")
                                   .arg(next)
                                   .arg(c.last)
                                   .arg(skippedTime(next, c.last + 1), leadText())
                             : QStringLiteral("a player plays its cell on to sector %1, past its end at %2")
                                   .arg(next - 1)
                                   .arg(c.last),
              m_title.tracks[cell].number);
}

// What the VOBU that led the player astray said.
QString Player::leadText() const
{
    if (!m_lastNav)
        return {};
    // The whole word is compared with kNone before the flags are masked off: 0x80000010 is printed
    // as 16 sectors.
    return QStringLiteral(": the navigation pack at sector %1 gives the VOBU's end as %2 sectors on and the next "
                          "VOBU as %3 sectors on")
        .arg(m_lastNav->sector)
        .arg(m_lastNav->dsi.vobu_ea)
        .arg(m_lastNav->sri.next_vobu == kNone ? QStringLiteral("none (the cell's end)")
                                               : QString::number(m_lastNav->sri.next_vobu & kOffset));
}

// How much playing time sectors from..to-1 hold, from the VOBUs of the address map.
QString Player::skippedTime(quint32 from, quint32 to) const
{
    // Counts the VOBUs that start in the range, with to left out: for starts at 0, 200 and 400,
    // the range from 150 to 400 gives 250 sectors and 1 VOBU.
    const int vobus = int(std::count_if(m_t.vobuMap.begin(), m_t.vobuMap.end(),
                                        [&](quint32 s) { return s >= from && s < to; }));
    return QStringLiteral("%1 sectors, %2 VOBU%3").arg(to - from).arg(vobus).arg(vobus == 1 ? QString() : QStringLiteral("s"));
}

} // namespace corvala::mux
