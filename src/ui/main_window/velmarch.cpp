/*
 * Runs the main window of a DVD building program: it ties the controls to the project model,
 * restores and saves the working state, and takes the file chooser's results. The rows show one
 * group of slots at a time; an edit reaches its slot through textChanged, and showGroup refills
 * the rows from another group. While the model's loading flag is set, trackChanged stores a value
 * but derives nothing from it. The constructor builds and connects the controls, then startup
 * probes the muxer, sizes the window and fills it. shutdown saves the state once, unless a
 * launched build has already done so.
 */
#include "ui/main_window/velmarch.h"

#include "model/state_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "ui/accessibility.h"
#include "ui/error_reporter/error_reporter.h"
#include "ui/file_chooser/aprifile.h"
#include "ui/main_window/subtitle_swatch.h"

#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>

// The window's pictures live in the static ui library.
static void initResources()
{
    // Resources in a static library have to be registered by this call, or the ":/corvala/"
    // pictures may be missing. The macro does not work inside a namespace, so the function stands
    // outside it.
    Q_INIT_RESOURCE(corvala);
}

namespace corvala {

namespace {

const QString kMuxmanWarning = QStringLiteral("Warning: Muxman not found or not a correct file");

// Codes without a case of their own are named white. showGroup turns 0 into 2 before it asks, so
// there code 0 is called red.
QString colourName(int code)
{
    switch (code) {
    case 2: return QStringLiteral("red");
    case 15: return QStringLiteral("orange");
    case 6: return QStringLiteral("magenta");
    case 5: return QStringLiteral("green");
    case 9: return QStringLiteral("grey");
    default: return QStringLiteral("white");
    }
}

void paint(QLabel *swatch, QLineEdit *box, const ColourLook &look)
{
    QPalette sp = swatch->palette();
    sp.setColor(QPalette::Window, look.swatch);
    swatch->setPalette(sp);
    QPalette bp = box->palette();
    bp.setColor(QPalette::Text, look.text);
    bp.setColor(QPalette::Base, look.box);
    box->setPalette(bp);
}

} // namespace

// The base handler selects the whole text when the focus comes by Tab. end(false) runs after it,
// drops that selection and puts the caret at the end, so the tail of a long path is in view.
void CaretEndLineEdit::focusInEvent(QFocusEvent *event)
{
    ValueBox::focusInEvent(event);
    end(false);
}

// A click or a drag ends the same way: the caret goes to the end and no selection is left.
void CaretEndLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    ValueBox::mouseReleaseEvent(event);
    end(false);
}

Velmarch::Velmarch(Host &host, const QString &programFolder, QWidget *parent)
    : QWidget(parent)
    , m_host(host)
    , m_programFolder(programFolder)
{
    // Has to come before createControls, which loads the icon and the banner from the resources.
    initResources();
    installAccessibility();
    m_model.slotcolour.fill(0);
    createControls();
    connectEvents();
}

// The chooser is a top-level window of its own and keeps a reference to this window, so it must
// not outlive it.
Velmarch::~Velmarch()
{
    if (chooser)
        delete chooser.data();
}

