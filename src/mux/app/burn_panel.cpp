/*
 * Shows a window that finds DVD writers, checks the disc in the chosen one and writes the album to
 * it. Each of these jobs runs on m_thread through run and posts its result back as a queued call,
 * whose handler joins the thread before it updates the widgets. busy() reports whether m_thread is
 * joinable, so one job has to be joined before the next starts. m_writable carries the result of
 * the disc check to the Write button; finding a writer starts that check by itself, and a change
 * of writer or the start of a burn clears the flag.
 */
#include "mux/app/burn_panel.h"

#include "mux/app/text_progress.h"
#include "mux/input/mux_error.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvala::mux {

// Hands the burn thread's reports to the panel's thread.
class BurnPanel::Relay : public BurnObserver
{
public:
    explicit Relay(BurnPanel *panel) : m_panel(panel) {}
    void step(const QString &text) override
    {
        // Queued, so the label is touched on the panel's own thread and the burn does not wait for
        // it. The text is captured by value because the caller's string may be gone when the call
        // runs.
        QMetaObject::invokeMethod(m_panel, [p = m_panel, text] { p->m_status->setText(text); }, Qt::QueuedConnection);
    }
    void progress(double fraction, double secondsLeft) override
    {
        QMetaObject::invokeMethod(
            m_panel, [p = m_panel, fraction, secondsLeft] { p->onProgress(fraction, secondsLeft); }, Qt::QueuedConnection);
    }

private:
    BurnPanel *m_panel;
};

namespace {

QLabel *plainLabel(const QString &name, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QPushButton *button(const QString &text, const QString &name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAutoDefault(true); // Enter on a focused button presses it, as Space does
    return b;
}

// What is in the writer, in a listener's words, and whether the album fits it.
QString mediumText(const QString &device, const MediumState &medium, qint64 expectedBytes, bool imageMade)
{
    // The first call passes -1 in place of a size, the second the album's size. A problem found by
    // the first is the whole text; one found only with the size follows the sentence about the
    // free space, so the user sees both figures and reason.
    const QString problem = mediumProblem(device, medium, -1);
    if (!problem.isEmpty())
        return problem;
    const QString have = QStringLiteral("A blank %1 is in %2, with %3 free.")
                             .arg(medium.kind, device, medium.writableBytes >= 0 ? sizeText(medium.writableBytes)
                                                                                 : QStringLiteral("an untold space"));
    const QString fit = mediumProblem(device, medium, expectedBytes);
    if (!fit.isEmpty())
        return have + QLatin1Char(' ') + fit;
    // Before its image is made, the album's size is its folder's: a little less than the image.
    return have + (imageMade ? QStringLiteral(" The album (%1) fits.") : QStringLiteral(" The album (about %1) fits."))
                      .arg(sizeText(expectedBytes));
}

} // namespace

BurnPanel::BurnPanel(const BurnSource &source, const BurnOptions &options, QWidget *parent)
    : QWidget(parent, Qt::Window), m_source(source), m_options(options), m_relay(std::make_unique<Relay>(this))
{
    setObjectName(QStringLiteral("BurnPanel"));
    setWindowTitle(QStringLiteral("Corvala - write to disc"));
    auto *layout = new QVBoxLayout(this);

    auto *row = new QHBoxLayout;
    auto *writerLabel = new QLabel(QStringLiteral("W&riter:"), this);
    m_writers = new QComboBox(this);
    m_writers->setObjectName(QStringLiteral("writer"));
    m_writers->setEditable(true); // a writer xorriso does not list can be typed
    m_writers->setAccessibleName(QStringLiteral("DVD writer"));
    m_writers->setMinimumWidth(260);
    writerLabel->setBuddy(m_writers);
    m_findButton = button(QStringLiteral("&Look again"), QStringLiteral("findWriters"), this);
    m_checkButton = button(QStringLiteral("&Check the disc"), QStringLiteral("checkDisc"), this);
    row->addWidget(writerLabel);
    row->addWidget(m_writers, 1);
    row->addWidget(m_findButton);
    row->addWidget(m_checkButton);
    layout->addLayout(row);

    m_medium = plainLabel(QStringLiteral("medium"), this);
    m_medium->setAccessibleName(QStringLiteral("Disc in the writer"));
    layout->addWidget(m_medium);
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("burnProgress"));
    m_bar->setAccessibleName(QStringLiteral("Writing progress"));
    m_bar->setRange(0, 1000);
    m_bar->setValue(0);
    layout->addWidget(m_bar);
    m_time = plainLabel(QStringLiteral("burnTime"), this);
    layout->addWidget(m_time);
    m_status = plainLabel(QStringLiteral("burnStatus"), this);
    layout->addWidget(m_status);
    m_summary = new QPlainTextEdit(this);
    m_summary->setObjectName(QStringLiteral("burnSummary"));
    m_summary->setAccessibleName(QStringLiteral("What the writing did"));
    m_summary->setReadOnly(true);
    layout->addWidget(m_summary, 1);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_writeButton = button(QStringLiteral("&Write"), QStringLiteral("write"), this);
    m_stopButton = button(QStringLiteral("&Stop"), QStringLiteral("stopBurn"), this);
    m_closeButton = button(QStringLiteral("Cl&ose"), QStringLiteral("closeBurn"), this);
    m_writeButton->setEnabled(false);
    m_stopButton->setEnabled(false);
    buttons->addWidget(m_writeButton);
    buttons->addWidget(m_stopButton);
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);

    connect(m_findButton, &QPushButton::clicked, this, &BurnPanel::lookForWriters);
    connect(m_checkButton, &QPushButton::clicked, this, &BurnPanel::checkDisc);
    connect(m_writeButton, &QPushButton::clicked, this, &BurnPanel::startBurn);
    connect(m_stopButton, &QPushButton::clicked, this, [this] {
        // Cancelling is only a request: the panel stays busy until onBurned has joined the thread.
        if (m_control)
            m_control->cancel();
        m_stopButton->setEnabled(false);
    });
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    // Another writer, another disc: it is looked at again before writing.
    connect(m_writers, &QComboBox::currentTextChanged, this, [this] {
        m_writable = false;
        m_writeButton->setEnabled(false);
    });
    resize(620, 360);
}

