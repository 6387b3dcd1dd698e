/*
 * Works out what the IFO tables of a one-title album should hold and compares that with what
 * libdvdread read. A wanted table usually starts zeroed, takes the values the album plan gives and
 * copies those that another check judges, so that compareTable faults on other bytes that are not
 * 0 unless their field is ignored. checkIfoTables runs the checks in turn and the first fault ends
 * them. Later checks lean on earlier ones: checkSectors reads the title entry whose presence
 * checkTitleTable has established.
 */
#include "mux/check/ifo_tables.h"

#include "mux/check/check_fault.h"
#include "mux/check/field_list.h"
#include "mux/check/ifo_fields.h"
#include "mux/check/paired_start_marker.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>
#include <cstring>

namespace corvala::mux {

namespace {

constexpr quint32 kSector = 2048;
constexpr uint8_t kVersion = 0x11; // DVD-Video 1.1, as dvdauthor writes it
constexpr quint32 kAttributesBytes = 0x308; // one title set's attributes in VTS_ATRT; libdvdread reads the first 542

// A frame of 3600 ticks at 90 kHz gives 90000 / 3600 = 25 frames a second, which is PAL. Every
// other rate counts as NTSC in the checks here.
bool pal(const TitlePlan &title)
{
    return title.rate.ticks == 3600;
}

bool hasSubtitles(const TitlePlan &title)
{
    return std::any_of(title.tracks.begin(), title.tracks.end(), [](const TitleTrack &t) { return t.subtitle.has_value(); });
}

// The title's video: MPEG-2 4:3, 720 wide, no letterbox or pan-scan modes.
video_attr_t videoAttributes(const TitlePlan &title)
{
    video_attr_t v{};
    v.mpeg_version = 1;
    v.video_format = pal(title) ? 1 : 0;
    v.permitted_df = 3;
    return v;
}

// A colour table entry, 0x00YYCrCb, from 0xRRGGBB (ITU-R BT.601, as dvdauthor converts).
quint32 yCrCb(quint32 rgb)
{
    const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    // Rounds to the nearest step and clamps to a byte, so that no component spills into its
    // neighbour when they are shifted together. Red, 0xFF0000, gives Y 81.5, Cr 239.9 and Cb 90.3,
    // hence 0x0052F05A.
    const auto c = [](double v) { return quint32(std::clamp(std::lround(v), 0L, 255L)); };
    return c(16 + 0.257 * r + 0.504 * g + 0.098 * b) << 16 | c(128 + 0.439 * r - 0.368 * g - 0.071 * b) << 8
           | c(128 - 0.148 * r - 0.291 * g + 0.439 * b);
}

// Turns a colour table entry back into #RRGGBB for a fault's message. Rounding makes it
// approximate: the 0x0052F05A that yCrCb makes of pure red comes back as #FF0100, with red clamped
// down from 256.
QString rgbText(quint32 yuv)
{
    const double y = 1.164 * (double((yuv >> 16) & 0xFF) - 16), cr = double((yuv >> 8) & 0xFF) - 128,
                 cb = double(yuv & 0xFF) - 128;
    const auto c = [](double v) { return int(std::clamp(std::lround(v), 0L, 255L)); };
    return QStringLiteral("#%1%2%3")
        .arg(c(y + 1.596 * cr), 2, 16, QLatin1Char('0'))
        .arg(c(y - 0.813 * cr - 0.391 * cb), 2, 16, QLatin1Char('0'))
        .arg(c(y + 2.018 * cb), 2, 16, QLatin1Char('0'))
        .toUpper();
}

// Compares Y, Cr and Cb each on its own and lets each be one step off, since two converters may
// round differently. 0x00EB8080 is near 0x00EA8180 but not 0x00E98080, whose Y is two steps away.
bool near(quint32 a, quint32 b)
{
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1)
            return false;
    return true;
}

// Holds the sector numbers in the IFOs to the sizes of the files. The other checks copy these
// numbers from the disc into their wanted tables, so this is where a wrong one shows. A last
// sector counts from 0, hence the + 1: an IFO of 6 sectors ends at sector 5.
void checkSectors(const ifo_handle_t &vmg, const ifo_handle_t &vts, const DiscFileSectors &files)
{
    const vmgi_mat_t &m = *vmg.vmgi_mat;
    const vtsi_mat_t &t = *vts.vtsi_mat;
    const quint32 vtsStart = vmg.tt_srpt->title[0].title_set_sector;
    auto wrong = [](const QString &what) { fault(what + QStringLiteral(": a player reads the wrong sectors")); };
    if (m.vmgi_last_sector + 1 != files.vmgIfo)
        wrong(QStringLiteral("VIDEO_TS.IFO gives its own end as sector %1, but it holds %2 sectors").arg(m.vmgi_last_sector).arg(files.vmgIfo));
    if (m.vmgm_vobs != (files.vmgVob ? files.vmgIfo : 0))
        wrong(QStringLiteral("VIDEO_TS.IFO puts a menu VOB at sector %1, where the disc has %2").arg(m.vmgm_vobs).arg(files.vmgVob ? QStringLiteral("VIDEO_TS.VOB at %1").arg(files.vmgIfo) : QStringLiteral("none")));
    // The video manager may be longer than its files but not shorter, and the title set has to
    // start right after its end. With an IFO and a BUP of 6 sectors each and no VOB, a last sector
    // of 15 passes if the title set is at 16, while 10 fails. The file sizes are summed in 64 bits
    // so that they cannot wrap.
    if (qint64(m.vmg_last_sector) + 1 < qint64(files.vmgIfo) + files.vmgVob + files.vmgBup || vtsStart != m.vmg_last_sector + 1)
        wrong(QStringLiteral("VIDEO_TS.IFO ends the video manager at sector %1 and starts the title set at %2, where its "
                             "files take %3 sectors")
                  .arg(m.vmg_last_sector).arg(vtsStart).arg(files.vmgIfo + files.vmgVob + files.vmgBup));
    if (t.vtsi_last_sector + 1 != files.vtsIfo)
        wrong(QStringLiteral("VTS_01_0.IFO gives its own end as sector %1, but it holds %2 sectors").arg(t.vtsi_last_sector).arg(files.vtsIfo));
    // These addresses count from the start of the title set, not of the disc, so the VOBs begin at
    // the IFO's own size.
    if (t.vtstt_vobs != files.vtsIfo || t.vtsm_vobs != 0)
        wrong(QStringLiteral("VTS_01_0.IFO starts the title's VOBs at sector %1 and a menu's at %2, where VTS_01_1.VOB "
                             "follows the IFO at %3 and there is no menu")
                  .arg(t.vtstt_vobs).arg(t.vtsm_vobs).arg(files.vtsIfo));
    // Unlike the video manager, the title set has no room for padding: its length is exactly that
    // of the IFO, the VOBs and the BUP.
    if (qint64(t.vts_last_sector) + 1 != qint64(files.vtsIfo) + files.vtsVobs + files.vtsBup)
        wrong(QStringLiteral("VTS_01_0.IFO ends the title set at sector %1, where its files take %2 sectors")
                  .arg(t.vts_last_sector).arg(qint64(files.vtsIfo) + files.vtsVobs + files.vtsBup));
}

// Builds the VMGI_MAT the album should have and compares it with the disc's. Fields left at 0 are
// requirements too: a category of 0 shuts out no region, and menu and parental addresses of 0 mean
// that there are no such tables.
void checkManager(const vmgi_mat_t &got, const TitlePlan &title)
{
    vmgi_mat_t want{};
    std::memcpy(want.vmg_identifier, "DVDVIDEO-VMG", 12);
    std::memcpy(want.provider_identifier, encodePairedStartMarker(pairedStartMarker(title)).constData(), kProviderNameBytes);
    want.vmg_last_sector = got.vmg_last_sector; // checkSectors
    want.vmgi_last_sector = got.vmgi_last_sector;
    versionByte(want) = kVersion;
    want.vmg_nr_of_volumes = 1;
    want.vmg_this_volume_nr = 1;
    want.disc_side = 1;
    want.vmg_nr_of_title_sets = 1;
    // The first-play chain is taken to end the table: its header, the command table's header and
    // one command of 8 bytes. The - 1 turns the length into the offset of the last byte, so with
    // headers of 236 and 8 bytes a chain at 1024 gives 1024 + 236 + 8 + 8 - 1 = 1275.
    want.vmgi_last_byte = got.first_play_pgc + PGC_SIZE + PGC_COMMAND_TBL_SIZE + 8 - 1; // first play: one command
    want.first_play_pgc = got.first_play_pgc; // the tables these lead to are read from there and checked
    want.tt_srpt = got.tt_srpt;
    want.vts_atrt = got.vts_atrt;
    want.vmgm_vobs = got.vmgm_vobs;
    using T = vmgi_mat_t;
    compareTable(QStringLiteral("VIDEO_TS.IFO"), "VMGI_MAT", &got, &want, sizeof got,
                 {CORVALA_IFO_FIELD(T, vmg_identifier, "its identifier", "a player does not take it for a DVD-Video disc"),
                  CORVALA_IFO_VERSION_FIELD(T, "the DVD-Video version", "a player may refuse the disc"),
                  CORVALA_IFO_FIELD(T, vmg_category, "the disc's category and region mask",
                                    "a player in a region the mask shuts out refuses the disc"),
                  CORVALA_IFO_FIELD(T, vmg_nr_of_volumes, "the number of volumes", "a player asks for another disc"),
                  CORVALA_IFO_FIELD(T, vmg_this_volume_nr, "this volume's number", "a player asks for another disc"),
                  CORVALA_IFO_FIELD(T, disc_side, "the disc side", "a player asks for the disc to be turned"),
                  CORVALA_IFO_FIELD(T, vmg_nr_of_title_sets, "the number of title sets", "a player looks for title sets that are not there"),
                  CORVALA_IFO_FIELD(T, provider_identifier, "the provider name (where tracks share a 24-bit sample pair)",
                                    "--extract gives a track's first or last sample to the wrong file"),
                  CORVALA_IFO_FIELD(T, vmg_pos_code, "the disc's position code", "a player may refuse the disc"),
                  CORVALA_IFO_FIELD(T, vmgi_last_byte, "the end of its management table", "a player reads past the first-play program chain"),
                  CORVALA_IFO_FIELD(T, vmgm_pgci_ut, "a menu table", "a player offers menus the disc does not have"),
                  CORVALA_IFO_FIELD(T, ptl_mait, "a parental management table", "a player may lock the album away"),
                  CORVALA_IFO_FIELD(T, txtdt_mgi, "a text table", "a player shows text the album does not have"),
                  CORVALA_IFO_FIELD(T, vmgm_c_adt, "a menu cell table", "a player offers menus the disc does not have"),
                  CORVALA_IFO_FIELD(T, vmgm_vobu_admap, "a menu VOBU map", "a player offers menus the disc does not have"),
                  CORVALA_IFO_FIELD(T, vmgm_video_attr, "the menu's video attributes", "a player sets up a menu the disc does not have"),
                  CORVALA_IFO_FIELD(T, nr_of_vmgm_audio_streams, "the menu's audio stream count", "a player sets up a menu the disc does not have"),
                  CORVALA_IFO_FIELD(T, vmgm_audio_attr, "the menu's audio attributes", "a player sets up a menu the disc does not have"),
                  CORVALA_IFO_FIELD(T, nr_of_vmgm_subp_streams, "the menu's sub-picture stream count", "a player sets up a menu the disc does not have"),
                  CORVALA_IFO_FIELD(T, vmgm_subp_attr, "the menu's sub-picture attributes", "a player sets up a menu the disc does not have")});
}

// Compares the table's header first and its one entry second, since the entry lies behind a
// pointer in libdvdread's copy. The count is checked before anything reads title[0], so an empty
// table ends here.
void checkTitleTable(const tt_srpt_t &got, const TitlePlan &title)
{
    const QString where = QStringLiteral("VIDEO_TS.IFO's title table");
    if (got.nr_of_srpts != 1)
        fault(QStringLiteral("%1 lists %2 titles instead of one: a player offers titles the album does not have").arg(where).arg(got.nr_of_srpts));
    // A header of 8 bytes and one entry of 12 put the last byte at 8 + 12 - 1 = 19. The pointer
    // just completes the struct: the comparison stops at its offset, as an address in memory is no
    // part of the disc.
    tt_srpt_t head{1, 0, TT_SRPT_SIZE + sizeof(title_info_t) - 1, got.title};
    using H = tt_srpt_t;
    compareTable(where, "TT_SRPT", &got, &head, offsetof(tt_srpt_t, title),
                 {CORVALA_IFO_FIELD(H, last_byte, "its end", "a player reads past the title table")});
    const title_info_t &t = got.title[0];
    title_info_t want{};
    // These flags are single bits inside the playback type, while compareTable can ignore only
    // whole fields. Copying them from the disc lets them pass and still holds the other bits of
    // pb_ty to 0.
    if (isIgnoredField("TT_SRPT", "the title's jump and link flags")) {
        want.pb_ty.jlc_exists_in_cell_cmd = t.pb_ty.jlc_exists_in_cell_cmd;
        want.pb_ty.jlc_exists_in_prepost_cmd = t.pb_ty.jlc_exists_in_prepost_cmd;
        want.pb_ty.jlc_exists_in_button_cmd = t.pb_ty.jlc_exists_in_button_cmd;
        want.pb_ty.jlc_exists_in_tt_dom = t.pb_ty.jlc_exists_in_tt_dom;
    }
    want.nr_of_angles = 1;
    want.nr_of_ptts = uint16_t(title.tracks.size());
    want.title_set_nr = 1;
    want.vts_ttn = 1;
    want.title_set_sector = t.title_set_sector; // checkSectors
    using T = title_info_t;
    compareTable(where, "TT_SRPT", &t, &want, sizeof t,
                 {CORVALA_IFO_FIELD(T, pb_ty, "the title's playback type", "a player plays it in another order"),
                  CORVALA_IFO_FIELD(T, nr_of_angles, "the title's camera angle count",
                                    "a player looks for angle blocks and may lose the album's first moments"),
                  CORVALA_IFO_FIELD(T, nr_of_ptts, "the title's chapter count", "a player's chapter keys do not match the tracks"),
                  CORVALA_IFO_FIELD(T, parental_id, "the title's parental levels", "a player may lock the album away"),
                  CORVALA_IFO_FIELD(T, title_set_nr, "the title's title set", "a player plays another title set"),
                  CORVALA_IFO_FIELD(T, vts_ttn, "the title's number in its title set", "a player plays another title")});
}

// The VMG's copy of the title set's attributes, and the title set's own.
void checkAttributes(const vts_atrt_t *atrt, const vtsi_mat_t &got, const TitlePlan &title)
{
    const bool subtitles = hasSubtitles(title);
    vtsi_mat_t want{};
    std::memcpy(want.vts_identifier, "DVDVIDEO-VTS", 12);
    want.vts_last_sector = got.vts_last_sector; // checkSectors
    want.vtsi_last_sector = got.vtsi_last_sector;
    versionByte(want) = kVersion;
    // With the chapter table at sector 1, for example, the last byte is 1 * 2048 - 1 = 2047.
    want.vtsi_last_byte = got.vts_ptt_srpt * kSector - 1; // the management table fills the sectors before the first table
    want.vtstt_vobs = got.vtstt_vobs;
    want.vts_ptt_srpt = got.vts_ptt_srpt; // the tables these lead to are read from there and checked
    want.vts_pgcit = got.vts_pgcit;
    want.vts_tmapt = got.vts_tmapt;
    want.vts_c_adt = got.vts_c_adt;
    want.vts_vobu_admap = got.vts_vobu_admap;
    want.vts_video_attr = videoAttributes(title);
    want.nr_of_vts_audio_streams = 1;
    want.vts_audio_attr[0] = audioAttributes(title);
    want.nr_of_vts_subp_streams = subtitles ? 1 : 0;
    using T = vtsi_mat_t;
    const char *menu = "a player sets up a menu the disc does not have";
    compareTable(QStringLiteral("VTS_01_0.IFO"), "VTSI_MAT", &got, &want, sizeof got,
                 {CORVALA_IFO_FIELD(T, vts_identifier, "its identifier", "a player does not find the title set"),
                  CORVALA_IFO_VERSION_FIELD(T, "the DVD-Video version", "a player may refuse the title set"),
                  CORVALA_IFO_FIELD(T, vts_category, "the title set's category", "a player treats the album as a karaoke disc"),
                  CORVALA_IFO_FIELD(T, vtsi_last_byte, "the end of its management table", "a player reads the tables from the wrong place"),
                  CORVALA_IFO_FIELD(T, vtsm_pgci_ut, "a menu table", menu), CORVALA_IFO_FIELD(T, vtsm_c_adt, "a menu cell table", menu),
                  CORVALA_IFO_FIELD(T, vtsm_vobu_admap, "a menu VOBU map", menu),
                  CORVALA_IFO_FIELD(T, vtsm_video_attr, "the menu's video attributes", menu),
                  CORVALA_IFO_FIELD(T, nr_of_vtsm_audio_streams, "the menu's audio stream count", menu),
                  CORVALA_IFO_FIELD(T, vtsm_audio_attr, "the menu's audio attributes", menu),
                  CORVALA_IFO_FIELD(T, nr_of_vtsm_subp_streams, "the menu's sub-picture stream count", menu),
                  CORVALA_IFO_FIELD(T, vtsm_subp_attr, "the menu's sub-picture attributes", menu),
                  CORVALA_IFO_FIELD(T, vts_video_attr, "the title's video attributes",
                                    "a player sets its video up for another picture"),
                  CORVALA_IFO_FIELD(T, nr_of_vts_audio_streams, "the title's audio stream count", "a player offers audio streams that are not there"),
                  CORVALA_IFO_FIELD(T, vts_audio_attr, "the title's audio attributes",
                                    "a player decodes the sound as another format or plays none"),
                  CORVALA_IFO_FIELD(T, nr_of_vts_subp_streams, "the title's sub-picture stream count", "a player shows no subtitle or looks for one"),
                  CORVALA_IFO_FIELD(T, vts_subp_attr, "the title's sub-picture attributes", "a player shows the subtitles otherwise"),
                  CORVALA_IFO_FIELD(T, vts_mu_audio_attr, "the title's multichannel attributes", "a player mixes the sound otherwise")});
    // Needed before atrt->vts is read below: fault ends the check, so a null table or a count
    // other than one never gets that far.
    if (!atrt || atrt->nr_of_vtss != 1 || !atrt->vts)
        fault(QStringLiteral("VIDEO_TS.IFO's copy of the title set's attributes is missing: a player sets the album up "
                             "from nothing"));
    // Filled from want rather than from got, so the copy is held to the album plan itself. Its
    // last_byte is 0x308 - 1 = 775.
    vts_attributes_t copy{};
    copy.last_byte = kAttributesBytes - 1;
    copy.vtstt_vobs_video_attr = want.vts_video_attr;
    copy.nr_of_vtstt_audio_streams = want.nr_of_vts_audio_streams;
    std::memcpy(copy.vtstt_audio_attr, want.vts_audio_attr, sizeof copy.vtstt_audio_attr);
    copy.nr_of_vtstt_subp_streams = want.nr_of_vts_subp_streams;
    using A = vts_attributes_t;
    compareTable(QStringLiteral("VIDEO_TS.IFO's copy of the title set's attributes"), "VTS_ATRT", atrt->vts, &copy, sizeof copy,
                 {CORVALA_IFO_FIELD(A, last_byte, "its end", "a player reads past the attributes"),
                  CORVALA_IFO_FIELD(A, vts_cat, "the title set's category", "a player treats the album as a karaoke disc"),
                  CORVALA_IFO_FIELD(A, vtsm_vobs_attr, "the menu's video attributes", menu),
                  CORVALA_IFO_FIELD(A, nr_of_vtsm_audio_streams, "the menu's audio stream count", menu),
                  CORVALA_IFO_FIELD(A, vtsm_audio_attr, "the menu's audio attributes", menu),
                  CORVALA_IFO_FIELD(A, nr_of_vtsm_subp_streams, "the menu's sub-picture stream count", menu),
                  CORVALA_IFO_FIELD(A, vtsm_subp_attr, "the menu's sub-picture attributes", menu),
                  CORVALA_IFO_FIELD(A, vtstt_vobs_video_attr, "the title's video attributes", "a player sets its video up for another picture"),
                  CORVALA_IFO_FIELD(A, nr_of_vtstt_audio_streams, "the title's audio stream count", "a player offers audio streams that are not there"),
                  CORVALA_IFO_FIELD(A, vtstt_audio_attr, "the title's audio attributes", "a player decodes the sound as another format or plays none"),
                  CORVALA_IFO_FIELD(A, nr_of_vtstt_subp_streams, "the title's sub-picture stream count", "a player shows no subtitle or looks for one"),
                  CORVALA_IFO_FIELD(A, vtstt_subp_attr, "the title's sub-picture attributes", "a player shows the subtitles otherwise")});
}

// First play: one command, a jump to the album's title.
void checkFirstPlay(const pgc_t *pgc, const TitlePlan &title)
{
    // The null tests come first because the counts are read through these pointers. Exactly one
    // pre-command makes pre_cmds[0] below valid, and no programs or cells means that nothing is
    // played before the jump.
    if (!pgc || !pgc->command_tbl || pgc->command_tbl->nr_of_pre != 1 || pgc->command_tbl->nr_of_post
        || pgc->command_tbl->nr_of_cell || pgc->nr_of_programs || pgc->nr_of_cells)
        fault(QStringLiteral("first play does more than jump to the title: a player does something else at start"));
    const uint8_t *c = pgc->command_tbl->pre_cmds[0].bytes;
    static const uint8_t kJump[8] = {0x30, 0x02, 0, 0, 0, 1, 0, 0}; // JumpTT 1
    // A jump to a title other than 1 gets its own message with the number, which is byte 5 of the
    // command. The comparison of all 8 bytes after it catches every other command.
    if (c[0] == 0x30 && c[1] == 0x02 && c[5] != 1)
        fault(QStringLiteral("first play jumps to title %1, which the disc does not have: a player starts nothing or "
                             "crashes")
                  .arg(c[5]));
    if (std::memcmp(c, kJump, 8) != 0)
        fault(QStringLiteral("first play does not jump to the title"));
    pgc_t want{};
    // The playing time is zero, but the top two bits of its frame byte still carry the rate: 01
    // for 25 frames a second makes 0x40, and 11 for 30 makes 0xC0.
    want.playback_time.frame_u = pal(title) ? 0x40 : 0xC0;
    want.command_tbl_offset = PGC_SIZE;
    compareTable(QStringLiteral("VIDEO_TS.IFO's first-play program chain"), "PGC", pgc, &want, PGC_SIZE,
                 {CORVALA_IFO_FIELD(pgc_t, playback_time, "its playing time", "a player shows a wrong length"),
                  CORVALA_IFO_FIELD(pgc_t, command_tbl_offset, "where its commands lie", "a player runs other commands")});
}

// The title's program chain: streams, colours and the commands that select them.
void checkTitleChain(const pgc_t &got, const TitlePlan &title)
{
    const bool subtitles = hasSubtitles(title);
    const QString where = QStringLiteral("the title's program chain");
    // Starting from the disc's own chain limits this check to what is set anew below; everything
    // else equals itself and passes.
    pgc_t want = got; // programs, cells, times, links and keys: checkTables
    want.zero_1 = 0;
    std::memset(want.audio_control, 0, sizeof want.audio_control);
    want.audio_control[0] = 0x8000; // available, as stream 0
    std::memset(want.subp_control, 0, sizeof want.subp_control);
    want.subp_control[0] = subtitles ? 0x80000000u : 0; // available, stream 0 in every picture shape
    // title.palette must have 16 entries. The colours are compared here because near allows for
    // rounding, where a byte-exact comparison would fault on a single step of difference.
    for (int i = 0; subtitles && i < 16; ++i) {
        const quint32 colour = yCrCb(title.palette[size_t(i)]);
        if (!near(got.palette[i], colour))
            fault(QStringLiteral("%1 gives colour %2 of its colour table as %3 instead of %4: a player draws %5 in the "
                                 "wrong colour")
                      .arg(where).arg(i).arg(rgbText(got.palette[i]), rgbText(colour))
                      .arg(i == 0   ? QStringLiteral("the subtitles' background")
                           : i == 1 ? QStringLiteral("the subtitles' outline")
                                    : QStringLiteral("a subtitle")));
    }
    if (subtitles || isIgnoredField("PGC", "the colour table of a disc without subtitles"))
        std::memcpy(want.palette, got.palette, sizeof want.palette); // compared above, or drawn with by nothing
    if (!(got.audio_control[0] & 0x8000))
        fault(QStringLiteral("%1 does not make audio stream 0 available").arg(where));
    // compareTable would find these too, but would print each whole array as hex bytes; testing
    // entry 0 here shows just the values that count. The entries after it are left to
    // compareTable, which wants 0 in them.
    if (got.audio_control[0] != want.audio_control[0] || got.subp_control[0] != want.subp_control[0])
        fault(QStringLiteral("%1 maps audio stream 0 to %2 and sub-picture stream 0 to %3 instead of %4 and %5: a player "
                             "plays another stream or none")
                  .arg(where)
                  .arg(got.audio_control[0], 4, 16, QLatin1Char('0'))
                  .arg(got.subp_control[0], 8, 16, QLatin1Char('0'))
                  .arg(want.audio_control[0], 4, 16, QLatin1Char('0'))
                  .arg(want.subp_control[0], 8, 16, QLatin1Char('0')));
    compareTable(where, "PGC", &got, &want, PGC_SIZE,
                 {CORVALA_IFO_FIELD(pgc_t, palette, "its colour table", "a player draws the subtitles in other colours"),
                  CORVALA_IFO_FIELD(pgc_t, audio_control, "its audio stream mapping",
                                    "a player plays another audio stream or none"),
                  CORVALA_IFO_FIELD(pgc_t, subp_control, "its sub-picture stream mapping",
                                    "a player shows another subtitle stream or none")});
    const pgc_command_tbl_t *c = got.command_tbl;
    // In the stream bytes 0x80 says that the stream is to be set, and for the sub-picture 0x40
    // turns its display on, so stream 0 shown is 0x80 + 0x40 = 0xC0. A 0 leaves the sub-picture
    // selection untouched.
    const uint8_t pre[8] = {0x51, 0, 0, 0x80, uint8_t(subtitles ? 0xC0 : 0), 0, 0, 0}; // SetSTN audio 0 (and subtitle 0 shown)
    if (!c || c->nr_of_pre != 1 || std::memcmp(c->pre_cmds[0].bytes, pre, 8) != 0)
        fault(QStringLiteral("%1's pre-commands are not the one that selects audio stream 0%2: a player starts with "
                             "other streams")
                  .arg(where, subtitles ? QStringLiteral(" and shows subtitle stream 0") : QString()));
}

// Rounds up to whole sectors: 2048 bytes take 1 and 2049 take 2. A file that is missing counts as
// 0, and so does an empty one.
quint32 sectorsOf(const QString &path)
{
    const QFileInfo f(path);
    return f.exists() ? quint32((f.size() + kSector - 1) / kSector) : 0;
}

} // namespace

