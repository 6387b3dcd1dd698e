/*
 * Copies the first program chain of title set 1, its chapters and its address and time tables into
 * a TitleTables, then holds that copy against the plan's tracks. The read functions judge nothing:
 * a table that is not there leaves its fields at their defaults. A fault ends the run by throwing,
 * so a check can build on those before it; once checkChainFields has settled that there is one
 * chapter, program and cell per track, the later checks index those lists by track. The plan must
 * hold at least one track.
 */
#include "mux/check/title_tables.h"

#include "mux/check/check_fault.h"
#include "mux/check/dvdread_handle.h"
#include "mux/check/ifo_tables.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

#include <algorithm>
#include <cstring>

namespace corvala::mux {

namespace {

// The program chain of the title set's first title, its chapters and its cells.
void readChain(const ifo_handle_t &vts, TitleTables &t)
{
    // This pointer and vts_ptt_srpt below are followed without a test, because readTitleTables has
    // already refused a title set that lacks either.
    const pgc_t *pgc = vts.vts_pgcit->pgci_srp[0].pgc;
    t.stillTime = pgc->still_time;
    t.playbackMode = pgc->pg_playback_mode;
    // libdvdread declares the forbidden operations as single-bit fields. Copied into one word they
    // can be tested together, and as the word is only compared with zero, the order of its bits
    // does not matter.
    std::memcpy(&t.prohibited, &pgc->prohibited_ops, sizeof t.prohibited);
    t.nextPgc = pgc->next_pgc_nr;
    t.prevPgc = pgc->prev_pgc_nr;
    t.upPgc = pgc->goup_pgc_nr;
    t.time = pgc->playback_time;
    // Without a command table both lists stay empty and cellCommands stays 0; checkChainFields
    // then reports the post-command as missing.
    if (const pgc_command_tbl_t *c = pgc->command_tbl) {
        // A command is eight raw bytes that may include zeros, so the length is passed rather than
        // left to a terminating zero.
        for (int i = 0; i < c->nr_of_pre; ++i)
            t.pre << QByteArray(reinterpret_cast<const char *>(c->pre_cmds[i].bytes), 8);
        for (int i = 0; i < c->nr_of_post; ++i)
            t.post << QByteArray(reinterpret_cast<const char *>(c->post_cmds[i].bytes), 8);
        t.cellCommands = c->nr_of_cell;
    }
    // A null map leaves the list empty even if programs are counted, and the size check in
    // checkChainFields turns that into a fault.
    for (int i = 0; i < pgc->nr_of_programs && pgc->program_map; ++i)
        t.programMap << pgc->program_map[i];
    // The chapters come from the title set's own chapter table, not from the chain, so that
    // checkTrackCell can compare the two.
    const ttu_t &ttu = vts.vts_ptt_srpt->title[0];
    for (int i = 0; i < ttu.nr_of_ptts; ++i)
        t.chapters << qMakePair(int(ttu.ptt[i].pgcn), int(ttu.ptt[i].pgn));
    // The two arrays run in parallel, one entry per cell: playback gives sectors and flags,
    // position gives the VOB and cell numbers. With either missing no cell is taken, and the cell
    // count no longer matches the tracks.
    for (int i = 0; i < pgc->nr_of_cells && pgc->cell_playback && pgc->cell_position; ++i) {
        const cell_playback_t &c = pgc->cell_playback[i];
        CellEntry e;
        // Both sectors count from the start of the title VOBs, and the last one belongs to the
        // cell.
        e.first = c.first_sector;
        e.last = c.last_sector;
        e.lastVobu = c.last_vobu_start_sector;
        e.firstIlvuEnd = c.first_ilvu_end_sector;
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
}

// The cell address table, the VOBU address map and the first time map.
void readMaps(const ifo_handle_t &vts, TitleTables &t)
{
    if (const c_adt_t *adt = vts.vts_c_adt) {
        // The table stores no usable entry count here, so it is worked out from the offset of its
        // last byte. With an 8-byte header and 12-byte entries, a last byte of 43 gives (43 + 1 -
        // 8) / 12 = 3 cells.
        const int n = int((adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t));
        for (int i = 0; i < n; ++i) {
            const cell_adr_t &a = adt->cell_adr_table[i];
            t.addresses << TitleTables::Address{a.vob_id, a.cell_id, a.start_sector, a.last_sector};
        }
    }
    if (const vobu_admap_t *map = vts.vts_vobu_admap) {
        // The same reckoning with a 4-byte header and one 4-byte sector per VOBU: a last byte of
        // 15 gives (15 + 1 - 4) / 4 = 3 VOBUs.
        const int n = int((map->last_byte + 1 - VOBU_ADMAP_SIZE) / 4);
        for (int i = 0; i < n; ++i)
            t.vobuMap << map->vobu_start_sectors[i];
    }
    // A title set without time maps leaves both ends at 0, which checkTableEnds accepts as equal.
    if (const vts_tmapt_t *tm = vts.vts_tmapt; tm && tm->nr_of_tmaps >= 1) {
        t.timeMapsLastByte = tm->last_byte;
        // Starts as the end of the header and the list of map offsets, then grows to the furthest
        // end of any map, in whatever order they are stored. One map of 10 entries at offset 12
        // gives 12 + 4 + 40 - 1 = 55.
        t.timeMapsEnd = VTS_TMAPT_SIZE + 4 * tm->nr_of_tmaps - 1;
        for (int m = 0; m < tm->nr_of_tmaps; ++m)
            t.timeMapsEnd = std::max(t.timeMapsEnd, tm->tmap_offset[m] + VTS_TMAP_SIZE + 4 * tm->tmap[m].nr_of_entries - 1);
        // The unit and entries are kept for the first map only, the one that belongs to the first
        // program chain, while the end above takes in every map.
        t.timeUnit = tm->tmap[0].tmu;
        for (int i = 0; i < tm->tmap[0].nr_of_entries; ++i)
            t.timeMap << tm->tmap[0].map_ent[i];
    }
}

// The program chain's own fields that a player follows.
void checkChainFields(const TitleTables &t, const TitlePlan &title)
{
    // Faults about how the title ends, the still and the post-command, are put to the last track;
    // the others here concern the whole title and name no track.
    const int n = int(title.tracks.size());
    const int last = title.tracks.last().number;
    // The chapter count is stored twice, in the video manager's title list and in the title set's
    // chapter table, and both must equal the number of tracks.
    if (t.vmgChapters != n || t.chapters.size() != n)
        fault(QStringLiteral("the title has %1 chapters instead of %2: a player's chapter keys do not match the "
                             "tracks")
                  .arg(t.chapters.size())
                  .arg(n));
    // Later code relies on these sizes: checkTrackCell reads programMap[i] and cells[i] for each
    // track without a range test.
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
    // Only the first byte is compared, so the streams a command selects play no part here. An
    // empty list passes, since a title needs no pre-command.
    for (const QByteArray &c : t.pre)
        if (uchar(c[0]) != 0x51)
            fault(QStringLiteral("the title's pre-command %1 does more than select the streams: a player does not "
                                 "simply start the first track")
                      .arg(QString::fromLatin1(c.toHex(' '))));
    // The length is explicit because the command contains zero bytes, at which a plain string
    // conversion would stop.
    static const QByteArray kExit("\x30\x01\0\0\0\0\0\0", 8);
    // The size is tested first, so post[0] is read only when there is exactly one command.
    if (t.post.size() != 1 || t.post[0] != kExit)
        fault(QStringLiteral("the title's post-command is %1 instead of Exit: a player does not stop after the last "
                             "track")
                  .arg(t.post.isEmpty() ? QStringLiteral("missing")
                                        : QString::fromLatin1(t.post[0].toHex(' '))),
              last);
    if (t.cellCommands != 0)
        fault(QStringLiteral("the title's program chain holds %1 cell commands: a player runs them between tracks")
                  .arg(t.cellCommands));
}

// Track i's chapter, program and cell.
void checkTrackCell(const TitleTables &t, const TitlePlan &title, int i)
{
    const int track = title.tracks[i].number;
    // Chapters, programs and cells count from 1 and tracks here from 0: the third track, i = 2,
    // must have the pair (1, 3).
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
    // The flag and the end sector are separate fields, and either one alone is enough for a fault.
    if (c.interleaved || c.firstIlvuEnd != 0)
        fault(QStringLiteral("its cell is marked interleaved: a player looks for interleaved units that are not "
                             "there"),
              track);
    if (c.restricted)
        fault(QStringLiteral("its cell is marked restricted: a player may refuse to play it"), track);
    if (c.vobId != 1 || c.cellId != i + 1)
        fault(QStringLiteral("its cell is cell %1 of VOB %2 instead of cell %3 of VOB 1").arg(c.cellId).arg(c.vobId).arg(i + 1),
              track);
    // A cell of one sector has last equal to first and passes.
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
    // Cells must adjoin, which together with the start at 0 makes them cover the title without a
    // gap. After a cell ending at 99 the next must start at 100: a start at 103 skips 103 - 99 - 1
    // = 3 sectors, a start at 98 plays 98 and 99 twice. The fault names the track before, whose
    // end is where playback goes wrong.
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

// The program chain against the plan's one title: one program and one cell per track, in order.
void checkProgramChain(const TitleTables &t, const TitlePlan &title, QStringList &checks)
{
    const int n = int(title.tracks.size());
    const int last = title.tracks.last().number;
    // Has to run before the loop, which indexes chapters, programs and cells by track.
    checkChainFields(t, title);
    for (int i = 0; i < n; ++i)
        checkTrackCell(t, title, i);
    // As the cells adjoin from sector 0, the first one to reach past the files holds the first
    // missing sector. With 500 sectors and cells ending at 449 and 599, the second track is named
    // with sector 500.
    for (int i = 0; i < n; ++i)
        if (t.cells[i].last >= t.vobSectors)
            fault(QStringLiteral("sector %1 of the title cannot be read (the VOB files end inside its cell): a player "
                                 "stops there")
                      .arg(std::max<qint64>(t.vobSectors, t.cells[i].first)),
                  title.tracks[i].number);
    // The loop above has ruled out a cell beyond the files, so what is left to find is sectors
    // after the last cell. Files of 500 sectors need a last cell ending at 499.
    if (t.cells.last().last + 1 != t.vobSectors)
        fault(QStringLiteral("the last cell ends at sector %1 but the title's VOB files hold %2 sectors: a player "
                             "stops before the end of the last track")
                  .arg(t.cells.last().last)
                  .arg(t.vobSectors),
              last);
    // Reached only when nothing above threw, so the sentence is recorded for a chain that passed.
    checks << QStringLiteral("The title's program chain plays its %1 programs in order, one cell each, with no still, "
                             "no command but the stream selection and Exit at the end, and no forbidden key; chapter "
                             "n is program n.")
                  .arg(n);
}

// The cell address table against the program chain's cells.
void checkCellAddresses(const TitleTables &t, const TitlePlan &title)
{
    const int n = int(title.tracks.size());
    // Guards the indexing below; cells needs no such test, as checkProgramChain has already
    // matched it to the tracks.
    if (t.addresses.size() != n)
        fault(QStringLiteral("the cell address table lists %1 cells instead of %2: a player that looks a cell up "
                             "there lands elsewhere")
                  .arg(t.addresses.size())
                  .arg(n));
    for (int i = 0; i < n; ++i) {
        const TitleTables::Address &a = t.addresses[i];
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

// The time map table's own end against where its maps end. (The cell address table's and the VOBU
// address map's ends give their entry counts, which are held against the cells and the VOBUs.)
void checkTableEnds(const TitleTables &t)
{
    if (t.timeMapsLastByte != t.timeMapsEnd)
        fault(QStringLiteral("the time map table says it ends at byte %1, where its maps end at %2: a player reads "
                             "past them or misses some")
                  .arg(t.timeMapsLastByte)
                  .arg(t.timeMapsEnd));
}

} // namespace

TitleTables readTitleTables(const QString &discFolder, const TitlePlan &title, QStringList &checks)
{
    // Declared before the IFO and VOB handles opened from it, and so destroyed after them.
    const DvdPtr dvd = openDvd(discFolder);
    if (!dvd)
        fault(QStringLiteral("libdvdread cannot open the disc folder"));
    // For libdvdread, number 0 is the video manager and 1 the first title set.
    const IfoPtr vmg(ifoOpen(dvd.get(), 0));
    const IfoPtr vts(ifoOpen(dvd.get(), 1));
    // Covers the pointers that readChain and the chapter count follow untested. The optional
    // tables are tested in the read functions instead.
    if (!vmg || !vmg->tt_srpt || vmg->tt_srpt->nr_of_srpts < 1 || !vts || !vts->vts_pgcit
        || vts->vts_pgcit->nr_of_pgci_srp < 1 || !vts->vts_pgcit->pgci_srp[0].pgc || !vts->vts_ptt_srpt
        || vts->vts_ptt_srpt->nr_of_srpts < 1)
        fault(QStringLiteral("the title's IFO tables cannot be read"));
    TitleTables t;
    t.vmgChapters = vmg->tt_srpt->title[0].nr_of_ptts;
    readChain(*vts, t);
    readMaps(*vts, t);
    const DvdFilePtr vobs(DVDOpenFile(dvd.get(), 1, DVD_READ_TITLE_VOBS));
    // If the VOBs cannot be opened the size is 0, and checkProgramChain reports sector 0 of the
    // first track as unreadable.
    t.vobSectors = vobs ? DVDFileSize(vobs.get()) : 0;
    // The order matters: checkCellAddresses indexes the cells whose number checkProgramChain has
    // verified.
    checkProgramChain(t, title, checks);
    checkCellAddresses(t, title);
    checkTableEnds(t);
    checkIfoTables(*vmg, *vts, title, fileSectors(videoTsFolder(discFolder)), checks);
    // The result holds copies only, so it stays valid after the libdvdread handles are gone.
    return t;
}

} // namespace corvala::mux
