#pragma once

#include "mux/input/mux_script.h"

#include <QByteArray>
#include <QList>

#include <memory>

namespace corvala::mux {

// One closed GOP of a still picture, split into its pictures, repeated for a track.
class StillGop
{
public:
    // Splits an MPEG-2 elementary stream holding one GOP (I then P pictures, no B).
    // Throws MuxError when the stream is not of that shape.
    explicit StillGop(const QByteArray &elementaryStream);

    int pictures() const { return int(m_pictures.size()); }
    // Bytes of picture i of the GOP as sent in a GOP whose first picture is frame gopFrame of the
    // title (the GOP time code says so).
    QByteArray picture(int i, qint64 gopFrame, const FrameRate &rate) const;
    qsizetype pictureSize(int i) const { return m_pictures[i].size(); }
    qsizetype iFrameSize() const { return m_pictures.isEmpty() ? 0 : m_pictures[0].size(); }
    qsizetype totalSize() const;

    // The GOP that opens the track's chapter when it differs from the others (a smaller picture
    // that arrives in time after the last audio of the track before).
    void setOpening(const StillGop &opening) { m_opening = std::make_shared<const StillGop>(opening); }
    const StillGop &forGop(bool opensChapter) const { return opensChapter && m_opening ? *m_opening : *this; }
    bool hasOpening() const { return m_opening != nullptr; }

private:
    std::shared_ptr<const StillGop> m_opening;
    QList<QByteArray> m_pictures; // picture 0 holds the sequence and GOP headers
    qsizetype m_gopHeader = -1;   // offset of the GOP header in picture 0
};

} // namespace corvala::mux