void Velmarch::connectEvents()
{
    // The lambdas keep the row and ask slotOf when the text changes, not here, so one connection
    // serves whichever group is shown. textChanged also fires for setText, which is how values set
    // by the program reach the slots.
    for (int r = 0; r < kRows; ++r) {
        connect(traccia[r], &QLineEdit::textChanged, this, [this, r] { trackChanged(r); });
        connect(immagine[r], &QLineEdit::textChanged, this,
                [this, r] { m_model.slotimage[slotOf(r)] = trimSpaces(immagine[r]->text()); });
        connect(Sottotitoli[r], &QLineEdit::textChanged, this,
                [this, r] { m_model.slotsubtitle[slotOf(r)] = trimSpaces(Sottotitoli[r]->text()); });
        connect(Selsub[r], &QPushButton::clicked, this, [this, r] { clearSubtitle(r); });
        connect(subcol[r], &SubtitleSwatch::nextColourRequested, this, [this, r] { nextColour(r); });
        // The swatch takes no focus; its key lives in the subtitle box, so Tab order stays the design's.
        auto *key = new QShortcut(QKeySequence(Qt::Key_F4), Sottotitoli[r], nullptr, nullptr, Qt::WidgetShortcut);
        connect(key, &QShortcut::activated, this, [this, r] { nextColour(r); });
        connect(seltrack[r], &QPushButton::clicked, this,
                [this, r] { requestChooser(ChooserMode::Track, r, QStringLiteral("*.wav")); });
        connect(Selimage[r], &QPushButton::clicked, this,
                [this, r] { requestChooser(ChooserMode::Image, r, QStringLiteral("*.bmp;*.dib;*.tga")); });
    }
    connect(Seloutpath, &QPushButton::clicked, this,
            [this] { requestChooser(ChooserMode::Output, 0, QStringLiteral("*.vob")); });
    connect(Selmuxpath, &QPushButton::clicked, this,
            [this] { requestChooser(ChooserMode::Muxman, -1, QStringLiteral("MuxMan.exe")); });
    connect(Command1, &QPushButton::clicked, this, &Velmarch::toggleBanner);
    // Option buttons act on becoming selected: by mouse, keyboard or an accessibility tool.
    for (int i = 0; i < 2; ++i)
        connect(autoenab[i], &QRadioButton::toggled, this, [this, i](bool on) {
            // A switch emits toggled twice, once for the button that goes off; only the one going
            // on decides.
            if (on)
                autobuild->setEnabled(i == 1);
        });
    // One exclusive group of their own: auto-exclusion would also count the option buttons inside the frames.
    auto *groups = new QButtonGroup(this);
    for (int g = 0; g < kGroups; ++g)
        groups->addButton(Option1[g], g);
    for (int g = 0; g < kGroups; ++g)
        connect(Option1[g], &QRadioButton::toggled, this, [this, g](bool on) {
            if (on)
                showGroup(g);
        });
    connect(newprogetto, &QPushButton::clicked, this, &Velmarch::newProject);
    connect(saveprogetto, &QPushButton::clicked, this, &Velmarch::saveProject);
    connect(loadprogetto, &QPushButton::clicked, this, &Velmarch::loadProject);
    connect(autobuild, &QPushButton::clicked, this, &Velmarch::autoLoad);
    connect(Realizza, &QPushButton::clicked, this, &Velmarch::createDisc);
    // A control that takes the focus, by Tab, its Alt key or a screen reader, is scrolled into view.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        // The signal covers the whole application: now is null when no widget has the focus, and
        // it may be a widget of the chooser, which is not on the canvas.
        if (now && m_canvas->isAncestorOf(now))
            m_scroll->ensureWidgetVisible(now);
    });
}

void Velmarch::startup()
{
    probeMuxer();

    // Filling the track boxes runs trackChanged; with loading set it stores the paths but does not
    // replace the restored subtitles with titles or empty the pictures.
    m_model.loading = 1;
    fitToScreen();
    centre();

    if (const auto restored = restorestate(m_programFolder))
        applyState(std::move(*restored));
    else
        applyState(defaultState(m_programFolder));

    // Steps 5 to 7 report their own failures and go on with the next step.
    auto step = [this](auto &&work) {
        // A failure ends this step alone: it is reported, loading is cleared and the next step
        // runs.
        try {
            work();
        } catch (const RuntimeError &e) {
            reportFailure(e.code());
            m_model.loading = 0;
        }
    };
    // Row r shows slot r here, because the first group is the one selected at the start.
    step([this] {
        for (int r = 0; r < kRows; ++r)
            showcolour(r, m_model.slotcolour[r]);
    });
    step([this] { m_template = makeScriptTemplate(); });
    step([this] { folderCheck(); });
    m_model.loading = 0;
}

