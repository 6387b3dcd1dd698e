/*
 * Shows the plan and runs the disc build and the ISO image write, each on its own thread, while
 * widgets are touched on the window's thread alone. Reports and results come back as queued calls,
 * and onFinished and onImageFinished join their thread before they update the window. building()
 * and imaging() ask whether a thread is joinable, so each join is also a change of state. After a
 * good build an image target is served first, and the burn panel opens once that image is good.
 */
#include "mux/app/progress_window.h"

#include "mux/app/disc_size_bar.h"
#include "mux/app/plain_summary.h"
#include "mux/app/text_progress.h"
#include "mux/app/window_accessibility.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace corvala::mux {

// Hands the build thread's reports to the window's thread.
class ProgressWindow::Relay : public DiscRunObserver
{
public:
    explicit Relay(ProgressWindow *w) : m_window(w) {}
    void step(const QString &text) override
    {
        // The text is captured by value because the call runs later, when the caller's string may
        // be gone. Queued calls do not block the build thread, which matters when the window's
        // thread is waiting to join it.
        QMetaObject::invokeMethod(m_window, [w = m_window, text] { w->onStep(text); }, Qt::QueuedConnection);
    }
    void progress(int track, double trackFraction, double overall) override
    {
        QMetaObject::invokeMethod(
            m_window, [w = m_window, track, trackFraction, overall] { w->onProgress(track, trackFraction, overall); },
            Qt::QueuedConnection);
    }
    void plannedSize(const DiscSize &size) override
    {
        QMetaObject::invokeMethod(m_window, [w = m_window, size] { w->showPlannedSize(size); }, Qt::QueuedConnection);
    }

private:
    // Not owned. The window owns this relay and joins the build thread in its destructor before
    // its members go, so the pointer stays valid for every report of the build.
    ProgressWindow *m_window;
};

// Hands the image thread's reports to the window's thread.
class ProgressWindow::ImageRelay : public ImageObserver
{
public:
    explicit ImageRelay(ProgressWindow *w) : m_window(w) {}
    void step(const QString &text) override
    {
        QMetaObject::invokeMethod(m_window, [w = m_window, text] { w->onStep(text); }, Qt::QueuedConnection);
    }
    void progress(double fraction) override
    {
        // Reports are cut to thousandths and posted just when that number changes: 0.1231 and
        // 0.1239 both give 123, so the second posts nothing and the window's event queue stays
        // short.
        const int value = int(fraction * 1000);
        if (value == m_last)
            return;
        m_last = value;
        QMetaObject::invokeMethod(m_window, [w = m_window, value] { w->m_imageBar->setValue(value); }, Qt::QueuedConnection);
    }

private:
    ProgressWindow *m_window;
    // Starts below the bar's range so that a first report of 0 is posted too. It is used on the
    // image thread, and saveImage starts no second one while the first is joinable.
    int m_last = -1;
};

namespace {

// Every label of this window shows text from the script or from tools: never as rich text.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

} // namespace

// A failed check leaves m_plan empty, and that is what startRun, saveImage and the layout below
// test. The relays merely store the pointer to the window here.
ProgressWindow::ProgressWindow(const PlanCheck &check, const DiscRunOptions &options, QWidget *parent)
    : QWidget(parent), m_plan(check ? std::optional<AlbumPlan>(*check) : std::nullopt), m_options(options), m_relay(std::make_unique<Relay>(this)),
      m_imageRelay(std::make_unique<ImageRelay>(this))
{
    installWindowAccessibility();
    setWindowTitle(QStringLiteral("Corvala - making the disc"));
    setObjectName(QStringLiteral("ProgressWindow"));
    auto *layout = new QVBoxLayout(this);
    QLabel *title = createTitle(layout);

    m_status = plainLabel({}, this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);

    // These widgets must exist before either layout is chosen, because both layouts fill or place
    // them.
    createSummary();
    createButtons();
    if (!m_plan)
        layOutFailure(check.error(), title, layout);
    else
        layOutPlan(title, layout);
    // The button row comes before connectControls, which finds the buttons by searching the
    // window's children and so misses any made later.
    addButtonRow(layout);
    connectControls();
    resize(640, 520);
}

