#include "ui/main_window/velmarch.h"

#include "model/state_file.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "ui/error_reporter/error_reporter.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

// The window's pictures live in the static ui library.
static void initResources()
{
    Q_INIT_RESOURCE(corvala);
}

namespace corvala {

namespace {

const QString kMuxmanWarning = QStringLiteral("Warning: Muxman not found or not a correct file");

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

void CaretEndLineEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    end(false);
}

void CaretEndLineEdit::mouseReleaseEvent(QMouseEvent *event)
{
    QLineEdit::mouseReleaseEvent(event);
    end(false);
}

Velmarch::Velmarch(Host &host, const QString &programFolder, QWidget *parent)
    : QWidget(parent)
    , m_host(host)
    , m_programFolder(programFolder)
{
    initResources();
    m_model.slotcolour.fill(0);
    createControls();
    connectEvents();
}

Velmarch::~Velmarch()
{
    if (chooser)
        delete chooser.data();
}

void Velmarch::connectEvents()
{
    for (int r = 0; r < kRows; ++r) {
        connect(traccia[r], &QLineEdit::textChanged, this, [this, r] { trackChanged(r); });
        connect(immagine[r], &QLineEdit::textChanged, this,
                [this, r] { m_model.slotimage[slotOf(r)] = trimSpaces(immagine[r]->text()); });
        connect(Sottotitoli[r], &QLineEdit::textChanged, this,
                [this, r] { m_model.slotsubtitle[slotOf(r)] = trimSpaces(Sottotitoli[r]->text()); });
        connect(Selsub[r], &QPushButton::clicked, this, [this, r] { clearSubtitle(r); });
        connect(seltrack[r], &QPushButton::clicked, this, [this, r] { requestChooser(1, r, QStringLiteral("*.wav")); });
        connect(Selimage[r], &QPushButton::clicked, this,
                [this, r] { requestChooser(2, r, QStringLiteral("*.bmp;*.dib;*.tga")); });
    }
    connect(Seloutpath, &QPushButton::clicked, this, [this] { requestChooser(4, 0, QStringLiteral("*.vob")); });
    connect(Selmuxpath, &QPushButton::clicked, this, [this] { requestChooser(5, -1, QStringLiteral("MuxMan.exe")); });
    connect(Command1, &QPushButton::clicked, this, &Velmarch::toggleBanner);
    for (int i = 0; i < 2; ++i)
        connect(autoenab[i], &QRadioButton::clicked, this, [this, i] { autobuild->setEnabled(i == 1); });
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
}

void Velmarch::startup()
{
    probeMuxer();

    m_model.loading = 1;
    centre();

    if (const auto restored = restorestate(m_programFolder))
        applyState(*restored);
    else
        applyState(defaultState(m_programFolder));

    // Steps 5 to 7 report their own failures and go on with the next step.
    auto step = [this](auto &&work) {
        try {
            work();
        } catch (const RuntimeError &e) {
            reportFailure(e.code());
            m_model.loading = 0;
        }
    };
    step([this] {
        for (int r = 0; r < kRows; ++r)
            showcolour(r, m_model.slotcolour[r]);
    });
    step([this] { m_template = makeScriptTemplate(); });
    step([this] { folderCheck(); });
    m_model.loading = 0;
}

void Velmarch::probeMuxer()
{
    qint64 length = 0;
    try {
        const QString name = findFileIgnoringCase(m_programFolder, QStringLiteral("Muxman.exe"));
        if (!name.isEmpty()) {
            length = fileLength(m_programFolder + kSep + name);
        } else {
            // Without MuxMan, our own muxer makes the disc when it and its tools are installed.
            const QFileInfo mux(m_programFolder + kSep + QStringLiteral("corvala-mux"));
            const bool ready = mux.isFile() && mux.isExecutable() && m_host.toolAvailable(QStringLiteral("ffmpeg")) &&
                               m_host.toolAvailable(QStringLiteral("spumux")) &&
                               m_host.toolAvailable(QStringLiteral("dvdauthor"));
            if (!ready)
                throw RuntimeError(errcode::FileNotFound, mux.filePath());
            m_model.muxvariant = 2;
            return;
        }
    } catch (const RuntimeError &e) {
        m_model.errnum = e.code();
        m_host.message(kMuxmanWarning);
        showerror(m_host, m_model.errnum);
        m_model.loading = 0;
        length = 0;
    }
    m_model.muxvariant = length >= 500000 ? 2 : 1;
    if (length < 300000) {
        m_model.muxvariant = 0;
        m_host.message(kMuxmanWarning);
    }
}

void Velmarch::centre()
{
    const QSize screen = m_host.screenSize();
    const QSize outer = frameGeometry().size().expandedTo(size());
    move((screen.width() - outer.width()) / 2, (screen.height() - outer.height()) / 2);
}

void Velmarch::applyState(const SavedState &s)
{
    for (int m = 0; m < kSavedModes; ++m) {
        m_model.seldrive[m] = s.seldrive[m];
        m_model.seldir[m] = s.seldir[m];
        m_model.selfile[m] = s.selfile[m];
    }
    nome->setText(s.nome);
    provider->setText(s.provider);
    Muxmanpath->setText(m_model.selfile[kMuxmanMode]);
    Percorsodioutput->setText(m_model.selfile[kOutputMode]);
    for (int slot = 0; slot < kSlots; ++slot) {
        m_model.slottrack[slot] = s.slottrack[slot];
        m_model.slotimage[slot] = s.slotimage[slot];
        m_model.slotsubtitle[slot] = s.slotsubtitle[slot];
        m_model.slotcolour[slot] = s.slotcolour[slot];
        if (slot < kRows) {
            traccia[slot]->setText(s.slottrack[slot]);
            immagine[slot]->setText(s.slotimage[slot]);
            Sottotitoli[slot]->setText(s.slotsubtitle[slot]);
        }
    }
    palntsc[s.pal ? 0 : 1]->setChecked(true);
}

void Velmarch::folderCheck()
{
    if (trimSpaces(Muxmanpath->text()).isEmpty() || trimSpaces(Percorsodioutput->text()).isEmpty()) {
        m_model.selfile[kMuxmanMode] = defaultMuxmanFolder(m_programFolder);
        m_model.selfile[kOutputMode] = defaultOutputFolder(m_programFolder);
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
    m_ended = true;
    if (chooser)
        chooser->close();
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
    shutdown();
    event->accept();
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
    if (const auto look = colourLook(code))
        paint(subcol[row], Sottotitoli[row], *look);
}

void Velmarch::trackChanged(int row)
{
    const int s = slotOf(row);
    m_model.slottrack[s] = trimSpaces(traccia[row]->text());
    if (m_model.loading)
        return;
    QString w = trimSpaces(traccia[row]->text());
    if (w.size() > 4 && ending4(w) == QStringLiteral(".wav")) {
        w = wavtitle(w);
        Sottotitoli[row]->setText(w);
    }
    if (w.isEmpty()) {
        Sottotitoli[row]->setText(QString());
        immagine[row]->setText(QString());
    }
}

bool Velmarch::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonDblClick)
        for (int r = 0; r < kRows; ++r)
            if (watched == subcol[r]) {
                swatchDoubleClicked(r);
                return true;
            }
    return QWidget::eventFilter(watched, event);
}

