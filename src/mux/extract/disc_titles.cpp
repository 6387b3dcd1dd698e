/*
 * Turns a disc's IFO tables into a list of titles with the sector ranges of their chapters.
 * readDiscTitles takes the name first, then opens the disc's main IFO and walks its title table;
 * for each entry readTitle opens the title set and resolves every chapter through program chain
 * and program to cells. The table numbers are 1-based and are checked against the counts beside
 * them before they index an array. A title that cannot be resolved throws, so the caller gets the
 * whole disc or nothing.
 */
#include "mux/extract/disc_titles.h"

#include "mux/check/dvdread_handle.h"
#include "mux/input/mux_error.h"

#include <QDir>
#include <QFileInfo>

#include <dvdread/dvd_udf.h>

namespace corvala::mux {

namespace {

QString ifoName(int titleSet)
{
    // Title set 3 gives VTS_03_0.IFO; set 0 stands for the disc's main IFO.
    return titleSet == 0 ? QStringLiteral("VIDEO_TS.IFO") : QStringLiteral("VTS_%1_0.IFO").arg(titleSet, 2, 10, QLatin1Char('0'));
}

// audio_format of the title set's audio attributes: 0 AC-3, 4 LPCM, 6 DTS.
void readAudioStream(DiscTitle &title, const ifo_handle_t *vts, const pgc_t *pgc, int titleSet)
{
    for (int i = 0; i < 8 && i < vts->vtsi_mat->nr_of_vts_audio_streams; ++i) {
        // Bit 15 marks a stream the program chain plays; the first one marked decides the coding,
        // and later ones are not looked at.
        if (!(pgc->audio_control[i] & 0x8000))
            continue;
        // The stream number inside the sub-stream id comes from the control word, not from i:
        // 0x8100 gives n = 1, hence 0x81 for AC-3 or 0xA1 for LPCM. Quantization 0, 1, 2 becomes
        // 16, 20, 24 bits.
        const int n = (pgc->audio_control[i] >> 8) & 7;
        const audio_attr_t &a = vts->vtsi_mat->vts_audio_attr[i];
        switch (a.audio_format) {
        case 0: title.coding = AudioCoding::Ac3, title.subStream = 0x80 + n; return;
        case 4: title.coding = AudioCoding::Lpcm, title.subStream = 0xA0 + n, title.bits = 16 + 4 * a.quantization; return;
        case 6: title.coding = AudioCoding::Dts, title.subStream = 0x88 + n; return;
        default:
            throw MuxError(QStringLiteral("the first audio stream of title set %1 is neither LPCM, AC-3 nor DTS").arg(titleSet));
        }
    }
    throw MuxError(QStringLiteral("title set %1 plays no audio stream").arg(titleSet));
}

// The cells of program pgn of pgc, angle blocks read through their first angle only.
ChapterCells programCells(const pgc_t *pgc, int pgn)
{
    ChapterCells chapter;
    const int first = pgc->program_map[pgn - 1];
    // A program ends where the next one starts, the last one with the chain's last cell. With a
    // map of 1, 4 and six cells, program 1 has cells 1 to 3 and program 2 has cells 4 to 6.
    const int end = pgn < pgc->nr_of_programs ? pgc->program_map[pgn] : pgc->nr_of_cells + 1;
    for (int c = first; c < end && c <= pgc->nr_of_cells; ++c) {
        const cell_playback_t &cell = pgc->cell_playback[c - 1];
        // The other cells of an angle block are alternatives to the first, so adding them would
        // play the same passage again.
        if (cell.block_type == BLOCK_TYPE_ANGLE_BLOCK && cell.block_mode != BLOCK_MODE_FIRST_CELL)
            continue;
        chapter.cells.append(SectorRange{cell.first_sector, cell.last_sector});
    }
    return chapter;
}

DiscTitle readTitle(dvd_reader_t *dvd, const title_info_t &info, int number)
{
    DiscTitle title;
    title.number = number;
    title.titleSet = info.title_set_nr;
    const IfoPtr vts(ifoOpen(dvd, info.title_set_nr));
    if (!vts || !vts->vtsi_mat || !vts->vts_ptt_srpt || !vts->vts_pgcit)
        throw MuxError(QStringLiteral("%1 cannot be read").arg(ifoName(info.title_set_nr)));
    // vts_ttn counts titles within the title set, while number counts them over the disc and
    // serves the messages.
    if (info.vts_ttn < 1 || info.vts_ttn > vts->vts_ptt_srpt->nr_of_srpts)
        throw MuxError(QStringLiteral("title %1 is not in %2").arg(number).arg(ifoName(info.title_set_nr)));
    const ttu_t &ttu = vts->vts_ptt_srpt->title[info.vts_ttn - 1];
    for (int p = 0; p < ttu.nr_of_ptts; ++p) {
        const ptt_info_t &ptt = ttu.ptt[p];
        if (ptt.pgcn < 1 || ptt.pgcn > vts->vts_pgcit->nr_of_pgci_srp)
            throw MuxError(QStringLiteral("chapter %1 of title %2 names a program chain that %3 lacks").arg(p + 1).arg(number).arg(ifoName(info.title_set_nr)));
        const pgc_t *pgc = vts->vts_pgcit->pgci_srp[ptt.pgcn - 1].pgc;
        if (!pgc || !pgc->program_map || !pgc->cell_playback || ptt.pgn < 1 || ptt.pgn > pgc->nr_of_programs)
            throw MuxError(QStringLiteral("chapter %1 of title %2 names a program that %3 lacks").arg(p + 1).arg(number).arg(ifoName(info.title_set_nr)));
        // The chain of the first chapter settles the audio for the whole title, even if later
        // chapters lie in other chains.
        if (p == 0)
            readAudioStream(title, vts.get(), pgc, info.title_set_nr);
        title.chapters.append(programCells(pgc, ptt.pgn));
    }
    return title;
}

QString discName(dvd_reader_t *dvd, const QString &disc)
{
    const QFileInfo info(disc);
    if (info.isFile()) {
        // Room for 32 characters and the closing zero. An image without a readable label falls
        // back to its file name without the last suffix.
        char volume[33] = {};
        if (UDFGetVolumeIdentifier(dvd, volume, sizeof volume) > 0)
            return QString::fromLatin1(volume).trimmed();
        return info.completeBaseName();
    }
    const QDir dir(info.absoluteFilePath());
    // For /films/Concert/VIDEO_TS the name is Concert, since the folder's own name says nothing
    // about the disc.
    if (dir.dirName().compare(QLatin1String("VIDEO_TS"), Qt::CaseInsensitive) == 0)
        return QFileInfo(dir.absolutePath()).dir().dirName();
    return dir.dirName();
}

} // namespace

DiscTitles readDiscTitles(dvd_reader_t *dvd, const QString &disc)
{
    DiscTitles out;
    out.name = discName(dvd, disc);
    const IfoPtr vmg(ifoOpen(dvd, 0));
    if (!vmg || !vmg->tt_srpt)
        throw MuxError(QStringLiteral("VIDEO_TS.IFO cannot be read"));
    // The length is passed explicitly, so the field keeps its full size even when it holds zero
    // bytes.
    if (vmg->vmgi_mat)
        out.providerName = QByteArray(vmg->vmgi_mat->provider_identifier, sizeof vmg->vmgi_mat->provider_identifier);
    for (int t = 0; t < vmg->tt_srpt->nr_of_srpts; ++t)
        out.titles.append(readTitle(dvd, vmg->tt_srpt->title[t], t + 1));
    if (out.titles.isEmpty())
        throw MuxError(QStringLiteral("the disc has no title"));
    return out;
}

QString safeFileTitle(const QString &name)
{
    QString out;
    for (const QChar c : name)
        out += (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control) ? QLatin1Char('_') : c;
    out = out.trimmed();
    // Runs after the separators are replaced, so "../a" ends as "_a", and ".." ends empty and
    // becomes "Disc".
    while (out.startsWith(QLatin1Char('.')) || out.startsWith(QLatin1Char(' ')))
        out.remove(0, 1);
    if (out.size() > 100)
        out.truncate(100);
    // Trimmed again because the cut at 100 characters can leave a space at the end.
    return out.trimmed().isEmpty() ? QStringLiteral("Disc") : out.trimmed();
}

} // namespace corvala::mux
