/*
 * Collects the facts the checks need from the disc's IFO files and carries them between processes.
 * readIfoFacts sends the folder to a helper, where ifoFactsEntry reads the files with libdvdread
 * and encodes the result; the bytes that come back are decoded into the same structure. A failure
 * travels the same way, as a flag and a message ahead of the data. The encoder and the decoder
 * must name the fields in the same order and with the same types.
 */
#include "mux/check/ifo_facts.h"

#include "mux/check/dvdread_handle.h"
#include "mux/input/isolated_call.h"

#include <QDataStream>
#include <QIODevice>

namespace corvala::mux {

namespace {

constexpr int kIfoTimeoutMs = 30000;

// The top bit of byte 5 is masked off before the title number is compared, so 0x01 and 0x81 both
// count as title 1.
bool isJumpToTitleOne(const vm_cmd_t &c)
{
    const uint8_t *b = c.bytes;
    return b[0] == 0x30 && b[1] == 0x02 && (b[5] & 0x7F) == 1; // JumpTT 1
}

// In byte 3 the top bit says that the audio stream is to be set and the low bits give its number:
// 0x80 picks stream 0, while 0x81 would pick stream 1 and does not match.
bool setsAudioZero(const vm_cmd_t &c)
{
    const uint8_t *b = c.bytes;
    return b[0] == 0x51 && b[3] == 0x80; // SetSTN, immediate: byte 3 sets the audio stream
}

} // namespace

Result<IfoFacts> readIfoFactsHere(const QString &discFolder)
{
    // Declared before the IFO handles, so it is destroyed after them and the reader outlives what
    // was opened through it.
    const DvdPtr dvd = openDvd(discFolder);
    if (!dvd)
        return fail(QStringLiteral("libdvdread cannot open the disc folder"));
    const IfoPtr vmg(ifoOpen(dvd.get(), 0));
    if (!vmg || !vmg->tt_srpt || !vmg->vmgi_mat)
        return fail(QStringLiteral("VIDEO_TS.IFO cannot be read"));
    IfoFacts f;
    f.titles = vmg->tt_srpt->nr_of_srpts;
    // Without a title the fields keep their defaults, and the caller sees zero titles instead of
    // an error.
    if (f.titles >= 1) {
        const title_info_t &t = vmg->tt_srpt->title[0];
        f.chapters = t.nr_of_ptts;
        f.titleSet = t.title_set_nr;
        f.titleSetTitle = t.vts_ttn;
    }
    // A missing first-play chain or command table is not an error; the flag just stays false.
    if (vmg->first_play_pgc && vmg->first_play_pgc->command_tbl) {
        const pgc_command_tbl_t *c = vmg->first_play_pgc->command_tbl;
        for (int i = 0; i < c->nr_of_pre; ++i)
            f.firstPlayJumpsToTitle = f.firstPlayJumpsToTitle || isJumpToTitleOne(c->pre_cmds[i]);
    }
    const IfoPtr vts(ifoOpen(dvd.get(), 1));
    if (!vts || !vts->vtsi_mat || !vts->vts_pgcit || !vts->vts_ptt_srpt)
        return fail(QStringLiteral("VTS_01_0.IFO cannot be read"));
    if (vts->vts_ptt_srpt->nr_of_srpts >= 1) {
        const ttu_t &ttu = vts->vts_ptt_srpt->title[0];
        for (int i = 0; i < ttu.nr_of_ptts; ++i)
            f.chapterPrograms.append({int(ttu.ptt[i].pgcn), int(ttu.ptt[i].pgn)});
    }
    f.programChains = vts->vts_pgcit->nr_of_pgci_srp;
    // Borrowed from vts, which must stay open while pgc is in use.
    const pgc_t *pgc = f.programChains >= 1 ? vts->vts_pgcit->pgci_srp[0].pgc : nullptr;
    if (!pgc)
        return fail(QStringLiteral("the title's program chain cannot be read"));
    f.programs = pgc->nr_of_programs;
    // The null test stands in the loop condition, so a chain without a program map gives an empty
    // list.
    for (int i = 0; i < pgc->nr_of_programs && pgc->program_map; ++i)
        f.programCells.append(pgc->program_map[i]);
    for (int i = 0; i < pgc->nr_of_cells && pgc->cell_playback; ++i) {
        const cell_playback_t &c = pgc->cell_playback[i];
        f.cells.append(IfoCell{c.first_sector, c.last_sector, c.seamless_play == 1, c.stc_discontinuity == 1});
    }
    // The top bit of a stream's 16-bit control word marks it as available.
    f.audioEnabled = (pgc->audio_control[0] & 0x8000) != 0;
    if (pgc->command_tbl)
        for (int i = 0; i < pgc->command_tbl->nr_of_pre; ++i)
            f.selectsAudioZero = f.selectsAudioZero || setsAudioZero(pgc->command_tbl->pre_cmds[i]);
    const vtsi_mat_t *m = vts->vtsi_mat;
    f.audioStreams = m->nr_of_vts_audio_streams;
    // With no audio stream the attributes stay at -1, which cannot be mistaken for a real code
    // such as 0 for 16 bit.
    if (f.audioStreams >= 1) {
        const audio_attr_t &a = m->vts_audio_attr[0];
        f.audioFormat = a.audio_format;
        f.quantization = a.quantization;
        f.sampleFrequency = a.sample_frequency;
        f.channels = a.channels;
    }
    f.videoFormat = m->vts_video_attr.video_format;
    f.aspect = m->vts_video_attr.display_aspect_ratio;
    f.subPictureStreams = m->nr_of_vts_subp_streams;
    f.subPictureEnabled = (pgc->subp_control[0] & 0x80000000u) != 0;
    return f;
}

QByteArray encodeIfoFacts(const Result<IfoFacts> &facts)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Written for success and failure alike, so the decoder can tell from the first value whether
    // facts follow.
    out << facts.ok() << facts.error();
    if (!facts)
        return bytes;
    const IfoFacts &f = *facts;
    // The number of cells goes ahead of them, because the decoder needs it to know where the list
    // ends.
    out << f.titles << f.chapters << f.titleSet << f.titleSetTitle << f.firstPlayJumpsToTitle << f.chapterPrograms
        << f.programChains << f.programs << f.programCells << qint32(f.cells.size());
    for (const IfoCell &c : f.cells)
        out << c.firstSector << c.lastSector << c.seamless << c.stcDiscontinuity;
    out << f.selectsAudioZero << f.audioEnabled << f.audioStreams << f.audioFormat << f.quantization << f.sampleFrequency << f.channels
        << f.videoFormat << f.aspect << f.subPictureStreams << f.subPictureEnabled;
    return bytes;
}

