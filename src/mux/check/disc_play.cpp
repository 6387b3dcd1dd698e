#include "mux/check/disc_play.h"

#include "mux/check/check_fault.h"
#include "mux/check/dvdread_handle.h"
#include "mux/check/ifo_tables.h"
#include "mux/check/play_request.h"
#include "mux/check/title_scan.h"
#include "mux/input/isolated_call.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/ps_muxer.h"
#include "mux/stream/sub_picture.h"
#include "platform/unique_fd.h"

#include <QDataStream>
#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <sys/mman.h>

#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/nav_read.h>

namespace corvala::mux {

namespace {

void quietNav(void *, dvdnav_logger_level_t, const char *, va_list) {}
const dvdnav_logger_cb kQuietNav{quietNav};

constexpr quint32 kNone = 0x3FFFFFFF;    // a search pointer or VOBU link that leads nowhere
constexpr quint32 kOffset = 0x3FFFFFFF;  // the sector count of a link; the two high bits are flags
constexpr quint32 kSameOrLater = 0x7FFFFFFF; // a sub-picture sync address: this VOBU or a later one
constexpr quint32 kBackward = 0x80000000;    // a sub-picture sync address that points back
// The search pointers' distances in half seconds: fwda from the farthest to the nearest, bwda the other way.
constexpr int kSearchHalfSeconds[19] = {240, 120, 60, 20, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
constexpr int kChapterKeyBlocks = 4096; // how far a chapter key's start is followed for its first audio

QString seconds(qint64 ticks)
{
    return QString::number(double(ticks) / 90000.0, 'f', 3);
}

// A BCD time of an IFO or a navigation pack, in 90 kHz ticks; -1 when it holds no valid rate. Its
// seconds count whole frames at the nominal rate (30 for NTSC's 29.97).
qint64 bcdTicks(const dvd_time_t &t)
{
    auto bcd = [](int b) { return (b >> 4) * 10 + (b & 15); };
    const int rate = t.frame_u >> 6;
    if (rate != 1 && rate != 3)
        return -1;
    const int fps = rate == 1 ? 25 : 30;
    const qint64 frame = rate == 1 ? 3600 : 3003;
    return ((qint64(bcd(t.hour)) * 3600 + bcd(t.minute) * 60 + bcd(t.second)) * fps + bcd(t.frame_u & 0x3F)) * frame;
}

// The IFO fields that change playback.
struct CellEntry
{
    quint32 first = 0;
    quint32 last = 0;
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

struct Tables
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
    qint64 vobSectors = 0;
};

void checkTables(const Tables &t, const TitlePlan &title, QStringList &checks);

// Reads the title's tables and checks them and every other IFO field, before the walk.
Tables readTables(const QString &discFolder, const TitlePlan &title, QStringList &checks)
{
    const DvdPtr dvd = openDvd(discFolder);
    if (!dvd)
        fault(QStringLiteral("libdvdread cannot open the disc folder"));
    const IfoPtr vmg(ifoOpen(dvd.get(), 0));
    const IfoPtr vts(ifoOpen(dvd.get(), 1));
    if (!vmg || !vmg->tt_srpt || vmg->tt_srpt->nr_of_srpts < 1 || !vts || !vts->vts_pgcit
        || vts->vts_pgcit->nr_of_pgci_srp < 1 || !vts->vts_pgcit->pgci_srp[0].pgc || !vts->vts_ptt_srpt
        || vts->vts_ptt_srpt->nr_of_srpts < 1)
        fault(QStringLiteral("the title's IFO tables cannot be read"));
    Tables t;
    t.vmgChapters = vmg->tt_srpt->title[0].nr_of_ptts;
    const pgc_t *pgc = vts->vts_pgcit->pgci_srp[0].pgc;
    t.stillTime = pgc->still_time;
    t.playbackMode = pgc->pg_playback_mode;
    std::memcpy(&t.prohibited, &pgc->prohibited_ops, sizeof t.prohibited);
    t.nextPgc = pgc->next_pgc_nr;
    t.prevPgc = pgc->prev_pgc_nr;
    t.upPgc = pgc->goup_pgc_nr;
    t.time = pgc->playback_time;
    if (const pgc_command_tbl_t *c = pgc->command_tbl) {
        for (int i = 0; i < c->nr_of_pre; ++i)
            t.pre << QByteArray(reinterpret_cast<const char *>(c->pre_cmds[i].bytes), 8);
        for (int i = 0; i < c->nr_of_post; ++i)
            t.post << QByteArray(reinterpret_cast<const char *>(c->post_cmds[i].bytes), 8);
        t.cellCommands = c->nr_of_cell;
    }
    for (int i = 0; i < pgc->nr_of_programs && pgc->program_map; ++i)
        t.programMap << pgc->program_map[i];
    const ttu_t &ttu = vts->vts_ptt_srpt->title[0];
    for (int i = 0; i < ttu.nr_of_ptts; ++i)
        t.chapters << qMakePair(int(ttu.ptt[i].pgcn), int(ttu.ptt[i].pgn));
    for (int i = 0; i < pgc->nr_of_cells && pgc->cell_playback && pgc->cell_position; ++i) {
        const cell_playback_t &c = pgc->cell_playback[i];
        CellEntry e;
        e.first = c.first_sector;
        e.last = c.last_sector;
        e.stillTime = c.still_time;
        e.commands = c.cell_cmd_nr;
        e.blockMode = c.block_mode;
        e.blockType = c.block_type;
        e.interleaved = c.interleaved;
        e.stillVobus = c.playback_mode;
        e.restricted = c.restricted;
        e.vobId = pgc->cell_position[i].vob_id_nr;
        e.cellId = pgc->cell_position[i].cell_nr;
        e.time = c.playback_time;
        t.cells << e;
    }
    if (const c_adt_t *adt = vts->vts_c_adt) {
        const int n = int((adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t));
        for (int i = 0; i < n; ++i) {
            const cell_adr_t &a = adt->cell_adr_table[i];
            t.addresses << Tables::Address{a.vob_id, a.cell_id, a.start_sector, a.last_sector};
        }
    }
    if (const vobu_admap_t *map = vts->vts_vobu_admap) {
        const int n = int((map->last_byte + 1 - VOBU_ADMAP_SIZE) / 4);
        for (int i = 0; i < n; ++i)
            t.vobuMap << map->vobu_start_sectors[i];
    }
    if (const vts_tmapt_t *tm = vts->vts_tmapt; tm && tm->nr_of_tmaps >= 1) {
        t.timeUnit = tm->tmap[0].tmu;
        for (int i = 0; i < tm->tmap[0].nr_of_entries; ++i)
            t.timeMap << tm->tmap[0].map_ent[i];
    }
    const DvdFilePtr vobs(DVDOpenFile(dvd.get(), 1, DVD_READ_TITLE_VOBS));
    t.vobSectors = vobs ? DVDFileSize(vobs.get()) : 0;
    checkTables(t, title, checks);
    checkIfoTables(*vmg, *vts, title, fileSectors(videoTsFolder(discFolder)), checks);
    return t;
}

// The fields of the program chain and its tables that a player follows, against the plan's one title.
void checkTables(const Tables &t, const TitlePlan &title, QStringList &checks)
{
    const int n = int(title.tracks.size());
    const int last = title.tracks.last().number;
    if (t.vmgChapters != n || t.chapters.size() != n)
        fault(QStringLiteral("the title has %1 chapters instead of %2: a player's chapter keys do not match the "
                             "tracks")
                  .arg(t.chapters.size())
                  .arg(n));
    if (t.cells.size() != n || t.programMap.size() != n)
        fault(QStringLiteral("the title's program chain has %1 programs and %2 cells instead of %3 of each")
                  .arg(t.programMap.size())
                  .arg(t.cells.size())
                  .arg(n));
    if (t.playbackMode != 0)
        fault(QStringLiteral("the title's program chain plays its programs in random or shuffled order (playback "
                             "mode %1): a player plays the tracks out of order")
                  .arg(t.playbackMode, 2, 16, QLatin1Char('0')));
    if (t.stillTime != 0)
        fault(QStringLiteral("the title's program chain ends with a still of %1: a player holds the last picture in "
                             "silence before it stops")
                  .arg(t.stillTime == 0xFF ? QStringLiteral("no end") : QStringLiteral("%1 s").arg(t.stillTime)),
              last);
    if (t.prohibited != 0)
        fault(QStringLiteral("the title's program chain forbids user operations: a player refuses keys such as the "
                             "chapter keys"));
    if (t.nextPgc || t.prevPgc || t.upPgc)
        fault(QStringLiteral("the title's program chain links to program chains %1 (next), %2 (previous) and %3 "
                             "(up): a player's keys lead out of the album")
                  .arg(t.nextPgc)
                  .arg(t.prevPgc)
                  .arg(t.upPgc));
    for (const QByteArray &c : t.pre)
        if (uchar(c[0]) != 0x51)
            fault(QStringLiteral("the title's pre-command %1 does more than select the streams: a player does not "
                                 "simply start the first track")
                      .arg(QString::fromLatin1(c.toHex(' '))));
    static const QByteArray kExit("\x30\x01\0\0\0\0\0\0", 8);
    if (t.post.size() != 1 || t.post[0] != kExit)
        fault(QStringLiteral("the title's post-command is %1 instead of Exit: a player does not stop after the last "
                             "track")
                  .arg(t.post.isEmpty() ? QStringLiteral("missing")
                                        : QString::fromLatin1(t.post[0].toHex(' '))),
              last);
    if (t.cellCommands != 0)
        fault(QStringLiteral("the title's program chain holds %1 cell commands: a player runs them between tracks")
                  .arg(t.cellCommands));
    for (int i = 0; i < n; ++i) {
        const int track = title.tracks[i].number;
        if (t.chapters[i] != qMakePair(1, i + 1))
            fault(QStringLiteral("its chapter points at program %1 of program chain %2: a player's chapter key %3 "
                                 "starts another track")
                      .arg(t.chapters[i].second)
                      .arg(t.chapters[i].first)
                      .arg(i + 1),
                  track);
        if (t.programMap[i] != i + 1)
            fault(QStringLiteral("its program starts at cell %1 instead of %2: a player's chapter key starts another "
                                 "track")
                      .arg(t.programMap[i])
                      .arg(i + 1),
                  track);
        const CellEntry &c = t.cells[i];
        if (c.stillTime != 0)
            fault(QStringLiteral("its cell ends with a still of %1: a player holds the picture in silence after the "
                                 "track")
                      .arg(c.stillTime == 0xFF ? QStringLiteral("no end") : QStringLiteral("%1 s").arg(c.stillTime)),
                  track);
        if (c.stillVobus)
            fault(QStringLiteral("its cell is marked as a still per VOBU: a player pauses after every VOBU"), track);
        if (c.commands != 0)
            fault(QStringLiteral("its cell runs cell command %1: a player jumps after the track").arg(c.commands),
                  track);
        if (c.blockMode || c.blockType)
            fault(QStringLiteral("its cell is marked as part of an angle block: a player treats the track as a "
                                 "camera angle"),
                  track);
        if (c.interleaved)
            fault(QStringLiteral("its cell is marked interleaved: a player looks for interleaved units that are not "
                                 "there"),
                  track);
        if (c.restricted)
            fault(QStringLiteral("its cell is marked restricted: a player may refuse to play it"), track);
        if (c.vobId != 1 || c.cellId != i + 1)
            fault(QStringLiteral("its cell is cell %1 of VOB %2 instead of cell %3 of VOB 1").arg(c.cellId).arg(c.vobId).arg(i + 1),
                  track);
        if (c.last < c.first)
            fault(QStringLiteral("its cell ends at sector %1, before it starts at %2: a player plays nothing of the "
                                 "track")
                      .arg(c.last)
                      .arg(c.first),
                  track);
        if (i == 0 && c.first != 0)
            fault(QStringLiteral("its cell starts at sector %1 instead of 0: a player skips the title's first sectors")
                      .arg(c.first),
                  track);
        if (i > 0 && c.first != t.cells[i - 1].last + 1) {
            const quint32 end = t.cells[i - 1].last;
            fault(c.first > end + 1
                      ? QStringLiteral("its cell ends at sector %1, %2 sectors before the next cell starts: a player "
                                       "skips what lies between")
                            .arg(end)
                            .arg(c.first - end - 1)
                      : QStringLiteral("its cell ends at sector %1, inside the next cell: a player plays sectors %2 to "
                                       "%1 twice")
                            .arg(end)
                            .arg(c.first),
                  title.tracks[i - 1].number);
        }
    }
    for (int i = 0; i < n; ++i)
        if (t.cells[i].last >= t.vobSectors)
            fault(QStringLiteral("sector %1 of the title cannot be read (the VOB files end inside its cell): a player "
                                 "stops there")
                      .arg(std::max<qint64>(t.vobSectors, t.cells[i].first)),
                  title.tracks[i].number);
    if (t.cells.last().last + 1 != t.vobSectors)
        fault(QStringLiteral("the last cell ends at sector %1 but the title's VOB files hold %2 sectors: a player "
                             "stops before the end of the last track")
                  .arg(t.cells.last().last)
                  .arg(t.vobSectors),
              last);
    checks << QStringLiteral("The title's program chain plays its %1 programs in order, one cell each, with no still, "
                             "no command but the stream selection and Exit at the end, and no forbidden key; chapter "
                             "n is program n.")
                  .arg(n);
    if (t.addresses.size() != n)
        fault(QStringLiteral("the cell address table lists %1 cells instead of %2: a player that looks a cell up "
                             "there lands elsewhere")
                  .arg(t.addresses.size())
                  .arg(n));
    for (int i = 0; i < n; ++i) {
        const Tables::Address &a = t.addresses[i];
        const CellEntry &c = t.cells[i];
        if (a.vob != 1 || a.cell != i + 1 || a.first != c.first || a.last != c.last)
            fault(QStringLiteral("the cell address table gives its cell as cell %1 of VOB %2 at sectors %3 to %4, "
                                 "the program chain at %5 to %6: a player that looks the cell up there lands "
                                 "elsewhere")
                      .arg(a.cell)
                      .arg(a.vob)
                      .arg(a.first)
                      .arg(a.last)
                      .arg(c.first)
                      .arg(c.last),
                  title.tracks[i].number);
    }
}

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
    qint64 firstVideoPts = -1; // of the first video packet with a time stamp after the navigation pack
    std::vector<qint64> referenceEnds; // the sectors where its first reference pictures end, up to three
};

// What the walk from first play to the stop met.
struct Walk
{
    std::vector<Vobu> vobus;
    QList<qint64> cellLpcm;     // per cell: LPCM bytes played before it
    QList<qint64> firstLpcmPts; // per cell: the time stamp of its first LPCM packet, -1 if none
    // The time stamp of each pack whose LPCM packet has one, and the pack's sector.
    std::vector<std::pair<qint64, quint32>> lpcmStamps;
    std::vector<ShownUnit> subPictures; // stream 0's units in stream order
    qint64 lpcmBytes = 0;
    int chapters = 0;
};

// What a data block brought: its first LPCM packet's time stamp (-1 without one, -2 no LPCM) and
// its first video time stamp (-1 none).
struct BlockStamps
{
    qint64 lpcm = -2;
    qint64 video = -1;
};

// Feeds a pack's LPCM payload to the digest and counts its bytes.
BlockStamps takeBlock(const uchar *block, const Pack &pack, AudioDigest &digest, qint64 &bytes)
{
    BlockStamps s;
    for (const PesPacket &pes : pack.packets) {
        if (pes.streamId == 0xE0 && pes.pts && s.video < 0)
            s.video = *pes.pts;
        if (pes.streamId == 0xBD && pes.subStream == 0xA0 && pes.payloadSize > kLpcmHeaderBytes) {
            const int n = pes.payloadSize - kLpcmHeaderBytes;
            digest.add(reinterpret_cast<const char *>(block + pes.payloadOffset + kLpcmHeaderBytes), n);
            if (s.lpcm == -2)
                s.lpcm = pes.pts ? *pes.pts : -1;
            bytes += n;
        }
    }
    return s;
}

// Closes a libdvdnav handle.
struct NavHandle
{
    dvdnav_t *nav = nullptr;
    ~NavHandle()
    {
        if (nav)
            dvdnav_close(nav);
    }
};

// Finds where a VOBU's first three reference (I or P) pictures end, as its navigation pack gives
// them: each ends at the sector of the last byte before the next picture, GOP, sequence header,
// sequence extension or sequence end start code in the VOBU's video.
class ReferenceEnds
{
public:
    void startVobu()
    {
        m_bytes.clear();
        m_sectors.clear();
        m_scanned = 0;
        m_refOpen = false;
        m_ends.clear();
    }

