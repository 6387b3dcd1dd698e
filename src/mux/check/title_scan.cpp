/*
 * Follows the title's packs in stream order and checks that video, audio and sub-pictures lie on
 * one clock and fit the decoder buffers. The caller announces a cell with startCell, hands over
 * its packs and ends with finish. pack() sorts the PES packets to video(), audio() and
 * subPicture(); the first two keep running byte and unit counts across packets, from which the
 * expected time stamps and pointers follow. The same counts, less what removeDue() takes out, give
 * the buffer peaks. A mismatch goes to fault(), and the code relies on that call not returning.
 */
#include "mux/check/title_scan.h"

#include "mux/stream/audio_units.h"
#include "mux/stream/lpcm.h"
#include "mux/stream/sub_picture.h"

#include <cstring>

namespace corvala::mux {

namespace {

// Share of a decoder buffer at which its peak becomes a fault. The fault text in
// measureSpillAndBuffers spells the figure out, so the two change together.
constexpr double kBufferMargin = 0.95;

} // namespace

// The plan and the title are kept as references and must outlive the scan. m_headers takes its
// sub-stream from m_audioUnits, so that member has to stay declared before it.
TitleScan::TitleScan(const AlbumPlan &plan, const TitlePlan &title, bool compareSources)
    : m_plan(plan)
    , m_title(title)
    , m_audio(compareSources ? std::make_unique<AudioComparison>(plan, title) : nullptr)
    , m_audioUnits(audioUnits(title))
    , m_headers(m_audioUnits.subStream)
{
    // One flag per track: a cell's index is also its track's index.
    m_cellVideo.fill(false, title.tracks.size());
}

// Cells must be started in order from 0, because the audio position is appended here and later
// read back by cell index.
void TitleScan::startCell(int cell)
{
    m_cell = cell;
    m_cellAudioStart.append(m_audioBytes);
    // Arms the two checks on the cell's beginning; the first pack and the first video packet that
    // follow disarm them.
    m_expectNav = true;
    m_cellFirstVideo = true;
}

void TitleScan::pack(const uchar *p, quint32 sector)
{
    const Result<Pack> pack = readPack(p);
    if (!pack)
        fault(QStringLiteral("sector %1 holds %2").arg(sector).arg(pack.error()), track());
    // The local result hides the method's name, hence this->.
    this->pack(p, *pack, sector);
}

void TitleScan::pack(const uchar *p, const Pack &pack, quint32 sector)
{
    m_headers.pack(p, pack, sector, track());
    if (m_expectNav) {
        if (!pack.isNav())
            fault(QStringLiteral("its cell does not start with a navigation pack"), track());
        m_expectNav = false;
    }
    // The SCR runs at 27 MHz and time stamps at 90 kHz, so 300 SCR ticks make one of t90.
    const qint64 t90 = pack.scr / 300;
    // What is due by this pack's time leaves before its bytes are added; the other way round the
    // peaks would include data already decoded.
    removeDue(t90);
    // Private stream 1 (0xBD) carries both audio and sub-pictures, told apart by the sub-stream
    // number. Packets that match no branch, such as padding, do not count towards the buffers.
    for (const PesPacket &pes : pack.packets) {
        if (pes.streamId == 0xE0)
            video(p, pes);
        else if (pes.streamId == 0xBD && pes.subStream == m_audioUnits.subStream)
            audio(p, pes);
        else if (pes.streamId == 0xBD && pes.subStream >= 0x20 && pes.subStream <= 0x3F)
            subPicture(p, pes);
    }
    // The decoder buffers hold elementary stream bytes: video payload, audio samples or frames.
    m_maxVideo = std::max(m_maxVideo, m_videoBytes - m_videoRemoved);
    m_maxAudio = std::max(m_maxAudio, m_audioBytes - m_audioRemoved);
}

void TitleScan::finish(CheckReport &report)
{
    // The steps run in this order because each may end the scan with a fault and adds its
    // sentences to the report in turn.
    checkStreams(report);
    checkSubPictures(report);
    measureSpillAndBuffers(report);
}

void TitleScan::checkStreams(CheckReport &report)
{
    if (m_audio)
        m_audio->finish();
    // pictureStart() takes a stamp off the queue when it finds its picture, so one left here had
    // no picture after it.
    if (!m_stamps.empty())
        fault(QStringLiteral("a video time stamp stands on a packet where no picture starts"));
    if (m_pictures != m_title.totalFrames)
        fault(QStringLiteral("the title holds %1 video frames instead of %2").arg(m_pictures).arg(m_title.totalFrames));
    // The sentence about progressive_sequence 0 below needs at least one sequence extension to
    // have been seen.
    if (m_sequences == 0)
        fault(QStringLiteral("the video has no sequence extension"));
    for (int i = 0; i < m_cellVideo.size(); ++i)
        if (!m_cellVideo[i])
            fault(QStringLiteral("its cell holds no video"), m_title.tracks[i].number);
    // Both texts take the same two arguments, the packet count and the format, so the arg() calls
    // apply to whichever is chosen.
    report.checks << (m_audioUnits.lpcm()
                          ? QStringLiteral("All %1 LPCM packets of the title carry whole sample groups, the format "
                                           "byte of %2, and frame counts, first-access-unit pointers and time stamps "
                                           "of one continuous stream.")
                          : QStringLiteral("All %1 audio packets of the title carry %2 frames with frame counts, "
                                           "first-access-unit pointers and time stamps of one continuous stream."))
                         .arg(m_audioPackets)
                         .arg(m_plan.format().formatText());
    QString padding;
    if (m_title.paddingSamples > 0)
        padding = QStringLiteral(", then %1 zero sample frame completing the last group").arg(m_title.paddingSamples);
    const qint64 frames = m_audioUnits.streamBytes / m_audioUnits.unitBytes;
    // The placeholders %1 and %2 stay open here and are filled below with the number of tracks and
    // the finished text of what. Without m_audio this scan compares no samples itself; the
    // sentence then rests on the digest comparison.
    const QString played = m_audio ? QStringLiteral("read from the disc in cell order, equals the %1 tracks back to back "
                                                    "%2")
                                   : QStringLiteral("as a player plays it, equals the %1 tracks back to back as they "
                                                    "were read for the disc: %2");
    const QString what = m_audioUnits.lpcm()
        ? QStringLiteral("%1%2 sample frames%3.")
              .arg(m_audio ? QStringLiteral("sample for sample: ") : QString())
              .arg(m_title.totalSamples)
              .arg(padding)
        : QStringLiteral("%1%2 frames of %3 bytes%4.")
              .arg(m_audio ? QStringLiteral("byte for byte: ") : QString())
              .arg(frames)
              .arg(m_audioUnits.unitBytes)
              .arg(m_audio ? QString() : QStringLiteral(", byte for byte"));
    report.checks << QStringLiteral("The title's audio, ") + played.arg(m_title.tracks.size()).arg(what);
    report.checks << QStringLiteral("The video holds %1 frames on one clock, in interlaced sequences "
                                    "(progressive_sequence 0).")
                         .arg(m_pictures);
    // This holds once the scan gets here: pack() has checked the navigation pack, and video() the
    // first picture and its distance from the first sample.
    report.checks << QStringLiteral("Every cell starts with a navigation pack and its track's first picture, "
                                    "within one frame of the track's first sample.");
}

// One sub-picture per shown subtitle, inside its track.
void TitleScan::checkSubPictures(CheckReport &report) const
{
    QList<int> count(m_title.tracks.size(), 0);
    for (const ShownSubPicture &u : m_units) {
        int i = 0;
        // The last track whose chapter has begun by the unit's start owns it; a unit before the
        // first chapter falls to track 0.
        for (int k = 0; k < m_title.tracks.size(); ++k)
            if (kStartPts + m_title.frameTime(m_title.tracks[k].chapterFrame) <= u.start)
                i = k;
        const TitleTrack &tt = m_title.tracks[i];
        // The end and the subtitle are tested before the code below dereferences them.
        if (!u.end)
            fault(QStringLiteral("a sub-picture is never taken off the screen"), tt.number);
        if (!tt.subtitle)
            fault(QStringLiteral("a sub-picture is shown although no subtitle of the track is due"), tt.number);
        // The track is chosen by its chapter frame but bounded by its first sample, which may come
        // slightly later; a unit starting between the two is a fault.
        const qint64 trackStart = kStartPts + m_title.sampleTime(tt.firstSample);
        const qint64 nextChapter = kStartPts + m_title.frameTime(tt.endFrame);
        if (u.start < trackStart || *u.end > nextChapter)
            fault(QStringLiteral("a sub-picture from %1 to %2 s lies outside its track (%3 to %4 s)")
                      .arg(double(u.start - kStartPts) / 90000.0, 0, 'f', 3)
                      .arg(double(*u.end - kStartPts) / 90000.0, 0, 'f', 3)
                      .arg(double(trackStart - kStartPts) / 90000.0, 0, 'f', 3)
                      .arg(double(nextChapter - kStartPts) / 90000.0, 0, 'f', 3),
                  tt.number);
        // The start must match to the tick, while the end may be off by less than one
        // kSubPictureDelayTicks either way.
        if (u.start != kStartPts + tt.subtitle->start
            || qAbs(*u.end - (kStartPts + tt.subtitle->end)) >= kSubPictureDelayTicks)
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
            // None and more than one are both faults; the count picks the wording.
            if (count[i] != 1)
                fault(count[i] ? QStringLiteral("its subtitle is on the disc %1 times").arg(count[i])
                               : QStringLiteral("its subtitle is missing from the disc"),
                      tt.number);
        }
    }
    if (subtitled > 0)
        report.checks << QStringLiteral("Each of the %1 subtitles is on the disc once, inside its track.").arg(subtitled);
}