// Builds the attributes that checkAttributes expects in both IFOs. title.channels must be at least
// 1, as it is stored less one: stereo gives 1 and six channels give 5.
audio_attr_t audioAttributes(const TitlePlan &title)
{
    audio_attr_t a{};
    // Any rate but 96000 is coded as 48 kHz, and below, any LPCM word length but 16 or 20 as 24
    // bits.
    a.sample_frequency = title.sampleRate == 96000 ? 1 : 0;
    a.channels = uint8_t(title.channels - 1);
    if (title.audioKind == TrackAudioKind::Lpcm) {
        a.audio_format = 4;
        a.quantization = title.bits == 16 ? 0 : title.bits == 20 ? 1 : 2;
    } else {
        a.audio_format = title.audioKind == TrackAudioKind::Dts ? 6 : 0;
        a.quantization = 3; // "dynamic range control" for coded audio
    }
    return a;
}

// Falls back to the folder it was given, without testing that this one exists or holds the files.
QString videoTsFolder(const QString &discFolder)
{
    const QString inner = discFolder + QStringLiteral("/VIDEO_TS");
    return QDir(inner).exists() ? inner : discFolder;
}

DiscFileSectors fileSectors(const QString &folder)
{
    DiscFileSectors s;
    const auto at = [&](const char *name) { return sectorsOf(folder + QLatin1Char('/') + QLatin1String(name)); };
    s.vmgIfo = at("VIDEO_TS.IFO");
    s.vmgVob = at("VIDEO_TS.VOB");
    s.vmgBup = at("VIDEO_TS.BUP");
    s.vtsIfo = at("VTS_01_0.IFO");
    s.vtsBup = at("VTS_01_0.BUP");
    // The title may be split over up to nine VOBs, and a number that does not exist adds 0. The
    // temporary byte array lives until the call to at has returned, so its pointer is good for
    // that long.
    for (int i = 1; i <= 9; ++i)
        s.vtsVobs += at(QStringLiteral("VTS_01_%1.VOB").arg(i).toLatin1().constData());
    return s;
}