    // The payload of a video packet in sector.
    void video(const uchar *d, int n, quint32 sector)
    {
        if (m_ends.size() == 3 || n <= 0)
            return;
        m_sectors.emplace_back(m_bytes.size(), sector);
        m_bytes.insert(m_bytes.end(), d, d + n);
        // A start code and the two bytes after it are looked at whole: the last ones wait for more.
        const size_t end = m_bytes.size() >= 5 ? m_bytes.size() - 5 : 0;
        for (size_t i = m_scanned; i < end && m_ends.size() < 3; ++i) {
            const void *one = std::memchr(m_bytes.data() + i + 2, 0x01, end - i);
            if (!one)
                break;
            i = size_t(static_cast<const uchar *>(one) - m_bytes.data()) - 2;
            if (m_bytes[i] != 0 || m_bytes[i + 1] != 0)
                continue;
            const uchar code = m_bytes[i + 3];
            const bool closes = code == 0x00 || code == 0xB3 || code == 0xB8 || code == 0xB7
                                || (code == 0xB5 && (m_bytes[i + 4] >> 4 == 1 || m_bytes[i + 4] >> 4 == 2));
            if (closes && m_refOpen && i > 0) {
                m_ends.push_back(sectorOf(i - 1));
                m_refOpen = false;
            }
            if (code == 0x00) {
                const int type = (m_bytes[i + 5] >> 3) & 7; // picture_coding_type: 1 I, 2 P
                m_refOpen = type == 1 || type == 2;
            }
        }
        m_scanned = std::max(m_scanned, end);
    }

