#pragma once

#include "mux/check/audio_comparison.h"
#include "mux/check/disc_checks.h"
#include "mux/check/stream_headers.h"
#include "mux/stream/audio_units.h"
#include "mux/stream/pack_reader.h"
#include "mux/stream/ps_muxer.h"
#include "mux/stream/sub_picture.h"

#include <QByteArray>
#include <QList>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace corvala::mux {

// Checks every pack of the title as it comes, in cell order.
class TitleScan
{
public:
    // compareSources: read the sources again and compare the audio with them; without it the audio
    // is left to the comparison with the digests made while muxing.
    TitleScan(const AlbumPlan &plan, const TitlePlan &title, bool compareSources = true);

    void startCell(int cell);

    void pack(const uchar *p, quint32 sector);
    // A pack already read; p is its sector's bytes.
    void pack(const uchar *p, const Pack &pack, quint32 sector);

    // Checks what can only be seen at the end; fills the report's figures and sentences.
    void finish(CheckReport &report);

    // Raises a difference in the audio received so far, if there is one.
    void audioSoFar()
    {
        if (m_audio)
            m_audio->compareSoFar();
    }

    int track() const { return m_cell >= 0 && m_cell < m_title.tracks.size() ? m_title.tracks[m_cell].number : 0; }

private:
    struct Stamp
    {
        qint64 from = 0; // elementary stream bytes covered by the packet
        qint64 to = 0;
        qint64 pts = 0;
        std::optional<qint64> dts;
    };

    // A sub-picture unit as the disc shows it, in 90 kHz ticks.
    struct ShownSubPicture
    {
        qint64 start = 0;
        std::optional<qint64> end;
    };

    qint64 picturePts(qint64 picture) const { return kStartPts + m_title.frameTime(picture); }

    // The steps of finish: the streams' totals, the sub-pictures, the spill and the buffers.
    void checkStreams(CheckReport &report);
    void checkSubPictures(CheckReport &report) const;
    void measureSpillAndBuffers(CheckReport &report) const;

    void removeDue(qint64 t90);

    void video(const uchar *p, const PesPacket &pes);

    void pictureStart(qint64 at);

    void audio(const uchar *p, const PesPacket &pes);
    void lpcmHeader(const uchar *p, const PesPacket &pes, qint64 firstUnit);

    void subPicture(const uchar *p, const PesPacket &pes);

    const AlbumPlan &m_plan;
    const TitlePlan &m_title;
    std::unique_ptr<AudioComparison> m_audio;
    const AudioUnits m_audioUnits;

    int m_cell = -1;
    bool m_expectNav = false;
    bool m_cellFirstVideo = false;
    QList<bool> m_cellVideo;
    QList<qint64> m_cellAudioStart;

    qint64 m_audioBytes = 0;
    qint64 m_audioPackets = 0;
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

    SubPictureJoiner m_spus;
    QList<ShownSubPicture> m_units;
    StreamHeaders m_headers;
};

} // namespace corvala::mux