// Sets muxvariant from what is installed beside the program. A Muxman file is judged by its
// length; without one, corvala-mux with both its tools gives 2 and returns past the length tests.
void Velmarch::probeMuxer()
{
    qint64 length = 0;
    try {
        // The exact name first; another letter case only when it is missing. The length comes from
        // the file system, so a file without read permission is measured too.
        const QString exact = QStringLiteral("Muxman.exe");
        const QString name = QFileInfo(m_programFolder + kSep + exact).isFile()
                                 ? exact
                                 : findFileIgnoringCase(m_programFolder, exact);
        if (!name.isEmpty()) {
            const QFileInfo muxman(m_programFolder + kSep + name);
            // A name found in another letter case may belong to a folder, which counts as a
            // missing file.
            if (!muxman.isFile())
                throw RuntimeError(errcode::FileNotFound, muxman.filePath());
            length = muxman.size();
        } else {
            // Without MuxMan, our own muxer makes the disc when it and its tools are installed.
            const QFileInfo mux(m_programFolder + kSep + QStringLiteral("corvala-mux"));
            const bool ready = mux.isFile() && mux.isExecutable() && m_host.toolAvailable(QStringLiteral("ffmpeg")) &&
                               m_host.toolAvailable(QStringLiteral("dvdauthor"));
            if (!ready)
                throw RuntimeError(errcode::FileNotFound, mux.filePath());
            m_model.muxvariant = 2;
            return;
        }
    } catch (const RuntimeError &e) {
        // The length of 0 set below carries a failure into the tests after the catch, which then
        // give muxvariant 0.
        m_model.errnum = e.code();
        m_host.message(kMuxmanWarning);
        showerror(m_host, m_model.errnum);
        m_model.loading = 0;
        length = 0;
    }
    // From 500000 bytes the variant is 2, from 300000 it is 1, below that 0 with a warning. A file
    // of 400000 bytes gives 1; one of 200000 gets 1 here and 0 in the next test.
    m_model.muxvariant = length >= 500000 ? 2 : 1;
    if (length < 300000) {
        m_model.muxvariant = 0;
        m_host.message(kMuxmanWarning);
    }
}

// At the design's size where the screen has room for it; else as large as the free part of the screen
// allows, scrolling over the canvas so that every control stays reachable, and up to the design's size.
void Velmarch::fitToScreen()
{
    const QSize design = m_canvas->size();
    // The width and height the window manager adds around the window; zero as long as it has not
    // framed it.
    const QSize frame = frameGeometry().size().expandedTo(size()) - size();
    const QSize room = m_host.availableScreenSize() - frame;
    if (design.width() <= room.width() && design.height() <= room.height()) {
        setFixedSize(design);
        return;
    }
    // A scroll bar along one side takes room from the other.
    const int bar = m_scroll->verticalScrollBar()->sizeHint().width();
    bool across = false, down = false;
    // The second pass is for a bar that makes the other one necessary. With a 992 by 734 canvas, a
    // room of 980 by 740 and a bar of 16, the first pass finds only across; the second finds 734 +
    // 16 = 750 > 740 and sets down too, so whole is 1008 by 750.
    for (int pass = 0; pass < 2; ++pass) {
        down = design.height() + (across ? bar : 0) > room.height();
        across = design.width() + (down ? bar : 0) > room.width();
    }
    const QSize whole(design.width() + (down ? bar : 0), design.height() + (across ? bar : 0));
    // These two limits also release the fixed size set before. The minimum of four bar widths, or
    // the whole size if smaller, keeps the window from shrinking to nothing.
    setMinimumSize(std::min(whole.width(), 4 * bar), std::min(whole.height(), 4 * bar));
    setMaximumSize(whole);
    resize(whole.boundedTo(room.expandedTo(minimumSize())));
}