    // The sectors where they end, as many as end inside the VOBU, three at most.
    const std::vector<qint64> &ends() const { return m_ends; }

private:
    qint64 sectorOf(size_t byte) const
    {
        auto it = std::upper_bound(m_sectors.begin(), m_sectors.end(), std::pair{byte, ~quint32(0)});
        return std::prev(it)->second;
    }

    std::vector<uchar> m_bytes; // the VOBU's video until its third reference picture ends
    std::vector<std::pair<size_t, quint32>> m_sectors; // where each packet's bytes start, and its sector
    size_t m_scanned = 0;
    bool m_refOpen = false;
    std::vector<qint64> m_ends;
};

// Takes the walk's blocks in their order on a second thread, so that reading the disc and looking at
// what it holds overlap: the LPCM digest, the scan of every pack and the time stamps the checks need.
class BlockTaker
{
public:
    BlockTaker(TitleScan *scan, AudioDigest &digest) : m_scan(scan), m_digest(digest)
    {
        for (int i = 0; i < kBatches; ++i) {
            auto b = std::make_unique<Batch>();
            b->data.resize(size_t(kBatchBlocks) * DVD_VIDEO_LB_LEN);
            m_free.push_back(std::move(b));
        }
        m_open = takeFree();
        m_thread = std::thread([this] { run(); });
    }

    ~BlockTaker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // A cell starts; its blocks follow.
    void cellStart(int cell) { add(Entry{0, cell, Entry::CellStart}, nullptr); }
    void block(const uchar *p, quint32 sector, bool nav) { add(Entry{sector, 0, nav ? Entry::Nav : Entry::Block}, p); }

    // Waits until every block given is taken.
    void finish()
    {
        hand(std::move(m_open));
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_full.empty() && !m_busy; });
        if (m_error)
            std::rethrow_exception(m_error);
        if (!vobuVideo.empty())
            referenceEnds.push_back(m_picture.ends());
    }

    qint64 lpcmBytes = 0;
    QList<qint64> cellLpcm;       // per cell: LPCM bytes before it
    QList<qint64> firstLpcmPts;   // per cell: its first LPCM packet's time stamp, -1 if none
    std::vector<qint64> vobuVideo; // per VOBU: its first video time stamp, -1 if none
    std::vector<std::vector<qint64>> referenceEnds; // per VOBU: where its first reference pictures end
    std::vector<std::pair<qint64, quint32>> lpcmStamps;
    std::vector<ShownUnit> subPictures;
    std::optional<MuxError> scanFault;

private:
    static constexpr int kBatchBlocks = 512;
    static constexpr int kBatches = 4;

    struct Entry
    {
        quint32 sector = 0;
        int cell = 0;
        enum Kind { CellStart, Nav, Block } kind = Block;
    };
    struct Batch
    {
        std::vector<uchar> data;
        std::vector<Entry> entries;
        int blocks = 0;
    };

    void add(const Entry &e, const uchar *p)
    {
        if (p) {
            std::memcpy(m_open->data.data() + size_t(m_open->blocks) * DVD_VIDEO_LB_LEN, p, DVD_VIDEO_LB_LEN);
            ++m_open->blocks;
        }
        m_open->entries.push_back(e);
        if (m_open->blocks == kBatchBlocks) {
            hand(std::move(m_open));
            m_open = takeFree();
        }
    }

    std::unique_ptr<Batch> takeFree()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || m_error; });
        if (m_error)
            std::rethrow_exception(m_error);
        std::unique_ptr<Batch> b = std::move(m_free.front());
        m_free.pop_front();
        b->entries.clear();
        b->blocks = 0;
        return b;
    }

    void hand(std::unique_ptr<Batch> b)
    {
        {
            std::lock_guard lock(m_mutex);
            m_full.push_back(std::move(b));
        }
        m_changed.notify_all();
    }

    void run()
    {
        for (;;) {
            std::unique_ptr<Batch> b;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || !m_full.empty(); });
                if (m_full.empty())
                    return;
                b = std::move(m_full.front());
                m_full.pop_front();
                m_busy = true;
            }
            try {
                take(*b);
            } catch (...) {
                std::lock_guard lock(m_mutex);
                m_error = std::current_exception();
            }
            {
                std::lock_guard lock(m_mutex);
                m_free.push_back(std::move(b));
                m_busy = false;
            }
            m_changed.notify_all();
        }
    }

    void take(const Batch &b)
    {
        const uchar *p = b.data.data();
        for (const Entry &e : b.entries) {
            if (e.kind == Entry::CellStart) {
                if (m_scan && !scanFault)
                    m_scan->startCell(e.cell);
                cellLpcm << lpcmBytes;
                firstLpcmPts << -1;
                continue;
            }
            const uchar *block = p;
            p += DVD_VIDEO_LB_LEN;
            const Result<Pack> pack = readPack(block);
            scan(block, e.sector, pack);
            if (e.kind == Entry::Nav) {
                if (!vobuVideo.empty())
                    referenceEnds.push_back(m_picture.ends());
                m_picture.startVobu();
                vobuVideo.push_back(-1);
                continue;
            }
            if (!pack)
                continue;
            for (const PesPacket &pes : pack->packets) {
                if (pes.streamId == 0xE0)
                    m_picture.video(block + pes.payloadOffset, pes.payloadSize, e.sector);
                else if (pes.streamId == 0xBD && pes.subStream == 0x20)
                    subPicture(block, pes, e.sector);
            }
            const BlockStamps s = takeBlock(block, *pack, m_digest, lpcmBytes);
            if (s.lpcm != -2 && !firstLpcmPts.isEmpty() && firstLpcmPts.last() == -1)
                firstLpcmPts.last() = s.lpcm;
            if (s.lpcm >= 0)
                lpcmStamps.emplace_back(s.lpcm, e.sector);
            if (s.video >= 0 && !vobuVideo.empty() && vobuVideo.back() < 0)
                vobuVideo.back() = s.video;
        }
    }

    // Stream 0's units, for the sub-picture sync addresses; what is wrong with them is the scan's to say.
    void subPicture(const uchar *block, const PesPacket &pes, quint32 sector)
    {
        if (pes.pts)
            m_unitSector = sector;
        if (!m_units.add(block + pes.payloadOffset + 1, pes.payloadSize - 1, pes.pts))
            return;
        ShownUnit u{m_units.pts(), std::numeric_limits<qint64>::max(), m_unitSector}; // never taken off
        const Result<SubPictureInfo> info = readSubPicture(m_units.unit());
        if (info && info->durationTicks >= 0)
            u.end = u.pts + info->durationTicks;
        subPictures.push_back(u);
    }

    void scan(const uchar *block, quint32 sector, const Result<Pack> &pack)
    {
        if (!m_scan || scanFault)
            return;
        try {
            if (pack)
                m_scan->pack(block, *pack, sector);
            else
                m_scan->pack(block, sector); // words what is wrong with it
        } catch (const MuxError &e) {
            // The first fault in the stream's order: a difference in the audio before it comes first.
            try {
                m_scan->audioSoFar();
                scanFault = e;
            } catch (const MuxError &audio) {
                scanFault = audio;
            }
        }
    }

    TitleScan *m_scan;
    AudioDigest &m_digest;
    ReferenceEnds m_picture;
    SubPictureJoiner m_units;
    quint32 m_unitSector = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Batch>> m_free, m_full;
    std::unique_ptr<Batch> m_open;
    bool m_stop = false;
    bool m_busy = false;
    std::exception_ptr m_error;
    std::thread m_thread;
};

class Player
{
public:
    // scan, when given, gets every block the walk plays; played counts them for the caller's progress.
    Player(const QByteArray &path, const Tables &tables, const TitlePlan &title, TitleScan *scan = nullptr,
           std::atomic<qint64> *played = nullptr)
        : m_path(path), m_t(tables), m_title(title), m_scan(scan), m_played(played)
    {
    }

    // The scan's first fault, kept until the walk's own checks are done.
    const std::optional<MuxError> &scanFault() const { return m_scanFault; }

