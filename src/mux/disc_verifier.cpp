/*
 * Opens a finished disc folder with libdvdread and compares its structure and sound with the build
 * plan. verifyDisc checks the control data first, then a scan thread feeds packs to one
 * PackChecker per track while ffmpeg children hash the decoded chapters and, if the caller brought
 * no hashes, another task hashes the WAV files. Tracks are judged after the scan thread has been
 * joined. Where hashes differ, checkCellAudio decodes that cell again to name the first wrong
 * sample. A failed check throws Fail, which becomes report.failure; MuxError and Cancelled pass on
 * to the caller.
 */
#include "mux/disc_verifier.h"

#include "mux/lpcm.h"
#include "mux/child_process.h"
#include "mux/mux_error.h"
#include "mux/ps_muxer.h"
#include "mux/still_video.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <future>
#include <memory>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>

namespace corvala::mux {

namespace {

// Drops libdvdread's log messages; the checks rely on its return values instead.
void quietLog(void *, dvd_logger_level_t, const char *, va_list) {}
const dvd_logger_cb kQuiet{quietLog};

// Packs read at the start of every cell (about 16 s of 96 kHz 24-bit audio): the sub-picture is there.
constexpr uint32_t kScanSectors = 4096;

// A check that did not hold. The message is a clause without a capital or full stop, because the
// handler in verifyDisc puts it after a colon and ends the sentence.
struct Fail
{
    QString message;
};

[[noreturn]] void fail(const QString &m)
{
    throw Fail{m};
}

// Each half of the byte is one decimal digit: 0x59 gives 5 * 10 + 9 = 59.
int bcd(uint8_t v)
{
    return (v >> 4) * 10 + (v & 0x0F);
}

// The top two bits of frame_u select the frame rate and the lower six hold the frame number in
// BCD. For example 0x52 has rate code 1 (25 fps) and frame 12, which adds 12 / 25 = 0.48 s.
double cellSeconds(const dvd_time_t &t)
{
    const int rateCode = (t.frame_u >> 6) & 3;
    const double fps = rateCode == 1 ? 25.0 : rateCode == 3 ? 30000.0 / 1001.0 : 25.0;
    return bcd(t.hour) * 3600.0 + bcd(t.minute) * 60.0 + bcd(t.second) + bcd(t.frame_u & 0x3F) / fps;
}

// Scans the packs of one cell: LPCM packets must carry whole sample groups with a frame count and
// first-access-unit pointer that match the payload; sub-picture packets are counted.
class PackChecker
{
public:
    // The three sizes and codes come from the WAV's format, so one checker fits one track only.
    // Its byte count starts at zero, so packs must arrive in order from the first sector of the
    // cell.
    PackChecker(const WavInfo &wav)
        : m_group(lpcmGroupBytes(wav.bits, wav.channels))
        , m_frame(lpcmFrameBytes(wav.sampleRate, wav.bits, wav.channels))
        , m_format(lpcmFormatByte(wav.sampleRate, wav.bits, wav.channels))
    {
    }

    void pack(const uchar *p)
    {
        // The first error is kept and later packs are ignored, since the running byte count no
        // longer means anything after a bad packet.
        if (!m_error.isEmpty())
            return;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xBA) {
            m_error = QStringLiteral("a sector without a pack header");
            return;
        }
        // The pack header is 14 bytes long plus the stuffing bytes counted in the low three bits
        // of its last byte.
        int at = 14 + (p[13] & 7);
        // Walks the packets by their length fields, which count the bytes after the 6-byte packet
        // header. A packet at 14 with length 2028 ends at 14 + 6 + 2028 = 2048, the end of a
        // 2048-byte pack.
        while (at + 6 <= kPackSize) {
            if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1)
                break;
            const int id = p[at + 3];
            const int len = (p[at + 4] << 8) | p[at + 5];
            // Private stream 1 carries both sub-pictures and LPCM; packets with other ids are
            // skipped by their length.
            if (id == 0xBD && at + 9 <= kPackSize) {
                const int hdl = p[at + 8];
                // The payload starts after the 9 fixed header bytes and the optional fields, whose
                // size is in hdl. It must hold at least one byte, because the first one is the
                // substream id read below.
                const int body = at + 9 + hdl;
                const int end = at + 6 + len;
                if (end > kPackSize || body >= end) {
                    m_error = QStringLiteral("a private stream packet that overruns its pack");
                    return;
                }
                const int sub = p[body];
                // Substream ids 0x20 to 0x3F are sub-pictures, and 0xA0 is the first LPCM stream.
                if (sub >= 0x20 && sub <= 0x3F)
                    ++m_spuPackets;
                // The top bit of the second flag byte tells whether the packet carries a PTS,
                // which lpcm() compares with the frames that start in it.
                if (sub == 0xA0)
                    lpcm(p + body, end - body, (p[at + 7] & 0x80) != 0);
            }
            at += 6 + len;
        }
    }

