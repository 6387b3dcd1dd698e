/*
 * Plays a disc folder through libdvdnav and records in a Walk what a player would receive. play()
 * runs the event loop: cell changes become WalkCell entries, while NAV and data blocks are logged
 * with their position, offered to onBlock and then passed to Decoder. Decoder splits each block
 * into its packets and gathers pictures, audio and sub-pictures, keeping state between blocks
 * because units may span them. finish() must follow the last block, since only then is the LPCM
 * converted into Walk::audio.
 */
#include "dvdnav_walker.h"

#include "mux/stream/lpcm.h"
#include "mux/stream/pack_reader.h"

#include <QFile>

#include <cstdarg>

#include <dvdnav/dvdnav.h>

namespace corvala::test {

using namespace corvala::mux;

namespace {

void quiet(void *, dvdnav_logger_level_t, const char *, va_list) {}
// Given to dvdnav_open2() so that libdvdnav's log messages are dropped and do not mix with the
// test output.
const dvdnav_logger_cb kQuiet{quiet};

// Bounds a walk of a broken disc that loops.
constexpr qint64 kMaxEvents = 20'000'000;

// When a complete sub-picture unit is shown and taken off, from its display control sequences.
WalkSubPicture readUnit(const QByteArray &spu, int subStream, qint64 pts)
{
    // Without any start command the unit counts as shown from its own time stamp, and without a
    // stop command it has no end.
    WalkSubPicture u{subStream, pts, pts, std::nullopt};
    const auto *d = reinterpret_cast<const uchar *>(spu.constData());
    const int size = int(spu.size());
    // Bytes 2 and 3 hold the offset of the first control sequence; the pixel data before it is
    // skipped.
    int at = (d[2] << 8) | d[3];
    // The limit of 32 sequences ends the loop when broken offsets form a cycle.
    for (int n = 0; n < 32 && at + 4 <= size; ++n) {
        // Delays count in steps of 1024 ticks of the 90 kHz clock: a delay of 88 is 90112 ticks,
        // about one second after pts.
        const qint64 when = pts + qint64((d[at] << 8) | d[at + 1]) * 1024;
        const int next = (d[at + 2] << 8) | d[at + 3];
        for (int c = at + 4; c < size && d[c] != 0xFF;) {
            const int cmd = d[c];
            if (cmd == 0x00 || cmd == 0x01)
                u.start = when;
            if (cmd == 0x02 && !u.end)
                u.end = when;
            // Argument bytes that follow commands 0x00 to 0x06: for 0x05, the display area, c
            // moves on by 7 in all.
            static const int kArgs[] = {0, 0, 0, 2, 2, 6, 4};
            if (cmd > 0x06)
                break; // CHG_COLCON or unknown: the rest of this sequence is not needed
            c += 1 + kArgs[cmd];
        }
        // The last sequence names itself as its successor.
        if (next == at)
            break;
        at = next;
    }
    return u;
}

class Decoder
{
public:
    explicit Decoder(Walk &walk) : m_walk(walk) {}

    void block(const uchar *p)
    {
        // A block that cannot be read as a pack adds nothing here, though play() has already
        // counted it in Walk::blocks.
        const Result<Pack> pack = readPack(p);
        if (!pack)
            return;
        for (const PesPacket &pes : pack->packets) {
            if (pes.streamId == 0xE0)
                video(p, pes);
            else if (pes.streamId == 0xBD && pes.subStream == 0xA0)
                lpcm(p, pes);
            else if (pes.streamId == 0xBD && (pes.subStream == 0x80 || pes.subStream == 0x88))
                coded(p, pes);
            else if (pes.streamId == 0xBD && pes.subStream >= 0x20 && pes.subStream < 0x40)
                subPicture(p, pes);
        }
    }

    void finish()
    {
        // The smallest unit that can be converted: one sample frame at 16 bits, 4 bytes in stereo,
        // but two frames at 24 bits, 12 bytes in stereo, because the disc stores their high and
        // low bytes apart. It is 0 when no LPCM arrived, and audio then stays empty.
        const int group = m_walk.audioBits == 16 ? 2 * m_walk.audioChannels : 6 * m_walk.audioChannels;
        if (group == 0)
            return;
        // Rounds down to whole groups, so an incomplete one at the end is dropped.
        QByteArray wav(m_lpcm.size() / group * group, '\0');
        lpcmToWav(m_lpcm.constData(), wav.data(), wav.size() / group, m_walk.audioBits, m_walk.audioChannels);
        m_walk.audio = wav;
    }