    // From first play to the stop, as a player with no key pressed.
    Walk play(AudioDigest &digest)
    {
        NavHandle h = open();
        Walk w;
        BlockTaker taker(m_scan, digest);
        const int n = int(m_title.tracks.size());
        const qint64 limit = m_t.vobSectors * 2 + 10000;
        uint8_t data[DVD_VIDEO_LB_LEN];
        int cell = -1;        // index of the cell being played
        quint32 next = 0;     // the sector due next
        bool inTitle = false;
        qint64 blocks = 0;
        for (qint64 events = 0;; ++events) {
            if (events > 4 * limit)
                fault(QStringLiteral("a player does not stop: it keeps going without reaching the end of the album"));
            int32_t event = 0, len = 0;
            uint8_t *buf = data; // a block stays in libdvdnav's cache until given back
            if (dvdnav_get_next_cache_block(h.nav, &buf, &event, &len) != DVDNAV_STATUS_OK)
                fault(QStringLiteral("a player stops with an error%1: %2")
                          .arg(cell >= 0 ? QStringLiteral(" in track %1").arg(m_title.tracks[cell].number) : QString(),
                               QString::fromLocal8Bit(dvdnav_err_to_string(h.nav))),
                      cell >= 0 ? m_title.tracks[cell].number : 0);
            if (event == DVDNAV_STOP)
                break;
            if (event == DVDNAV_STILL_FRAME) {
                const int length = reinterpret_cast<const dvdnav_still_event_t *>(buf)->length;
                fault(QStringLiteral("a player holds a still of %1 after it: silence until it goes on")
                          .arg(length == 0xFF ? QStringLiteral("no end") : QStringLiteral("%1 s").arg(length)),
                      cell >= 0 ? m_title.tracks[cell].number : 0);
            }
            if (event == DVDNAV_WAIT)
                fault(QStringLiteral("a player waits for its decoders to empty%1: a gap in the sound")
                          .arg(cell >= 0 ? QStringLiteral(" after track %1").arg(m_title.tracks[cell].number) : QString()),
                      cell >= 0 ? m_title.tracks[cell].number : 0);
            if (event == DVDNAV_CELL_CHANGE) {
                int32_t titleNumber = 0, part = 0;
                dvdnav_current_title_info(h.nav, &titleNumber, &part);
                const auto *e = reinterpret_cast<const dvdnav_cell_change_event_t *>(buf);
                if (titleNumber != 1)
                    fault(inTitle ? QStringLiteral("after the last track a player goes on to title %1 instead of "
                                                   "stopping")
                                        .arg(titleNumber)
                                  : QStringLiteral("first play leads a player to title %1, not to the album")
                                        .arg(titleNumber));
                if (cell >= 0)
                    endCell(cell, next);
                const int wanted = cell + 1;
                if (e->cellN - 1 != wanted)
                    fault(wanted >= n ? QStringLiteral("after the last track a player plays cell %1 (track %2) again "
                                                       "instead of stopping")
                                            .arg(e->cellN)
                                            .arg(e->cellN)
                                      : QStringLiteral("after %1 a player plays cell %2 instead of cell %3: the "
                                                       "tracks come out of order")
                                            .arg(cell >= 0 ? QStringLiteral("track %1").arg(m_title.tracks[cell].number)
                                                           : QStringLiteral("first play"))
                                            .arg(e->cellN)
                                            .arg(wanted + 1),
                          wanted < n ? m_title.tracks[wanted].number : m_title.tracks.last().number);
                if (part != wanted + 1 || e->pgN != wanted + 1)
                    fault(QStringLiteral("a player shows chapter %1 (program %2) while it plays the track")
                              .arg(part)
                              .arg(e->pgN),
                          m_title.tracks[wanted].number);
                inTitle = true;
                cell = wanted;
                next = m_t.cells[cell].first;
                taker.cellStart(cell);
                ++w.chapters;
                continue;
            }
            if (event != DVDNAV_NAV_PACKET && event != DVDNAV_BLOCK_OK)
                continue;
            if (!inTitle || cell < 0)
                fault(QStringLiteral("a player plays sectors outside the album before it"));
            if (++blocks > limit)
                fault(QStringLiteral("a player does not stop: it plays the title's sectors over and over"));
            // Inside a VOBU libdvdnav reads on block by block: where it is, is asked at each VOBU's start.
            quint32 sector = next;
            if (event == DVDNAV_NAV_PACKET) {
                uint32_t pos = 0, length = 0;
                dvdnav_get_position(h.nav, &pos, &length);
                sector = m_t.cells[0].first + pos;
            }
            const int track = m_title.tracks[cell].number;
            if (sector != next) {
                const QString where = QStringLiteral("sectors %1 to %2").arg(std::min(sector, next)).arg(std::max(sector, next) - 1);
                if (sector > next)
                    fault(QStringLiteral("a player skips %1 of the track (%2)%3").arg(where, skippedTime(next, sector, cell), leadText()),
                          track);
                fault(QStringLiteral("a player plays %1 of the track twice%2").arg(where, leadText()), track);
            }
            next = sector + 1;
            taker.block(buf, sector, event == DVDNAV_NAV_PACKET);
            if (m_played && (blocks & 1023) == 0)
                m_played->store(blocks, std::memory_order_relaxed);
            if (event == DVDNAV_NAV_PACKET) {
                Vobu v;
                v.sector = sector;
                v.cell = cell;
                pci_t pci;
                dsi_t dsi;
                navRead_PCI(&pci, buf + 0x2D);
                navRead_DSI(&dsi, buf + 0x407);
                v.pci = pci.pci_gi;
                v.dsi = dsi.dsi_gi;
                v.sri = dsi.vobu_sri;
                v.highlight = pci.hli.hl_gi;
                v.seamless = dsi.sml_pbi;
                v.sync = dsi.synci;
                w.vobus.push_back(v);
                m_lastNav = v;
            }
            if (buf != data)
                dvdnav_free_cache_block(h.nav, buf);
        }
        if (!inTitle)
            fault(QStringLiteral("a player stops before it reaches the album"));
        endCell(cell, next);
        if (cell != n - 1)
            fault(QStringLiteral("a player stops after track %1: the rest of the album is never played")
                      .arg(m_title.tracks[cell].number),
                  m_title.tracks[cell].number);
        taker.finish();
        w.lpcmBytes = taker.lpcmBytes;
        w.cellLpcm = taker.cellLpcm;
        w.firstLpcmPts = taker.firstLpcmPts;
        w.lpcmStamps = std::move(taker.lpcmStamps);
        w.subPictures = std::move(taker.subPictures);
        for (size_t i = 0; i < w.vobus.size() && i < taker.vobuVideo.size(); ++i) {
            w.vobus[i].firstVideoPts = taker.vobuVideo[i];
            w.vobus[i].referenceEnds = taker.referenceEnds.at(i);
        }
        m_scanFault = taker.scanFault;
        return w;
    }

    // Presses chapter key k (1-based): the cell it lands on and the time stamp of the first LPCM packet.
    QPair<int, qint64> chapterKey(int k)
    {
        NavHandle h = open();
        if (dvdnav_part_play(h.nav, 1, k) != DVDNAV_STATUS_OK)
            fault(QStringLiteral("a player cannot press its chapter key: %1")
                      .arg(QString::fromLocal8Bit(dvdnav_err_to_string(h.nav))),
                  m_title.tracks[k - 1].number);
        uint8_t buf[DVD_VIDEO_LB_LEN];
        int cell = 0;
        AudioDigest none;
        qint64 bytes = 0;
        for (int blocks = 0; blocks < kChapterKeyBlocks;) {
            int32_t event = 0, len = 0;
            if (dvdnav_get_next_block(h.nav, buf, &event, &len) != DVDNAV_STATUS_OK || event == DVDNAV_STOP)
                break;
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
                const BlockStamps s = takeBlock(buf, *pack, none, bytes);
                if (s.lpcm != -2)
                    return {cell, s.lpcm};
            }
        }
        return {cell, -2};
    }

