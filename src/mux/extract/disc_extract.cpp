#include "mux/extract/disc_extract.h"

#include "mux/check/dvdread_handle.h"
#include "mux/extract/disc_titles.h"
#include "mux/extract/track_file.h"
#include "mux/input/mux_error.h"
#include "mux/stream/pack_reader.h"

#include <QDir>

#include <memory>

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

// Reads one title's cells and writes its chapters.
class TitleExtraction
{
public:
    // Files are named prefix, chapter number, a space and name.
    TitleExtraction(dvd_reader_t *dvd, const DiscTitle &title, const QString &folder, const QString &prefix,
                    const QString &name, const ExtractOptions &options,
                    const std::function<void(const ExtractedTrack &)> &written)
        : m_title(title), m_folder(folder), m_prefix(prefix), m_name(name), m_options(options), m_written(written)
        , m_vob(DVDOpenFile(dvd, title.titleSet, DVD_READ_TITLE_VOBS))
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
                finishTrack();
        }
        finishTrack();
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
        if (!m_chapterStarted)
            openTrack();
        // Whole sample groups go to the chapter; a group cut by the packet's end waits for its rest.
        m_carry.append(reinterpret_cast<const char *>(p + packet.payloadOffset + kLpcmHeaderBytes),
                       packet.payloadSize - kLpcmHeaderBytes);
        const int group = dvdGroupBytes(*f);
        const qsizetype whole = m_carry.size() / group * group;
        m_track->append(m_carry.constData(), whole);
        m_units += whole / group * dvdGroupFrames(*f);
        m_carry.remove(0, whole);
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
            if (m_track)
                m_track->append(data, at);
            finishTrack();
            openTrack();
        } else if (!m_track) {
            return; // bytes before the title's first frame start are no frame
        }
        m_track->append(data + at, size - at);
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
        m_chapterStarted = true;
        m_trackName = fileName();
        m_track = m_title.coding == AudioCoding::Lpcm ? pcmTrackFile(m_folder, m_trackName, *m_format, m_options.flac)
                                                      : codedTrackFile(m_folder, m_trackName);
        m_units = 0;
        m_head.clear();
    }

    void finishTrack()
    {
        if (!m_track)
            return;
        m_track->finish();
        m_track.reset();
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
        m_done << t;
        if (m_written)
            m_written(t);
    }

    const DiscTitle &m_title;
    QString m_folder;
    QString m_prefix;
    QString m_name;
    ExtractOptions m_options;
    std::function<void(const ExtractedTrack &)> m_written;
    DvdFilePtr m_vob;
    int m_chapter = 0;
    bool m_chapterStarted = false;
    std::optional<PcmFormat> m_format;
    std::unique_ptr<TrackFile> m_track;
    QString m_trackName;
    qint64 m_units = 0; // sample frames (LPCM) or coded frames of the track
    QByteArray m_head;  // the first bytes of a coded track
    QByteArray m_carry; // LPCM bytes of a sample group still incomplete
    QList<ExtractedTrack> m_done;
};

} // namespace

QList<ExtractedTrack> extractDisc(const QString &disc, const QString &folder, const ExtractOptions &options,
                                  const std::function<void(const ExtractedTrack &)> &written)
{
    const DvdPtr dvd = openDvd(disc);
    if (!dvd)
        throw MuxError(QStringLiteral("%1 cannot be opened as a DVD-Video disc").arg(disc));
    const DiscTitles titles = readDiscTitles(dvd.get(), disc);
    if (!QDir().mkpath(folder))
        throw MuxError(QStringLiteral("the folder %1 cannot be made").arg(folder));
    const QString name = safeFileTitle(titles.name);
    QList<ExtractedTrack> out;
    for (const DiscTitle &title : titles.titles) {
        const QString prefix = titles.titles.size() > 1 ? QStringLiteral("%1-").arg(title.number) : QString();
        out += TitleExtraction(dvd.get(), title, folder, prefix, name, options, written).run();
    }
    return out;
}

} // namespace corvala::mux
