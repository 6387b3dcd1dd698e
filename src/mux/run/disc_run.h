#pragma once

// run/: the disc run. Child processes and their stall watch, stop signals, tool command lines, still
// encoding, owned files and the disc transaction (work folder, journal, lock, switch); here the run
// that strings the stages together.

#include "mux/input/album_plan.h"
#include "mux/run/child_process.h"
#include "mux/run/stop_signals.h"

#include <QString>
#include <QStringList>

#include <atomic>

namespace corvala::mux {

// The outside programs a build runs; tests point one at a failing stand-in.
struct DiscRunOptions
{
    QString ffmpeg = QStringLiteral("ffmpeg");
    QString dvdauthor = QStringLiteral("dvdauthor");
    QString helper; // the program whose --isolated-call mode reads the disc for the check: corvala-mux
    bool verify = true;
};

// The disc's bytes by what they carry; structure is navigation packs, padding and the IFO files.
struct DiscSize
{
    qint64 audio = 0;
    qint64 pictures = 0;
    qint64 subtitles = 0;
    qint64 structure = 0;
    qint64 total() const { return audio + pictures + subtitles + structure; }
};

// Receives a build's progress, from the build's own thread.
class DiscRunObserver
{
public:
    virtual ~DiscRunObserver() = default;
    // One line per step, e.g. "Track 2 (Fugue): encoding the picture".
    virtual void step(const QString &text) { Q_UNUSED(text); }
    // Progress of one track (1-based) from 0 to 1 over all its steps, and of the whole build.
    virtual void progress(int track, double trackFraction, double overall)
    {
        Q_UNUSED(track);
        Q_UNUSED(trackFraction);
        Q_UNUSED(overall);
    }
    // The size of the disc that will be written, known once the stills are encoded.
    virtual void plannedSize(const DiscSize &size) { Q_UNUSED(size); }
};

// Lets another thread cancel a running build: every child ends at once.
class RunControl
{
public:
    void cancel()
    {
        m_cancel = true;
        m_children.killAll();
    }
    bool cancelled() const { return m_cancel.load() || stopRequested(); }
    const std::atomic<bool> *flag() const { return &m_cancel; }
    ChildRegistry *children() { return &m_children; }

private:
    std::atomic<bool> m_cancel{false};
    ChildRegistry m_children;
};

// A picture shown below full quality, for the summary's plain words.
struct LoweredPicture
{
    QList<int> tracks;  // the tracks that show it
    double seconds = 0; // shown so for the chapter's first seconds; 0: for the whole track
    double psnr = 0;    // dB against full quality
};

struct DiscRunOutcome
{
    bool ok = false;
    bool cancelled = false;
    QString error;          // plain words, naming the track and the tool
    QString tool;           // the tool that failed, if one did
    QStringList toolOutput; // its last output lines
    QStringList checks;     // what verification found right
    QStringList notes;      // what the user should know: subtitles cut or left out, padding
    QList<LoweredPicture> lowered; // the pictures the notes tell as lowered, in their order
    QList<double> spillMs;  // per track after the first: audio of the track before in its first VOBU
    QList<int> pairedStarts; // tracks whose cell starts with the last sample of the track before
    double maxVideoBuffer = 0; // peak decoder buffer fill, as a share of the buffer
    double maxAudioBuffer = 0;
    qint64 discBytes = 0;   // size of the VIDEO_TS files
    DiscSize planned;       // their size as planned before the title was muxed
    QString destination;
};

// The run's steps that tell the size counted before the title is muxed: its shares, and the DVD it
// needs when a single-layer one is too small.
QStringList plannedSizeSteps(const DiscSize &size);

// Builds the disc of plan into its destination folder as one title: stills encoded once per picture
// with ffmpeg, sub-pictures encoded here, the title muxed here and fed through a FIFO to dvdauthor,
// the result checked, then moved in. Works in a folder beside the destination, which keeps its old
// disc unless everything succeeds. Blocks until done; call from a worker thread when a window shows.
DiscRunOutcome runDisc(const AlbumPlan &plan, const DiscRunOptions &options, DiscRunObserver &observer,
                       RunControl &control);

} // namespace corvala::mux