private:
    NavHandle open()
    {
        NavHandle h;
        if (dvdnav_open2(&h.nav, nullptr, &kQuietNav, m_path.constData()) != DVDNAV_STATUS_OK)
            fault(QStringLiteral("libdvdnav cannot open the disc"));
        dvdnav_set_readahead_flag(h.nav, 1);
        dvdnav_set_PGC_positioning_flag(h.nav, 1);
        return h;
    }

    // A cell's last sector reached: the player must have read all of it.
    void endCell(int cell, quint32 next) const
    {
        const CellEntry &c = m_t.cells[cell];
        if (next != c.last + 1)
            fault(next <= c.last ? QStringLiteral("a player leaves its cell at sector %1 and never plays sectors %1 "
                                                  "to %2 (%3)%4")
                                       .arg(next)
                                       .arg(c.last)
                                       .arg(skippedTime(next, c.last + 1, cell), leadText())
                                 : QStringLiteral("a player plays its cell on to sector %1, past its end at %2")
                                       .arg(next - 1)
                                       .arg(c.last),
                  m_title.tracks[cell].number);
    }

    // What the VOBU that led the player astray said.
    QString leadText() const
    {
        if (!m_lastNav)
            return {};
        return QStringLiteral(": the navigation pack at sector %1 gives the VOBU's end as %2 sectors on and the next "
                              "VOBU as %3 sectors on")
            .arg(m_lastNav->sector)
            .arg(m_lastNav->dsi.vobu_ea)
            .arg(m_lastNav->sri.next_vobu == kNone ? QStringLiteral("none (the cell's end)")
                                                   : QString::number(m_lastNav->sri.next_vobu & kOffset));
    }

    // How much playing time sectors from..to-1 hold, from the VOBUs of the address map.
    QString skippedTime(quint32 from, quint32 to, int cell) const
    {
        Q_UNUSED(cell);
        const int vobus = int(std::count_if(m_t.vobuMap.begin(), m_t.vobuMap.end(),
                                            [&](quint32 s) { return s >= from && s < to; }));
        return QStringLiteral("%1 sectors, %2 VOBU%3").arg(to - from).arg(vobus).arg(vobus == 1 ? QString() : QStringLiteral("s"));
    }

    QByteArray m_path;
    const Tables &m_t;
    const TitlePlan &m_title;
    TitleScan *m_scan;
    std::atomic<qint64> *m_played;
    std::optional<MuxError> m_scanFault;
    std::optional<Vobu> m_lastNav;
};