// Centres the outer frame; move() places the frame's corner. Before the window manager has framed
// the window its frame is not known, so moveEvent centres once more when it is.
void Velmarch::centre()
{
    const QSize screen = m_host.screenSize();
    const QSize outer = frameGeometry().size().expandedTo(size());
    // Outer sizes larger than the screen would give negative positions; 0 keeps the top left
    // corner, and with it the title bar, on the screen. An outer size of 1000 by 760 on 1920 by
    // 1080 goes to 460, 160.
    move(std::max(0, (screen.width() - outer.width()) / 2), std::max(0, (screen.height() - outer.height()) / 2));
}

void Velmarch::recentreByFrame()
{
    if (!m_centredByFrame && isVisible() && frameGeometry().size() != size()) {
        // Set before centre(), whose move() can bring moveEvent back here. It also makes this
        // happen once, so the window is not pulled back when the user moves it later.
        m_centredByFrame = true;
        fitToScreen();
        centre();
    }
}

void Velmarch::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    recentreByFrame();
}

bool Velmarch::event(QEvent *event)
{
    // By the first paint or activation the window manager has framed the window.
    if (event->type() == QEvent::Paint || event->type() == QEvent::WindowActivate)
        recentreByFrame();
    // An open chooser stays above the main window.
    if (event->type() == QEvent::WindowActivate && chooser && chooser->isVisible() && !chooser->isMinimized())
        chooser->raise();
    return QWidget::event(event);
}

// Takes from s the fields whose line number is within lines; a field beyond that keeps its present
// value. s is a copy of its own and is emptied on the way, so long values are not held twice.
void Velmarch::applyState(SavedState s, int lines)
{
    auto has = [lines](int line) { return lines >= line; };
    for (int m = 0; m < kSavedModes; ++m) {
        if (has(projectline::seldrive(m)))
            m_model.seldrive[m] = std::move(s.seldrive[m]);
        if (has(projectline::seldir(m)))
            m_model.seldir[m] = std::move(s.seldir[m]);
        if (has(projectline::selfile(m)))
            m_model.selfile[m] = std::move(s.selfile[m]);
    }
    if (has(projectline::nome))
        nome->setText(std::exchange(s.nome, {}));
    if (has(projectline::provider)) {
        provider->setText(std::exchange(s.provider, {}));
        // The path boxes show selfile of their modes, so the loop above has to run first.
        Muxmanpath->setText(m_model.selfile[kMuxmanMode]);
        Percorsodioutput->setText(m_model.selfile[kOutputMode]);
    }
    // A shown value goes into its box and the slot takes the box's text trimmed, also when the box already
    // held it and so ran no change handling; box and slot then share one copy.
    auto put = [](QString &value, QString &slot, QLineEdit *box) {
        if (!box) {
            slot = std::move(value);
            return;
        }
        box->setText(std::exchange(value, {}));
        slot = trimSpaces(box->text());
    };
    for (int slot = 0; slot < kSlots; ++slot) {
        // The boxes take the first kRows slots, so the first group should be the one shown. Slots
        // beyond them go straight into the model.
        const bool shown = slot < kRows;
        // The track goes before the picture and the subtitle: when loading is not set,
        // trackChanged writes those boxes, and the values from s must be the last ones in.
        if (has(projectline::slottrack(slot)))
            put(s.slottrack[slot], m_model.slottrack[slot], shown ? traccia[slot] : nullptr);
        if (has(projectline::slotimage(slot)))
            put(s.slotimage[slot], m_model.slotimage[slot], shown ? immagine[slot] : nullptr);
        if (has(projectline::slotsubtitle(slot)))
            put(s.slotsubtitle[slot], m_model.slotsubtitle[slot], shown ? Sottotitoli[slot] : nullptr);
    }
    if (has(projectline::standard))
        palntsc[s.pal ? 0 : 1]->setChecked(true);
    // Stores the codes without painting them; startup does that afterwards through showcolour.
    for (int slot = 0; slot < kSlots; ++slot)
        if (has(projectline::slotcolour(slot)))
            m_model.slotcolour[slot] = s.slotcolour[slot];
}