// The project's name in large bold type, set once the plan is known.
QLabel *ProgressWindow::createTitle(QVBoxLayout *layout)
{
    auto *title = plainLabel({}, this);
    title->setObjectName(QStringLiteral("projectName"));
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);
    layout->addWidget(title);
    return title;
}

void ProgressWindow::createButtons()
{
    m_runButton = new QPushButton(QStringLiteral("&Build"), this);
    m_runButton->setObjectName(QStringLiteral("build"));
    m_cancelButton = new QPushButton(QStringLiteral("&Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancel"));
    m_openButton = new QPushButton(QStringLiteral("&Open folder"), this);
    m_openButton->setObjectName(QStringLiteral("openFolder"));
    m_closeButton = new QPushButton(QStringLiteral("C&lose"), this);
    m_closeButton->setObjectName(QStringLiteral("close"));
    m_imageButton = new QPushButton(QStringLiteral("&Save ISO image..."), this);
    m_imageButton->setObjectName(QStringLiteral("saveImage"));
    // These two wait for a successful build, and Cancel stays disabled until there is a run to
    // cancel.
    m_openButton->setVisible(false);
    m_imageButton->setVisible(false);
    m_cancelButton->setEnabled(false);
}

// A plan that cannot be made: its error, and no Build or Cancel.
void ProgressWindow::layOutFailure(const QString &error, QLabel *title, QVBoxLayout *layout)
{
    // The time line, the size line and the overall bar are not created on this path and stay null.
    // startRun refuses to work without a plan, so no build reports arrive that would need them.
    title->setText(QStringLiteral("The disc cannot be made"));
    m_status->setText(error);
    layout->addWidget(m_status);
    m_summary->setPlainText(error);
    layout->addWidget(m_summary);
    m_runButton->setVisible(false);
    m_cancelButton->setVisible(false);
}

void ProgressWindow::layOutPlan(QLabel *title, QVBoxLayout *layout)
{
    const AlbumPlan &plan = *m_plan;
    title->setText(plan.projectName.isEmpty() ? QStringLiteral("(no name)") : plan.projectName);
    addPlanFacts(plan, layout);
    addTrackRows(plan, layout);
    addOverallRows(layout);

    m_time = plainLabel(QStringLiteral("Elapsed 0:00"), this);
    m_time->setObjectName(QStringLiteral("time"));
    layout->addWidget(m_time);
    m_status->setText(QStringLiteral("Ready: press Build to make the disc."));
    layout->addWidget(m_status);
    layout->addWidget(m_plainSummary);
    auto *detailsRow = new QHBoxLayout;
    detailsRow->addWidget(m_detailsButton);
    detailsRow->addStretch(1);
    layout->addLayout(detailsRow);
    m_summary->setPlainText(planLines(plan).join(QLatin1Char('\n')));
    // The messages and the track list have the same stretch, so they share the spare height while
    // both are shown.
    layout->addWidget(m_summary, 1);
}