// Every navigation pack against where the VOBUs are; then the address map and the time map.
void checkNavigation(const Walk &w, const Tables &t, const TitlePlan &title, QStringList &checks)
{
    const std::vector<Vobu> &vobus = w.vobus;
    const qint64 titleEnd = kStartPts + title.frameTime(title.totalFrames);
    // The VOBUs of each cell, and the time each cell ends.
    QList<int> cellFirst(t.cells.size(), -1), cellLast(t.cells.size(), -1);
    for (int i = 0; i < int(vobus.size()); ++i) {
        if (cellFirst[vobus[size_t(i)].cell] < 0)
            cellFirst[vobus[size_t(i)].cell] = i;
        cellLast[vobus[size_t(i)].cell] = i;
    }
    auto vobuAt = [&](int from, int to, quint32 sector) {
        const auto end = vobus.begin() + to + 1;
        const auto it = std::lower_bound(vobus.begin() + from, end, sector,
                                         [](const Vobu &v, quint32 s) { return v.sector < s; });
        return it != end && it->sector == sector ? int(it - vobus.begin()) : -1;
    };
    // Where each VOBU should start and end: the plan's GOPs, one VOBU each; else its first picture.
    const bool byGop = title.gops.size() == qsizetype(vobus.size());
    std::vector<qint64> vobuStart(vobus.size()), vobuEnd(vobus.size());
    for (int i = 0; i < int(vobus.size()); ++i) {
        const Vobu &v = vobus[size_t(i)];
        vobuStart[size_t(i)] = byGop ? kStartPts + title.frameTime(title.gops[i].firstFrame)
                               : v.firstVideoPts >= 0 ? v.firstVideoPts
                               : i == 0               ? kStartPts
                                                      : qint64(v.pci.vobu_s_ptm);
    }
    for (int i = 0; i < int(vobus.size()); ++i)
        vobuEnd[size_t(i)] = i + 1 < int(vobus.size()) ? vobuStart[size_t(i + 1)] : titleEnd;
    // The VOBUs among from..to playing at time at: the last that starts by then, and the one before it
    // when at falls on their boundary. Start times rise with the VOBUs.
    auto playingAt = [&](int from, int to, qint64 at) {
        QVarLengthArray<int, 2> found;
        int j = int(std::upper_bound(vobuStart.begin() + from, vobuStart.begin() + to + 1, at) - vobuStart.begin()) - 1;
        for (; j >= from && vobuEnd[size_t(j)] >= at; --j)
            found.append(j);
        return found;
    };
    const bool subtitles = std::any_of(title.tracks.begin(), title.tracks.end(),
                                       [](const TitleTrack &tt) { return tt.subtitle.has_value(); });
    std::vector<SyncVobu> syncVobus;
    for (const Vobu &v : vobus)
        syncVobus.push_back(SyncVobu{v.sector, qint64(v.pci.vobu_s_ptm), qint64(v.pci.vobu_e_ptm), v.cell});
    auto syncWords = [](quint32 sync) {
        if (sync == 0)
            return QStringLiteral("nothing");
        if (sync == kSameOrLater)
            return QStringLiteral("its own VOBU");
        return QStringLiteral("the VOBU %1 sectors %2").arg(sync & ~kBackward).arg(sync & kBackward ? "back" : "on");
    };
    // Each pack's own place first: its sector, times and cell.
    for (int i = 0; i < int(vobus.size()); ++i) {
        const Vobu &v = vobus[size_t(i)];
        const int track = title.tracks[v.cell].number;
        auto wrong = [&](const QString &what) {
            fault(QStringLiteral("the navigation pack at sector %1 %2").arg(v.sector).arg(what), track);
        };
        if (v.pci.nv_pck_lbn != v.sector || v.dsi.nv_pck_lbn != v.sector)
            wrong(QStringLiteral("claims sector %1 (PCI) and %2 (DSI): a player that resumes or searches from it "
                                 "lands elsewhere")
                      .arg(v.pci.nv_pck_lbn)
                      .arg(v.dsi.nv_pck_lbn));
        const qint64 expectedStart = vobuStart[size_t(i)], expectedEnd = vobuEnd[size_t(i)];
        // The title's last VOBU may end up to a frame late: dvdauthor ends it with its last packet.
        const bool endFits = i + 1 == int(vobus.size())
                                 ? qint64(v.pci.vobu_e_ptm) >= expectedEnd
                                       && qint64(v.pci.vobu_e_ptm) <= expectedEnd + title.rate.ticks
                                 : qint64(v.pci.vobu_e_ptm) == expectedEnd;
        if (qint64(v.pci.vobu_s_ptm) != expectedStart || !endFits)
            wrong(QStringLiteral("gives its VOBU the time %1 to %2 s instead of %3 to %4 s: a player's clock jumps")
                      .arg(seconds(v.pci.vobu_s_ptm - kStartPts), seconds(v.pci.vobu_e_ptm - kStartPts),
                           seconds(expectedStart - kStartPts), seconds(expectedEnd - kStartPts)));
        const qint64 elapsed = expectedStart - vobuStart[size_t(cellFirst[v.cell])];
        for (const auto &[time, name] : {std::pair{v.pci.e_eltm, "PCI"}, std::pair{v.dsi.c_eltm, "DSI"}}) {
            const qint64 got = bcdTicks(time);
            if (got < 0 || qAbs(got - elapsed) > title.rate.ticks)
                wrong(QStringLiteral("gives %1 s as the time into its cell (%2) instead of %3 s: a player shows a "
                                     "wrong time")
                          .arg(got < 0 ? QStringLiteral("no valid") : seconds(got), QLatin1String(name), seconds(elapsed)));
        }
        if (v.dsi.vobu_vob_idn != 1 || v.dsi.vobu_c_idn != v.cell + 1)
            wrong(QStringLiteral("says its VOBU belongs to cell %1 of VOB %2 instead of cell %3 of VOB 1: a player "
                                 "loses its place")
                      .arg(v.dsi.vobu_c_idn)
                      .arg(v.dsi.vobu_vob_idn)
                      .arg(v.cell + 1));
        if (v.highlight.hli_ss != 0 || v.highlight.btn_ns != 0)
            wrong(QStringLiteral("carries highlight information for %1 buttons: a player shows buttons or a highlight "
                                 "over the picture")
                      .arg(v.highlight.btn_ns));
        const bool last = i + 1 == int(vobus.size());
        // Only the title's last VOBU may give the video's end: the title's end, or up to a frame later as its end time.
        const qint64 seqEnd = v.pci.vobu_se_e_ptm;
        if (seqEnd != 0 && !(last && seqEnd >= titleEnd && seqEnd <= titleEnd + title.rate.ticks))
            wrong(QStringLiteral("says the video ends at %1 s: a player takes the picture to end before the album "
                                 "does")
                      .arg(seconds(qint64(v.pci.vobu_se_e_ptm) - kStartPts)));
        // One VOB, not interleaved: its video runs from the title's start to its end, with no audio gap.
        const sml_pbi_t &sml = v.seamless;
        if (sml.category != 0 || sml.ilvu_ea != 0 || sml.ilvu_sa != 0 || sml.size != 0)
            wrong(QStringLiteral("marks its VOBU as part of an interleaved unit: a player looks for interleaved units "
                                 "that are not there"));
        if (qint64(sml.vob_v_s_s_ptm) != kStartPts || qint64(sml.vob_v_e_e_ptm) != qint64(vobus.back().pci.vobu_e_ptm))
            wrong(QStringLiteral("gives the VOB's video as %1 to %2 s instead of %3 to %4 s: a player joins the "
                                 "video at the wrong time")
                      .arg(seconds(qint64(sml.vob_v_s_s_ptm) - kStartPts), seconds(qint64(sml.vob_v_e_e_ptm) - kStartPts),
                           seconds(0), seconds(qint64(vobus.back().pci.vobu_e_ptm) - kStartPts)));
        // The packed struct leaves the gap table unaligned: read it through an aligned copy.
        decltype(sml_pbi_t::vob_a) gaps;
        std::memcpy(gaps, reinterpret_cast<const char *>(&sml) + offsetof(sml_pbi_t, vob_a), sizeof gaps);
        for (const auto &a : gaps)
            if (a.stp_ptm1 || a.stp_ptm2 || a.gap_len1 || a.gap_len2)
                wrong(QStringLiteral("declares an audio gap of %1 s at %2 s: a player leaves a gap in the sound")
                          .arg(seconds(a.gap_len1 ? a.gap_len1 : a.gap_len2),
                               seconds(qint64(a.stp_ptm1 ? a.stp_ptm1 : a.stp_ptm2) - kStartPts)));
        // A player scanning forward or back reads the VOBU's first reference pictures up to these ends.
        const quint32 ref[3] = {v.dsi.vobu_1stref_ea, v.dsi.vobu_2ndref_ea, v.dsi.vobu_3rdref_ea};
        bool refsRight = ref[0] <= ref[1] && ref[1] <= ref[2] && ref[2] <= v.dsi.vobu_ea;
        QStringList ends;
        for (size_t k = 0; k < v.referenceEnds.size(); ++k) {
            refsRight = refsRight && qint64(v.sector) + ref[k] == v.referenceEnds[k];
            ends << QString::number(v.referenceEnds[k] - v.sector);
        }
        if (!refsRight)
            wrong(QStringLiteral("gives the ends of its reference pictures as %1, %2 and %3 sectors on%4: a player "
                                 "scanning forward or back shows a broken picture")
                      .arg(ref[0])
                      .arg(ref[1])
                      .arg(ref[2])
                      .arg(ends.isEmpty() ? QString()
                                          : QStringLiteral(", where %1 sectors on")
                                                .arg(ends.size() == 1 ? QStringLiteral("the first ends ") + ends[0]
                                                                      : QStringLiteral("they end ")
                                                                            + QStringList(ends.mid(0, ends.size() - 1)).join(QStringLiteral(", "))
                                                                            + QStringLiteral(" and ") + ends.last())));
        // The audio sync address: the pack of the last LPCM packet that starts by the VOBU's start.
        const auto &stamps = w.lpcmStamps;
        auto at = std::upper_bound(stamps.begin(), stamps.end(), std::pair{qint64(v.pci.vobu_s_ptm), ~quint32(0)});
        if (at != stamps.begin())
            --at;
        quint16 sync = 0x3FFF;
        if (at != stamps.end() && at->first <= qint64(v.pci.vobu_e_ptm)) {
            const qint64 off = qint64(at->second) - qint64(v.sector);
            sync = qAbs(off) > 0x1FFF ? 0 : off < 0 ? quint16(-off | 0x8000) : quint16(off);
        }
        if (v.sync.a_synca[0] != sync)
            wrong(QStringLiteral("points its audio sync to %1 instead of %2: a player that starts here finds the "
                                 "sound at the wrong place")
                      .arg(v.sync.a_synca[0], 4, 16, QLatin1Char('0'))
                      .arg(sync, 4, 16, QLatin1Char('0')));
        for (int k = 1; k < 8; ++k)
            if (v.sync.a_synca[k] != 0)
                wrong(QStringLiteral("points its audio sync for stream %1, which the disc does not have").arg(k));
        if (subtitles) {
            const std::optional<quint32> spSync = subPictureSync(syncVobus, w.subPictures, i);
            if (spSync && v.sync.sp_synca[0] != *spSync)
                wrong(QStringLiteral("points its sub-picture sync to %1 instead of %2: a player that starts here "
                                     "shows the wrong subtitle or none")
                          .arg(syncWords(v.sync.sp_synca[0]), syncWords(*spSync)));
        }
        // Sub-picture stream 0 only, and only with subtitles.
        for (int k = subtitles ? 1 : 0; k < 32; ++k)
            if (v.sync.sp_synca[k] != 0)
                wrong(QStringLiteral("points its sub-picture sync for stream %1, which the disc does not have").arg(k));
    }
    for (int i = 0; i < int(vobus.size()); ++i) {
        const Vobu &v = vobus[size_t(i)];
        const int track = title.tracks[v.cell].number;
        const int first = cellFirst[v.cell], last = cellLast[v.cell];
        const bool lastInCell = i == last;
        const quint32 end = lastInCell ? t.cells[v.cell].last : vobus[size_t(i + 1)].sector - 1;
        auto wrong = [&](const QString &what) {
            fault(QStringLiteral("the navigation pack at sector %1 %2").arg(v.sector).arg(what), track);
        };
        if (v.sector + v.dsi.vobu_ea != end)
            wrong(QStringLiteral("ends its VOBU at sector %1 instead of %2: a player %3")
                      .arg(v.sector + v.dsi.vobu_ea)
                      .arg(end)
                      .arg(v.sector + v.dsi.vobu_ea < end ? QStringLiteral("skips the VOBU's last sectors")
                                                          : QStringLiteral("reads into the next VOBU")));
        const quint32 nextVobu = lastInCell ? kNone : vobus[size_t(i + 1)].sector - v.sector;
        if ((lastInCell ? v.sri.next_vobu != kNone : (v.sri.next_vobu & kOffset) != nextVobu))
            wrong(QStringLiteral("gives the next VOBU as %1 instead of %2: a player goes on from the wrong place")
                      .arg(v.sri.next_vobu == kNone ? QStringLiteral("none") : QString::number(v.sri.next_vobu & kOffset))
                      .arg(lastInCell ? QStringLiteral("none") : QString::number(nextVobu)));
        const bool firstInCell = i == first;
        const quint32 prevVobu = firstInCell ? kNone : v.sector - vobus[size_t(i - 1)].sector;
        if ((firstInCell ? v.sri.prev_vobu != kNone : (v.sri.prev_vobu & kOffset) != prevVobu))
            wrong(QStringLiteral("gives the previous VOBU as %1 instead of %2: a player stepping back lands off a VOBU")
                      .arg(v.sri.prev_vobu == kNone ? QStringLiteral("none") : QString::number(v.sri.prev_vobu & kOffset))
                      .arg(firstInCell ? QStringLiteral("none") : QString::number(prevVobu)));
        for (const auto &[link, forward] : {std::pair{v.sri.next_video, true}, std::pair{v.sri.prev_video, false}}) {
            const quint32 m = link & kOffset;
            if (m == kNone)
                continue;
            if (vobuAt(first, last, forward ? v.sector + m : v.sector - m) < 0 || m == 0)
                wrong(QStringLiteral("gives the %1 VOBU with video as %2 sectors away, where no VOBU of its cell "
                                     "starts")
                          .arg(forward ? QStringLiteral("next") : QStringLiteral("previous"))
                          .arg(m));
        }
        // The search pointers: for each distance, the VOBU of the cell playing at that time from this one's
        // start, none past the cell's ends. At a time that falls on a VOBU boundary either neighbour will do.
        const qint64 start = vobuStart[size_t(i)];
        const qint64 cellStart = vobuStart[size_t(first)];
        const qint64 cellEnd = vobuEnd[size_t(last)];
        for (int k = 0; k < 19; ++k) {
            for (bool forward : {true, false}) {
                const quint32 ptr = forward ? v.sri.fwda[k] : v.sri.bwda[18 - k];
                const qint64 at = start + (forward ? 1 : -1) * qint64(kSearchHalfSeconds[k]) * 45000;
                QList<quint32> allowed;
                if (at >= cellEnd || at < cellStart)
                    allowed << kNone;
                for (int j : playingAt(first, last, at)) {
                    const Vobu &o = vobus[size_t(j)];
                    allowed << (forward ? o.sector - v.sector : v.sector - o.sector);
                }
                if (at == cellEnd)
                    allowed << kNone;
                const quint32 got = ptr == kNone ? kNone : ptr & kOffset;
                if (!allowed.contains(got))
                    wrong(QStringLiteral("points %1 %2 s to %3: a player scanning %4 lands %5")
                              .arg(forward ? QStringLiteral("forward") : QStringLiteral("back"))
                              .arg(kSearchHalfSeconds[k] / 2.0)
                              .arg(got == kNone ? QStringLiteral("nothing") : QStringLiteral("%1 sectors away").arg(got))
                              .arg(forward ? QStringLiteral("forward") : QStringLiteral("back"))
                              .arg(got == kNone ? QStringLiteral("nowhere") : QStringLiteral("off the VOBU playing then")));
            }
        }
    }
    checks << QStringLiteral("All %1 navigation packs give their own sector, their VOBU's end and where its first "
                             "three reference pictures end, the next and previous VOBU, the search pointers 0.5 to "
                             "120 s forward and back, their times, their cell and where the audio%2 of their start "
                             "%3 as the disc really is, with no buttons, no audio gap and no early end of the picture.")
                  .arg(vobus.size())
                  .arg(subtitles ? QStringLiteral(" and the subtitle") : QString(),
                       subtitles ? QStringLiteral("lie") : QStringLiteral("lies"));

    for (int c = 0; c < t.cells.size(); ++c) {
        const qint64 length = vobuEnd[size_t(cellLast[c])] - vobuStart[size_t(cellFirst[c])];
        const qint64 got = bcdTicks(t.cells[c].time);
        if (got < 0 || qAbs(got - length) > title.rate.ticks)
            fault(QStringLiteral("its cell's playing time is %1 s instead of %2 s: a player shows a wrong length")
                      .arg(got < 0 ? QStringLiteral("no valid time") : seconds(got), seconds(length)),
                  title.tracks[c].number);
    }
    const qint64 total = titleEnd - kStartPts;
    const qint64 got = bcdTicks(t.time);
    if (got < 0 || qAbs(got - total) > title.rate.ticks)
        fault(QStringLiteral("the title's playing time is %1 s instead of %2 s: a player shows a wrong length")
                  .arg(got < 0 ? QStringLiteral("no valid time") : seconds(got), seconds(total)));

    const int count = int(vobus.size());
    for (int i = 0; i < std::max(count, int(t.vobuMap.size())); ++i) {
        const quint32 real = i < count ? vobus[size_t(i)].sector : kNone;
        const quint32 listed = i < t.vobuMap.size() ? t.vobuMap[i] : kNone;
        if (real != listed)
            fault(QStringLiteral("the VOBU address map lists %1 VOBUs where the title has %2, the first wrong one at "
                                 "sector %3 instead of %4: a player that seeks through it lands off a VOBU")
                      .arg(t.vobuMap.size())
                      .arg(count)
                      .arg(listed == kNone ? QStringLiteral("none") : QString::number(listed))
                      .arg(real == kNone ? QStringLiteral("none") : QString::number(real)),
                  i < count ? title.tracks[vobus[size_t(i)].cell].number : 0);
    }
    if (t.timeUnit <= 0)
        fault(QStringLiteral("the title has no time map: a player cannot search by time"));
    // A time map's second is as many frames as the nominal rate has: 30 of NTSC's 29.97 a second.
    const qint64 unit = qint64(t.timeUnit) * title.rate.ticks * ((90000 + title.rate.ticks / 2) / title.rate.ticks);
    const qint64 entries = total / unit;
    if (t.timeMap.size() != entries && !(total % unit == 0 && t.timeMap.size() == entries - 1))
        fault(QStringLiteral("the time map has %1 entries instead of %2: a player's time search misses the end")
                  .arg(t.timeMap.size())
                  .arg(entries));
    QList<int> entryCell; // the cell of each entry's VOBU
    for (int e = 0; e < t.timeMap.size(); ++e) {
        const qint64 at = kStartPts + (e + 1) * unit;
        const quint32 sector = t.timeMap[e] & 0x7FFFFFFF;
        bool fits = false;
        quint32 want = 0;
        for (int j : playingAt(0, count - 1, at)) {
            const size_t k = size_t(j);
            if (vobus[k].sector == sector) {
                fits = true;
                entryCell << vobus[k].cell;
            }
            if (at < vobuEnd[k])
                want = vobus[k].sector;
        }
        if (!fits)
            fault(QStringLiteral("the time map sends %1 s to sector %2 instead of the VOBU at %3: a player's time "
                                 "search lands on the wrong place")
                      .arg(seconds(at - kStartPts))
                      .arg(sector)
                      .arg(want));
    }
    // The high bit of an entry marks a cell change before the next entry (the last entry may have it).
    for (int e = 0; e + 1 < t.timeMap.size(); ++e) {
        const bool marked = t.timeMap[e] & 0x80000000u;
        const bool change = entryCell[e] != entryCell[e + 1];
        if (marked != change)
            fault(QStringLiteral("the time map %1 a cell change between %2 and %3 s: a player's time search %4")
                      .arg(marked ? QStringLiteral("marks") : QStringLiteral("does not mark"))
                      .arg(seconds((e + 1) * unit), seconds((e + 2) * unit))
                      .arg(marked ? QStringLiteral("treats the track as broken there")
                                  : QStringLiteral("runs on across the track change")),
                  title.tracks[entryCell[e]].number);
    }
    checks << QStringLiteral("The cell address table, the VOBU address map (%1 VOBUs) and the time map (%2 entries, "
                             "every %3 s, each change of track marked) point where the cells and VOBUs are.")
                  .arg(count)
                  .arg(t.timeMap.size())
                  .arg(t.timeUnit);
}

