#pragma once

#include "mux/build_plan.h"
#include "mux/disc_builder.h"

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

namespace corvala::mux {

// The muxer's window: the plan, a progress bar per track and overall, elapsed and remaining time,
// Cancel, and at the end a summary with "Open folder".
class ProgressWindow : public QWidget
{
    Q_OBJECT

public:
    // check is the result of reading the script; a failed check shows its message and nothing to build.
    ProgressWindow(const PlanCheck &check, const BuildOptions &options, QWidget *parent = nullptr);
    ~ProgressWindow() override;

    // Starts the build (what "Build" does).
    void startBuild();
    bool building() const { return m_thread.joinable() && !m_finished; }
    // 0 once the disc was built and verified, else 1.
    int exitStatus() const { return m_exitStatus; }

signals:
    void buildFinished(bool ok);

protected:
    void closeEvent(class QCloseEvent *event) override;

private:
    void cancelBuild();
    void onStep(const QString &text);
    void onProgress(int track, double trackFraction, double overall);
    void onFinished();
    void tick();

    std::optional<BuildPlan> m_plan;
    BuildOptions m_options;
    BuildControl m_control;
    BuildOutcome m_outcome;
    std::thread m_thread;
    bool m_finished = false;
    int m_exitStatus = 1;
    double m_overall = 0;
    QElapsedTimer m_timer;

    QLabel *m_status = nullptr;
    QLabel *m_time = nullptr;
    QList<QProgressBar *> m_trackBars;
    QProgressBar *m_overallBar = nullptr;
    QPlainTextEdit *m_summary = nullptr;
    QPushButton *m_buildButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_openButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QTimer *m_ticker = nullptr;

    class Relay;
    std::unique_ptr<Relay> m_relay;
};

} // namespace corvala::mux