// The album in one line, its estimated size, and the size bar and legend shown once the size is exact.
void ProgressWindow::addPlanFacts(const AlbumPlan &plan, QVBoxLayout *layout)
{
    // The count goes in first; the next call then fills the four remaining places in one pass, so
    // a "%1" inside the destination path is not taken for a place to fill.
    auto *info = plainLabel(QStringLiteral("%1 tracks, %2, %3, total %4  -  into %5")
                                .arg(plan.tracks.size())
                                .arg(plan.format().formatText(),
                                     plan.standard == VideoStandard::Pal ? QStringLiteral("PAL") : QStringLiteral("NTSC"),
                                     durationText(plan.totalSeconds()), plan.destination),
                            this);
    info->setWordWrap(true);
    layout->addWidget(info);
    // The plan's figure is an upper estimate; the exact one replaces it once the pictures are encoded.
    auto *sizeLabel = plainLabel(QStringLiteral("Estimated disc size: at most %1 of %2 (single-layer DVD). The exact "
                                                "size is shown once the pictures are encoded, before muxing.")
                                     .arg(sizeText(plan.estimatedBytes), sizeText(kSingleLayerBytes)),
                                 this);
    sizeLabel->setObjectName(QStringLiteral("size"));
    // The estimate is an upper bound, so going over a single layer is a warning in red and does
    // not stop the build. showPlannedSize later rewrites both the text and the colour.
    if (discFit(plan.estimatedBytes) != DiscFit::SingleLayer) {
        sizeLabel->setText(sizeLabel->text()
                           + QStringLiteral(" It may be larger than a single-layer DVD; the disc is built all the same."));
        sizeLabel->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    }
    sizeLabel->setWordWrap(true);
    layout->addWidget(sizeLabel);
    m_sizeLabel = sizeLabel;
    // Bar and legend are made hidden at their final place in the layout, and showPlannedSize fills
    // them and makes them visible.
    m_sizeBar = new DiscSizeBar(this);
    m_sizeBar->setVisible(false);
    layout->addWidget(m_sizeBar);
    m_sizeLegend = new DiscSizeLegend(this);
    m_sizeLegend->setVisible(false);
    layout->addWidget(m_sizeLegend);
}

// One row per track (name, length, progress bar) in a scroll area.
void ProgressWindow::addTrackRows(const AlbumPlan &plan, QVBoxLayout *layout)
{
    auto *rows = new QWidget;
    auto *grid = new QGridLayout(rows);
    for (const TrackPlan &t : plan.tracks) {
        // Track numbers start at 1 and grid rows at 0. onProgress finds a bar by the same
        // subtraction in m_trackBars, so the plan must list its tracks as 1, 2, 3 without gaps.
        const int r = t.number - 1;
        // The name goes in last, so a percent sign followed by a digit in it is not replaced by a
        // later value.
        auto *label = plainLabel(QStringLiteral("%1. %2").arg(t.number).arg(t.name), rows);
        label->setMinimumWidth(220);
        auto *len = plainLabel(durationText(t.audio.seconds()) + (t.subtitle ? QStringLiteral("  subtitle") : QString()), rows);
        auto *bar = new QProgressBar(rows);
        bar->setObjectName(QStringLiteral("track_%1").arg(t.number));
        bar->setRange(0, 1000);
        bar->setValue(0);
        bar->setFormat(QStringLiteral("%p%"));
        nameProgressBar(bar, t.name.isEmpty() ? QStringLiteral("Track %1").arg(t.number)
                                              : QStringLiteral("Track %1 %2").arg(t.number).arg(t.name));
        grid->addWidget(label, r, 0);
        grid->addWidget(len, r, 1);
        grid->addWidget(bar, r, 2);
        m_trackBars.append(bar);
    }
    grid->setColumnStretch(2, 1);
    auto *scroll = new QScrollArea(this);
    // The rows were made without a parent; the scroll area takes ownership of them here.
    scroll->setWidget(rows);
    scroll->setWidgetResizable(true);
    // Room for up to eight rows before scrolling is needed: 3 tracks ask for 3 * 30 + 12 = 102
    // pixels, and 8 or 20 tracks both ask for 252.
    scroll->setMinimumHeight(std::min<int>(int(plan.tracks.size()), 8) * 30 + 12);
    layout->addWidget(scroll, 1);
}

