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

// A P picture that repeats the picture before it: every macroblock skipped, the first and last of each
// slice coded as a zero motion vector with no residual, as MPEG-2 asks. It does not depend on the
// picture it repeats, only on its place in the GOP and on the frame's size in macroblocks.
QByteArray repeatPicture(int temporalReference, int widthMbs, int heightMbs);

// An elementary stream holding one closed GOP of `pictures` pictures: the I picture of an intra-only
// stream (sequence, GOP and picture headers and its slices, as an encoder writes it), then P
// pictures that repeat it.
QByteArray stillGopStream(const QByteArray &iPicture, int pictures, int widthMbs, int heightMbs);

// Writes the rate limits of a variable-rate stream into the sequence header that opens `picture`: the
// largest rate in bit/s and the video buffer in bits. Throws MuxError when it opens with no header.
void setSequenceLimits(QByteArray &picture, qint64 maxRate, int vbvBits);

// Splits an intra-only elementary stream into its pictures, each from its sequence header on.
QList<QByteArray> intraPictures(const QByteArray &elementaryStream);

} // namespace corvala::mux