    QString error() const { return m_error; }
    int spuPackets() const { return m_spuPackets; }
    qint64 lpcmBytes() const { return m_audio; }
    qint64 lpcmPackets() const { return m_packets; }

private:
    void lpcm(const uchar *d, int n, bool hasPts)
    {
        ++m_packets;
        // Seven bytes come before the samples: the substream id, the frame count, a two-byte
        // pointer and three more header bytes, of which d[5] describes the sample format.
        if (n < 7) {
            m_error = QStringLiteral("an LPCM packet without its header");
            return;
        }
        const int payload = n - 7;
        const int frames = d[1];
        const int pointer = (d[2] << 8) | d[3];
        if (payload % m_group != 0) {
            m_error = QStringLiteral("an LPCM packet of %1 bytes, not whole %2-byte sample groups")
                          .arg(payload).arg(m_group);
            return;
        }
        if (d[5] != m_format) {
            m_error = QStringLiteral("an LPCM packet whose header names another sample format");
            return;
        }
        // Rounding up gives the number of the first frame that starts at or after this packet's
        // first byte. With 320-byte frames and 2000 bytes already seen, f0 is 7, and a payload of
        // 2000 makes fEnd 13, so 6 frames start in this packet.
        const qint64 f0 = (m_audio + m_frame - 1) / m_frame;
        const qint64 fEnd = (m_audio + payload + m_frame - 1) / m_frame;
        const int expectFrames = int(fEnd - f0);
        // The pointer counts from its own last byte, d[3], so 4 means the first payload byte,
        // d[7]. In the same example frame 7 starts at byte 2240, which is 240 into the payload,
        // and the pointer must be 244. It is 0 when no frame starts here.
        const int expectPointer = expectFrames > 0 ? int(4 + f0 * m_frame - m_audio) : 0;
        // A PTS belongs to a packet exactly when a frame starts in it, so a missing one and a
        // surplus one both fail.
        if (frames != expectFrames || pointer != expectPointer || (expectFrames > 0) != hasPts) {
            m_error = QStringLiteral("an LPCM packet whose frame count (%1) or first-access-unit pointer (%2) "
                                     "does not match its payload (expected %3 and %4)")
                          .arg(frames).arg(pointer).arg(expectFrames).arg(expectPointer);
            return;
        }
        // Advanced only after the packet has passed, as the next packet's expected values are
        // computed from this total.
        m_audio += payload;
    }

    int m_group;
    int m_frame;
    quint8 m_format;
    qint64 m_audio = 0;
    qint64 m_packets = 0;
    int m_spuPackets = 0;
    QString m_error;
};