// The overall bar, and the ISO image's bar hidden until an image is written.
void ProgressWindow::addOverallRows(QVBoxLayout *layout)
{
    auto *overallRow = new QHBoxLayout;
    overallRow->addWidget(plainLabel(QStringLiteral("Overall"), this));
    m_overallBar = new QProgressBar(this);
    m_overallBar->setObjectName(QStringLiteral("overall"));
    m_overallBar->setRange(0, 1000);
    m_overallBar->setValue(0);
    nameProgressBar(m_overallBar, QStringLiteral("Overall"));
    overallRow->addWidget(m_overallBar, 1);
    layout->addLayout(overallRow);

    auto *imageRow = new QHBoxLayout;
    m_imageLabel = plainLabel(QStringLiteral("ISO image"), this);
    imageRow->addWidget(m_imageLabel);
    m_imageBar = new QProgressBar(this);
    m_imageBar->setObjectName(QStringLiteral("imageProgress"));
    m_imageBar->setRange(0, 1000);
    m_imageBar->setValue(0);
    nameProgressBar(m_imageBar, QStringLiteral("ISO image"));
    imageRow->addWidget(m_imageBar, 1);
    // Label and bar are hidden together, and saveImage shows both again.
    m_imageLabel->setVisible(false);
    m_imageBar->setVisible(false);
    layout->addLayout(imageRow);
}

void ProgressWindow::addButtonRow(QVBoxLayout *layout)
{
    auto *buttons = new QHBoxLayout;
    // The stretch comes first and pushes the buttons to the right. Hidden buttons take no room, so
    // the row closes up as they come and go.
    buttons->addStretch(1);
    buttons->addWidget(m_runButton);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_openButton);
    buttons->addWidget(m_imageButton);
    addDiscActions(buttons);
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);
}

// The buttons' actions, Enter on every button, and the elapsed-time ticker.
void ProgressWindow::connectControls()
{
    connect(m_runButton, &QPushButton::clicked, this, &ProgressWindow::startRun);
    connect(m_cancelButton, &QPushButton::clicked, this, &ProgressWindow::cancelRun);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_imageButton, &QPushButton::clicked, this, &ProgressWindow::askImagePath);
    // Listens to toggled, not clicked, so that a setChecked from code reaches showDetails as well.
    connect(m_detailsButton, &QPushButton::toggled, this, &ProgressWindow::showDetails);
    // The destination is read at the click, since m_outcome is filled in by the end of the build.
    connect(m_openButton, &QPushButton::clicked, this, [this] {
        QDesktopServices::openUrl(QUrl::fromLocalFile(m_outcome.destination));
    });
    // Enter on a focused button presses it, as Space does.
    for (QPushButton *b : findChildren<QPushButton *>())
        b->setAutoDefault(true);
    // Created stopped; startRun starts it and onFinished stops it.
    m_ticker = new QTimer(this);
    m_ticker->setInterval(500);
    connect(m_ticker, &QTimer::timeout, this, &ProgressWindow::tick);
}

// The messages (the steps, then the technical summary), the plain summary above them and the
// Details toggle that shows or hides the messages once the plain one is there.
void ProgressWindow::createSummary()
{
    m_summary = new QPlainTextEdit(this);
    m_summary->setObjectName(QStringLiteral("summary"));
    m_summary->setReadOnly(true);
    m_summary->setAccessibleName(QStringLiteral("Messages"));
    m_plainSummary = plainLabel({}, this);
    m_plainSummary->setObjectName(QStringLiteral("plainSummary"));
    m_plainSummary->setAccessibleName(QStringLiteral("Summary"));
    m_plainSummary->setWordWrap(true);
    m_plainSummary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_plainSummary->setVisible(false);
    m_detailsButton = new QPushButton(QStringLiteral("&Details"), this);
    m_detailsButton->setObjectName(QStringLiteral("details"));
    m_detailsButton->setAccessibleName(QStringLiteral("Details"));
    m_detailsButton->setAccessibleDescription(QStringLiteral("Shows or hides every step of the build and what the "
                                                             "check proved"));
    m_detailsButton->setCheckable(true);
    m_detailsButton->setVisible(false);
}

// A std::thread that is still joinable when destroyed ends the program. Both threads also use
// members of this window, so each is asked to stop and then waited for before any member goes
// away.
ProgressWindow::~ProgressWindow()
{
    if (m_thread.joinable()) {
        m_control.cancel();
        m_thread.join();
    }
    if (m_imageThread.joinable()) {
        m_imageControl->cancel();
        m_imageThread.join();
    }
}