void Velmarch::swatchDoubleClicked(int row)
{
    const auto next = nextColourCode(subcol[row]->palette().color(QPalette::Window));
    if (!next)
        return;
    showcolour(row, *next);
    m_model.slotcolour[slotOf(row)] = *next;
}

void Velmarch::clearSubtitle(int row)
{
    Sottotitoli[row]->setText(QString());
    paint(subcol[row], Sottotitoli[row], *colourLook(kDefaultColour));
    m_model.slotcolour[slotOf(row)] = kDefaultColour;
}

void Velmarch::toggleBanner()
{
    logo->setVisible(logo->isHidden());
    repaint();
    for (int r = 7; r <= 13; ++r) {
        Labimage[r]->setVisible(logo->isHidden());
        immagine[r]->setVisible(logo->isHidden());
        Selimage[r]->setVisible(logo->isHidden());
    }
}

void Velmarch::requestChooser(qint16 mode, int row, const QString &pattern)
{
    m_model.selmode = mode;
    if (row >= 0)
        m_model.selrow = qint16(row);
    m_model.selpattern = pattern;
    openChooser();
}

void Velmarch::showGroup(int g)
{
    m_model.loading = 1;
    m_model.curgroup = qint16(g);
    const bool lastRowShown = g != 3;
    for (QWidget *w : {static_cast<QWidget *>(labtrack[24]), static_cast<QWidget *>(traccia[24]),
                       static_cast<QWidget *>(seltrack[24]), static_cast<QWidget *>(Labimage[24]),
                       static_cast<QWidget *>(immagine[24]), static_cast<QWidget *>(Selimage[24]),
                       static_cast<QWidget *>(Labsub[24]), static_cast<QWidget *>(Sottotitoli[24]),
                       static_cast<QWidget *>(subcol[24]), static_cast<QWidget *>(Selsub[24]),
                       static_cast<QWidget *>(Shape3[26])})
        w->setVisible(lastRowShown);
    const int last = g == 3 ? 23 : 24;
    for (int r = 0; r <= last; ++r) {
        const int s = g * kRows + r;
        labtrack[r]->setText(QStringLiteral("Track ") + QString::number(s + 1));
        labtrack[r]->adjustSize();
        traccia[r]->setText(m_model.slottrack[s]);
        immagine[r]->setText(m_model.slotimage[s]);
        Sottotitoli[r]->setText(m_model.slotsubtitle[s]);
        // Code 0 is painted red, like code 2.
        const int code = m_model.slotcolour[s];
        showcolour(r, code == 0 ? 2 : code);
    }
    m_model.loading = 0;
}

BuildInputs Velmarch::buildInputs() const
{
    BuildInputs in;
    in.muxmanPath = Muxmanpath->text();
    in.outputPath = Percorsodioutput->text();
    in.nome = nome->text();
    in.provider = provider->text();
    in.pal = palntsc[0]->isChecked();
    return in;
}

void Velmarch::clearShownSubtitles()
{
    for (auto *box : Sottotitoli)
        box->setText(QString());
}

void Velmarch::createDisc()
{
    const CreateOutcome outcome = runCreate(m_model, m_template, m_wavheader, *this, m_host, m_programFolder);
    if (outcome == CreateOutcome::Launched)
        m_ended = true; // the build saved the state itself
}

} // namespace corvala