void TitleScan::measureSpillAndBuffers(CheckReport &report) const
{
    // Audio of the previous track inside each cell after the first.
    for (int n = 1; n < m_title.tracks.size(); ++n) {
        // The audio bytes received before the cell began give the sample at which its audio
        // starts. At 48000 Hz, a cell starting at sample 47520 whose track begins at 48000 has a
        // spill of 480 samples, or 10 ms. Audio starting after the track's first sample counts as
        // no spill.
        const qint64 cellStart = audioStreamSample(m_title, m_cellAudioStart.value(n));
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

// A picture counts as fully arrived when the next one's start is known, hence the + 1 in the loop.
// With starts at 0, 40000 and 55000, the first picture's removal sets m_videoRemoved to 40000, and
// the last picture stays in the buffer.
void TitleScan::removeDue(qint64 t90)
{
    // A picture leaves the video buffer at its decoding time, once all of it has arrived.
    while (m_removedPictures + 1 < qint64(m_auStarts.size())
           && picturePts(m_removedPictures) - m_title.rate.ticks <= t90) {
        ++m_removedPictures;
        m_videoRemoved = m_auStarts[size_t(m_removedPictures)];
    }
    // Before the start time the division would round towards zero and release a unit too early.
    if (t90 >= kStartPts) {
        const int unit = m_audioUnits.unitBytes;
        // A unit leaves at its own time stamp, so the first goes at kStartPts itself. With 150
        // ticks a unit, 300 ticks later three units are due. The next line limits this to whole
        // units that have arrived.
        const qint64 due = ((t90 - kStartPts) / m_audioUnits.unitTicks + 1) * unit;
        m_audioRemoved = std::max(m_audioRemoved, std::min(due, m_audioBytes / unit * unit));
    }
}

void TitleScan::video(const uchar *p, const PesPacket &pes)
{
    if (m_cellFirstVideo) {
        m_cellFirstVideo = false;
        const TitleTrack &tt = m_title.tracks[m_cell];
        // m_pictures counts the pictures started so far, so it is also the number of the next one;
        // it must be the track's chapter frame.
        if (!pes.pts || *pes.pts != picturePts(tt.chapterFrame) || m_pictures != tt.chapterFrame)
            fault(QStringLiteral("its cell does not start with frame %1 (PTS %2)")
                      .arg(tt.chapterFrame)
                      .arg(picturePts(tt.chapterFrame)),
                  tt.number);
        // The first sample may lie on the chapter frame's start or less than one frame after it,
        // never before. With 3600 ticks a frame and a chapter at 7200, 7200 to 10799 pass.
        const qint64 sampleAt = m_title.sampleTime(tt.firstSample);
        if (sampleAt < m_title.frameTime(tt.chapterFrame)
            || sampleAt >= m_title.frameTime(tt.chapterFrame) + m_title.rate.ticks)
            fault(QStringLiteral("its chapter starts more than one frame away from its first sample"), tt.number);
        m_cellVideo[m_cell] = true;
    }
    // Queued before the bytes are scanned, because pictureStart() looks for the stamp during the
    // loop and the range needs the byte count from before this packet.
    if (pes.pts)
        m_stamps.push_back(Stamp{m_videoBytes, m_videoBytes + pes.payloadSize, *pes.pts, pes.dts});
    const uchar *d = p + pes.payloadOffset;
    const int size = pes.payloadSize;
    // m_window keeps the last four bytes from one packet to the next, so a start code split
    // between two packets is still found.
    for (int i = 0; i < size; ++i) {
        // Between start codes nothing is looked at: jump to two bytes before the next 0x01.
        if (m_extension == 0 && (m_window & 0xFFFFFFu) != 0x000001u) {
            // With i at 0 and the next 0x01 at 12, the scan jumps to 10, refills the window from
            // bytes 6 to 9 and shifts in 10 to 12 singly. Jumps shorter than 4 are not taken,
            // since the refill reads four bytes back and must stay inside this packet. The byte
            // count advances by the same distance.
            const void *one = std::memchr(d + i, 0x01, size_t(size - i));
            const int to = one ? int(static_cast<const uchar *>(one) - d) - 2 : size;
            if (to - i >= 4) {
                m_videoBytes += to - i;
                i = to;
                m_window = quint32(d[i - 4]) << 24 | quint32(d[i - 3]) << 16 | quint32(d[i - 2]) << 8 | d[i - 1];
                if (i == size)
                    break;
            }
        }
        const uchar b = d[i];
        m_window = (m_window << 8) | b;
        ++m_videoBytes;
        // State 1 awaits the byte after an extension start code, state 2 the one after that. The
        // jump above is barred meanwhile, or these bytes could be skipped.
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
        // Position of the start code's first byte, as its four bytes are already counted.
        const qint64 at = m_videoBytes - 4;
        // A sequence or GOP header belongs to the picture that follows, so the access unit starts
        // at the first such header. With headers at 1000 and 1100 and the picture at 1108, it
        // starts at 1000.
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

void TitleScan::pictureStart(qint64 at)
{
    // Time stamps of packets that end before this picture belong to no picture.
    while (!m_stamps.empty() && m_stamps.front().to <= at)
        fault(QStringLiteral("a video time stamp stands on a packet where no picture starts"), track());
    // The packet holds this picture's first byte, so its stamp belongs here. A stamp that begins
    // later stays queued for a later picture, and a picture without one is accepted. Pictures are
    // shown in stream order, so the PTS follows from the picture's number, and the DTS is one
    // frame earlier.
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
    // The start is stored under the picture's number, which removeDue() uses as index.
    m_auStarts.push_back(at);
    ++m_pictures;
}

void TitleScan::audio(const uchar *p, const PesPacket &pes)
{
    ++m_audioPackets;
    const AudioUnits &u = m_audioUnits;
    const QString kind = u.lpcm() ? QStringLiteral("LPCM") : QStringLiteral("audio");
    // Must come before the header bytes are read below.
    if (pes.payloadSize < u.headerBytes)
        fault(QStringLiteral("an %1 packet has no header").arg(kind), track());
    const uchar *h = p + pes.payloadOffset;
    const int payload = pes.payloadSize - u.headerBytes;
    // Rounding up gives the first access unit that starts in this packet, then the first that
    // starts after it. With 1000-byte units, 2500 bytes so far and a payload of 2000, these are 3
    // and 5: two units start here.
    const qint64 f0 = (m_audioBytes + u.unitBytes - 1) / u.unitBytes;
    const qint64 fEnd = (m_audioBytes + payload + u.unitBytes - 1) / u.unitBytes;
    const int frames = int(fEnd - f0);
    // The pointer counts from the header byte h[3] to the first unit's start. In the example above
    // with a 4-byte header it is 4 - 3 + 3000 - 2500 = 501; if no unit starts here, it is 0.
    const int pointer = frames > 0 ? int(u.headerBytes - 3 + f0 * u.unitBytes - m_audioBytes) : 0;
    const int gotFrames = h[1], gotPointer = (h[2] << 8) | h[3];
    if (gotFrames != frames || gotPointer != pointer)
        fault(QStringLiteral("an %1 packet's frame count (%2) or first-access-unit pointer (%3) does not match "
                             "its payload (expected %4 and %5)")
                  .arg(kind)
                  .arg(gotFrames)
                  .arg(gotPointer)
                  .arg(frames)
                  .arg(pointer),
              track());
    // If no unit starts here, the header carries the number of the unit being continued. Numbers
    // repeat after 20, so unit 47 is stored as 7.
    if (u.lpcm())
        lpcmHeader(p, pes, frames > 0 ? f0 : m_audioBytes / u.unitBytes);
    // A stamp is required exactly when a unit starts in the packet, and it gives the time of the
    // first such unit.
    if (frames == 0 && pes.pts)
        fault(QStringLiteral("an %1 packet in which no access unit starts carries a time stamp").arg(kind), track());
    if (frames > 0 && (!pes.pts || *pes.pts != kStartPts + f0 * u.unitTicks))
        fault(QStringLiteral("audio access unit %1 has PTS %2 instead of %3 on the title's one clock")
                  .arg(f0)
                  .arg(pes.pts ? QString::number(*pes.pts) : QStringLiteral("none"))
                  .arg(kStartPts + f0 * u.unitTicks),
              track());
    if (m_audio)
        m_audio->add(h + u.headerBytes, payload);
    // Advanced last, because the checks above need the stream position at the packet's start.
    m_audioBytes += payload;
}

// The LPCM header's own bytes: whole sample groups, the format, the frame number, no dynamic range control.
void TitleScan::lpcmHeader(const uchar *p, const PesPacket &pes, qint64 firstUnit)
{
    const LpcmHeader h = readLpcmHeader(p, pes);
    const int payload = pes.payloadSize - kLpcmHeaderBytes;
    const int group = m_audioUnits.pieceBytes;
    // A group split between packets is a fault even if the byte total of the stream is right.
    if (payload % group != 0)
        fault(QStringLiteral("an LPCM packet of %1 bytes is not whole %2-byte sample groups").arg(payload).arg(group),
              track());
    if (h.formatByte != m_audioUnits.lpcmFormat)
        fault(QStringLiteral("an LPCM packet's format byte is %1 instead of %2 (%3)")
                  .arg(h.formatByte, 2, 16, QLatin1Char('0'))
                  .arg(m_audioUnits.lpcmFormat, 2, 16, QLatin1Char('0'))
                  .arg(m_plan.format().formatText()),
              track());
    // The frame number counts access units in groups of 20 from the title's first.
    if (h.frameNumber != firstUnit % 20 || h.flags != 0)
        fault(QStringLiteral("an LPCM packet's emphasis, mute and frame number byte says %1 instead of %2: a player %3")
                  .arg(h.flags | h.frameNumber, 2, 16, QLatin1Char('0'))
                  .arg(firstUnit % 20, 2, 16, QLatin1Char('0'))
                  .arg(h.flags ? QStringLiteral("mutes the sound or plays it with de-emphasis")
                               : QStringLiteral("loses its place in the groups of frames")),
              track());
    if (h.dynamicRange != 0x80)
        fault(QStringLiteral("an LPCM packet's dynamic range byte is %1 instead of 80 (none): a player plays no sound "
                             "or changes its level")
                  .arg(h.dynamicRange, 2, 16, QLatin1Char('0')),
              track());
}

void TitleScan::subPicture(const uchar *p, const PesPacket &pes)
{
    // The joiner returns true once a unit is complete. Its dropped() state is looked at first, so
    // that a broken unit is reported even when this packet completes none.
    const bool whole = m_spus.add(p + pes.payloadOffset + 1, pes.payloadSize - 1, pes.pts); // after the sub-stream byte
    if (m_spus.dropped() == SubPictureJoiner::Dropped::CutShort)
        fault(QStringLiteral("a sub-picture unit is cut short"), track());
    if (m_spus.dropped() == SubPictureJoiner::Dropped::NoTimeStamp)
        fault(QStringLiteral("a sub-picture packet without a time stamp starts a unit"), track());
    if (!whole)
        return;
    const Result<SubPictureInfo> unit = readSubPicture(m_spus.unit());
    if (!unit)
        fault(QStringLiteral("a sub-picture unit's display control sequence cannot be read"), track());
    std::optional<qint64> end;
    // A negative duration leaves the end empty, which checkSubPictures() reports as a sub-picture
    // never taken off the screen.
    if (unit->durationTicks >= 0)
        end = m_spus.pts() + unit->durationTicks;
    m_units.append(ShownSubPicture{m_spus.pts() + unit->startTicks, end});
}

} // namespace corvala::mux
