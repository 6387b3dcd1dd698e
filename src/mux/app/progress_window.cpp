#include "mux/app/progress_window.h"

#include "mux/app/text_progress.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace corvala::mux {

// Hands the build thread's reports to the window's thread.
class ProgressWindow::Relay : public BuildObserver
{
public:
    explicit Relay(ProgressWindow *w) : m_window(w) {}
    void step(const QString &text) override
    {
        QMetaObject::invokeMethod(m_window, [w = m_window, text] { w->onStep(text); }, Qt::QueuedConnection);
    }
    void progress(int track, double trackFraction, double overall) override
    {
        QMetaObject::invokeMethod(
            m_window, [w = m_window, track, trackFraction, overall] { w->onProgress(track, trackFraction, overall); },
            Qt::QueuedConnection);
    }

private:
    ProgressWindow *m_window;
};

ProgressWindow::ProgressWindow(const PlanCheck &check, const BuildOptions &options, QWidget *parent)
    : QWidget(parent), m_plan(check.plan), m_options(options), m_relay(std::make_unique<Relay>(this))
{
    setWindowTitle(QStringLiteral("Corvala - making the disc"));
    setObjectName(QStringLiteral("ProgressWindow"));
    auto *layout = new QVBoxLayout(this);

    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("projectName"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);

    m_summary = new QPlainTextEdit(this);
    m_summary->setObjectName(QStringLiteral("summary"));
    m_summary->setReadOnly(true);

    m_buildButton = new QPushButton(QStringLiteral("Build"), this);
    m_buildButton->setObjectName(QStringLiteral("build"));
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancel"));
    m_openButton = new QPushButton(QStringLiteral("Open folder"), this);
    m_openButton->setObjectName(QStringLiteral("openFolder"));
    m_closeButton = new QPushButton(QStringLiteral("Close"), this);
    m_closeButton->setObjectName(QStringLiteral("close"));
    m_openButton->setVisible(false);
    m_cancelButton->setEnabled(false);

    if (!m_plan) {
        title->setText(QStringLiteral("The disc cannot be made"));
        m_status->setText(check.error);
        layout->addWidget(m_status);
        m_summary->setPlainText(check.error);
        layout->addWidget(m_summary);
        m_buildButton->setVisible(false);
        m_cancelButton->setVisible(false);
    } else {
        const BuildPlan &plan = *m_plan;
        title->setText(plan.projectName.isEmpty() ? QStringLiteral("(no name)") : plan.projectName);
        auto *info = new QLabel(QStringLiteral("%1 tracks, %2, %3, total %4  -  into %5")
                                    .arg(plan.tracks.size())
                                    .arg(plan.format().formatText(),
                                         plan.standard == VideoStandard::Pal ? QStringLiteral("PAL") : QStringLiteral("NTSC"),
                                         durationText(plan.totalSeconds()), plan.destination),
                                this);
        info->setWordWrap(true);
        layout->addWidget(info);
        auto *sizeLabel = new QLabel(QStringLiteral("Estimated disc size %1 of %2 (single-layer DVD).")
                                         .arg(sizeText(plan.estimatedBytes), sizeText(kSingleLayerBytes)),
                                     this);
        sizeLabel->setObjectName(QStringLiteral("size"));
        if (plan.exceedsSingleLayer()) {
            sizeLabel->setText(sizeLabel->text()
                               + QStringLiteral(" This is larger than a single-layer DVD; the disc is built all the same."));
            sizeLabel->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
        }
        sizeLabel->setWordWrap(true);
        layout->addWidget(sizeLabel);

        auto *rows = new QWidget;
        auto *grid = new QGridLayout(rows);
        for (const TrackPlan &t : plan.tracks) {
            const int r = t.number - 1;
            auto *label = new QLabel(QStringLiteral("%1. %2").arg(t.number).arg(t.name), rows);
            label->setMinimumWidth(220);
            auto *len = new QLabel(durationText(t.audio.seconds()) + (t.subtitle ? QStringLiteral("  subtitle") : QString()), rows);
            auto *bar = new QProgressBar(rows);
            bar->setObjectName(QStringLiteral("track_%1").arg(t.number));
            bar->setRange(0, 1000);
            bar->setValue(0);
            bar->setFormat(QStringLiteral("%p%"));
            grid->addWidget(label, r, 0);
            grid->addWidget(len, r, 1);
            grid->addWidget(bar, r, 2);
            m_trackBars.append(bar);
        }
        grid->setColumnStretch(2, 1);
        auto *scroll = new QScrollArea(this);
        scroll->setWidget(rows);
        scroll->setWidgetResizable(true);
        scroll->setMinimumHeight(std::min<int>(int(plan.tracks.size()), 8) * 30 + 12);
        layout->addWidget(scroll, 1);

        auto *overallRow = new QHBoxLayout;
        overallRow->addWidget(new QLabel(QStringLiteral("Overall"), this));
        m_overallBar = new QProgressBar(this);
        m_overallBar->setObjectName(QStringLiteral("overall"));
        m_overallBar->setRange(0, 1000);
        m_overallBar->setValue(0);
        overallRow->addWidget(m_overallBar, 1);
        layout->addLayout(overallRow);

        m_time = new QLabel(QStringLiteral("Elapsed 0:00"), this);
        m_time->setObjectName(QStringLiteral("time"));
        layout->addWidget(m_time);
        m_status->setText(QStringLiteral("Ready: press Build to make the disc."));
        layout->addWidget(m_status);
        m_summary->setPlainText(planLines(plan).join(QLatin1Char('\n')));
        layout->addWidget(m_summary, 1);
    }

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_buildButton);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_openButton);
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);

    connect(m_buildButton, &QPushButton::clicked, this, &ProgressWindow::startBuild);
    connect(m_cancelButton, &QPushButton::clicked, this, &ProgressWindow::cancelBuild);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_openButton, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_outcome.destination));
    });
    m_ticker = new QTimer(this);
    m_ticker->setInterval(500);
    connect(m_ticker, &QTimer::timeout, this, &ProgressWindow::tick);
    resize(640, 520);
}