Result<IfoFacts> decodeIfoFacts(const QByteArray &bytes)
{
    QDataStream in(bytes);
    // Stays false for an empty reply, which is then refused with the general message because no
    // reason came with it.
    bool ok = false;
    QString why;
    in >> ok >> why;
    if (!ok)
        return fail(why.isEmpty() ? QStringLiteral("the IFO files cannot be read") : why);
    IfoFacts f;
    qint32 cells = 0;
    in >> f.titles >> f.chapters >> f.titleSet >> f.titleSetTitle >> f.firstPlayJumpsToTitle >> f.chapterPrograms
        >> f.programChains >> f.programs >> f.programCells >> cells;
    // The stream's state is tested on each turn, so a damaged count of a million ends the loop
    // once the bytes run out.
    for (qint32 i = 0; i < cells && in.status() == QDataStream::Ok; ++i) {
        IfoCell c;
        in >> c.firstSector >> c.lastSector >> c.seamless >> c.stcDiscontinuity;
        f.cells << c;
    }
    in >> f.selectsAudioZero >> f.audioEnabled >> f.audioStreams >> f.audioFormat >> f.quantization >> f.sampleFrequency >> f.channels
        >> f.videoFormat >> f.aspect >> f.subPictureStreams >> f.subPictureEnabled;
    // Catches a reply cut short anywhere, so half-filled facts are not returned.
    if (in.status() != QDataStream::Ok)
        return fail(QStringLiteral("the IFO files cannot be read"));
    return f;
}


QByteArray ifoFactsEntry(const QByteArray &request, int sharedFd)
{
    Q_UNUSED(sharedFd);
    return encodeIfoFacts(readIfoFactsHere(QString::fromUtf8(request)));
}

Result<IfoFacts> readIfoFacts(const QString &helper, const QString &discFolder)
{
    // In a helper process: a corrupt IFO can make libdvdread crash.
    IsolatedCall call;
    call.name = kIfoFactsCall;
    call.request = discFolder.toUtf8();
    call.timeoutMs = kIfoTimeoutMs;
    const Result<QByteArray> r = runIsolated(helper, call);
    // This is a failure of the call itself, such as a crash or a timeout of the helper; an IFO
    // file it could not read comes back as a normal reply and turns into an error in
    // decodeIfoFacts.
    if (!r)
        return fail(QStringLiteral("libdvdread could not read the IFO files: %1").arg(r.error()));
    return decodeIfoFacts(*r);
}

} // namespace corvala::mux