BurnPanel::~BurnPanel()
{
    // The job uses this panel, its options and its control, so it has to end before the members
    // go; destroying a std::thread that is still joinable would also end the program.
    if (m_thread.joinable()) {
        m_control->cancel();
        m_thread.join();
    }
}

QString BurnPanel::device() const
{
    return m_writers->currentText().trimmed();
}

void BurnPanel::setDevice(const QString &device)
{
    m_writers->setEditText(device);
}

// Callers must check busy() first, because assigning to a std::thread that is still joinable ends
// the program. The control is made before the thread starts, since the work dereferences
// m_control, and a new one for each job keeps an earlier cancel from stopping it.
void BurnPanel::run(std::function<void()> work)
{
    m_control = std::make_unique<RunControl>();
    m_thread = std::thread(std::move(work));
}

void BurnPanel::finishJob()
{
    // The job posts its result as its last step, so the wait is short. closeEvent may have joined
    // already when a queued result arrives, and a second join would throw.
    if (m_thread.joinable())
        m_thread.join();
}

// Write also depends on m_writable, so handlers set that flag before they call this. During a burn
// Stop is on and Close is off; a search or a disc check leaves Close on and Stop off.
void BurnPanel::setBusy(bool busy, bool burning)
{
    m_writers->setEnabled(!busy);
    m_findButton->setEnabled(!busy);
    m_checkButton->setEnabled(!busy);
    m_writeButton->setEnabled(!busy && m_writable);
    m_stopButton->setEnabled(busy && burning);
    m_closeButton->setEnabled(!burning);
}

void BurnPanel::lookForWriters()
{
    if (busy())
        return;
    setBusy(true);
    m_status->setText(QStringLiteral("Looking for DVD writers..."));
    run([this] {
        QList<DiscWriter> writers;
        QString error;
        // An exception that left the thread's function would end the program, so a failure travels
        // to onWriters as text.
        try {
            writers = findWriters(m_options, *m_control);
        } catch (const MuxError &e) {
            error = e.message();
        } catch (const Cancelled &) {
        }
        QMetaObject::invokeMethod(this, [this, writers, error] { onWriters(writers, error); }, Qt::QueuedConnection);
    });
}

void BurnPanel::onWriters(const QList<DiscWriter> &writers, const QString &error)
{
    // Joined first: busy() stays true until then, and the checkDisc at the end would return
    // without doing anything.
    finishJob();
    // Clearing the list also empties the edit field, so the typed address is kept and put back
    // when no writer was found. Otherwise the first writer added becomes the current one.
    const QString typed = device();
    m_writers->clear();
    for (const DiscWriter &w : writers)
        m_writers->addItem(w.address, w.name);
    if (writers.isEmpty())
        m_writers->setEditText(typed);
    m_writable = false;
    setBusy(false);
    if (!error.isEmpty())
        m_status->setText(error);
    else if (writers.isEmpty())
        m_status->setText(QStringLiteral("No DVD writer was found. Connect one, and check that you may use it (on most "
                                         "systems, members of the group cdrom may), or type its address; nothing was written."));
    else
        m_status->setText(writers.size() == 1 ? QStringLiteral("Found the writer %1 (%2).").arg(writers[0].name, writers[0].address)
                                              : QStringLiteral("Found %1 writers; choose one.").arg(writers.size()));
    emit writersListed(int(writers.size()));
    if (!writers.isEmpty())
        checkDisc();
}

