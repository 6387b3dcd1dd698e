#include "mux/check/disc_checks.h"

#include "mux/check/disc_play.h"

#include "mux/input/isolated_call.h"
#include "mux/stream/lpcm.h"
#include "mux/input/mux_error.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/ps_muxer.h"

#include <QDataStream>
#include <QDir>
#include <QFile>

#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

namespace corvala::mux {

namespace {

void quietLog(void *, dvd_logger_level_t, const char *, va_list) {}
const dvd_logger_cb kQuiet{quietLog};

constexpr int kAudioUnitTicks = 150; // one LPCM access unit, 1/600 s
constexpr int kSpuDelayTicks = 1024; // unit of a sub-picture control sequence's delay
constexpr double kBufferMargin = 0.95;
constexpr int kIfoTimeoutMs = 30000;

// A fault found by a check; track 0 when it concerns the whole disc.
struct Fault
{
    QString message;
    int track = 0;
};

[[noreturn]] void fault(const QString &message, int track = 0)
{
    throw Fault{message, track};
}

QString videoTsFolder(const QString &discFolder)
{
    const QString inner = discFolder + QStringLiteral("/VIDEO_TS");
    return QDir(inner).exists() ? inner : discFolder;
}

// Time for the walk as a player: a minute, and a second for every 20 MB of the title.
int playTimeoutMs(const QString &discFolder)
{
    qint64 bytes = 0;
    const QDir folder(videoTsFolder(discFolder));
    for (const QFileInfo &f : folder.entryInfoList({QStringLiteral("VTS_01_*.VOB")}, QDir::Files))
        bytes += f.size();
    return int(std::min<qint64>(60000 + bytes / 20000, 3600000));
}

void compareBackup(const QString &folder, const QString &stem)
{
    QFile ifo(folder + QLatin1Char('/') + stem + QStringLiteral(".IFO"));
    QFile bup(folder + QLatin1Char('/') + stem + QStringLiteral(".BUP"));
    if (!ifo.open(QIODevice::ReadOnly))
        fault(QStringLiteral("%1.IFO cannot be read").arg(stem));
    if (!bup.open(QIODevice::ReadOnly))
        fault(QStringLiteral("%1.BUP cannot be read").arg(stem));
    if (ifo.readAll() != bup.readAll())
        fault(QStringLiteral("%1.BUP differs from %1.IFO").arg(stem));
}

// Closes libdvdread's handles in reverse order of opening.
struct DvdHandles
{
    dvd_reader_t *dvd = nullptr;
    ifo_handle_t *vmg = nullptr;
    ifo_handle_t *vts = nullptr;
    dvd_file_t *vobs = nullptr;
    ~DvdHandles()
    {
        if (vobs)
            DVDCloseFile(vobs);
        if (vts)
            ifoClose(vts);
        if (vmg)
            ifoClose(vmg);
        if (dvd)
            DVDClose(dvd);
    }
};

bool isJumpToTitleOne(const vm_cmd_t &c)
{
    const uint8_t *b = c.bytes;
    return b[0] == 0x30 && b[1] == 0x02 && (b[5] & 0x7F) == 1; // JumpTT 1
}

bool setsAudioZero(const vm_cmd_t &c)
{
    const uint8_t *b = c.bytes;
    return b[0] == 0x51 && b[3] == 0x80; // SetSTN, immediate: byte 3 sets the audio stream
}

// Reads the IFO facts in this process; libdvdread's ifoOpen may crash on a corrupt IFO.
std::optional<IfoFacts> readIfoFactsHere(const QString &discFolder, QString *error)
{
    auto failed = [&](const QString &what) {
        if (error)
            *error = what;
        return std::nullopt;
    };
    DvdHandles h;
    h.dvd = DVDOpen2(nullptr, &kQuiet, QFile::encodeName(discFolder).constData());
    if (!h.dvd)
        return failed(QStringLiteral("libdvdread cannot open the disc folder"));
    h.vmg = ifoOpen(h.dvd, 0);
    if (!h.vmg || !h.vmg->tt_srpt || !h.vmg->vmgi_mat)
        return failed(QStringLiteral("VIDEO_TS.IFO cannot be read"));
    IfoFacts f;
    f.titles = h.vmg->tt_srpt->nr_of_srpts;
    if (f.titles >= 1) {
        const title_info_t &t = h.vmg->tt_srpt->title[0];
        f.chapters = t.nr_of_ptts;
        f.titleSet = t.title_set_nr;
        f.titleSetTitle = t.vts_ttn;
    }
    if (h.vmg->first_play_pgc && h.vmg->first_play_pgc->command_tbl) {
        const pgc_command_tbl_t *c = h.vmg->first_play_pgc->command_tbl;
        for (int i = 0; i < c->nr_of_pre; ++i)
            f.firstPlayJumpsToTitle = f.firstPlayJumpsToTitle || isJumpToTitleOne(c->pre_cmds[i]);
    }
    h.vts = ifoOpen(h.dvd, 1);
    if (!h.vts || !h.vts->vtsi_mat || !h.vts->vts_pgcit || !h.vts->vts_ptt_srpt)
        return failed(QStringLiteral("VTS_01_0.IFO cannot be read"));
    if (h.vts->vts_ptt_srpt->nr_of_srpts >= 1) {
        const ttu_t &ttu = h.vts->vts_ptt_srpt->title[0];
        for (int i = 0; i < ttu.nr_of_ptts; ++i)
            f.chapterPrograms.append({int(ttu.ptt[i].pgcn), int(ttu.ptt[i].pgn)});
    }
    f.programChains = h.vts->vts_pgcit->nr_of_pgci_srp;
    const pgc_t *pgc = f.programChains >= 1 ? h.vts->vts_pgcit->pgci_srp[0].pgc : nullptr;
    if (!pgc)
        return failed(QStringLiteral("the title's program chain cannot be read"));
    f.programs = pgc->nr_of_programs;
    for (int i = 0; i < pgc->nr_of_programs && pgc->program_map; ++i)
        f.programCells.append(pgc->program_map[i]);
    for (int i = 0; i < pgc->nr_of_cells && pgc->cell_playback; ++i) {
        const cell_playback_t &c = pgc->cell_playback[i];
        f.cells.append(IfoCell{c.first_sector, c.last_sector, c.seamless_play == 1, c.stc_discontinuity == 1});
    }
    f.audioEnabled = (pgc->audio_control[0] & 0x8000) != 0;
    if (pgc->command_tbl)
        for (int i = 0; i < pgc->command_tbl->nr_of_pre; ++i)
            f.selectsAudioZero = f.selectsAudioZero || setsAudioZero(pgc->command_tbl->pre_cmds[i]);
    const vtsi_mat_t *m = h.vts->vtsi_mat;
    f.audioStreams = m->nr_of_vts_audio_streams;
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

// The facts as bytes, so that they can come back from another process.
QByteArray encodeIfoFacts(const std::optional<IfoFacts> &facts, const QString &error)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << facts.has_value() << error;
    if (!facts)
        return bytes;
    const IfoFacts &f = *facts;
    out << f.titles << f.chapters << f.titleSet << f.titleSetTitle << f.firstPlayJumpsToTitle << f.chapterPrograms
        << f.programChains << f.programs << f.programCells << qint32(f.cells.size());
    for (const IfoCell &c : f.cells)
        out << c.firstSector << c.lastSector << c.seamless << c.stcDiscontinuity;
    out << f.selectsAudioZero << f.audioEnabled << f.audioStreams << f.audioFormat << f.quantization << f.sampleFrequency << f.channels
        << f.videoFormat << f.aspect << f.subPictureStreams << f.subPictureEnabled;
    return bytes;
}

std::optional<IfoFacts> decodeIfoFacts(const QByteArray &bytes, QString *error)
{
    QDataStream in(bytes);
    bool ok = false;
    QString why;
    in >> ok >> why;
    if (!ok) {
        *error = why.isEmpty() ? QStringLiteral("the IFO files cannot be read") : why;
        return std::nullopt;
    }
    IfoFacts f;
    qint32 cells = 0;
    in >> f.titles >> f.chapters >> f.titleSet >> f.titleSetTitle >> f.firstPlayJumpsToTitle >> f.chapterPrograms
        >> f.programChains >> f.programs >> f.programCells >> cells;
    for (qint32 i = 0; i < cells && in.status() == QDataStream::Ok; ++i) {
        IfoCell c;
        in >> c.firstSector >> c.lastSector >> c.seamless >> c.stcDiscontinuity;
        f.cells << c;
    }
    in >> f.selectsAudioZero >> f.audioEnabled >> f.audioStreams >> f.audioFormat >> f.quantization >> f.sampleFrequency >> f.channels
        >> f.videoFormat >> f.aspect >> f.subPictureStreams >> f.subPictureEnabled;
    if (in.status() != QDataStream::Ok) {
        *error = QStringLiteral("the IFO files cannot be read");
        return std::nullopt;
    }
    return f;
}

} // namespace

std::optional<IfoFacts> readIfoFacts(const QString &discFolder, QString *error)
{
    // In a child process: a corrupt IFO can make libdvdread crash.
    const IsolatedResult r = runIsolated(
        [&] {
            QString why;
            const std::optional<IfoFacts> here = readIfoFactsHere(discFolder, &why);
            return encodeIfoFacts(here, why);
        },
        kIfoTimeoutMs);
    QString why;
    const std::optional<IfoFacts> facts =
        r.ok ? decodeIfoFacts(r.bytes, &why) : std::nullopt;
    if (!r.ok)
        why = QStringLiteral("libdvdread could not read the IFO files: %1").arg(r.error);
    if (!facts && error)
        *error = why;
    return facts;
}

namespace {

// Hands the title's sectors, cell by cell in large blocks, from a reader thread to the checks.
class SectorFeed
{
public:
    struct Block
    {
        int cell = 0;
        quint32 first = 0; // first sector of the block
        int sectors = 0;
        bool cellStart = false;
        std::vector<uchar> data;
        QString error;
    };