void Velmarch::folderCheck()
{
    // One empty path is enough for both to be replaced by the defaults; a path of spaces counts as
    // empty.
    if (trimSpaces(Muxmanpath->text()).isEmpty() || trimSpaces(Percorsodioutput->text()).isEmpty()) {
        DefaultFolders folders = defaultFolders(m_programFolder);
        m_model.selfile[kMuxmanMode] = std::move(folders.muxman);
        m_model.selfile[kOutputMode] = std::move(folders.output);
        Muxmanpath->setText(m_model.selfile[kMuxmanMode]);
        Percorsodioutput->setText(m_model.selfile[kOutputMode]);
    }
}

SavedState Velmarch::stateToSave() const
{
    SavedState s;
    for (int m = 0; m < kSavedModes; ++m) {
        s.seldrive[m] = m_model.seldrive[m];
        s.seldir[m] = m_model.seldir[m];
        s.selfile[m] = m_model.selfile[m];
    }
    // nome and provider are read from their boxes. The slots come from the model instead, because
    // the boxes hold only the group shown.
    s.nome = trimSpaces(nome->text());
    s.provider = trimSpaces(provider->text());
    s.slottrack = m_model.slottrack;
    s.slotimage = m_model.slotimage;
    s.slotsubtitle = m_model.slotsubtitle;
    s.slotcolour = m_model.slotcolour;
    s.pal = palntsc[0]->isChecked();
    return s;
}

void Velmarch::shutdown()
{
    if (m_ended)
        return;
    // Set before the chooser is dismissed, so that chooserClosed does not bring a minimised main
    // window back while the program ends.
    m_ended = true;
    if (chooser)
        if (auto *c = qobject_cast<Aprifile *>(chooser.data()))
            c->dismiss();
    const SavedState state = stateToSave();
    try {
        savestate(m_programFolder, state);
        const QStringList lossy = unrepresentableFields(state);
        if (!lossy.isEmpty())
            m_host.message(unrepresentableMessage(lossy, QDir::toNativeSeparators(stateFilePath(m_programFolder))));
    } catch (const RuntimeError &e) {
        m_host.message(QStringLiteral("Corvala could not save its working state to the file %1 (%2). "
                                      "The previous state file, if there was one, is unchanged.")
                           .arg(QDir::toNativeSeparators(stateFilePath(m_programFolder)), errorMessage(e.code(), true)));
    }
}

void Velmarch::closeEvent(QCloseEvent *event)
{
    // A close during a project read waits until the read is over.
    if (m_busy) {
        m_closeWhenIdle = true;
        event->ignore();
        return;
    }
    shutdown();
    event->accept();
}