    int awaitVideoPts = -1; // the cell whose first video time stamp is still due
    qint64 lpcmBytes() const { return m_lpcm.size(); }
    qint64 codedBytes() const { return m_walk.coded.size(); }

private:
    void video(const uchar *p, const PesPacket &pes)
    {
        // Only the first stamp after a cell change is taken; later ones find awaitVideoPts at -1.
        if (pes.pts && awaitVideoPts >= 0) {
            m_walk.cells[awaitVideoPts].firstVideoPts = *pes.pts;
            awaitVideoPts = -1;
        }
        const uchar *d = p + pes.payloadOffset;
        for (int i = 0; i < pes.payloadSize; ++i) {
            // m_ext follows the bytes after an extension start code: in state 1 a high nibble of 1
            // marks a sequence extension, and in state 2 bit 3 of the next byte is its progressive
            // flag.
            if (m_ext == 1) {
                m_ext = (d[i] >> 4) == 1 ? 2 : 0;
            } else if (m_ext == 2) {
                m_ext = 0;
                ++m_walk.sequenceExtensions;
                m_walk.progressiveSequences += (d[i] >> 3) & 1;
            }
            m_window = (m_window << 8) | d[i];
            // Matches 00 00 01 xx. The window outlives the packet, so a start code split between
            // two packets is found as well.
            if ((m_window & 0xFFFFFF00u) != 0x100u)
                continue;
            if (d[i] == 0x00)
                ++m_walk.videoPictures;
            else if (d[i] == 0xB5)
                m_ext = 1;
        }
    }

    void lpcm(const uchar *p, const PesPacket &pes)
    {
        if (pes.payloadSize < kLpcmHeaderBytes)
            return;
        const LpcmHeader h = readLpcmHeader(p, pes);
        const int quant = h.formatByte >> 6;
        m_walk.audioBits = quant == 0 ? 16 : quant == 1 ? 20 : 24;
        m_walk.audioChannels = (h.formatByte & 7) + 1;
        m_lpcm.append(reinterpret_cast<const char *>(p + pes.payloadOffset + kLpcmHeaderBytes),
                      pes.payloadSize - kLpcmHeaderBytes);
    }

    // Sub-stream byte, frame count and first access unit pointer, then the frames.
    void coded(const uchar *p, const PesPacket &pes)
    {
        if (pes.payloadSize < 4)
            return;
        m_walk.codedSubStream = pes.subStream;
        m_walk.coded.append(reinterpret_cast<const char *>(p + pes.payloadOffset + 4), pes.payloadSize - 4);
    }

    void subPicture(const uchar *p, const PesPacket &pes)
    {
        // block() lets through only 0x20 to 0x3F, which keeps this index within 0 to 31.
        QByteArray &unit = m_spu[pes.subStream - 0x20];
        // A time stamp marks the first packet of a unit, so an unfinished unit before it is
        // discarded.
        if (pes.pts) {
            unit.clear();
            m_spuPts[pes.subStream - 0x20] = *pes.pts;
        }
        unit.append(reinterpret_cast<const char *>(p + pes.payloadOffset + 1), pes.payloadSize - 1);
        if (unit.size() < 4)
            return;
        const int size = (uchar(unit[0]) << 8) | uchar(unit[1]);
        // The first two bytes give the unit's full size; bytes beyond it are cut off before
        // decoding.
        if (unit.size() >= size) {
            m_walk.subPictures << readUnit(unit.left(size), pes.subStream, m_spuPts[pes.subStream - 0x20]);
            unit.clear();
        }
    }