    SectorFeed(dvd_file_t *vobs, const QList<IfoCell> &cells) : m_vobs(vobs), m_cells(cells)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SectorFeed()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // The next block; empty at the end. Give it back with recycle().
    std::unique_ptr<Block> next()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_full.empty() || m_done; });
        if (m_full.empty())
            return nullptr;
        std::unique_ptr<Block> b = std::move(m_full.front());
        m_full.pop_front();
        m_changed.notify_all();
        return b;
    }
    void recycle(std::unique_ptr<Block> b)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(std::move(b));
        m_changed.notify_all();
    }

private:
    static constexpr int kBlockSectors = 1024; // 2 MiB per read
    static constexpr int kBlocks = 3;

    void run()
    {
        for (int i = 0; i < kBlocks; ++i) {
            auto b = std::make_unique<Block>();
            b->data.resize(size_t(kBlockSectors) * kPackSize);
            std::lock_guard lock(m_mutex);
            m_free.push_back(std::move(b));
        }
        for (int c = 0; c < m_cells.size(); ++c) {
            const IfoCell &cell = m_cells[c];
            for (quint32 s = cell.firstSector; s <= cell.lastSector;) {
                std::unique_ptr<Block> b;
                {
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [this] { return !m_free.empty() || m_stop; });
                    if (m_stop) {
                        m_done = true;
                        return;
                    }
                    b = std::move(m_free.front());
                    m_free.pop_front();
                }
                const int n = int(std::min<quint32>(kBlockSectors, cell.lastSector - s + 1));
                b->cell = c;
                b->first = s;
                b->cellStart = s == cell.firstSector;
                const int got = DVDReadBlocks(m_vobs, int(s), size_t(n), b->data.data());
                b->sectors = std::max(0, got);
                b->error = got == n ? QString()
                                    : QStringLiteral("sector %1 of the title cannot be read (the VOB file ends "
                                                     "before its cell)")
                                          .arg(s + quint32(std::max(0, got)));
                const bool broken = !b->error.isEmpty();
                {
                    std::lock_guard lock(m_mutex);
                    m_full.push_back(std::move(b));
                }
                m_changed.notify_all();
                if (broken)
                    return finish();
                s += quint32(n);
            }
        }
        finish();
    }

    void finish()
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_changed.notify_all();
    }

    dvd_file_t *m_vobs;
    QList<IfoCell> m_cells;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::unique_ptr<Block>> m_free, m_full;
    bool m_stop = false;
    bool m_done = false;
    std::thread m_thread;
};