// Turns the addresses of the title set, which count from its own start, into sectors from
// VIDEO_TS.IFO by adding p.vtsIfo. The management tables and at least one title entry must be
// there, since they are read without a test.
IfoPlaces ifoPlaces(const ifo_handle_t &vmg, const ifo_handle_t &vts, const DiscFileSectors &files)
{
    IfoPlaces p;
    p.vmgVob = vmg.vmgi_mat->vmgm_vobs;
    // A BUP fills the last sectors of its set: a last sector of 15 and a BUP of 6 put it at 15 + 1
    // - 6 = 10. The subtraction is unsigned and would wrap for a BUP larger than the whole set, a
    // case checkSectors faults.
    p.vmgBup = vmg.vmgi_mat->vmg_last_sector + 1 - files.vmgBup;
    p.vtsIfo = vmg.tt_srpt->title[0].title_set_sector;
    p.vtsVobs = p.vtsIfo + vts.vtsi_mat->vtstt_vobs;
    p.vtsBup = p.vtsIfo + vts.vtsi_mat->vts_last_sector + 1 - files.vtsBup;
    return p;
}

void checkIfoTables(const ifo_handle_t &vmg, const ifo_handle_t &vts, const TitlePlan &title,
                    const DiscFileSectors &files, QStringList &checks)
{
    // first_play_pgc and vts_atrt are left out of this test because checkFirstPlay and
    // checkAttributes fault on null themselves. An empty chain table is stopped here, before
    // pgci_srp[0] is read.
    if (!vmg.vmgi_mat || !vmg.tt_srpt || !vts.vtsi_mat || !vts.vts_pgcit || vts.vts_pgcit->nr_of_pgci_srp < 1)
        fault(QStringLiteral("the IFO tables cannot be read"));
    checkFirstPlay(vmg.first_play_pgc, title);
    checkTitleTable(*vmg.tt_srpt, title);
    checkManager(*vmg.vmgi_mat, title);
    checkSectors(vmg, vts, files);
    checkAttributes(vmg.vts_atrt, *vts.vtsi_mat, title);
    const pgci_srp_t &srp = vts.vts_pgcit->pgci_srp[0];
    // Starts as a copy so that the chain's byte offset, which this check does not judge, matches;
    // the comparison stops before the pointer to the chain.
    pgci_srp_t entry = srp;
    entry.entry_id = 0x81; // the title's entry program chain, title 1
    entry.block_mode = entry.block_type = entry.zero_1 = 0;
    entry.ptl_id_mask = 0;
    compareTable(QStringLiteral("the title set's program chain table"), "PGCI_SRP", &srp, &entry, offsetof(pgci_srp_t, pgc),
                 {CORVALA_IFO_FIELD(pgci_srp_t, entry_id, "the chain's entry", "a player does not find the title's start"),
                  CORVALA_IFO_FIELD(pgci_srp_t, ptl_id_mask, "the chain's parental mask", "a player may lock the album away")});
    checkTitleChain(*srp.pgc, title);
    checks << QStringLiteral("Every field of VIDEO_TS.IFO and VTS_01_0.IFO is the album's: one title of one angle and "
                             "%1 chapters, every region, no parental lock, %2, the audio and %3 stream mapping, "
                             "%4and the sectors of the files.")
                  .arg(title.tracks.size())
                  .arg(QStringLiteral("%1 4:3 video and %2 audio")
                           .arg(pal(title) ? QStringLiteral("PAL") : QStringLiteral("NTSC"),
                                audioKindName(title.audioKind)))
                  .arg(hasSubtitles(title) ? QStringLiteral("subtitle") : QStringLiteral("no sub-picture"))
                  .arg(hasSubtitles(title) ? QStringLiteral("the subtitle colours, ") : QString());
}

} // namespace corvala::mux