void ProgressWindow::startRun()
{
    // Assigning to a joinable std::thread would end the program, so a second call during a build
    // must do nothing.
    if (!m_plan || m_thread.joinable())
        return;
    m_runButton->setEnabled(false);
    m_runButton->setVisible(false);
    m_cancelButton->setEnabled(true);
    // Only the button is disabled; closing the window by its frame still works and goes through
    // closeEvent.
    m_closeButton->setEnabled(false);
    m_summary->clear();
    m_status->setText(QStringLiteral("Starting..."));
    m_timer.start();
    m_ticker->start();
    // The thread reads the plan and options, but the outcome travels back by value and is stored
    // on the window's thread, so m_outcome needs no lock.
    m_thread = std::thread([this] {
        DiscRunOutcome out = runDisc(*m_plan, m_options, *m_relay, m_control);
        // Posted after runDisc has returned, so this call runs after the reports already in the
        // queue, and a late step does not overwrite the final status.
        QMetaObject::invokeMethod(
            this,
            [this, out] {
                m_outcome = out;
                onFinished();
            },
            Qt::QueuedConnection);
    });
}

void ProgressWindow::cancelRun()
{
    // One button serves both jobs. They do not overlap, because saveImage refuses to start during
    // a build.
    if (imaging()) {
        m_cancelButton->setEnabled(false);
        m_status->setText(QStringLiteral("Cancelling the image: removing the unfinished file..."));
        m_imageControl->cancel();
        return;
    }
    if (!building())
        return;
    m_cancelButton->setEnabled(false);
    m_status->setText(QStringLiteral("Cancelling: ending every tool and removing the work folder..."));
    // This only asks. The window changes to its finished state when the build thread returns and
    // onFinished runs.
    m_control.cancel();
}

void ProgressWindow::showPlannedSize(const DiscSize &size)
{
    const qint64 total = size.total();
    m_sizeBar->setSize(size);
    m_sizeBar->setVisible(true);
    m_sizeLegend->setSize(size);
    m_sizeLegend->setVisible(true);
    // Both shares use the same total: a disc of exactly kSingleLayerBytes reads "100.0%" of a
    // single-layer DVD.
    QString text = QStringLiteral("Disc size %1 (%2 bytes): %3% of a single-layer DVD, %4% of a dual-layer one.")
                       .arg(sizeText(total))
                       .arg(total)
                       .arg(100.0 * double(total) / double(kSingleLayerBytes), 0, 'f', 1)
                       .arg(100.0 * double(total) / double(kDualLayerBytes), 0, 'f', 1);
    const DiscFit fit = discFit(total);
    if (fit == DiscFit::DualLayer)
        text += QStringLiteral(" It will not fit on a single-layer DVD; it is built all the same.");
    else if (fit == DiscFit::None)
        text += QStringLiteral(" It fits on no DVD; it is built all the same.");
    m_sizeLabel->setText(text);
    // The empty style matters: it takes away the red that the estimate may have set when the exact
    // size fits after all.
    m_sizeLabel->setStyleSheet(fit != DiscFit::SingleLayer ? QStringLiteral("color: #b00000; font-weight: bold") : QString());
}

void ProgressWindow::onStep(const QString &text)
{
    m_status->setText(text);
    m_summary->appendPlainText(text);
}

void ProgressWindow::onProgress(int track, double trackFraction, double overall)
{
    // A track number outside the list, such as 0, moves just the overall bar. Fractions are cut
    // down, not rounded: 0.2569 shows as 256 of 1000.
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
    // Assumes the rest goes at the pace so far: 60 s at 0.25 gives 60 * 0.75 / 0.25 = 180 s. Up to
    // 0.02 nothing is shown, which rules out a division by zero and wild early guesses.
    if (m_overall > 0.02 && m_overall < 1.0)
        text += QStringLiteral("   Remaining about %1").arg(durationText(elapsed * (1.0 - m_overall) / m_overall));
    m_time->setText(text);
}