// Compares the title's LPCM payload, as it comes, with the sources back to back: converted and
// compared on a thread of its own, a chunk at a time, while the next chunk is gathered.
class AudioComparison
{
public:
    AudioComparison(const AlbumPlan &plan, const TitlePlan &title)
        : m_title(title)
        , m_source([&] {
            QList<WavInfo> w;
            for (const TrackPlan &t : plan.tracks)
                w << t.audio;
            return w;
        }())
        , m_group(lpcmGroupBytes(title.bits, title.channels))
        , m_frameBytes(title.channels * title.bits / 8)
    {
        m_fill.reserve(kChunk + kPackSize);
        m_work.reserve(kChunk + kPackSize);
        m_thread = std::thread([this] { run(); });
    }
    ~AudioComparison()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // Takes whole sample groups.
    void add(const uchar *lpcm, int bytes)
    {
        m_fill.insert(m_fill.end(), lpcm, lpcm + bytes);
        if (m_fill.size() >= kChunk)
            submit();
    }

    // Compares the audio received so far, so that a difference before a later fault is told first.
    void compareSoFar()
    {
        submit();
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        raise();
    }

    // Compares what is left; the total must be the sources plus the padding.
    void finish()
    {
        compareSoFar();
        const qint64 expected = (m_title.totalSamples + m_title.paddingSamples) * m_frameBytes;
        if (m_done != expected)
            fault(QStringLiteral("the title's audio holds %1 sample frames, the tracks back to back %2 (plus %3 "
                                 "padding)")
                      .arg(m_done / m_frameBytes)
                      .arg(m_title.totalSamples)
                      .arg(m_title.paddingSamples),
                  trackOf(std::min(m_done, expected) / m_frameBytes));
    }

private:
    static constexpr size_t kChunk = 4 << 20;

    // Hands the gathered bytes to the comparing thread once it is free; raises what it found before.
    void submit()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_busy; });
        raise();
        if (m_fill.empty())
            return;
        std::swap(m_fill, m_work);
        m_fill.clear();
        m_busy = true;
        lock.unlock();
        m_changed.notify_all();
    }

    // Called with the lock held.
    void raise()
    {
        if (m_fault)
            throw *m_fault;
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_changed.wait(lock, [this] { return m_busy || m_stop; });
            if (m_stop)
                return;
            lock.unlock();
            std::optional<Fault> found;
            try {
                compare(m_work);
            } catch (const Fault &f) {
                found = f;
            }
            lock.lock();
            if (found && !m_fault)
                m_fault = found;
            m_busy = false;
            m_changed.notify_all();
        }
    }

    int trackOf(qint64 sample) const
    {
        int t = 1;
        for (const TitleTrack &tt : m_title.tracks)
            if (tt.firstSample <= sample)
                t = tt.number;
        return t;
    }

    void compare(const std::vector<uchar> &lpcm)
    {
        const qint64 n = qint64(lpcm.size()) / m_group * m_group;
        if (n == 0 || m_failed)
            return;
        m_wav.resize(size_t(n));
        m_src.resize(size_t(n));
        lpcmToWav(reinterpret_cast<const char *>(lpcm.data()), m_wav.data(), n / m_group, m_title.bits,
                  m_title.channels);
        qint64 got = 0;
        try {
            got = m_source.read(m_src.data(), n);
        } catch (const MuxError &e) {
            m_failed = true;
            fault(e.reason(), e.track());
        }
        // Past the sources only zero padding may follow.
        std::memset(m_src.data() + got, 0, size_t(n - got));
        if (std::memcmp(m_wav.data(), m_src.data(), size_t(n)) != 0) {
            m_failed = true;
            qint64 i = 0;
            while (m_wav[size_t(i)] == m_src[size_t(i)])
                ++i;
            const qint64 sample = (m_done + i) / m_frameBytes;
            if (sample >= m_title.totalSamples)
                fault(QStringLiteral("the padding after the last sample frame is not silent"),
                      m_title.tracks.last().number);
            const int track = trackOf(sample);
            fault(QStringLiteral("the title's audio differs from the sources at sample frame %1 of the title (frame "
                                 "%2 of the track)")
                      .arg(sample)
                      .arg(sample - m_title.tracks[track - 1].firstSample),
                  track);
        }
        m_done += n;
    }

    const TitlePlan &m_title;
    ConcatenatedWav m_source;
    const int m_group;
    const int m_frameBytes;
    std::vector<uchar> m_fill; // gathered by the scan
    std::vector<uchar> m_work; // being compared
    std::vector<char> m_wav, m_src;
    qint64 m_done = 0; // bytes compared; read by the scan only while the comparing thread is idle
    bool m_failed = false;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_busy = false;
    bool m_stop = false;
    std::optional<Fault> m_fault;
    std::thread m_thread;
};