ProgressWindow::~ProgressWindow()
{
    if (m_thread.joinable()) {
        m_control.cancel();
        m_thread.join();
    }
}

void ProgressWindow::startBuild()
{
    if (!m_plan || m_thread.joinable())
        return;
    m_buildButton->setEnabled(false);
    m_buildButton->setVisible(false);
    m_cancelButton->setEnabled(true);
    m_closeButton->setEnabled(false);
    m_summary->clear();
    m_status->setText(QStringLiteral("Starting..."));
    m_timer.start();
    m_ticker->start();
    m_thread = std::thread([this] {
        BuildOutcome out = buildDisc(*m_plan, m_options, *m_relay, m_control);
        QMetaObject::invokeMethod(
            this,
            [this, out] {
                m_outcome = out;
                onFinished();
            },
            Qt::QueuedConnection);
    });
}

void ProgressWindow::cancelBuild()
{
    if (!building())
        return;
    m_cancelButton->setEnabled(false);
    m_status->setText(QStringLiteral("Cancelling: ending every tool and removing the work folder..."));
    m_control.cancel();
}

void ProgressWindow::onStep(const QString &text)
{
    m_status->setText(text);
    m_summary->appendPlainText(text);
}

void ProgressWindow::onProgress(int track, double trackFraction, double overall)
{
    if (track >= 1 && track <= m_trackBars.size())
        m_trackBars[track - 1]->setValue(int(trackFraction * 1000));
    m_overall = overall;
    if (m_overallBar)
        m_overallBar->setValue(int(overall * 1000));
}

void ProgressWindow::tick()
{
    const double elapsed = m_timer.elapsed() / 1000.0;
    QString text = QStringLiteral("Elapsed %1").arg(durationText(elapsed));
    if (m_overall > 0.02 && m_overall < 1.0)
        text += QStringLiteral("   Remaining about %1").arg(durationText(elapsed * (1.0 - m_overall) / m_overall));
    m_time->setText(text);
}

void ProgressWindow::onFinished()
{
    if (m_thread.joinable())
        m_thread.join();
    m_finished = true;
    m_ticker->stop();
    tick();
    const double elapsed = m_timer.elapsed() / 1000.0;
    m_time->setText(QStringLiteral("Elapsed %1").arg(durationText(elapsed)));
    m_cancelButton->setVisible(false);
    m_closeButton->setEnabled(true);
    m_exitStatus = m_outcome.ok ? 0 : 1;
    if (m_outcome.ok) {
        m_status->setText(QStringLiteral("Done: the disc is built and verified."));
        m_status->setStyleSheet(QStringLiteral("color: #006000; font-weight: bold"));
        m_overallBar->setValue(1000);
        m_openButton->setVisible(true);
    } else {
        m_status->setText(m_outcome.cancelled ? QStringLiteral("Cancelled.") : QStringLiteral("The disc could not be made."));
        m_status->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    }
    m_summary->setPlainText(summaryLines(*m_plan, m_outcome, elapsed).join(QLatin1Char('\n')));
    emit buildFinished(m_outcome.ok);
}

void ProgressWindow::closeEvent(QCloseEvent *event)
{
    if (building()) {
        cancelBuild();
        m_thread.join();
        m_finished = true;
    }
    event->accept();
}

} // namespace corvala::mux