void ProgressWindow::onFinished()
{
    // closeEvent may have joined the thread while this call was still queued, hence the test.
    // Otherwise the wait is short, since posting this call is the last thing the thread does.
    if (m_thread.joinable())
        m_thread.join();
    m_finished = true;
    m_ticker->stop();
    tick();
    const double elapsed = m_timer.elapsed() / 1000.0;
    // Written again without the remaining time, which tick adds when the last overall figure is
    // below 1.
    m_time->setText(QStringLiteral("Elapsed %1").arg(durationText(elapsed)));
    m_cancelButton->setVisible(false);
    m_closeButton->setEnabled(true);
    // A later image overwrites this, so the exit status is that of the last job finished.
    m_exitStatus = m_outcome.ok ? 0 : 1;
    if (m_outcome.ok) {
        m_status->setText(QStringLiteral("Done: the disc is built and verified."));
        m_status->setStyleSheet(QStringLiteral("color: #006000; font-weight: bold"));
        m_overallBar->setValue(1000);
        for (QProgressBar *bar : std::as_const(m_trackBars)) // a built disc has every track done
            bar->setValue(1000);
        m_openButton->setVisible(true);
        m_imageButton->setVisible(true);
        showDiscActions();
    } else {
        m_status->setText(m_outcome.cancelled ? QStringLiteral("Cancelled.") : QStringLiteral("The disc could not be made."));
        m_status->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    }
    // The plain words first; the steps and the proof stay under Details, shown at once after a failure.
    m_summaryLines = detailLines(*m_plan, m_outcome, elapsed);
    m_summary->setPlainText(m_summaryLines.join(QLatin1Char('\n')));
    m_plainLines = plainSummaryLines(*m_plan, m_outcome);
    m_plainSummary->setText(m_plainLines.join(QLatin1Char('\n')));
    m_plainSummary->setVisible(!m_plainLines.isEmpty());
    m_detailsButton->setVisible(!m_plainLines.isEmpty());
    // No plain lines means a failed build, so the details open and their toggle, which could then
    // hide the only text, is not shown.
    m_detailsButton->setChecked(m_plainLines.isEmpty());
    // setChecked signals only a change. The toggle starts unchecked, so after a success nothing is
    // sent, and this direct call is what hides the messages.
    showDetails(m_detailsButton->isChecked());
    emit runFinished(m_outcome.ok);
    // The image goes first. When both targets are set, onImageFinished opens the burn panel, and
    // only if the image succeeded.
    if (m_outcome.ok && !m_imageTarget.isEmpty())
        saveImage(m_imageTarget);
    else if (m_outcome.ok && !m_burnTarget.isEmpty())
        openBurnPanel();
}

void ProgressWindow::showDetails(bool shown)
{
    m_summary->setVisible(shown);
    // Before there is a plain summary this box is the only text, so screen readers hear
    // "Messages"; afterwards it is the "Details".
    m_summary->setAccessibleName(m_plainLines.isEmpty() ? QStringLiteral("Messages") : QStringLiteral("Details"));
    // Taller, within the screen, when what is shown does not fit: wrapped lines are not squeezed.
    const int wanted = std::max(heightForWidth(width()), sizeHint().height()) + (shown ? 120 : 0);
    const int room = screen() ? screen()->availableGeometry().height() - 60 : wanted;
    // The window grows but does not shrink. With 820 wanted and 800 available on the screen, room
    // is 740, so a window 520 high becomes 740.
    if (height() < std::min(wanted, room))
        resize(width(), std::min(wanted, room));
}

QString ProgressWindow::proposedImagePath() const
{
    const QString folder = m_outcome.destination.isEmpty() ? (m_plan ? m_plan->destination : QString())
                                                           : m_outcome.destination;
    // absolutePath gives the parent of the output folder: "/out/Album" puts the image in "/out",
    // beside the folder and not inside it.
    return QFileInfo(folder).absolutePath() + QLatin1Char('/') + imageFileName(m_plan ? m_plan->projectName : QString());
}

void ProgressWindow::askImagePath()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save ISO image"), proposedImagePath(),
                                                      QStringLiteral("DVD images (*.iso);;All files (*)"));
    // An empty path means that the dialog was cancelled.
    if (!path.isEmpty())
        saveImage(path);
}