// Closes its descriptor once, on reset() or at the end of the scope. A value of -1 means there is
// none, so a second reset() does nothing.
struct FdCloser
{
    int fd = -1;
    ~FdCloser() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// Decodes the audio of one cell with ffmpeg and compares it with the track's WAV.
void checkCellAudio(dvd_file_t *vobs, const cell_playback_t &cell, const TrackPlan &track, const QString &ffmpeg,
                    const QString &log, ChildRegistry *children, const std::atomic<bool> *cancel,
                    const std::function<void(double)> &progress, PackChecker &checker)
{
    const WavInfo &wav = track.audio;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        fail(QStringLiteral("no pipe for the audio check (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    // Each pipe end gets its own closer, because the ends are closed at different times below.
    // O_CLOEXEC keeps other child programs from inheriting an end and holding the pipe open.
    FdCloser inRead{in[0]}, inWrite{in[1]}, outRead{out[0]}, outWrite{out[1]};
    const int logFd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FdCloser logClose{logFd};
    const QString codec = wav.bits == 16 ? QStringLiteral("s16le") : QStringLiteral("s24le");
    ChildProcess decoder(ffmpeg,
                         {QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("mpeg"), QStringLiteral("-i"),
                          QStringLiteral("pipe:0"), QStringLiteral("-map"), QStringLiteral("0:a:0"),
                          QStringLiteral("-c:a"), QStringLiteral("pcm_") + codec, QStringLiteral("-f"), codec,
                          QStringLiteral("pipe:1")},
                         children);
    decoder.start(in[0], out[1], logFd);
    // The decoder now has its own copies. If this process kept the write end of the output pipe,
    // the read loop would never see the end of the stream.
    inRead.reset();
    outWrite.reset();

    // Feeds the cell's sectors to the decoder while this thread reads what it decodes.
    std::atomic<bool> stop{false};
    QString feedError;
    std::thread feeder([&] {
        constexpr int kBlocks = 256;
        std::vector<uchar> buf(size_t(kBlocks) * kPackSize);
        // Reads up to 256 sectors at a time, both ends of the cell included: sectors 100 to 699
        // come as 256, 256 and 88.
        for (uint32_t s = cell.first_sector; s <= cell.last_sector && !stop.load();) {
            const int n = int(std::min<uint32_t>(kBlocks, cell.last_sector - s + 1));
            if (DVDReadBlocks(vobs, int(s), size_t(n), buf.data()) != n) {
                feedError = QStringLiteral("sector %1 of the disc cannot be read").arg(s);
                break;
            }
            // The same sectors go through the pack checker before they are sent, so in this path
            // the whole cell is checked and not only its start.
            for (int b = 0; b < n; ++b)
                checker.pack(buf.data() + size_t(b) * kPackSize);
            const char *p = reinterpret_cast<const char *>(buf.data());
            qint64 left = qint64(n) * kPackSize;
            while (left > 0) {
                const ssize_t w = ::write(inWrite.fd, p, size_t(left));
                if (w < 0 && errno == EINTR)
                    continue;
                // The decoder no longer reads. No feed error is recorded, because its exit status
                // or the length of its output decides the result.
                if (w <= 0) {
                    left = -1;
                    break;
                }
                p += w;
                left -= w;
            }
            if (left < 0)
                break;
            s += uint32_t(n);
        }
        // Reached on each way out of the loop. Closing the pipe is what tells the decoder that its
        // input has ended.
        inWrite.reset();
    });

    QString mismatch;
    const int wavFd = ::open(QFile::encodeName(wav.path).constData(), O_RDONLY | O_CLOEXEC);
    FdCloser wavClose{wavFd};
    const qint64 expected = wav.dataBytes();
    const int frameBytes = wav.frameBytes();
    // A 24-bit sample group holds two sample frames, so 5 stereo frames (30 bytes) are stored as
    // 36 bytes, 6 of them padding.
    const qint64 padding = lpcmBytes(wav) - expected; // one zero frame for odd 24-bit tracks
    qint64 decoded = 0;
    std::vector<char> got(1 << 20), want(1 << 20);
    qint64 lastReport = 0;
    for (;;) {
        if (cancel && cancel->load())
            break;
        const ssize_t r = ::read(outRead.fd, got.data(), got.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (!mismatch.isEmpty())
            continue; // drain so the decoder can end
        qint64 off = 0;
        // One read may span the samples, the padding and whatever follows, so it is split at these
        // borders. pos is the position in the whole decoded stream, off the position in this
        // buffer.
        while (off < r) {
            const qint64 pos = decoded + off;
            if (pos < expected) {
                const qint64 n = std::min<qint64>(r - off, expected - pos);
                qint64 have = 0;
                while (have < n) {
                    // pread may return less than asked, hence the loop. If the WAV could not be
                    // opened, the first call fails and the message below is used.
                    const ssize_t k = ::pread(wavFd, want.data() + have, size_t(n - have), off_t(wav.dataOffset + pos + have));
                    if (k <= 0)
                        break;
                    have += k;
                }
                if (have != n) {
                    mismatch = QStringLiteral("the WAV file could not be read again");
                    break;
                }
                if (std::memcmp(got.data() + off, want.data(), size_t(n)) != 0) {
                    qint64 i = 0;
                    // Needs no bound, since memcmp has already found a difference within these n
                    // bytes.
                    while (got[size_t(off + i)] == want[size_t(i)])
                        ++i;
                    // Turns the byte position into a sample frame: with 4-byte frames, byte 4002
                    // lies in frame 1000.
                    mismatch = QStringLiteral("the decoded audio differs from the WAV at sample frame %1")
                                   .arg((pos + i) / frameBytes);
                    break;
                }
                off += n;
            } else if (pos < expected + padding) {
                const qint64 n = std::min<qint64>(r - off, expected + padding - pos);
                for (qint64 i = 0; i < n; ++i)
                    if (got[size_t(off + i)] != 0) {
                        mismatch = QStringLiteral("the padding sample after the last frame is not silent");
                        break;
                    }
                off += n;
            } else {
                mismatch = QStringLiteral("the chapter decodes to more samples than its WAV holds");
                break;
            }
        }
        decoded += r;
        // Reports after more than 8 MiB of further output, not on each read. The fraction is
        // capped, as padding may take decoded past expected.
        if (progress && decoded - lastReport > (8 << 20)) {
            lastReport = decoded;
            progress(double(std::min(decoded, expected)) / double(expected));
        }
    }
    // Order matters here. Closing the read end keeps a decoder from blocking on output that nobody
    // takes, and once it has ended, a feeder stuck in write() is released as well and can be
    // joined.
    outRead.reset();
    stop = true;
    if (cancel && cancel->load())
        decoder.kill();
    const int status = decoder.wait();
    // feedError and the checker are written by the feeder, so they may be read only after this
    // join.
    feeder.join();
    // The order of these tests picks the most telling cause. Cancelling kills the decoder and
    // would look like an ffmpeg failure, and an unreadable sector would look like wrong or short
    // audio.
    if (cancel && cancel->load())
        throw Cancelled();
    if (!feedError.isEmpty())
        fail(feedError);
    if (!mismatch.isEmpty())
        fail(mismatch);
    if (status != 0)
        throw MuxError(QStringLiteral("Checking track %1 (%2): ffmpeg could not decode its audio from the disc.")
                           .arg(track.number).arg(track.name),
                       QStringLiteral("ffmpeg"), lastLogLines(log));
    // Catches a chapter that ends too early; surplus samples were already found in the loop.
    if (decoded != expected + padding)
        fail(QStringLiteral("the chapter decodes to %1 sample frames, its WAV holds %2")
                 .arg(decoded / frameBytes).arg(wav.frames));
    if (!checker.error().isEmpty())
        fail(checker.error());
    if (progress)
        progress(1.0);
}

} // namespace

// Returns an empty array if the file cannot be opened, fails while being read or ends before its
// stated length; verifyDisc reports that as a WAV that could not be read again.
QByteArray sourceAudioMd5(const WavInfo &wav)
{
    QCryptographicHash md5(QCryptographicHash::Md5);
    const int fd = ::open(QFile::encodeName(wav.path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    FdCloser closer{fd};
    std::vector<char> buf(4 << 20);
    qint64 left = wav.dataBytes();
    qint64 at = wav.dataOffset;
    while (left > 0) {
        const ssize_t r = ::pread(fd, buf.data(), size_t(std::min<qint64>(left, qint64(buf.size()))), off_t(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return {};
        md5.addData(QByteArrayView(buf.data(), r));
        left -= r;
        at += r;
    }
    // The disc stores the padding as zero samples and ffmpeg hashes them too, so they must be part
    // of this hash for the two to be equal.
    const qint64 padding = lpcmBytes(wav) - wav.dataBytes();
    if (padding > 0)
        md5.addData(QByteArray(padding, '\0'));
    return md5.result();
}

namespace {

// The libdvdread handles of one check, closed in reverse order however the check ends.
struct DiscHandles
{
    dvd_reader_t *dvd = nullptr;
    ifo_handle_t *vmg = nullptr;
    ifo_handle_t *vts = nullptr;
    dvd_file_t *vobs = nullptr;

    DiscHandles() = default;
    DiscHandles(const DiscHandles &) = delete;
    DiscHandles &operator=(const DiscHandles &) = delete;
    ~DiscHandles()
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

} // namespace

VerifyReport verifyDisc(const QString &discFolder, const BuildPlan &plan, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children, const std::atomic<bool> *cancel,
                        const std::function<void(int, double)> &progress, const QList<QByteArray> &sourceHashes)
{
    VerifyReport report;
    DiscHandles handles;
    handles.dvd = DVDOpen2(nullptr, &kQuiet, QFile::encodeName(discFolder).constData());
    if (!handles.dvd) {
        report.failure = QStringLiteral("The finished disc cannot be opened for checking.");
        return report;
    }
    dvd_reader_t *dvd = handles.dvd;
    // References into handles, so whatever is opened through these names is closed when the
    // function is left, by an exception as well.
    ifo_handle_t *&vmg = handles.vmg;
    ifo_handle_t *&vts = handles.vts;
    dvd_file_t *&vobs = handles.vobs;
    const int n = int(plan.tracks.size());
    // The 1-based track being judged, or 0 while a check concerns the whole disc; the handler at
    // the end words its message by it.
    int current = 0;
    try {
        vmg = ifoOpen(dvd, 0);
        if (!vmg || !vmg->tt_srpt)
            fail(QStringLiteral("VIDEO_TS.IFO cannot be read"));
        if (vmg->tt_srpt->nr_of_srpts != 1)
            fail(QStringLiteral("the disc has %1 titles instead of one").arg(vmg->tt_srpt->nr_of_srpts));
        if (vmg->tt_srpt->title[0].nr_of_ptts != n)
            fail(QStringLiteral("the title has %1 chapters instead of %2").arg(vmg->tt_srpt->title[0].nr_of_ptts).arg(n));
        bool jumps = false;
        if (vmg->first_play_pgc && vmg->first_play_pgc->command_tbl) {
            const pgc_command_tbl_t *c = vmg->first_play_pgc->command_tbl;
            // One matching command among the pre-commands is enough; the others are not judged.
            for (int i = 0; i < c->nr_of_pre; ++i) {
                const uint8_t *b = c->pre_cmds[i].bytes;
                jumps = jumps || (b[0] == 0x30 && b[1] == 0x02 && b[5] == 1); // JumpTT 1
            }
        }
        if (!jumps)
            fail(QStringLiteral("first play does not jump to the title"));
        report.checks << QStringLiteral("One title with %1 chapters; first play starts it.").arg(n);

        vts = ifoOpen(dvd, 1);
        if (!vts || !vts->vtsi_mat || !vts->vts_pgcit || vts->vts_pgcit->nr_of_pgci_srp < 1)
            fail(QStringLiteral("VTS_01_0.IFO cannot be read"));
        const pgc_t *pgc = vts->vts_pgcit->pgci_srp[0].pgc;
        if (!pgc || pgc->nr_of_programs != n || pgc->nr_of_cells != n)
            fail(QStringLiteral("the title's program chain has %1 programs and %2 cells instead of %3 each")
                     .arg(pgc ? pgc->nr_of_programs : 0).arg(pgc ? pgc->nr_of_cells : 0).arg(n));
        // The program map holds 1-based cell numbers, so the entry at index 0 must be 1.
        for (int i = 0; i < n; ++i)
            if (pgc->program_map[i] != i + 1)
                fail(QStringLiteral("program %1 does not start at cell %1").arg(i + 1));
        report.checks << QStringLiteral("One program chain with one program and one cell per track.");

        const vtsi_mat_t *m = vts->vtsi_mat;
        const WavInfo &fmt = plan.format();
        if (m->nr_of_vts_audio_streams != 1)
            fail(QStringLiteral("the disc has %1 audio streams instead of one").arg(m->nr_of_vts_audio_streams));
        const audio_attr_t &a = m->vts_audio_attr[0];
        // Codes of the DVD audio attributes: format 4 is LPCM, quantization 0 is 16 bits and 2 is
        // 24 bits, and the channel count is stored less one. 24-bit 96 kHz stereo must therefore
        // read 4, 2, 1, 1.
        const int quant = fmt.bits == 16 ? 0 : 2;
        const int freq = fmt.sampleRate == 96000 ? 1 : 0;
        if (a.audio_format != 4 || a.quantization != quant || a.sample_frequency != freq || a.channels != fmt.channels - 1)
            fail(QStringLiteral("the disc's audio attributes do not describe %1 LPCM").arg(fmt.formatText()));
        report.checks << QStringLiteral("Audio stream: LPCM %1, as the sources.").arg(fmt.formatText());

        const bool pal = plan.standard == VideoStandard::Pal;
        // Video format 0 is NTSC and 1 is PAL; aspect code 0 is 4:3.
        if (m->vts_video_attr.video_format != (pal ? 1 : 0) || m->vts_video_attr.display_aspect_ratio != 0)
            fail(QStringLiteral("the disc's video is not %1 4:3").arg(pal ? QStringLiteral("PAL") : QStringLiteral("NTSC")));

        // A subtitle that would start at or after the end of its track is not expected on the
        // disc. The scan thread looks these numbers up as i + 1, so tracks must be numbered from 1
        // in list order.
        QList<int> withSubtitle;
        for (const TrackPlan &t : plan.tracks)
            if (t.subtitle && t.subtitle->startSeconds < t.audio.seconds())
                withSubtitle << t.number;
        if (!withSubtitle.isEmpty()) {
            // The top bit of a sub-picture control entry marks the stream as present in this
            // program chain.
            if (m->nr_of_vts_subp_streams < 1 || !(pgc->subp_control[0] & 0x80000000u))
                fail(QStringLiteral("the disc has no sub-picture stream although tracks have subtitles"));
        }

        const FrameRate rate = FrameRate::of(plan.standard);
        const double frame = rate.seconds(1);
        for (int i = 0; i < n; ++i) {
            const double cell = cellSeconds(pgc->cell_playback[i].playback_time);
            const double track = plan.tracks[i].audio.seconds();
            // For PAL a frame lasts 0.04 s, so a cell of 10.04 s passes for a track of 10.01 s.
            // The tiny extra term absorbs floating-point rounding.
            if (std::fabs(cell - track) > frame + 1e-6)
                fail(QStringLiteral("cell %1 lasts %2 s, its track %3 s").arg(i + 1).arg(cell, 0, 'f', 3).arg(track, 0, 'f', 3));
        }
        report.checks << QStringLiteral("Every cell lasts its track's length to within one video frame.");

        vobs = DVDOpenFile(dvd, 1, DVD_READ_TITLE_VOBS);
        if (!vobs)
            fail(QStringLiteral("the title's VOB files cannot be opened"));

        // The source side: each WAV's audio as the disc must give it back, hashed unless the caller has.
        std::future<QList<QByteArray>> sources;
        // Given hashes are used only if there is one per track; they must be in track order and
        // include the padding, as sourceAudioMd5 makes them. Leaving early still waits for this
        // task, because the future's destructor blocks until it has finished.
        if (sourceHashes.size() != n)
            sources = std::async(std::launch::async, [&plan] {
                QList<QByteArray> out;
                for (const TrackPlan &t : plan.tracks)
                    out << sourceAudioMd5(t.audio);
                return out;
            });

        // Every pack of every cell, read through libdvdread, in a thread of its own.
        std::vector<std::unique_ptr<PackChecker>> checkers;
        for (const TrackPlan &t : plan.tracks)
            checkers.push_back(std::make_unique<PackChecker>(t.audio));
        QString readError;
        std::atomic<bool> stopReading{false};
        std::thread reader([&] {
            std::vector<uchar> buf(size_t(256) * kPackSize);
            for (int i = 0; i < n && readError.isEmpty() && !stopReading.load(); ++i) {
                const cell_playback_t &cell = pgc->cell_playback[i];
                // The first packs of a cell hold its sub-picture and show how its LPCM is packed.
                // A cell with a subtitle is read on until its sub-picture has been seen.
                const bool wantsSpu = withSubtitle.contains(i + 1);
                const uint32_t last = cell.last_sector;
                for (uint32_t sct = cell.first_sector; sct <= last && !stopReading.load();) {
                    // Tested between blocks of 256 sectors, so a cell without a subtitle stops
                    // after exactly 16 blocks, or earlier at its end.
                    if (sct - cell.first_sector >= kScanSectors && (!wantsSpu || checkers[size_t(i)]->spuPackets() > 0))
                        break;
                    const int k = int(std::min<uint32_t>(256, last - sct + 1));
                    if (DVDReadBlocks(vobs, int(sct), size_t(k), buf.data()) != k) {
                        readError = QStringLiteral("sector %1 of the disc cannot be read").arg(sct);
                        break;
                    }
                    for (int b = 0; b < k; ++b)
                        checkers[size_t(i)]->pack(buf.data() + size_t(b) * kPackSize);
                    sct += uint32_t(k);
                }
            }
        });
        // Joins the scan thread if an exception leaves this block, since destroying a joinable
        // std::thread ends the program. It is declared after the data the thread uses, so it runs
        // before that data and the disc handles are released.
        struct JoinReader
        {
            std::thread &t;
            std::atomic<bool> &stop;
            ~JoinReader()
            {
                stop = true;
                if (t.joinable())
                    t.join();
            }
        } joinReader{reader, stopReading};

        // ffmpeg decodes each chapter straight from the VOB files and hashes what it decodes.
        const QString videoTs = QDir(discFolder + QStringLiteral("/VIDEO_TS")).exists()
                                    ? discFolder + QStringLiteral("/VIDEO_TS")
                                    : discFolder;
        // The range starts at 1 because VTS_01_0.VOB holds menus, and cell sectors count from the
        // start of VTS_01_1.VOB. Sorting by name puts the parts in disc order.
        const QStringList vobFiles = QDir(videoTs).entryList({QStringLiteral("VTS_01_[1-9].VOB")}, QDir::Files, QDir::Name);
        const int parallel = std::clamp(QThread::idealThreadCount(), 1, 4);
        QList<QByteArray> decoded(n);
        int next = 0;
        std::vector<std::pair<int, std::unique_ptr<ChildProcess>>> running;
        auto outFile = [&](int i) { return workFolder + QStringLiteral("/verify_%1.md5").arg(i + 1, 2, 10, QLatin1Char('0')); };
        auto logFile = [&](int i) { return workFolder + QStringLiteral("/verify_%1.log").arg(i + 1, 2, 10, QLatin1Char('0')); };
        while (next < n || !running.empty()) {
            while (next < n && int(running.size()) < parallel) {
                const cell_playback_t &cell = pgc->cell_playback[next];
                // The end offset is exclusive, hence the + 1: with 2048-byte packs, sectors 0 to
                // 99 become start 0 and end 204800. Joining the VOB files first lets a cell run
                // across a file border.
                const QString input = QStringLiteral("subfile,,start,%1,end,%2,,:concat:%3")
                                          .arg(qint64(cell.first_sector) * kPackSize)
                                          .arg((qint64(cell.last_sector) + 1) * kPackSize)
                                          .arg(vobFiles.join(QLatin1Char('|')));
                // The output has the WAV's own sample width and byte order, so equal samples give
                // equal hashes.
                const QString codec = plan.tracks[next].audio.bits == 16 ? QStringLiteral("pcm_s16le") : QStringLiteral("pcm_s24le");
                auto child = std::make_unique<ChildProcess>(
                    ffmpeg,
                    QStringList{QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                QStringLiteral("error"), QStringLiteral("-protocol_whitelist"), QStringLiteral("file,concat,subfile"),
                                QStringLiteral("-f"), QStringLiteral("mpeg"), QStringLiteral("-i"), input, QStringLiteral("-map"),
                                QStringLiteral("0:a:0"), QStringLiteral("-c:a"), codec, QStringLiteral("-f"), QStringLiteral("md5"),
                                QStringLiteral("pipe:1")},
                    children);
                const int out = ::open(QFile::encodeName(outFile(next)).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                const int log = ::open(QFile::encodeName(logFile(next)).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                FdCloser closeOut{out}, closeLog{log};
                child->start(-1, out, log, videoTs);
                running.emplace_back(next, std::move(child));
                ++next;
            }
            // Waits for the oldest child, so results arrive in track order. A child that finishes
            // sooner keeps its place until its turn comes.
            auto [index, child] = std::move(running.front());
            running.erase(running.begin());
            const int status = child->wait();
            // Must come before the status test. BuildControl sets its flag before it kills the
            // children, so a killed decoder counts as cancelled and not as an ffmpeg failure.
            if (cancel && cancel->load())
                throw Cancelled();
            const TrackPlan &t = plan.tracks[index];
            if (status != 0)
                throw MuxError(QStringLiteral("Checking track %1 (%2): ffmpeg could not decode its audio from the disc.")
                                   .arg(t.number).arg(t.name),
                               QStringLiteral("ffmpeg"), lastLogLines(logFile(index)));
            QFile f(outFile(index));
            f.open(QIODevice::ReadOnly);
            const QByteArray line = f.readAll().trimmed();
            // ffmpeg's md5 output is a line such as MD5= followed by hex digits. Anything else
            // leaves an empty hash, which cannot equal a source hash because empty ones are
            // refused below.
            decoded[index] = line.startsWith("MD5=") ? QByteArray::fromHex(line.mid(4)) : QByteArray();
            if (progress)
                progress(t.number, 1.0);
        }
        stopReading = false;
        // Lets the scan finish before readError and the checkers are read. It also leaves vobs
        // free for checkCellAudio, which reads it from a thread of its own.
        reader.join();
        const QList<QByteArray> hashes = sourceHashes.size() == n ? sourceHashes : sources.get();
        if (!readError.isEmpty())
            fail(readError);
        qint64 scanned = 0;
        for (int i = 0; i < n; ++i) {
            current = i + 1;
            const TrackPlan &t = plan.tracks[i];
            const PackChecker &checker = *checkers[size_t(i)];
            if (!checker.error().isEmpty())
                fail(checker.error());
            if (hashes[i].isEmpty())
                fail(QStringLiteral("its WAV file could not be read again"));
            if (decoded[i] != hashes[i]) {
                // Find the first sample that differs, for the message.
                PackChecker again(t.audio);
                // Normally throws with the exact place; the general message after it serves when
                // this second pass finds no difference. It gets a fresh checker because the byte
                // count must start again at zero.
                checkCellAudio(vobs, pgc->cell_playback[i], t, ffmpeg, logFile(i), children, cancel, {}, again);
                fail(QStringLiteral("its decoded audio differs from the WAV"));
            }
            const bool wants = withSubtitle.contains(t.number);
            if (wants && checker.spuPackets() == 0)
                fail(QStringLiteral("its subtitle is missing from the disc"));
            // Tests for no subtitle at all, not for !wants, so a track whose subtitle starts too
            // late is held to neither rule.
            if (!t.subtitle && checker.spuPackets() > 0)
                fail(QStringLiteral("it shows a subtitle it should not have"));
            scanned += checker.lpcmPackets();
        }
        // Back to the whole disc, now that the tracks have passed.
        current = 0;
        report.checks << QStringLiteral("Sub-picture stream on the tracks with a subtitle%1.")
                             .arg(withSubtitle.isEmpty() ? QStringLiteral(" (none has one)") : QString());
        report.checks << QStringLiteral("The first %1 LPCM packs of the chapters carry whole sample groups with matching "
                                        "frame counts and first-access-unit pointers.")
                             .arg(scanned);
        report.checks << QStringLiteral("Every chapter's audio, decoded from the disc by ffmpeg, equals its WAV: same length, same MD5 over all samples.");
        report.ok = true;
    } catch (const Fail &f) {
        report.failure = current > 0 ? QStringLiteral("Checking the disc, track %1 (%2): %3.")
                                           .arg(current).arg(plan.tracks[current - 1].name, f.message)
                                     : QStringLiteral("Checking the disc: %1.").arg(f.message);
    }
    return report;
}

} // namespace corvala::mux