QString thousands(qint64 v)
{
    return QLocale(QLocale::English).toString(v);
}

// Shared with the child: how far the walk has got.
struct PlayProgress
{
    std::atomic<qint64> played{0};
    std::atomic<qint64> total{0};
};

PlayReport playHere(const QString &discFolder, const TitlePlan &title, const std::optional<AudioDigests> &digests,
                    bool exactChapterStarts, const PlayOptions &options, PlayProgress *progress)
{
    PlayReport r;
    try {
        const QByteArray path = QFile::encodeName(discFolder);
        const Tables t = readTables(discFolder, title, r.checks);
        if (progress)
            progress->total = t.vobSectors;
        std::unique_ptr<TitleScan> scan;
        if (options.scanPlan)
            scan = std::make_unique<TitleScan>(*options.scanPlan, title, options.compareSources);
        Player player(path, t, title, scan.get(), progress ? &progress->played : nullptr);
        const int frameBytes = title.channels * title.bits / 8;
        QList<qint64> cuts;
        for (int i = 1; i < title.tracks.size(); ++i)
            cuts << title.tracks[i].firstSample * frameBytes;
        AudioDigest digest(cuts);
        const Walk w = player.play(digest);
        const int n = int(title.tracks.size());
        const qint64 expected = (title.totalSamples + title.paddingSamples) * frameBytes;
        if (w.lpcmBytes != expected)
            fault(QStringLiteral("a player plays %1 sample frames, the album has %2%3")
                      .arg(w.lpcmBytes / frameBytes)
                      .arg(title.totalSamples)
                      .arg(title.paddingSamples ? QStringLiteral(" and %1 of padding").arg(title.paddingSamples)
                                                : QString()));
        if (digests) {
            const AudioDigests played = digest.result();
            for (int b = 0; b < std::max(played.blocks.size(), digests->blocks.size()); ++b) {
                if (played.blocks.value(b) == digests->blocks.value(b) && b < played.blocks.size()
                    && b < digests->blocks.size())
                    continue;
                const qint64 from = (b == 0 ? 0 : played.ends.value(b - 1, expected)) / frameBytes;
                const qint64 to = played.ends.value(b, expected) / frameBytes;
                int k = 0;
                for (int i = 0; i < n; ++i)
                    if (title.tracks[i].firstSample <= from)
                        k = i;
                const TitleTrack &tt = title.tracks[k];
                fault(QStringLiteral("the audio a player plays differs from the album's between %1 and %2 s of the "
                                     "track (sample frames %3 to %4 of the title)")
                          .arg(double(from - tt.firstSample) / title.sampleRate, 0, 'f', 2)
                          .arg(double(std::min(to, tt.firstSample + tt.samples) - tt.firstSample) / title.sampleRate, 0,
                               'f', 2)
                          .arg(from)
                          .arg(to),
                      tt.number);
            }
        }
        r.chapters = w.chapters;
        r.samples = w.lpcmBytes / frameBytes;
        r.vobus = int(w.vobus.size());
        r.checks << QStringLiteral("Played from first play to the end as a player would: %1 chapters, %2 VOBUs each "
                                   "once and in order, %3 samples%4, with no still, pause or wait, and the stop after "
                                   "the last track.")
                        .arg(w.chapters)
                        .arg(thousands(r.vobus))
                        .arg(thousands(r.samples))
                        .arg(digests ? QStringLiteral(", equal to the album") : QString());
        checkNavigation(w, t, title, r.checks);

        // The chapter keys: each lands on its own cell and starts with the audio the walk met there.
        const int group = lpcmGroupFrames(title.bits);
        qint64 missed = 0, before = 0;
        QList<int> paired; // keys that start with the one sample of the track before in their first pair
        for (int k = 1; k <= n; ++k) {
            const QPair<int, qint64> key = player.chapterKey(k);
            const TitleTrack &tt = title.tracks[k - 1];
            if (key.first != k)
                fault(QStringLiteral("its chapter key lands on cell %1 instead of cell %2").arg(key.first).arg(k), tt.number);
            if (key.second != w.firstLpcmPts[k - 1])
                fault(QStringLiteral("its chapter key starts with other audio than its cell holds"), tt.number);
            const qint64 offset = w.cellLpcm[k - 1] / frameBytes - tt.firstSample;
            if (exactChapterStarts && offset > 0)
                fault(QStringLiteral("its chapter key misses the track's first %1 sample frames (%2 ms): the cell "
                                     "before holds them")
                          .arg(offset)
                          .arg(double(offset) * 1000.0 / title.sampleRate, 0, 'f', 1),
                      tt.number);
            if (exactChapterStarts && -offset >= group)
                fault(QStringLiteral("its chapter key plays %1 sample frames (%2 ms) of the track before first")
                          .arg(-offset)
                          .arg(double(-offset) * 1000.0 / title.sampleRate, 0, 'f', 1),
                      tt.number);
            r.chapterKeyOffset << offset;
            if (offset < 0 && -offset < group)
                paired << tt.number;
            missed = std::max(missed, offset);
            before = std::max(before, -offset);
        }
        auto ms = [&](qint64 frames) { return QString::number(double(frames) * 1000.0 / title.sampleRate, 'f', 0); };
        QString start = QStringLiteral("starts with the track's first sample");
        if (missed > 0 || before >= group)
            start = QStringLiteral("starts %1").arg(
                missed > 0 && before >= group
                    ? QStringLiteral("up to %1 ms into the track or up to %2 ms before it").arg(ms(missed), ms(before))
                : missed > 0 ? QStringLiteral("up to %1 ms into the track (the cell before holds the rest)").arg(ms(missed))
                             : QStringLiteral("up to %1 ms before the track, in the track before").arg(ms(before)));
        else if (!paired.isEmpty())
            start += QStringLiteral(", except that ") + pairedStartText(paired, title.sampleRate);
        r.checks << QStringLiteral("Every chapter key lands on its track's cell and %1.").arg(start);
        r.ok = true;
        if (scan) {
            ScanOutcome s;
            try {
                if (player.scanFault())
                    throw *player.scanFault();
                scan->finish(s.report);
                s.ok = true;
            } catch (const MuxError &e) {
                s.failure = e.reason();
                s.track = e.track();
            }
            r.scan = s;
        }
    } catch (const MuxError &e) {
        r.ok = false;
        r.failure = e.reason();
        r.track = e.track();
    }
    return r;
}

