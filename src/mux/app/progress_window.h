#pragma once

// app/: corvala-mux's front: this window, the text mode (text_progress) and the disc size bar.

#include "mux/input/album_plan.h"
#include "mux/run/disc_run.h"
#include "mux/image/disc_burner.h"
#include "mux/image/iso_image.h"
#include "mux/run/disc_player.h"

#include <QElapsedTimer>
#include <QList>
#include <QWidget>

#include <memory>
#include <thread>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QHBoxLayout;
class QVBoxLayout;

namespace corvala::mux {

class BurnPanel;
class DiscSizeBar;
class DiscSizeLegend;

// The muxer's window: the plan, a progress bar per track and overall, elapsed and remaining time,
// Cancel, and at the end a summary in plain words, the technical one under "Details", with "Open
// folder" and "Save ISO image...".
class ProgressWindow : public QWidget
{
    Q_OBJECT

public:
    // check is the result of reading the script; a failed check shows its message and nothing to build.
    ProgressWindow(const PlanCheck &check, const DiscRunOptions &options, QWidget *parent = nullptr);
    ~ProgressWindow() override;

    // Starts the build (what "Build" does).
    void startRun();
    bool building() const { return m_thread.joinable() && !m_finished; }
    // 0 once the disc (and the image asked for with setImageTarget) was built and verified, else 1.
    int exitStatus() const { return m_exitStatus; }

    // Writes an image of the built disc to path at once after a successful build.
    void setImageTarget(const QString &path) { m_imageTarget = path; }
    // Writes and checks an image of the built disc (what "Save ISO image..." does once a file is chosen).
    void saveImage(const QString &path);
    bool imaging() const { return m_imageThread.joinable(); }
    // The file the save dialog proposes: "<project name>.iso" beside the output folder.
    QString proposedImagePath() const;
    // The disc's exact size, counted once the pictures are encoded: the bar and the size line.
    void showPlannedSize(const DiscSize &size);

    // What "&Play in VLC" starts programs with; the window's own starts them for real.
    void setStarter(DetachedStarter *starter) { m_starter = starter; }
    // The program that writes discs for "Write to disc...".
    void setBurnOptions(const BurnOptions &options) { m_burnOptions = options; }
    // After a successful build (and image), opens "Write to disc..." on device and writes at once.
    void setBurnTarget(const QString &device) { m_burnTarget = device; }
    // Plays the built disc (its image once one is saved) in the DVD player found (what "&Play in ..." does).
    void playDisc();
    // Opens "Write to disc..." for the built disc; the panel, or nullptr before a disc is built.
    BurnPanel *openBurnPanel();

signals:
    void runFinished(bool ok);
    void imageFinished(bool ok);

protected:
    void closeEvent(class QCloseEvent *event) override;

private:
    void cancelRun();
    void onStep(const QString &text);
    void onProgress(int track, double trackFraction, double overall);
    void onFinished();
    void tick();
    void askImagePath();
    void onImageFinished(const ImageOutcome &outcome);
    void addDiscActions(QHBoxLayout *buttons);
    QLabel *createTitle(QVBoxLayout *layout);
    void createButtons();
    void layOutFailure(const QString &error, QLabel *title, QVBoxLayout *layout);
    void layOutPlan(QLabel *title, QVBoxLayout *layout);
    void addPlanFacts(const AlbumPlan &plan, QVBoxLayout *layout);
    void addTrackRows(const AlbumPlan &plan, QVBoxLayout *layout);
    void addOverallRows(QVBoxLayout *layout);
    void addButtonRow(QVBoxLayout *layout);
    void connectControls();
    void createSummary();
    void showDetails(bool shown);
    void showDiscActions();

    std::optional<AlbumPlan> m_plan;
    DiscRunOptions m_options;
    RunControl m_control;
    DiscRunOutcome m_outcome;
    std::thread m_thread;
    bool m_finished = false;
    int m_exitStatus = 1;
    double m_overall = 0;
    QElapsedTimer m_timer;

    QLabel *m_status = nullptr;
    QLabel *m_time = nullptr;
    QLabel *m_sizeLabel = nullptr;
    DiscSizeBar *m_sizeBar = nullptr;
    DiscSizeLegend *m_sizeLegend = nullptr;
    QList<QProgressBar *> m_trackBars;
    QProgressBar *m_overallBar = nullptr;
    QLabel *m_plainSummary = nullptr; // what a listener reads first, once the disc is built
    QPushButton *m_detailsButton = nullptr; // shows or hides m_summary, the steps and the technical proof
    QPlainTextEdit *m_summary = nullptr;
    QPushButton *m_runButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_openButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QTimer *m_ticker = nullptr;
    QPushButton *m_imageButton = nullptr;
    QProgressBar *m_imageBar = nullptr;
    QLabel *m_imageLabel = nullptr;

    QString m_imageTarget;
    std::unique_ptr<RunControl> m_imageControl;
    std::thread m_imageThread;
    QStringList m_summaryLines;
    QStringList m_plainLines;

    std::optional<DiscPlayer> m_player;
    SystemStarter m_systemStarter;
    DetachedStarter *m_starter = &m_systemStarter;
    QPushButton *m_playButton = nullptr;
    QPushButton *m_burnButton = nullptr;
    BurnOptions m_burnOptions;
    QString m_burnTarget;
    QString m_savedImage;
    qint64 m_savedImageBytes = 0;
    BurnPanel *m_burnPanel = nullptr;

    class Relay;
    std::unique_ptr<Relay> m_relay;
    class ImageRelay;
    std::unique_ptr<ImageRelay> m_imageRelay;
};

} // namespace corvala::mux