// One sub-picture unit as the disc shows it, in 90 kHz ticks.
struct SubPictureUnit
{
    qint64 start = 0;
    std::optional<qint64> end;
};

// Reads a sub-picture unit's display control sequences: when it is shown and when it stops.
std::optional<SubPictureUnit> readSubPicture(const QByteArray &spu, qint64 pts)
{
    const auto *d = reinterpret_cast<const uchar *>(spu.constData());
    const int size = int(spu.size());
    if (size < 4)
        return std::nullopt;
    SubPictureUnit unit;
    bool shown = false;
    int at = (d[2] << 8) | d[3];
    for (int guard = 0; guard < 64 && at + 4 <= size; ++guard) {
        const qint64 delay = qint64((d[at] << 8) | d[at + 1]) * kSpuDelayTicks;
        const int next = (d[at + 2] << 8) | d[at + 3];
        int c = at + 4;
        while (c < size && d[c] != 0xFF) {
            static const int kArgs[] = {0, 0, 0, 2, 2, 6, 4};
            const int cmd = d[c];
            if (cmd == 0x00 || cmd == 0x01) {
                if (!shown)
                    unit.start = pts + delay;
                shown = true;
            } else if (cmd == 0x02) {
                if (!unit.end)
                    unit.end = pts + delay;
            } else if (cmd == 0x07) { // CHG_COLCON: its size counts its own two bytes
                const int length = c + 3 <= size ? (d[c + 1] << 8) | d[c + 2] : 0;
                if (length < 2)
                    return std::nullopt;
                c += 1 + length;
                continue;
            } else if (cmd > 0x07) {
                return std::nullopt;
            }
            c += 1 + kArgs[cmd];
        }
        if (next == at)
            break;
        at = next;
    }
    if (!shown)
        return std::nullopt;
    return unit;
}

// Checks every pack of the title as it comes, in cell order.
class TitleScan
{
public:
    TitleScan(const AlbumPlan &plan, const TitlePlan &title)
        : m_plan(plan)
        , m_title(title)
        , m_audio(plan, title)
        , m_group(lpcmGroupBytes(title.bits, title.channels))
        , m_frame(lpcmFrameBytes(title.sampleRate, title.bits, title.channels))
        , m_format(lpcmFormatByte(title.sampleRate, title.bits, title.channels))
        , m_frameBytes(title.channels * title.bits / 8)
    {
        m_cellVideo.fill(false, title.tracks.size());
    }

    void startCell(int cell)
    {
        m_cell = cell;
        m_cellAudioStart.append(m_audioBytes);
        m_expectNav = true;
        m_cellFirstVideo = true;
    }

    void pack(const uchar *p, quint32 sector)
    {
        QString error;
        const std::optional<Pack> pack = readPack(p, &error);
        if (!pack)
            fault(QStringLiteral("sector %1 holds %2").arg(sector).arg(error), track());
        if (m_expectNav) {
            if (!pack->isNav())
                fault(QStringLiteral("its cell does not start with a navigation pack"), track());
            m_expectNav = false;
        }
        const qint64 t90 = pack->scr / 300;
        removeDue(t90);
        for (const PesPacket &pes : pack->packets) {
            if (pes.streamId == 0xE0)
                video(p, pes);
            else if (pes.streamId == 0xBD && pes.subStream == 0xA0)
                lpcm(p, pes);
            else if (pes.streamId == 0xBD && pes.subStream >= 0x20 && pes.subStream <= 0x3F)
                subPicture(p, pes);
        }
        // The decoder buffers hold elementary stream bytes: video payload, LPCM samples.
        m_maxVideo = std::max(m_maxVideo, m_videoBytes - m_videoRemoved);
        m_maxAudio = std::max(m_maxAudio, m_audioBytes - m_audioRemoved);
    }