void Velmarch::setBusy(bool busy)
{
    m_busy = busy;
    if (busy) {
        // Remembered before setEnabled(false), which takes the focus away from a widget in this
        // window.
        m_focusBeforeBusy = QApplication::focusWidget();
        QApplication::setOverrideCursor(Qt::WaitCursor);
    }
    setEnabled(!busy);
    if (chooser)
        chooser->setEnabled(!busy);
    if (!busy) {
        // Takes back the one cursor set by setBusy(true), so the two calls have to come in pairs.
        // The focus follows after setEnabled, as a disabled widget cannot take it.
        QApplication::restoreOverrideCursor();
        if (m_focusBeforeBusy)
            m_focusBeforeBusy->setFocus();
        // Carries out the close that closeEvent put off. It is queued, so the window closes from
        // the event loop after the caller has returned.
        if (m_closeWhenIdle)
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}

void Velmarch::reportFailure(qint32 code)
{
    m_model.errnum = code;
    showerror(m_host, m_model.errnum);
}

void Velmarch::showError(qint32 errnum)
{
    reportFailure(errnum);
}

void Velmarch::showcolour(int row, int code)
{
    // A code without a look leaves the row's colours and its spoken colour name as they are.
    if (const auto look = colourLook(code)) {
        paint(subcol[row], Sottotitoli[row], *look);
        nameColour(row, code);
    }
}

// What a screen reader says of a row's colour, on the swatch and in the subtitle box.
void Velmarch::nameColour(int row, int code)
{
    const int track = slotOf(row) + 1;
    subcol[row]->setAccessibleName(QStringLiteral("Track %1 subtitle colour: %2").arg(track).arg(colourName(code)));
    Sottotitoli[row]->setAccessibleDescription(
        QStringLiteral("Colour: %1. F4 gives the next colour.").arg(colourName(code)));
}

// What a screen reader says for the controls of a row; they follow the group shown.
void Velmarch::nameRow(int row)
{
    const int track = slotOf(row) + 1;
    traccia[row]->setAccessibleName(QStringLiteral("Track %1 file").arg(track));
    seltrack[row]->setAccessibleName(QStringLiteral("Select track %1 file").arg(track));
    immagine[row]->setAccessibleName(QStringLiteral("Track %1 picture").arg(track));
    Selimage[row]->setAccessibleName(QStringLiteral("Select track %1 picture").arg(track));
    Sottotitoli[row]->setAccessibleName(QStringLiteral("Track %1 subtitle").arg(track));
    Selsub[row]->setAccessibleName(QStringLiteral("Clear track %1 subtitle").arg(track));
}

void Velmarch::putChosenPath(ChooserMode mode, int row, const QString &path)
{
    switch (mode) {
    case ChooserMode::Track:
        // setText runs trackChanged, which fills the slot and the subtitle. The empty path of
        // Cancel therefore also empties the row's picture and subtitle.
        traccia[row]->setText(path);
        break;
    case ChooserMode::Image:
        immagine[row]->setText(path);
        break;
    case ChooserMode::Output:
        Percorsodioutput->setText(path);
        break;
    case ChooserMode::Muxman:
        Muxmanpath->setText(path);
        break;
    // The project modes have no box to fill; their path goes to readProject or writeProject.
    case ChooserMode::LoadProject:
    case ChooserMode::SaveProject:
        break;
    }
}

void Velmarch::chooserClosed(QWidget *window)
{
    // Only the chooser held here is forgotten; the closing of another window leaves the pointer
    // alone.
    if (chooser == window)
        chooser = nullptr;
    // The chooser's result lands here: a main window minimised meanwhile comes back with it.
    if (isMinimized() && !m_ended)
        setWindowState(windowState() & ~Qt::WindowMinimized);
}

void Velmarch::trackChanged(int row)
{
    const int s = slotOf(row);
    m_model.slottrack[s] = trimSpaces(traccia[row]->text());
    if (m_model.loading)
        return;
    QString w = trimSpaces(traccia[row]->text());
    // Needs at least one character before the ending: "a.wav" has 5 and passes, ".wav" has 4 and
    // does not.
    if (w.size() > 4 && ending4(w) == QStringLiteral(".wav")) {
        w = wavtitle(w);
        Sottotitoli[row]->setText(w);
    }
    // The handlers of the two boxes clear their slots in turn.
    if (w.isEmpty()) {
        Sottotitoli[row]->setText(QString());
        immagine[row]->setText(QString());
    }
}

void Velmarch::nextColour(int row)
{
    // Goes on from the colour the swatch shows, not from the stored code. A colour that has no
    // successor leaves row and slot unchanged.
    const auto next = nextColourCode(subcol[row]->palette().color(QPalette::Window));
    if (!next)
        return;
    showcolour(row, *next);
    m_model.slotcolour[slotOf(row)] = *next;
}

void Velmarch::clearSubtitle(int row)
{
    Sottotitoli[row]->setText(QString());
    // The result is used without a test, so kDefaultColour must stay a code that colourLook knows.
    // Emptying the box clears its slot through the handler, but the colour has none and is stored
    // by hand below.
    paint(subcol[row], Sottotitoli[row], *colourLook(kDefaultColour));
    nameColour(row, kDefaultColour);
    m_model.slotcolour[slotOf(row)] = kDefaultColour;
}

void Velmarch::toggleBanner()
{
    logo->setVisible(logo->isHidden());
    repaint();
    // After the switch isHidden() gives the new state, so these controls show only without the
    // banner. The banner spans 5400 to 6315 twips and reaches rows 9 to 12: the box of row 9 runs
    // from 5205 to 5490.
    for (int r = 7; r <= 13; ++r) {
        Labimage[r]->setVisible(logo->isHidden());
        immagine[r]->setVisible(logo->isHidden());
        Selimage[r]->setVisible(logo->isHidden());
    }
}

void Velmarch::requestChooser(ChooserMode mode, int row, const QString &pattern)
{
    m_model.selmode = qint16(mode);
    // A negative row, which the Muxman request passes, keeps the earlier selrow. The request must
    // be complete before openChooser, since the chooser reads it from the model as it starts.
    if (row >= 0)
        m_model.selrow = qint16(row);
    m_model.selpattern = pattern;
    openChooser();
}

void Velmarch::showGroup(int g)
{
    m_model.loading = 1;
    // Changed before the boxes are filled: their handlers write into slotOf(row), and with the old
    // group still set they would overwrite its slots.
    m_model.curgroup = qint16(g);
    const bool lastRowShown = g != 3;
    // Row 24 is hidden in the last group, together with its outline, which is Shape3[26]. The loop
    // below stops at 23 there, so no slot is read for the hidden row.
    for (QWidget *w : {static_cast<QWidget *>(labtrack[24]), static_cast<QWidget *>(traccia[24]),
                       static_cast<QWidget *>(seltrack[24]), static_cast<QWidget *>(Labimage[24]),
                       static_cast<QWidget *>(immagine[24]), static_cast<QWidget *>(Selimage[24]),
                       static_cast<QWidget *>(Labsub[24]), static_cast<QWidget *>(Sottotitoli[24]),
                       static_cast<QWidget *>(subcol[24]), static_cast<QWidget *>(Selsub[24]),
                       static_cast<QWidget *>(Shape3[26])})
        w->setVisible(lastRowShown);
    const int last = g == 3 ? 23 : 24;
    for (int r = 0; r <= last; ++r) {
        // With 25 rows to a group, row 0 of group 1 shows slot 25 as "Track 26", and the last
        // group ends with row 23 as "Track 99".
        const int s = g * kRows + r;
        labtrack[r]->setText(QStringLiteral("Track ") + QString::number(s + 1));
        labtrack[r]->adjustSize();
        traccia[r]->setText(m_model.slottrack[s]);
        immagine[r]->setText(m_model.slotimage[s]);
        Sottotitoli[r]->setText(m_model.slotsubtitle[s]);
        // Code 0 is painted red, like code 2.
        const int code = m_model.slotcolour[s];
        showcolour(r, code == 0 ? 2 : code);
        nameRow(r);
    }
    m_model.loading = 0;
}

CreateInputs Velmarch::createInputs() const
{
    // Reads the boxes as they stand at the click, without trimming.
    CreateInputs in;
    in.muxmanPath = Muxmanpath->text();
    in.outputPath = Percorsodioutput->text();
    in.nome = nome->text();
    in.provider = provider->text();
    in.pal = palntsc[0]->isChecked();
    return in;
}

void Velmarch::clearShownSubtitles()
{
    // Emptying a box empties its slot through the handler, so this reaches the group shown and
    // leaves the subtitles of the other groups.
    for (auto *box : Sottotitoli)
        box->setText(QString());
}

void Velmarch::createDisc()
{
    const CreateOutcome outcome = runCreate(m_model, m_template, m_wavheader, *this, m_host, m_programFolder);
    // With m_ended set, shutdown returns at once and does not write the state a second time.
    if (outcome == CreateOutcome::Launched)
        m_ended = true; // the build saved the state itself
}

} // namespace corvala