void ProgressWindow::saveImage(const QString &path)
{
    // Needs a disc built in this window. The test for a running image also protects the assignment
    // to m_imageThread below, which must not hold a joinable thread.
    if (!m_plan || !m_outcome.ok || imaging() || building())
        return;
    m_imageButton->setEnabled(false);
    m_closeButton->setEnabled(false);
    m_cancelButton->setVisible(true);
    m_cancelButton->setEnabled(true);
    m_imageLabel->setVisible(true);
    m_imageBar->setVisible(true);
    m_imageBar->setValue(0);
    // Clears the green or red left by the job before.
    m_status->setStyleSheet({});
    m_status->setText(QStringLiteral("Writing the ISO image..."));
    // Each image gets a new control, so a cancel meant for an earlier one is not carried over.
    // Replacing it is possible because the earlier thread has been joined by now.
    m_imageControl = std::make_unique<RunControl>();
    const QString destination = m_outcome.destination, label = volumeLabel(m_plan->projectName);
    // Destination, path and label are captured as copies, so the thread does not depend on
    // m_outcome or on the caller's string.
    m_imageThread = std::thread([this, destination, path, label] {
        ImageOptions options;
        options.helper = m_options.helper;
        options.inputs << buildInputs(*m_plan, {});
        const ImageOutcome out = writeDiscImage(destination, path, label, options, *m_imageRelay, *m_imageControl);
        QMetaObject::invokeMethod(this, [this, out] { onImageFinished(out); }, Qt::QueuedConnection);
    });
}

void ProgressWindow::onImageFinished(const ImageOutcome &outcome)
{
    // As in onFinished, closeEvent may have joined this thread already.
    if (m_imageThread.joinable())
        m_imageThread.join();
    m_cancelButton->setVisible(false);
    m_closeButton->setEnabled(true);
    m_imageButton->setEnabled(true);
    m_exitStatus = outcome.ok ? 0 : 1;
    if (outcome.ok) {
        // Set on success alone, so a failed or cancelled attempt leaves the record of an earlier
        // good image as it was.
        m_savedImage = outcome.image;
        m_savedImageBytes = outcome.imageBytes;
        m_imageBar->setValue(1000);
        m_status->setText(QStringLiteral("Done: the ISO image is written and checked."));
        m_status->setStyleSheet(QStringLiteral("color: #006000; font-weight: bold"));
    } else {
        m_status->setText(outcome.cancelled ? QStringLiteral("Image cancelled; the disc folder is as it was.")
                                            : QStringLiteral("The ISO image could not be made; the disc folder is as it was."));
        m_status->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    }
    const QStringList imageLines = imageSummaryLines(outcome);
    // Just the first image line goes among the plain words; mid gives an empty list if there is
    // none. m_plainLines itself is not changed, so a second image replaces the first one's line
    // instead of adding to it.
    m_plainSummary->setText((m_plainLines + imageLines.mid(0, 1)).join(QLatin1Char('\n')));
    // The empty string makes a blank line between the build's lines and the image's.
    m_summary->setPlainText((m_summaryLines + QStringList{QString()} + imageLines).join(QLatin1Char('\n')));
    m_summary->moveCursor(QTextCursor::End); // the image's lines are the news
    m_summary->ensureCursorVisible();
    emit imageFinished(outcome.ok);
    // A panel that exists already is left alone, so saving another image does not open the burn
    // panel again.
    if (outcome.ok && !m_burnTarget.isEmpty() && !m_burnPanel)
        openBurnPanel();
}

void ProgressWindow::closeEvent(QCloseEvent *event)
{
    if (imaging()) {
        // The join holds up the window's thread until the image thread ends. That cannot lock up
        // on the relays, because their calls are queued and do not wait for the window.
        m_imageControl->cancel();
        m_imageThread.join();
    }
    if (building()) {
        // imaging() is false by now, so cancelRun takes its build branch and cancels m_control.
        cancelRun();
        m_thread.join();
        m_finished = true;
    }
    event->accept();
}

} // namespace corvala::mux