void BurnPanel::checkDisc()
{
    if (busy())
        return;
    // The address is fixed here and travels with the job, so onMedium speaks of the writer that
    // was looked at, not of what the field holds by then.
    const QString dev = device();
    if (dev.isEmpty()) {
        m_medium->setText(QStringLiteral("Choose or type a writer first."));
        emit mediumChecked(false);
        return;
    }
    setBusy(true);
    m_medium->setText(QStringLiteral("Looking at the disc in %1...").arg(dev));
    run([this, dev] {
        MediumState medium;
        QString error;
        try {
            medium = readMedium(dev, m_options, *m_control);
        } catch (const MuxError &e) {
            error = e.message();
        } catch (const Cancelled &) {
            error = QStringLiteral("Stopped.");
        }
        QMetaObject::invokeMethod(this, [this, dev, medium, error] { onMedium(dev, medium, error); }, Qt::QueuedConnection);
    });
}

void BurnPanel::onMedium(const QString &device, const MediumState &medium, const QString &error)
{
    finishJob();
    // Set before setBusy, which reads it. An error counts as not writable, whatever the medium
    // holds.
    m_writable = error.isEmpty() && mediumProblem(device, medium, m_source.expectedBytes).isEmpty();
    m_medium->setText(error.isEmpty() ? mediumText(device, medium, m_source.expectedBytes, !m_source.image.isEmpty()) : error);
    m_medium->setStyleSheet(m_writable ? QString() : QStringLiteral("color: #b00000"));
    setBusy(false);
    emit mediumChecked(m_writable);
}

void BurnPanel::startBurn()
{
    const QString dev = device();
    if (busy() || dev.isEmpty())
        return;
    // One check allows one burn: the flag stays off afterwards, so the setBusy in onBurned leaves
    // Write disabled until the disc is checked again.
    m_writable = false;
    setBusy(true, true);
    m_bar->setValue(0);
    m_time->clear();
    m_summary->clear();
    m_status->setStyleSheet({});
    const BurnSource source = m_source;
    run([this, dev, source] {
        // With a saved image the folder, label and image options play no part. The outcome itself
        // tells failure from cancellation, which onBurned words differently.
        const BurnOutcome out = source.image.isEmpty()
                                    ? burnDisc(source.discFolder, source.label, dev, m_options, source.imageOptions, *m_relay, *m_control)
                                    : burnImage(source.image, dev, m_options, *m_relay, *m_control);
        QMetaObject::invokeMethod(this, [this, out] { onBurned(out); }, Qt::QueuedConnection);
    });
}

void BurnPanel::onProgress(double fraction, double secondsLeft)
{
    // The bar runs from 0 to 1000 and the rest is cut off, so a fraction of 0.4567 shows as 456.
    m_bar->setValue(int(fraction * 1000));
    m_time->setText(burnProgressText(fraction, secondsLeft));
}

void BurnPanel::onBurned(const BurnOutcome &outcome)
{
    finishJob();
    setBusy(false);
    if (outcome.ok) {
        // The last progress report may have stopped short of 1, so success fills the bar; after a
        // failure it stays where it was.
        m_bar->setValue(1000);
        m_time->clear();
        m_status->setText(QStringLiteral("Burned and verified: the disc is right."));
        m_status->setStyleSheet(QStringLiteral("color: #006000; font-weight: bold"));
    } else {
        m_status->setText(outcome.cancelled ? QStringLiteral("Stopped.") : QStringLiteral("The disc could not be written."));
        m_status->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold"));
    }
    m_summary->setPlainText(burnSummaryLines(outcome).join(QLatin1Char('\n')));
    emit burnFinished(outcome.ok);
}

void BurnPanel::closeEvent(QCloseEvent *event)
{
    // Closing by the window frame gets here even during a burn, when the Close button is off. The
    // window waits until the job notices the cancel; the job's reports are queued, so it does not
    // wait for this thread in turn and the join can finish.
    if (m_thread.joinable()) {
        m_control->cancel();
        m_thread.join();
    }
    event->accept();
}

} // namespace corvala::mux
