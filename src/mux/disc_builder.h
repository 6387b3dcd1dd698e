#pragma once

#include "mux/build_plan.h"
#include "mux/child_process.h"

#include <QString>
#include <QStringList>

#include <atomic>

namespace corvala::mux {

// The outside programs a build runs; tests point one at a failing stand-in.
struct BuildOptions
{
    QString ffmpeg = QStringLiteral("ffmpeg");
    QString spumux = QStringLiteral("spumux");
    QString dvdauthor = QStringLiteral("dvdauthor");
    bool verify = true;
};

// Receives a build's progress, from the build's own thread.
class BuildObserver
{
public:
    virtual ~BuildObserver() = default;
    // One line per step, e.g. "Track 2 (Fugue): encoding the picture".
    virtual void step(const QString &text) { Q_UNUSED(text); }
    // Progress of one track (1-based) from 0 to 1 over all its steps, and of the whole build.
    virtual void progress(int track, double trackFraction, double overall)
    {
        Q_UNUSED(track);
        Q_UNUSED(trackFraction);
        Q_UNUSED(overall);
    }
};

// Lets another thread cancel a running build: every child ends at once.
class BuildControl
{
public:
    void cancel()
    {
        m_cancel = true;
        m_children.killAll();
    }
    bool cancelled() const { return m_cancel.load(); }
    const std::atomic<bool> *flag() const { return &m_cancel; }
    ChildRegistry *children() { return &m_children; }

private:
    std::atomic<bool> m_cancel{false};
    ChildRegistry m_children;
};

struct BuildOutcome
{
    bool ok = false;
    bool cancelled = false;
    QString error;         // plain words, naming the track and the tool
    QString tool;          // the tool that failed, if one did
    QStringList toolOutput; // its last output lines
    QStringList checks;    // what verification found right
    qint64 discBytes = 0;  // size of the VIDEO_TS files
    QStringList files;     // names moved into the destination
    QString destination;
};

// Builds the disc of plan into its destination folder: stills encoded with ffmpeg, segments muxed
// here and fed through FIFOs (spumux in between for subtitled tracks) to dvdauthor, the result checked,
// then moved in. Works in a temporary folder beside the destination, which is left as it was unless
// everything succeeds. Blocks until done; call from a worker thread when a window is showing.
BuildOutcome buildDisc(const BuildPlan &plan, const BuildOptions &options, BuildObserver &observer,
                       BuildControl &control);

class StillGop;

// The highest video rate that leaves room for the LPCM audio of this format in the mux rate.
qint64 maxVideoRate(const WavInfo &format);

// Encodes a track's picture once with ffmpeg and repeats it into one closed 15-picture GOP
// (an I picture and skipped P pictures); raises the quantiser until the GOP fits the video buffer.
StillGop encodeStillGop(const TrackPlan &track, VideoStandard standard, const QString &ffmpeg,
                        const QString &workFolder, ChildRegistry *children, qint64 maxRate);

// dvdauthor's control file: one title, one program chain, one vob (chapter and cell) per segment.
QString dvdauthorXml(const BuildPlan &plan, const QStringList &segmentFiles);

// The ffmpeg arguments that turn a picture into the still's first I picture, letterboxed to the frame.
QStringList stillEncodeArguments(const QString &picture, QSize pictureSize, VideoStandard standard, int quantiser,
                                 const QString &output);

} // namespace corvala::mux