    // Checks what can only be seen at the end; fills the report's figures and sentences.
    void finish(CheckReport &report)
    {
        m_audio.finish();
        if (!m_stamps.empty())
            fault(QStringLiteral("a video time stamp stands on a packet where no picture starts"));
        if (m_pictures != m_title.totalFrames)
            fault(QStringLiteral("the title holds %1 video frames instead of %2").arg(m_pictures).arg(m_title.totalFrames));
        if (m_sequences == 0)
            fault(QStringLiteral("the video has no sequence extension"));
        for (int i = 0; i < m_cellVideo.size(); ++i)
            if (!m_cellVideo[i])
                fault(QStringLiteral("its cell holds no video"), m_title.tracks[i].number);
        report.checks << QStringLiteral("All %1 LPCM packets of the title carry whole sample groups, the format byte of "
                                        "%2, and frame counts, first-access-unit pointers and time stamps of one "
                                        "continuous stream.")
                             .arg(m_lpcmPackets)
                             .arg(m_plan.format().formatText());
        QString padding;
        if (m_title.paddingSamples > 0)
            padding = QStringLiteral(", then %1 zero sample frame completing the last group").arg(m_title.paddingSamples);
        report.checks << QStringLiteral("The title's audio, read from the disc in cell order, equals the %1 tracks back "
                                        "to back sample for sample: %2 sample frames%3.")
                             .arg(m_title.tracks.size())
                             .arg(m_title.totalSamples)
                             .arg(padding);
        report.checks << QStringLiteral("The video holds %1 frames on one clock, in interlaced sequences "
                                        "(progressive_sequence 0).")
                             .arg(m_pictures);
        report.checks << QStringLiteral("Every cell starts with a navigation pack and its track's first picture, "
                                        "within one frame of the track's first sample.");

        // Sub-pictures: one per shown subtitle, inside its track.
        QList<int> count(m_title.tracks.size(), 0);
        for (const SubPictureUnit &u : m_units) {
            int i = 0;
            for (int k = 0; k < m_title.tracks.size(); ++k)
                if (kStartPts + m_title.frameTime(m_title.tracks[k].chapterFrame) <= u.start)
                    i = k;
            const TitleTrack &tt = m_title.tracks[i];
            if (!u.end)
                fault(QStringLiteral("a sub-picture is never taken off the screen"), tt.number);
            if (!tt.subtitle)
                fault(QStringLiteral("a sub-picture is shown although no subtitle of the track is due"), tt.number);
            const qint64 trackStart = kStartPts + m_title.sampleTime(tt.firstSample);
            const qint64 nextChapter = kStartPts + m_title.frameTime(tt.endFrame);
            if (u.start < trackStart || *u.end > nextChapter)
                fault(QStringLiteral("a sub-picture from %1 to %2 s lies outside its track (%3 to %4 s)")
                          .arg(double(u.start - kStartPts) / 90000.0, 0, 'f', 3)
                          .arg(double(*u.end - kStartPts) / 90000.0, 0, 'f', 3)
                          .arg(double(trackStart - kStartPts) / 90000.0, 0, 'f', 3)
                          .arg(double(nextChapter - kStartPts) / 90000.0, 0, 'f', 3),
                      tt.number);
            if (u.start != kStartPts + tt.subtitle->start
                || qAbs(*u.end - (kStartPts + tt.subtitle->end)) >= kSpuDelayTicks)
                fault(QStringLiteral("its sub-picture is shown from %1 to %2 s instead of %3 to %4 s")
                          .arg(double(u.start - kStartPts) / 90000.0, 0, 'f', 3)
                          .arg(double(*u.end - kStartPts) / 90000.0, 0, 'f', 3)
                          .arg(double(tt.subtitle->start) / 90000.0, 0, 'f', 3)
                          .arg(double(tt.subtitle->end) / 90000.0, 0, 'f', 3),
                      tt.number);
            ++count[i];
        }
        int subtitled = 0;
        for (int i = 0; i < m_title.tracks.size(); ++i) {
            const TitleTrack &tt = m_title.tracks[i];
            if (tt.subtitle) {
                ++subtitled;
                if (count[i] != 1)
                    fault(count[i] ? QStringLiteral("its subtitle is on the disc %1 times").arg(count[i])
                                   : QStringLiteral("its subtitle is missing from the disc"),
                          tt.number);
            }
        }
        if (subtitled > 0)
            report.checks << QStringLiteral("Each of the %1 subtitles is on the disc once, inside its track.").arg(subtitled);

        // Audio of the previous track inside each cell after the first.
        for (int n = 1; n < m_title.tracks.size(); ++n) {
            const qint64 cellStart = m_cellAudioStart.value(n) / m_frameBytes;
            const qint64 spill = std::max<qint64>(0, m_title.tracks[n].firstSample - cellStart);
            report.spillMs << double(spill) * 1000.0 / m_title.sampleRate;
        }

        report.maxVideoBuffer = double(m_maxVideo) / double(kVideoBuffer);
        report.maxAudioBuffer = double(m_maxAudio) / double(kAudioBuffer);
        if (report.maxVideoBuffer >= kBufferMargin || report.maxAudioBuffer >= kBufferMargin)
            fault(QStringLiteral("the decoder buffers fill to %1% (video) and %2% (audio) of their limits; at most "
                                 "95% are allowed")
                      .arg(report.maxVideoBuffer * 100.0, 0, 'f', 1)
                      .arg(report.maxAudioBuffer * 100.0, 0, 'f', 1));
        report.checks << QStringLiteral("Decoder buffers peak at %1% (video) and %2% (audio) of their limits.")
                             .arg(report.maxVideoBuffer * 100.0, 0, 'f', 1)
                             .arg(report.maxAudioBuffer * 100.0, 0, 'f', 1);
    }