QByteArray encodeReport(const PlayReport &r)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << r.ok << r.failure << qint32(r.track) << r.checks << qint32(r.chapters) << r.samples << qint32(r.vobus)
        << r.chapterKeyOffset << r.scan.has_value();
    if (r.scan)
        out << r.scan->ok << r.scan->failure << qint32(r.scan->track) << r.scan->report.checks << r.scan->report.spillMs
            << r.scan->report.maxVideoBuffer << r.scan->report.maxAudioBuffer;
    return bytes;
}

std::optional<PlayReport> decodeReport(const QByteArray &bytes)
{
    QDataStream in(bytes);
    PlayReport r;
    qint32 track = 0, chapters = 0, vobus = 0;
    bool scanned = false;
    in >> r.ok >> r.failure >> track >> r.checks >> chapters >> r.samples >> vobus >> r.chapterKeyOffset >> scanned;
    if (scanned) {
        ScanOutcome s;
        qint32 scanTrack = 0;
        in >> s.ok >> s.failure >> scanTrack >> s.report.checks >> s.report.spillMs >> s.report.maxVideoBuffer
            >> s.report.maxAudioBuffer;
        s.track = scanTrack;
        r.scan = s;
    }
    if (in.status() != QDataStream::Ok)
        return std::nullopt;
    r.track = track;
    r.chapters = chapters;
    r.vobus = vobus;
    return r;
}

} // namespace

std::optional<quint32> subPictureSync(const std::vector<SyncVobu> &vobus, const std::vector<ShownUnit> &units, int i)
{
    if (units.empty())
        return 0;
    const SyncVobu &v = vobus[size_t(i)];
    const auto holding = [&](quint32 sector) {
        return int(std::upper_bound(vobus.begin(), vobus.end(), sector,
                                    [](quint32 x, const SyncVobu &o) { return x < o.sector; })
                   - vobus.begin())
               - 1;
    };
    const int n = int(units.size());
    // The last unit that starts by the VOBU's start; before the first, the first.
    const int a = std::max(0, int(std::upper_bound(units.begin(), units.end(), v.start,
                                                   [](qint64 x, const ShownUnit &u) { return x < u.pts; })
                                  - units.begin())
                                  - 1);
    const ShownUnit &u = units[size_t(a)];
    int to = i;
    if (u.pts < v.end && u.end >= v.start)
        to = holding(u.sector);
    else if (u.end < v.start && (a + 1 == n || units[size_t(a + 1)].pts >= v.end))
        to = i;
    else if (a + 1 < n)
        to = holding(units[size_t(a + 1)].sector);
    else
        return std::nullopt;
    if (to < 0 || to == i || vobus[size_t(to)].cell != v.cell)
        return kSameOrLater;
    return to < i ? (v.sector - vobus[size_t(to)].sector) | kBackward : vobus[size_t(to)].sector - v.sector;
}

QByteArray playDiscEntry(const QByteArray &request, int sharedFd)
{
    Result<PlayRequest> q = decodePlayRequest(request);
    if (!q)
        throw MuxError(q.error());
    void *page = sharedFd < 0 ? MAP_FAILED
                              : ::mmap(nullptr, sizeof(PlayProgress), PROT_READ | PROT_WRITE, MAP_SHARED, sharedFd, 0);
    PlayOptions options;
    options.scanPlan = q->scanPlan ? &*q->scanPlan : nullptr;
    options.compareSources = q->compareSources;
    return encodeReport(playHere(q->discFolder, q->title, q->digests, q->exactChapterStarts, options,
                                 page == MAP_FAILED ? nullptr : static_cast<PlayProgress *>(page)));
}

PlayReport playDisc(const QString &helper, const QString &discFolder, const TitlePlan &title,
                    const std::optional<AudioDigests> &digests, bool exactChapterStarts, int timeoutMs,
                    const PlayOptions &options)
{
    // The helper's progress, in a page both processes map.
    const UniqueFd shared(::memfd_create("corvala-play-progress", MFD_CLOEXEC));
    void *page = shared.valid() && ::ftruncate(shared.get(), sizeof(PlayProgress)) == 0
                     ? ::mmap(nullptr, sizeof(PlayProgress), PROT_READ | PROT_WRITE, MAP_SHARED, shared.get(), 0)
                     : MAP_FAILED;
    PlayProgress *progress = page == MAP_FAILED ? nullptr : new (page) PlayProgress;
    const auto unmap = qScopeGuard([&] {
        if (progress)
            ::munmap(page, sizeof(PlayProgress));
    });
    bool stopped = false; // the helper was ended by a cancel
    IsolatedCall call;
    call.name = kPlayDiscCall;
    PlayRequest request{discFolder, title, digests, exactChapterStarts, std::nullopt, options.compareSources};
    if (options.scanPlan)
        request.scanPlan = *options.scanPlan;
    call.request = encodePlayRequest(request);
    call.timeoutMs = timeoutMs;
    call.sharedFd = progress ? shared.get() : -1;
    if (options.cancel || options.progress)
        call.keepGoing = [&] {
            if (options.progress && progress && progress->total > 0)
                options.progress(std::min(1.0, double(progress->played) / double(progress->total)));
            stopped = options.cancel && options.cancel->load();
            return !stopped;
        };
    // In a helper process: libdvdread and libdvdnav may crash on a damaged disc.
    const Result<QByteArray> result = runIsolated(helper, call);
    std::optional<PlayReport> r = result ? decodeReport(*result) : std::nullopt;
    if (!r && stopped) {
        PlayReport cancelled;
        cancelled.cancelled = true;
        cancelled.failure = QStringLiteral("the check was cancelled");
        return cancelled;
    }
    if (!r) {
        PlayReport failed;
        failed.failure = QStringLiteral("playing the disc with libdvdnav %1")
                             .arg(result ? QStringLiteral("gave no answer") : result.error());
        return failed;
    }
    if (r->ok && options.progress)
        options.progress(1.0);
    return *r;
}

} // namespace corvala::mux
