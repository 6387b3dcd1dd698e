#include "mux/extract/disc_extract.h"

#include "mux/check/dvdread_handle.h"
#include "mux/check/paired_start_marker.h"
#include "mux/extract/disc_titles.h"
#include "mux/extract/track_file.h"
#include "mux/input/mux_error.h"
#include "mux/stream/pack_reader.h"

#include <QDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace corvala::mux {

namespace {

constexpr int kSector = 2048;
constexpr int kReadSectors = 256;

// The LPCM format byte: word length, sampling frequency and channel count.
std::optional<PcmFormat> lpcmFormat(int formatByte)
{
    static constexpr int rates[4] = {48000, 96000, 44100, 32000};
    const int quant = formatByte >> 6;
    if (quant == 3)
        return std::nullopt;
    PcmFormat f{rates[(formatByte >> 4) & 3], 16 + 4 * quant, (formatByte & 7) + 1};
    if (f.bits != 16 && f.channels > 2)
        return std::nullopt; // other sample groups for 20 and 24 bits with more than two channels
    return f;
}

// Samples per frame and sample rate of an AC-3 or DTS frame that head starts with; zeros when unknown.
std::pair<int, int> codedFrameShape(const QByteArray &head, AudioCoding coding)
{
    const auto *h = reinterpret_cast<const uchar *>(head.constData());
    if (coding == AudioCoding::Ac3 && head.size() >= 5 && h[0] == 0x0B && h[1] == 0x77) {
        static constexpr int rates[4] = {48000, 44100, 32000, 0};
        return {1536, rates[h[4] >> 6]};
    }
    if (coding == AudioCoding::Dts && head.size() >= 9 && h[0] == 0x7F && h[1] == 0xFE && h[2] == 0x80 && h[3] == 0x01) {
        static constexpr int rates[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
        const int blocks = (((h[4] & 1) << 6) | (h[5] >> 2)) + 1;
        return {blocks * 32, rates[(h[8] >> 2) & 0x0F]};
    }
    return {0, 0};
}

QString pcmText(const PcmFormat &f)
{
    return QStringLiteral("LPCM %1 kHz %2 bit %3 channel%4")
        .arg(f.sampleRate / 1000.0)
        .arg(f.bits)
        .arg(f.channels)
        .arg(f.channels == 1 ? QString() : QStringLiteral("s"));
}

// The note of a disc of ours on where its tracks share a 24-bit sample pair, when it agrees with the
// disc's chapters; none otherwise, and noted is told why a note that is there is not trusted.
std::optional<PairedStartMarker> trustedMarker(const DiscTitles &disc, const std::function<void(const QString &)> &noted)
{
    const Result<std::optional<PairedStartMarker>> decoded = decodePairedStartMarker(disc.providerName);
    if (decoded && !decoded->has_value())
        return std::nullopt;
    QString wrong;
    if (!decoded) {
        wrong = QStringLiteral("is damaged: ") + decoded.error();
    } else if (disc.titles.size() != 1) {
        wrong = QStringLiteral("is for one title, where the disc has %1").arg(disc.titles.size());
    } else if (const DiscTitle &t = disc.titles[0]; (*decoded)->chapters != t.chapters.size()) {
        wrong = QStringLiteral("gives %1 chapters, where the title has %2").arg((*decoded)->chapters).arg(t.chapters.size());
    } else if (((*decoded)->padded || !(*decoded)->pairedChapters.isEmpty()) && (t.coding != AudioCoding::Lpcm || t.bits == 16)) {
        wrong = QStringLiteral("gives shared sample pairs, where the title's audio is no 20- or 24-bit LPCM");
    }
    if (wrong.isEmpty())
        return **decoded;
    if (noted)
        noted(QStringLiteral("VIDEO_TS.IFO's note of where tracks share a 24-bit sample pair %1; each file holds what "
                             "its chapter holds")
                  .arg(wrong));
    return std::nullopt;
}

// Reads one title's cells and writes its chapters. With a disc's note on shared sample pairs, a paired
// chapter's first sample frame goes to the file before, and a padded title's last frame to none.
class TitleExtraction
{
public:
    struct Listeners
    {
        std::function<void(const ExtractedTrack &)> written;
        std::function<void(const QString &)> noted;
    };

    // Files are named prefix, chapter number, a space and name.
    TitleExtraction(dvd_reader_t *dvd, const DiscTitle &title, const QString &folder, const QString &prefix,
                    const QString &name, const ExtractOptions &options, const std::optional<PairedStartMarker> &marker,
                    const Listeners &listeners)
        : m_title(title), m_folder(folder), m_prefix(prefix), m_name(name), m_options(options), m_marker(marker)
        , m_listeners(listeners), m_vob(DVDOpenFile(dvd, title.titleSet, DVD_READ_TITLE_VOBS))
    {
        if (!m_vob)
            throw MuxError(QStringLiteral("the VOBs of title set %1 cannot be opened").arg(title.titleSet));
    }

    QList<ExtractedTrack> run()
    {
        QByteArray buffer(kReadSectors * kSector, Qt::Uninitialized);
        for (m_chapter = 0; m_chapter < m_title.chapters.size(); ++m_chapter) {
            m_chapterStarted = false;
            for (const SectorRange &cell : m_title.chapters[m_chapter].cells)
                readCell(cell, reinterpret_cast<uchar *>(buffer.data()));
            if (m_title.coding == AudioCoding::Lpcm)
                endPcmChapter();
        }
        finishTrack(true);
        if (!m_carry.isEmpty())
            throw MuxError(QStringLiteral("the audio of title %1 ends inside a sample group").arg(m_title.number));
        return m_done;
    }

private:
    void readCell(const SectorRange &cell, uchar *buffer)
    {
        for (quint32 s = cell.first; s <= cell.last;) {
            const int count = int(std::min<quint32>(kReadSectors, cell.last - s + 1));
            const ssize_t got = DVDReadBlocks(m_vob.get(), int(s), size_t(count), buffer);
            if (got != count)
                throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs cannot be read (the disc is damaged or "
                                              "cut short)")
                                   .arg(s + quint32(std::max<ssize_t>(got, 0)))
                                   .arg(m_title.titleSet));
            for (int i = 0; i < count; ++i)
                readSector(s + quint32(i), buffer + i * kSector);
            s += quint32(count);
        }
    }

    void readSector(quint32 sector, const uchar *p)
    {
        const Result<Pack> pack = readPack(p);
        if (!pack)
            throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs holds %3").arg(sector).arg(m_title.titleSet).arg(pack.error()));
        for (const PesPacket &packet : pack->packets) {
            if (packet.streamId != 0xBD || packet.subStream != m_title.subStream)
                continue;
            const int header = m_title.coding == AudioCoding::Lpcm ? kLpcmHeaderBytes : 4;
            if (packet.payloadSize < header)
                throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs holds an audio packet too short for its "
                                              "header")
                                   .arg(sector)
                                   .arg(m_title.titleSet));
            if (m_title.coding == AudioCoding::Lpcm)
                lpcmPacket(sector, p, packet);
            else
                codedPacket(sector, p, packet);
        }
    }

    void lpcmPacket(quint32 sector, const uchar *p, const PesPacket &packet)
    {
        const LpcmHeader h = readLpcmHeader(p, packet);
        const std::optional<PcmFormat> f = lpcmFormat(h.formatByte);
        if (!f)
            throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs holds LPCM of a kind not read here (format "
                                          "byte %3)")
                               .arg(sector)
                               .arg(m_title.titleSet)
                               .arg(h.formatByte, 2, 16, QLatin1Char('0')));
        if (m_format && (f->sampleRate != m_format->sampleRate || f->bits != m_format->bits || f->channels != m_format->channels))
            throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs changes the LPCM format").arg(sector).arg(m_title.titleSet));
        m_format = f;
        if (!m_chapterStarted) {
            m_chapterStarted = true;
            if (!m_owed)
                openTrack();
        }
        // Whole sample groups go to the chapter; a group cut by the packet's end waits for its rest.
        m_carry.append(reinterpret_cast<const char *>(p + packet.payloadOffset + kLpcmHeaderBytes),
                       packet.payloadSize - kLpcmHeaderBytes);
        const int group = dvdGroupBytes(*f);
        const qint64 groups = m_carry.size() / group;
        if (groups == 0)
            return;
        m_frames.resize(size_t(groups * dvdGroupFrames(*f) * f->channels));
        dvdToInt(reinterpret_cast<const uchar *>(m_carry.constData()), m_frames.data(), groups, *f);
        m_carry.remove(0, groups * group);
        const qint32 *frames = m_frames.data();
        qint64 n = groups * dvdGroupFrames(*f);
        if (m_owed) { // the first frame is the last of the track before
            putFrames(frames, 1);
            m_owed = false;
            finishTrack();
            openTrack();
            frames += f->channels;
            --n;
        }
        putFrames(frames, n);
    }

    // A padded title's last frame must not reach the file: with one, every file's last frame put waits.
    void putFrames(const qint32 *frames, qint64 n)
    {
        if (n <= 0)
            return;
        const int channels = m_format->channels;
        if (!m_marker || !m_marker->padded) {
            m_pcm->put(frames, n);
            m_units += n;
            return;
        }
        if (!m_held.empty())
            m_pcm->put(m_held.data(), 1);
        m_pcm->put(frames, n - 1);
        m_units += n - (m_held.empty() ? 1 : 0);
        m_held.assign(frames + (n - 1) * channels, frames + n * channels);
    }

    void endPcmChapter()
    {
        if (m_owed) { // no whole sample group came to take the sample
            m_owed = false;
            finishTrack();
            if (m_chapterStarted)
                openTrack();
        }
        if (m_chapterStarted && m_marker && m_marker->pairedChapters.contains(m_chapter + 2))
            m_owed = true;
        else
            finishTrack(m_chapter + 1 == m_title.chapters.size());
    }

    // AC-3 and DTS frames belong to the chapter in which they start: the bytes before the packet's first
    // frame still go to the chapter before.
    void codedPacket(quint32 sector, const uchar *p, const PesPacket &packet)
    {
        const uchar *d = p + packet.payloadOffset;
        const int size = packet.payloadSize - 4, frames = d[1], pointer = (d[2] << 8) | d[3];
        const char *data = reinterpret_cast<const char *>(d + 4);
        int at = 0;
        if (!m_chapterStarted && frames > 0) {
            if (pointer < 1 || pointer > size)
                throw MuxError(QStringLiteral("sector %1 of title set %2's VOBs holds an audio packet whose first frame "
                                              "lies outside it")
                                   .arg(sector)
                                   .arg(m_title.titleSet));
            at = pointer - 1;
            if (m_coded)
                m_coded->append(data, at);
            finishTrack();
            m_chapterStarted = true;
            openTrack();
        } else if (!m_coded) {
            return; // bytes before the title's first frame start are no frame
        }
        m_coded->append(data + at, size - at);
        if (m_head.size() < 16)
            m_head.append(data + at, std::min<qsizetype>(16 - m_head.size(), size - at));
        m_units += frames;
    }

    QString fileName() const
    {
        const QString ext = m_title.coding == AudioCoding::Ac3 ? QStringLiteral("ac3")
                            : m_title.coding == AudioCoding::Dts ? QStringLiteral("dts")
                            : m_options.flac ? QStringLiteral("flac")
                                             : QStringLiteral("wav");
        return QStringLiteral("%1%2 %3.%4").arg(m_prefix).arg(m_chapter + 1, 2, 10, QLatin1Char('0')).arg(m_name, ext);
    }

    void openTrack()
    {
        m_trackName = fileName();
        if (m_title.coding == AudioCoding::Lpcm)
            m_pcm = pcmTrackFile(m_folder, m_trackName, *m_format, m_options.flac);
        else
            m_coded = std::make_unique<CodedTrackFile>(m_folder, m_trackName);
        m_units = 0;
        m_head.clear();
    }

    // At the title's end a held frame is the padding the disc's note tells of, if it is the zero it must be.
    void finishTrack(bool titleEnd = false)
    {
        if (!m_held.empty()) {
            const bool zero = std::all_of(m_held.begin(), m_held.end(), [](qint32 v) { return v == 0; });
            if (!titleEnd || !zero) {
                m_pcm->put(m_held.data(), 1);
                ++m_units;
            }
            if (titleEnd && !zero && m_listeners.noted)
                m_listeners.noted(QStringLiteral("VIDEO_TS.IFO's note of where tracks share a 24-bit sample pair says the "
                                                 "title's last sample frame is a zero that completes its last pair, but "
                                                 "it is not: %1 keeps it")
                                      .arg(m_trackName));
            m_held.clear();
        }
        TrackFile *file = m_pcm ? static_cast<TrackFile *>(m_pcm.get()) : m_coded.get();
        if (!file)
            return;
        file->finish();
        m_pcm.reset();
        m_coded.reset();
        m_done << trackTold();
        if (m_listeners.written)
            m_listeners.written(m_done.last());
    }

    ExtractedTrack trackTold() const
    {
        ExtractedTrack t;
        t.fileName = m_trackName;
        if (m_title.coding == AudioCoding::Lpcm) {
            t.seconds = double(m_units) / m_format->sampleRate;
            t.format = pcmText(*m_format);
        } else {
            const auto [samples, rate] = codedFrameShape(m_head, m_title.coding);
            t.seconds = rate > 0 ? double(m_units) * samples / rate : -1;
            t.format = (m_title.coding == AudioCoding::Ac3 ? QStringLiteral("AC-3") : QStringLiteral("DTS"))
                       + (rate > 0 ? QStringLiteral(" %1 kHz").arg(rate / 1000.0) : QString());
        }
        return t;
    }

    const DiscTitle &m_title;
    QString m_folder;
    QString m_prefix;
    QString m_name;
    ExtractOptions m_options;
    std::optional<PairedStartMarker> m_marker;
    Listeners m_listeners;
    DvdFilePtr m_vob;
    int m_chapter = 0;
    bool m_chapterStarted = false;
    bool m_owed = false; // the open file is the chapter before's, owed the first frame of the next group
    std::optional<PcmFormat> m_format;
    std::unique_ptr<PcmTrackFile> m_pcm;
    std::unique_ptr<CodedTrackFile> m_coded;
    QString m_trackName;
    qint64 m_units = 0; // sample frames (LPCM) or coded frames of the track
    QByteArray m_head;  // the first bytes of a coded track
    QByteArray m_carry; // LPCM bytes of a sample group still incomplete
    std::vector<qint32> m_frames; // the groups just read, as samples
    std::vector<qint32> m_held;   // the last frame put, waiting (a padded title)
    QList<ExtractedTrack> m_done;
};

} // namespace

QList<ExtractedTrack> extractDisc(const QString &disc, const QString &folder, const ExtractOptions &options,
                                  const std::function<void(const ExtractedTrack &)> &written,
                                  const std::function<void(const QString &)> &noted)
{
    const DvdPtr dvd = openDvd(disc);
    if (!dvd)
        throw MuxError(QStringLiteral("%1 cannot be opened as a DVD-Video disc").arg(disc));
    const DiscTitles titles = readDiscTitles(dvd.get(), disc);
    if (!QDir().mkpath(folder))
        throw MuxError(QStringLiteral("the folder %1 cannot be made").arg(folder));
    const QString name = safeFileTitle(titles.name);
    const std::optional<PairedStartMarker> marker = trustedMarker(titles, noted);
    QList<ExtractedTrack> out;
    for (const DiscTitle &title : titles.titles) {
        const QString prefix = titles.titles.size() > 1 ? QStringLiteral("%1-").arg(title.number) : QString();
        out += TitleExtraction(dvd.get(), title, folder, prefix, name, options, marker, {written, noted}).run();
    }
    return out;
}

} // namespace corvala::mux