    // Raises a difference in the audio received so far, if there is one.
    void audioSoFar() { m_audio.compareSoFar(); }

    int track() const { return m_cell >= 0 && m_cell < m_title.tracks.size() ? m_title.tracks[m_cell].number : 0; }

private:
    struct Stamp
    {
        qint64 from = 0; // elementary stream bytes covered by the packet
        qint64 to = 0;
        qint64 pts = 0;
        std::optional<qint64> dts;
    };

    qint64 picturePts(qint64 picture) const { return kStartPts + m_title.frameTime(picture); }

    void removeDue(qint64 t90)
    {
        // A picture leaves the video buffer at its decoding time, once all of it has arrived.
        while (m_removedPictures + 1 < qint64(m_auStarts.size())
               && picturePts(m_removedPictures) - m_title.rate.ticks <= t90) {
            ++m_removedPictures;
            m_videoRemoved = m_auStarts[size_t(m_removedPictures)];
        }
        if (t90 >= kStartPts) {
            const qint64 due = ((t90 - kStartPts) / kAudioUnitTicks + 1) * m_frame;
            m_audioRemoved = std::max(m_audioRemoved, std::min(due, m_audioBytes / m_frame * m_frame));
        }
    }

    void video(const uchar *p, const PesPacket &pes)
    {
        if (m_cellFirstVideo) {
            m_cellFirstVideo = false;
            const TitleTrack &tt = m_title.tracks[m_cell];
            if (!pes.pts || *pes.pts != picturePts(tt.chapterFrame) || m_pictures != tt.chapterFrame)
                fault(QStringLiteral("its cell does not start with frame %1 (PTS %2)")
                          .arg(tt.chapterFrame)
                          .arg(picturePts(tt.chapterFrame)),
                      tt.number);
            const qint64 sampleAt = m_title.sampleTime(tt.firstSample);
            if (sampleAt < m_title.frameTime(tt.chapterFrame)
                || sampleAt >= m_title.frameTime(tt.chapterFrame) + m_title.rate.ticks)
                fault(QStringLiteral("its chapter starts more than one frame away from its first sample"), tt.number);
            m_cellVideo[m_cell] = true;
        }
        if (pes.pts)
            m_stamps.push_back(Stamp{m_videoBytes, m_videoBytes + pes.payloadSize, *pes.pts, pes.dts});
        const uchar *d = p + pes.payloadOffset;
        for (int i = 0; i < pes.payloadSize; ++i) {
            const uchar b = d[i];
            m_window = (m_window << 8) | b;
            ++m_videoBytes;
            if (m_extension == 1) {
                m_extension = (b >> 4) == 1 ? 2 : 0; // 1: a sequence extension
            } else if (m_extension == 2) {
                // Its second byte holds progressive_sequence.
                m_extension = 0;
                ++m_sequences;
                if (b & 0x08)
                    fault(QStringLiteral("its video is a progressive sequence (progressive_sequence 1)"), track());
            }
            if ((m_window & 0xFFFFFF00u) != 0x00000100u)
                continue;
            const qint64 at = m_videoBytes - 4;
            if (b == 0xB3 || b == 0xB8) {
                if (m_auHeader < 0)
                    m_auHeader = at;
            } else if (b == 0xB5) {
                m_extension = 1;
            } else if (b == 0x00) {
                pictureStart(m_auHeader >= 0 ? m_auHeader : at);
                m_auHeader = -1;
            }
        }
    }

    void pictureStart(qint64 at)
    {
        // Time stamps of packets that end before this picture belong to no picture.
        while (!m_stamps.empty() && m_stamps.front().to <= at)
            fault(QStringLiteral("a video time stamp stands on a packet where no picture starts"), track());
        if (!m_stamps.empty() && m_stamps.front().from <= at) {
            const Stamp s = m_stamps.front();
            m_stamps.pop_front();
            const qint64 pts = picturePts(m_pictures);
            if (s.pts != pts || !s.dts || *s.dts != pts - m_title.rate.ticks)
                fault(QStringLiteral("video frame %1 has PTS %2 and DTS %3 instead of %4 and %5 on the title's one clock")
                          .arg(m_pictures)
                          .arg(s.pts)
                          .arg(s.dts ? QString::number(*s.dts) : QStringLiteral("none"))
                          .arg(pts)
                          .arg(pts - m_title.rate.ticks),
                      track());
        }
        m_auStarts.push_back(at);
        ++m_pictures;
    }