    Walk &m_walk;
    QByteArray m_lpcm;
    // Starts with all bits set so that the first bytes cannot complete a start code by themselves.
    quint32 m_window = 0xFFFFFFFFu;
    int m_ext = 0;
    QByteArray m_spu[32];
    qint64 m_spuPts[32] = {};
};

} // namespace

namespace {

Walk play(const QString &discFolder, const std::function<void(const uchar *, const WalkPosition &)> &onBlock, int chapter)
{
    Walk walk;
    dvdnav_t *nav = nullptr;
    if (dvdnav_open2(&nav, nullptr, &kQuiet, QFile::encodeName(discFolder).constData()) != DVDNAV_STATUS_OK) {
        walk.error = QStringLiteral("libdvdnav cannot open the disc");
        return walk;
    }
    dvdnav_set_readahead_flag(nav, 1);
    dvdnav_set_PGC_positioning_flag(nav, 1);
    Decoder decoder(walk);
    uint8_t buf[DVD_VIDEO_LB_LEN];
    if (chapter > 0) {
        // The machine starts with the first block asked for; then the chapter key.
        int32_t event = 0, len = 0;
        // This block only starts the machine; it is neither recorded nor decoded.
        if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK
            || dvdnav_part_play(nav, 1, chapter) != DVDNAV_STATUS_OK) {
            walk.error = QStringLiteral("libdvdnav: %1").arg(QString::fromLocal8Bit(dvdnav_err_to_string(nav)));
            dvdnav_close(nav);
            return walk;
        }
    }
    bool inTitle = false;
    int lastCell = 0;
    bool awaitCellTime = false;
    for (qint64 events = 0;; ++events) {
        if (events == kMaxEvents) {
            walk.error = QStringLiteral("the walk does not end");
            break;
        }
        int32_t event = 0, len = 0;
        if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK) {
            walk.error = QStringLiteral("libdvdnav: %1").arg(QString::fromLocal8Bit(dvdnav_err_to_string(nav)));
            break;
        }
        if (event == DVDNAV_STOP) {
            ++walk.stops;
            break;
        }
        // libdvdnav repeats a still, and likewise a wait, until it is skipped, so without these
        // calls the loop would run to kMaxEvents.
        if (event == DVDNAV_STILL_FRAME) {
            dvdnav_still_skip(nav);
            continue;
        }
        if (event == DVDNAV_WAIT) {
            dvdnav_wait_skip(nav);
            continue;
        }
        WalkPosition where;
        int32_t title = 0, part = 0;
        if (dvdnav_current_title_info(nav, &title, &part) == DVDNAV_STATUS_OK) {
            where.title = title;
            where.chapter = part;
        }
        if (event == DVDNAV_CELL_CHANGE) {
            const auto *e = reinterpret_cast<const dvdnav_cell_change_event_t *>(buf);
            // Leaving the title, or starting it again: the end of the walk.
            if (inTitle && (where.title != 1 || e->cellN <= lastCell))
                break;
            // Cells met before title 1 leave inTitle false, so a repeated cell number there does
            // not end the walk. Within the title, cells 1, 2, 3 and then 1 end it at the second 1.
            inTitle = inTitle || where.title == 1;
            lastCell = e->cellN;
            // The block index and byte counts are taken before the cell's first block, so they
            // mark where the cell begins in each stream.
            walk.cells << WalkCell{e->cellN, e->pgN, where, 0, qint64(walk.blocks.size()), std::nullopt,
                                   decoder.lpcmBytes(), decoder.codedBytes()};
            // An index stays valid when the list grows. If the previous cell is still waiting, its
            // firstVideoPts remains empty.
            decoder.awaitVideoPts = int(walk.cells.size()) - 1;
            awaitCellTime = true;
            continue;
        }
        if (event != DVDNAV_BLOCK_OK && event != DVDNAV_NAV_PACKET)
            continue;
        if (event == DVDNAV_NAV_PACKET && awaitCellTime) {
            // At the cell's first NAV packet the play time is where the cell starts.
            walk.cells.last().cellStart = dvdnav_get_current_time(nav);
            awaitCellTime = false;
        }
        // buf is reused for the next event, so onBlock must copy whatever it wants to keep.
        walk.blocks.push_back(where);
        if (onBlock)
            onBlock(buf, where);
        decoder.block(buf);
    }
    // Also runs after an error, so the audio received up to then is available.
    decoder.finish();
    dvdnav_close(nav);
    return walk;
}

} // namespace

Walk walkDisc(const QString &discFolder, const std::function<void(const uchar *, const WalkPosition &)> &onBlock)
{
    return play(discFolder, onBlock, 0);
}

Walk playChapter(const QString &discFolder, int chapter)
{
    // The empty function tests false in play(), which then skips the callback.
    return play(discFolder, {}, chapter);
}

} // namespace corvala::test