    void lpcm(const uchar *p, const PesPacket &pes)
    {
        ++m_lpcmPackets;
        if (pes.payloadSize < kLpcmHeaderBytes)
            fault(QStringLiteral("an LPCM packet has no header"), track());
        const LpcmHeader h = readLpcmHeader(p, pes);
        const int payload = pes.payloadSize - kLpcmHeaderBytes;
        if (payload % m_group != 0)
            fault(QStringLiteral("an LPCM packet of %1 bytes is not whole %2-byte sample groups").arg(payload).arg(m_group),
                  track());
        if (h.formatByte != m_format)
            fault(QStringLiteral("an LPCM packet's format byte is %1 instead of %2 (%3)")
                      .arg(h.formatByte, 2, 16, QLatin1Char('0'))
                      .arg(m_format, 2, 16, QLatin1Char('0'))
                      .arg(m_plan.format().formatText()),
                  track());
        const qint64 f0 = (m_audioBytes + m_frame - 1) / m_frame;
        const qint64 fEnd = (m_audioBytes + payload + m_frame - 1) / m_frame;
        const int frames = int(fEnd - f0);
        const int pointer = frames > 0 ? int(4 + f0 * m_frame - m_audioBytes) : 0;
        if (h.frames != frames || h.pointer != pointer)
            fault(QStringLiteral("an LPCM packet's frame count (%1) or first-access-unit pointer (%2) does not match "
                                 "its payload (expected %3 and %4)")
                      .arg(h.frames)
                      .arg(h.pointer)
                      .arg(frames)
                      .arg(pointer),
                  track());
        if (frames == 0 && pes.pts)
            fault(QStringLiteral("an LPCM packet in which no access unit starts carries a time stamp"), track());
        if (frames > 0 && (!pes.pts || *pes.pts != kStartPts + f0 * kAudioUnitTicks))
            fault(QStringLiteral("audio access unit %1 has PTS %2 instead of %3 on the title's one clock")
                      .arg(f0)
                      .arg(pes.pts ? QString::number(*pes.pts) : QStringLiteral("none"))
                      .arg(kStartPts + f0 * kAudioUnitTicks),
                  track());
        m_audio.add(p + pes.payloadOffset + kLpcmHeaderBytes, payload);
        m_audioBytes += payload;
    }

    void subPicture(const uchar *p, const PesPacket &pes)
    {
        const uchar *d = p + pes.payloadOffset + 1; // after the sub-stream byte
        const int n = pes.payloadSize - 1;
        if (pes.pts) {
            if (!m_spu.isEmpty())
                fault(QStringLiteral("a sub-picture unit is cut short"), track());
            m_spuPts = *pes.pts;
        } else if (m_spu.isEmpty()) {
            fault(QStringLiteral("a sub-picture packet without a time stamp starts a unit"), track());
        }
        m_spu.append(reinterpret_cast<const char *>(d), n);
        if (m_spu.size() < 2)
            return;
        const int size = (uchar(m_spu[0]) << 8) | uchar(m_spu[1]);
        if (m_spu.size() < size)
            return;
        const std::optional<SubPictureUnit> unit = readSubPicture(m_spu.left(size), m_spuPts);
        if (!unit)
            fault(QStringLiteral("a sub-picture unit's display control sequence cannot be read"), track());
        m_units.append(*unit);
        m_spu.clear();
    }

    const AlbumPlan &m_plan;
    const TitlePlan &m_title;
    AudioComparison m_audio;
    const int m_group;
    const int m_frame;
    const int m_format;
    const int m_frameBytes;

    int m_cell = -1;
    bool m_expectNav = false;
    bool m_cellFirstVideo = false;
    QList<bool> m_cellVideo;
    QList<qint64> m_cellAudioStart;

    qint64 m_audioBytes = 0;
    qint64 m_lpcmPackets = 0;
    qint64 m_audioRemoved = 0;

    qint64 m_videoBytes = 0;
    qint64 m_videoRemoved = 0;
    quint32 m_window = 0xFFFFFFFFu;
    int m_extension = 0;
    qint64 m_auHeader = -1;
    qint64 m_pictures = 0;
    qint64 m_sequences = 0;
    qint64 m_removedPictures = 0;
    std::vector<qint64> m_auStarts;
    std::deque<Stamp> m_stamps;

    qint64 m_maxVideo = 0;
    qint64 m_maxAudio = 0;

    QByteArray m_spu;
    qint64 m_spuPts = 0;
    QList<SubPictureUnit> m_units;
};

} // namespace

CheckReport checkDisc(const QString &discFolder, const AlbumPlan &plan, const TitlePlan &title,
                      const std::atomic<bool> *cancel, const std::function<void(double)> &progress,
                      const std::optional<AudioDigests> &digests)
{
    CheckReport report;
    try {
        const QString folder = videoTsFolder(discFolder);
        compareBackup(folder, QStringLiteral("VIDEO_TS"));
        compareBackup(folder, QStringLiteral("VTS_01_0"));
        report.checks << QStringLiteral("VIDEO_TS.BUP and VTS_01_0.BUP equal their IFO files byte for byte.");

        QString error;
        const std::optional<IfoFacts> facts = readIfoFacts(discFolder, &error);
        if (!facts)
            fault(error);
        const IfoFacts &f = *facts;

        // Cells still carry some of the next track's first samples: a chapter key's start is reported.
        const PlayReport play = playDisc(discFolder, title, digests, false, playTimeoutMs(discFolder));
        if (!play.ok)
            fault(play.failure, play.track);
        const int n = int(title.tracks.size());
        if (f.titles != 1)
            fault(QStringLiteral("the disc has %1 titles instead of one").arg(f.titles));
        if (f.chapters != n || f.chapterPrograms.size() != n)
            fault(QStringLiteral("the title has %1 chapters instead of %2").arg(f.chapters).arg(n));
        if (f.titleSet != 1 || f.titleSetTitle != 1)
            fault(QStringLiteral("the title is not the first of title set 1"));
        if (!f.firstPlayJumpsToTitle)
            fault(QStringLiteral("first play does not jump to the title"));
        report.checks << QStringLiteral("One title with %1 chapters; first play starts it.").arg(n);

        if (f.programChains != 1 || f.programs != n || f.cells.size() != n)
            fault(QStringLiteral("the title set has %1 program chains, the title %2 programs and %3 cells instead of "
                                 "one chain and %4 programs and cells")
                      .arg(f.programChains)
                      .arg(f.programs)
                      .arg(f.cells.size())
                      .arg(n));
        for (int i = 0; i < n; ++i) {
            if (f.programCells.value(i) != i + 1)
                fault(QStringLiteral("its program does not start at cell %1").arg(i + 1), title.tracks[i].number);
            if (f.chapterPrograms[i] != qMakePair(1, i + 1))
                fault(QStringLiteral("its chapter does not point at program %1").arg(i + 1), title.tracks[i].number);
        }
        report.checks << QStringLiteral("One program chain with one program and one cell per track; chapter n plays "
                                        "program n.");
        if (!f.audioEnabled)
            fault(QStringLiteral("the title's program chain does not make audio stream 0 available"));
        if (!f.selectsAudioZero)
            fault(QStringLiteral("the title does not select audio stream 0 before it plays"));
        report.checks << QStringLiteral("The title makes audio stream 0 available and selects it before it plays.");

        const WavInfo &fmt = plan.format();
        if (f.audioStreams != 1)
            fault(QStringLiteral("the disc has %1 audio streams instead of one").arg(f.audioStreams));
        if (f.audioFormat != 4 || f.quantization != (fmt.bits == 16 ? 0 : 2)
            || f.sampleFrequency != (fmt.sampleRate == 96000 ? 1 : 0) || f.channels != fmt.channels - 1)
            fault(QStringLiteral("the disc's audio attributes do not describe %1 LPCM").arg(fmt.formatText()));
        report.checks << QStringLiteral("Audio stream: LPCM %1, as the sources.").arg(fmt.formatText());

        const bool pal = plan.standard == VideoStandard::Pal;
        const QString standard = pal ? QStringLiteral("PAL") : QStringLiteral("NTSC");
        if (f.videoFormat != (pal ? 1 : 0) || f.aspect != 0)
            fault(QStringLiteral("the disc's video is not %1 4:3").arg(standard));
        report.checks << QStringLiteral("Video: %1 4:3.").arg(standard);

        bool subtitles = false;
        for (const TitleTrack &t : title.tracks)
            subtitles = subtitles || t.subtitle.has_value();
        if (subtitles) {
            if (f.subPictureStreams < 1 || !f.subPictureEnabled)
                fault(QStringLiteral("the disc has no sub-picture stream although subtitles are shown"));
            report.checks << QStringLiteral("A sub-picture stream for the subtitles.");
        }

        for (int i = 1; i < n; ++i) {
            if (!f.cells[i].seamless)
                fault(QStringLiteral("its cell is not marked seamless"), title.tracks[i].number);
            if (f.cells[i].stcDiscontinuity)
                fault(QStringLiteral("its cell is marked with a clock break (STC discontinuity)"), title.tracks[i].number);
        }
        if (n > 1)
            report.checks << QStringLiteral("Cells 2 to %1 are seamless with no clock break.").arg(n);

        // Every pack of the title, cell by cell.
        DvdHandles h;
        h.dvd = DVDOpen2(nullptr, &kQuiet, QFile::encodeName(discFolder).constData());
        if (!h.dvd)
            fault(QStringLiteral("libdvdread cannot open the disc folder"));
        h.vobs = DVDOpenFile(h.dvd, 1, DVD_READ_TITLE_VOBS);
        if (!h.vobs)
            fault(QStringLiteral("the title's VOB files cannot be opened"));
        qint64 totalSectors = 0;
        for (const IfoCell &c : f.cells) {
            if (c.lastSector < c.firstSector)
                fault(QStringLiteral("a cell ends before it starts"));
            totalSectors += c.lastSector - c.firstSector + 1;
        }
        TitleScan scan(plan, title);
        SectorFeed feed(h.vobs, f.cells);
        qint64 done = 0;
        while (std::unique_ptr<SectorFeed::Block> b = feed.next()) {
            if (cancel && cancel->load())
                fault(QStringLiteral("the check was cancelled"));
            if (b->cellStart)
                scan.startCell(b->cell);
            try {
                for (int s = 0; s < b->sectors; ++s)
                    scan.pack(b->data.data() + size_t(s) * kPackSize, b->first + quint32(s));
                if (!b->error.isEmpty())
                    fault(b->error, title.tracks[b->cell].number);
            } catch (const Fault &) {
                scan.audioSoFar(); // the first fault in the stream's order
                throw;
            }
            done += b->sectors;
            if (progress && totalSectors > 0)
                progress(double(done) / double(totalSectors));
            feed.recycle(std::move(b));
        }
        scan.finish(report);
        report.checks << play.checks;

        report.ok = true;
    } catch (const Fault &e) {
        report.ok = false;
        const int i = e.track - 1;
        report.failure = i >= 0 && i < plan.tracks.size()
                             ? QStringLiteral("Checking the disc, track %1 (%2): %3.")
                                   .arg(e.track)
                                   .arg(plan.tracks[i].name, e.message)
                             : QStringLiteral("Checking the disc: %1.").arg(e.message);
    }
    return report;
}

} // namespace corvala::mux
