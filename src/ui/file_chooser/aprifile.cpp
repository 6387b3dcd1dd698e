/*
 * Runs the chooser window in which a drive, folder and file are picked or typed. Choosing a drive
 * leads to setDirPath, which refills the folder list and, through dirChanged, the file list; each
 * step rewrites Text1, and ok hands that text to the owning window according to the model's
 * selmode. The model remembers drive, folder and text per mode: startup restores them, remember
 * stores them. setDirPath throws on a bad folder, and its callers turn that into a report. The
 * window closes only through dismiss.
 */
#include "ui/file_chooser/aprifile.h"

#include "model/project_model.h"
#include "platform/errors.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "ui/accessibility.h"
#include "ui/design_layout.h"
#include "ui/file_chooser/chooser_client.h"
#include "ui/file_chooser/drive_list.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QStringListModel>
#include <QStyle>

#include <algorithm>

namespace corvala {

// Last folder used on each drive. It is static, so a later chooser in the same run finds what an
// earlier one left.
QHash<QString, QString> Aprifile::s_driveFolder;

namespace {

constexpr int kDeviceUnavailable = 68;

// The type is tested first because the cast to QKeyEvent is valid only for key events.
bool isEnter(QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<QKeyEvent *>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

void sortIgnoringCase(QStringList &names)
{
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        // Names equal but for case fall back to an exact comparison, so "A.wav" comes before
        // "a.wav" on each refill; std::sort alone promises no order for equal names.
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
}

} // namespace

// A dialog-type window with a title bar and no close, minimise or maximise buttons of its own (some
// window managers add them anyway; a minimised chooser comes back with "Select").
Aprifile::Aprifile(ChooserClient &window)
    : QWidget(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint)
    , m_window(window)
{
    // Comes before the controls are made, because Qt keeps an accessible interface once it has
    // been created for an object.
    installAccessibility();
    setObjectName(QStringLiteral("APRIFILE"));
    // Closing deletes the object, so it has to be created with new and must not be used by its
    // owner after chooserClosed.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("File opening"));
    // The fill functions below use Dir1, File1 and m_files, so the controls have to exist first.
    createControls();

    // The lists start on the process's current drive and folder.
    m_drives = driveEntries();
    m_dirPath = QDir::cleanPath(QDir::currentPath());
    m_drive = driveOf(m_dirPath, m_drives);
    Drive1->addItems(m_drives);
    Drive1->setCurrentIndex(m_drives.indexOf(m_drive));
    // A folder remembered by an earlier chooser is not overwritten by the process's current one.
    if (!s_driveFolder.contains(m_drive))
        s_driveFolder.insert(m_drive, m_dirPath);
    m_filesPath = m_dirPath;
    // The lists are filled directly: setDirPath would return at once, since m_dirPath already
    // holds this folder.
    fillDirList();
    fillFileList();

    // Connected after the first fill, so that filling runs no handlers, but before startup, whose
    // change of Text2 does reach patternChanged.
    connectEvents();
    startup();
}

void Aprifile::createControls()
{
    const QColor grey(192, 192, 192);
    const QFont bold = uiFont(8.25, true);

    move(px(1365), px(5370));
    setFixedSize(px(7875), px(3120));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, grey);
    p.setColor(QPalette::Button, grey);
    setPalette(p);
    setFont(bold);

    OKCMD = place(new QPushButton(QStringLiteral("&O.K."), this), QStringLiteral("OKCMD"), 180, 120, 1935, 495);
    OKCMD->setFont(uiFont(13.5, false));
    ANNULLACMD = place(new QPushButton(QStringLiteral("&ANNULLA"), this), QStringLiteral("ANNULLACMD"), 180, 735, 1935, 375);
    Drive1 = place(new DriveBox(this), QStringLiteral("Drive1"), 180, 1215, 1935, 315);
    Dir1 = place(new QListWidget(this), QStringLiteral("Dir1"), 2280, 120, 2415, 2115);
    File1 = place(new QListView(this), QStringLiteral("File1"), 4800, 120, 2895, 2565);
    m_files = new QStringListModel(this);
    File1->setModel(m_files);
    File1->setUniformItemSizes(true);
    File1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    File1->setSelectionMode(QAbstractItemView::SingleSelection);
    QPalette fp = File1->palette();
    fp.setColor(QPalette::Text, QColor(128, 0, 0));
    File1->setPalette(fp);

    Label2 = place(new QLabel(QStringLiteral("&Estensione"), this), QStringLiteral("Label2"), 2280, 2445, 945, 195);
    // Keeps the design position but takes the size from the text, replacing the width and height
    // given above.
    Label2->adjustSize();
    Text2 = place(new QLineEdit(QStringLiteral("*.wav"), this), QStringLiteral("Text2"), 3420, 2400, 1275, 285);
    // The buddy makes the label's underlined letter move the focus to the text field.
    Label2->setBuddy(Text2);
    Label1 = place(new QLabel(QStringLiteral("&Nome e percorso del file"), this), QStringLiteral("Label1"), 120, 2790,
                   2085, 195);
    Label1->adjustSize();
    Text1 = place(new QLineEdit(this), QStringLiteral("Text1"), 2280, 2760, 5415, 285);
    Label1->setBuddy(Text1);

    OKCMD->setAutoDefault(true); // Enter on a focused button presses it
    ANNULLACMD->setAutoDefault(true);
    Drive1->setAccessibleName(QStringLiteral("Drive"));
    Dir1->setAccessibleName(QStringLiteral("Folders"));
    File1->setAccessibleName(QStringLiteral("Files"));
    Text2->setAccessibleName(QStringLiteral("Estensione"));
    Text1->setAccessibleName(QStringLiteral("Nome e percorso del file"));

    // The filter sees keys and double-clicks before these widgets do, which lets Enter act on the
    // chooser.
    for (QWidget *w : {static_cast<QWidget *>(Dir1), static_cast<QWidget *>(File1), static_cast<QWidget *>(Text1)})
        w->installEventFilter(this);
}

void Aprifile::connectEvents()
{
    connect(OKCMD, &QPushButton::clicked, this, &Aprifile::ok);
    connect(ANNULLACMD, &QPushButton::clicked, this, &Aprifile::cancel);
    // activated is sent for the user's choices only, so setDrive can set the current index without
    // calling itself again.
    connect(Drive1, &QComboBox::activated, this, [this](int index) { setDrive(Drive1->itemText(index)); });
    // The signal's item is not used: a single click leaves the folder as it is, a double click
    // enters the current row.
    connect(Dir1, &QListWidget::itemClicked, this, [this] { dirClicked(); });
    connect(Dir1, &QListWidget::itemDoubleClicked, this, [this] { dirEnter(); });
    connect(File1, &QListView::clicked, this, [this](const QModelIndex &index) { fileClicked(index.row()); });
    // Moving through the list with the keys picks the file; focus arriving there does not.
    connect(File1->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex &index) {
        // m_filling shuts out changes made while a list is refilled, m_fileKey those that no key
        // press caused.
        if (!m_filling && m_fileKey && index.isValid())
            fileClicked(index.row());
    });
    connect(File1, &QListView::doubleClicked, this, [this](const QModelIndex &index) {
        // Puts the double-clicked row into Text1 before ok reads it.
        fileClicked(index.row());
        ok();
    });
    connect(Text2, &QLineEdit::textChanged, this, [this] { patternChanged(); });
}

// Index into the model's seldrive, seldir and selfile. Outside 0..kModes-1 it is -1, and callers
// must then leave these arrays alone.
int Aprifile::mode() const
{
    const int m = m_window.model().selmode;
    return m >= 0 && m < kModes ? m : -1;
}

// The model holds a plain number; it becomes a ChooserMode only when it equals one of the listed
// modes, so an unknown value reaches callers as nullopt.
std::optional<ChooserMode> Aprifile::request() const
{
    switch (m_window.model().selmode) {
    case qint16(ChooserMode::Track): return ChooserMode::Track;
    case qint16(ChooserMode::Image): return ChooserMode::Image;
    case qint16(ChooserMode::Output): return ChooserMode::Output;
    case qint16(ChooserMode::Muxman): return ChooserMode::Muxman;
    case qint16(ChooserMode::LoadProject): return ChooserMode::LoadProject;
    case qint16(ChooserMode::SaveProject): return ChooserMode::SaveProject;
    default: return std::nullopt;
    }
}

// Runs the body of an event handler and reports a RuntimeError instead of letting it escape into
// Qt's event loop. The work stops at the throw, and what it had already changed stays changed.
// Other exceptions pass through.
template <typename F>
void Aprifile::reported(F &&work)
{
    try {
        work();
    } catch (const RuntimeError &e) {
        m_window.reportFailure(e.code());
    }
}

void Aprifile::startup()
{
    ProjectModel &m = m_window.model();
    const int md = mode();
    // Each step runs even when an earlier one failed; a missing folder is passed over in silence.
    auto step = [this](auto &&work) {
        try {
            work();
        } catch (const RuntimeError &e) {
            if (e.code() != errcode::PathNotFound)
                m_window.reportFailure(e.code());
        }
    };
    step([&] {
        setWindowTitle(request() == ChooserMode::SaveProject ? QStringLiteral("File saving")
                                                             : QStringLiteral("File opening"));
    });
    // An empty drive means this mode has no memory yet: it is seeded from the current drive and
    // folder, with Text1 still empty.
    if (md >= 0 && m.seldrive[md].isEmpty()) {
        m.seldrive[md] = m_drive;
        m.seldir[md] = m_dirPath;
        m.selfile[md] = Text1->text();
    } else if (md >= 0) {
        // The order matters: changing the drive resets folder and text, and changing the folder
        // resets the text, so each restored value has to follow the one that would overwrite it.
        step([&] { setDrive(m.seldrive[md]); });
        step([&] { setDirPath(m.seldir[md]); });
        step([&] { Text1->setText(m.selfile[md]); });
    }
    step([&] { setFilePattern(m.selpattern); });
    // If the pattern differs from the text shown, this runs patternChanged, which fills the file
    // list again and clears Text1.
    step([&] { Text2->setText(m.selpattern); });
    step([&] {
        if (md >= 0 && !m.seldir[md].isEmpty())
            setDirPath(m.seldir[md]);
    });
}

QString Aprifile::driveText() const
{
    return m_drive;
}

QStringList Aprifile::fileNames() const
{
    return m_files->stringList();
}

// Makes text the current drive. One that is not in the box is added at the end, so a remembered
// drive can be tried even if it is no longer listed; driveChanged removes it again if it is not a
// folder. m_drives keeps the original list.
void Aprifile::setDrive(const QString &text)
{
    int index = Drive1->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        Drive1->addItem(text);
        index = Drive1->count() - 1;
    }
    Drive1->setCurrentIndex(index);
    // Picking the current drive again leaves folder and text untouched.
    if (text == m_drive)
        return;
    m_drive = text;
    driveChanged();
}

void Aprifile::driveChanged()
{
    if (!QFileInfo(m_drive).isDir()) {
        // Reported once; the list goes to the first drive, which is what the memory keeps from now on.
        m_window.reportFailure(kDeviceUnavailable);
        Drive1->removeItem(Drive1->findText(m_drive, Qt::MatchExactly | Qt::MatchCaseSensitive));
        if (m_drives.isEmpty())
            return;
        m_drive = m_drives.first();
        Drive1->setCurrentIndex(0);
        if (const int md = mode(); md >= 0)
            m_window.model().seldrive[md] = m_drive;
    }
    reported([this] {
        // The drive's last folder is used again if it still exists, otherwise the drive's own top
        // folder.
        QString folder = s_driveFolder.value(m_drive);
        if (folder.isEmpty() || !QFileInfo(folder).isDir())
            folder = m_drive;
        setDirPath(folder);
        // Has to follow setDirPath, whose dirChanged puts the folder into Text1. If setDirPath
        // throws, this line is skipped.
        Text1->setText(driveFolderText(m_drive));
    });
}

// Enters a folder. All checks come before the first change, so a path that is empty, missing or
// closed to this user throws and leaves the folder and both lists as they were.
void Aprifile::setDirPath(const QString &path)
{
    if (path.isEmpty())
        throw RuntimeError(errcode::PathNotFound, path);
    const QFileInfo info(path);
    if (!info.isDir())
        throw RuntimeError(errcode::PathNotFound, path);
    // For a folder the execute right means permission to enter it.
    if (!info.isExecutable())
        throw RuntimeError(errcode::PermissionDenied, path);
    // One spelling per folder, so that the comparison below works: "/music/../cd/" becomes "/cd".
    const QString clean = QDir::cleanPath(info.absoluteFilePath());
    if (clean == m_dirPath)
        return;
    m_dirPath = clean;
    // The key is the drive that driveOf gives for the path, which need not be m_drive, because the
    // folder list starts at "/" and can lead to another drive.
    s_driveFolder.insert(driveOf(clean, m_drives), clean);
    fillDirList();
    dirChanged();
}

// "/music" gives "/music/", while the root stays "/" and does not become "//".
QString Aprifile::folderPrefix() const
{
    return m_dirPath.endsWith(kSep) ? m_dirPath : m_dirPath + kSep;
}

void Aprifile::dirChanged()
{
    reported([this] {
        m_filesPath = m_dirPath;
        fillFileList();
        // The text ends with the separator, which is what ok demands in the Output and Muxman
        // modes.
        Text1->setText(folderPrefix());
    });
}

void Aprifile::dirClicked()
{
    reported([this] { Text1->setText(folderPrefix()); });
}

void Aprifile::dirEnter()
{
    reported([this] {
        // The path comes from the item's data, since its visible text is indented and holds only
        // the last name. Without a current item nothing happens.
        if (const QListWidgetItem *item = Dir1->currentItem())
            setDirPath(item->data(Qt::UserRole).toString());
    });
}

// Puts the full path of a row into Text1. An invalid index arrives as row -1 and is ignored.
void Aprifile::fileClicked(int row)
{
    const QStringList &names = m_files->stringList();
    if (row < 0 || row >= names.size())
        return;
    reported([this, name = names[row]] {
        const QString folder = m_filesPath.endsWith(kSep) ? m_filesPath : m_filesPath + kSep;
        Text1->setText(folder + name);
        const int md = mode();
        // In modes 0 to kMuxmanMode the drive and folder are stored as soon as a file is picked;
        // the text itself, and everything for later modes, waits for remember.
        if (md >= 0 && md <= kMuxmanMode) {
            ProjectModel &m = m_window.model();
            m.seldrive[md] = m_drive;
            m.seldir[md] = m_dirPath;
        }
    });
}

void Aprifile::patternChanged()
{
    try {
        setFilePattern(Text2->text());
    } catch (const RuntimeError &) {
    }
    // Cleared even when setting the pattern failed, and whatever it held, including a path typed
    // by hand.
    Text1->clear();
}

void Aprifile::setFilePattern(const QString &pattern)
{
    m_pattern = pattern;
    fillFileList();
}

// Rebuilds the tree view of the current folder. For "/music/cd" with a sub-folder "a" the rows are
// "/", "music", "cd" and "a", indented by 0, 2, 4 and 6 spaces. For the root the loop over the
// parts does not run, "/" stays the current row and its sub-folders get depth 1.
void Aprifile::fillDirList()
{
    m_filling = true;
    Dir1->clear();
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    auto add = [this](const QIcon &icon, const QString &text, const QString &path, int depth) {
        auto *item = new QListWidgetItem(icon, QString(depth * 2, QLatin1Char(' ')) + text, Dir1);
        item->setData(Qt::UserRole, path);
        return item;
    };
    // The path's folders from the root down, then the sub-folders of the last one.
    QListWidgetItem *current = add(open, kSepString, kSepString, 0);
    const QStringList parts = m_dirPath.split(kSep, Qt::SkipEmptyParts);
    QString path;
    for (int i = 0; i < parts.size(); ++i) {
        // path grows with each round, from "/music" to "/music/cd", so each row stores the full
        // path that dirEnter needs.
        path += kSep + parts[i];
        current = add(open, parts[i], path, i + 1);
    }
    QStringList subs = QDir(m_dirPath).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    sortIgnoringCase(subs);
    for (const QString &name : subs)
        add(closed, name, folderPrefix() + name, int(parts.size()) + 1);
    QFont f = current->font();
    f.setUnderline(true);
    current->setFont(f);
    // The current row is the open folder itself, so Enter without moving first asks for the same
    // folder and changes nothing.
    Dir1->setCurrentItem(current);
    m_filling = false;
}

void Aprifile::fillFileList()
{
    m_filling = true;
    QStringList filters;
    // "*.wav; *.aif" gives the two filters "*.wav" and "*.aif"; blank parts are dropped, and a
    // wholly blank pattern lists every file that is not hidden.
    for (const QString &p : m_pattern.split(QLatin1Char(';'), Qt::SkipEmptyParts))
        if (!p.trimmed().isEmpty())
            filters << p.trimmed();
    if (filters.isEmpty())
        filters << QStringLiteral("*");
    // Without QDir::CaseSensitive the patterns ignore letter case; hidden files are left out.
    QStringList names = QDir(m_filesPath).entryList(filters, QDir::Files);
    sortIgnoringCase(names);
    m_files->setStringList(names);
    m_filling = false;
}

void Aprifile::remember()
{
    const int md = mode();
    if (md < 0)
        return;
    ProjectModel &m = m_window.model();
    m.seldrive[md] = m_drive;
    m.seldir[md] = m_dirPath;
    m.selfile[md] = Text1->text();
}

// Accepts Text1, not the selected row, so a path typed by hand counts. Each return leaves the
// window open for another try; only a path through the switch without failure ends in dismiss.
void Aprifile::ok()
{
    ProjectModel &m = m_window.model();
    const QString text = Text1->text();
    // With a row outside 0..kRows-1, Track and Image put nothing, yet the window still closes.
    const bool rowOk = m.selrow >= 0 && m.selrow < kRows;
    try {
        switch (request().value_or(ChooserMode(0))) {
        case ChooserMode::Track:
        case ChooserMode::Image:
            if (rowOk)
                m_window.putChosenPath(*request(), m.selrow, text);
            break;
        case ChooserMode::Output:
        case ChooserMode::Muxman:
            // These modes want a folder, recognised by its final separator alone: "/out/" passes,
            // "/out/a.wav" and an empty text do not.
            if (!text.endsWith(kSep)) {
                m_window.host().message(QStringLiteral("Select path only"));
                return;
            }
            // The root "/" alone has one character and is refused here.
            if (trimSpaces(text).size() < 2) {
                m_window.host().message(QStringLiteral("Select path"));
                return;
            }
            // The row is -1 because this path belongs to the project and not to a track row.
            m_window.putChosenPath(*request(), -1, text);
            break;
        case ChooserMode::LoadProject:
            if (!m_window.readProject(text))
                return;
            break;
        case ChooserMode::SaveProject:
            if (!m_window.writeProject(text))
                return;
            break;
        }
        // Reached only after the choice was accepted, so a refused or failed one does not replace
        // the stored text.
        remember();
    } catch (const RuntimeError &e) {
        m_window.reportFailure(e.code());
        return;
    }
    dismiss();
}

// Gives up the choice. In the track, image, output and Muxman modes an empty path is put in place
// of a chosen one; the project modes put nothing.
void Aprifile::cancel()
{
    ProjectModel &m = m_window.model();
    const bool rowOk = m.selrow >= 0 && m.selrow < kRows;
    try {
        const auto md = request();
        if ((md == ChooserMode::Track || md == ChooserMode::Image) && rowOk)
            m_window.putChosenPath(*md, m.selrow, QString());
        else if (md == ChooserMode::Output || md == ChooserMode::Muxman)
            m_window.putChosenPath(*md, -1, QString());
    } catch (const RuntimeError &) {
    }
    try {
        // Cancelling also keeps drive, folder and text, so the next chooser in this mode starts
        // where this one was left.
        remember();
    } catch (const RuntimeError &) {
    }
    dismiss();
}

void Aprifile::dismiss()
{
    // Has to be set before close(), because closeEvent ignores the request while it is false.
    m_dismissed = true;
    close();
}

bool Aprifile::eventFilter(QObject *watched, QEvent *event)
{
    // The filter runs before the list handles the key, so the flag is already set when the key
    // moves the current row. Release, a change of focus or a mouse press ends it. The event then
    // goes on to the tests below.
    if (watched == File1) {
        if (event->type() == QEvent::KeyPress)
            m_fileKey = true;
        else if (event->type() == QEvent::KeyRelease || event->type() == QEvent::FocusIn
                 || event->type() == QEvent::FocusOut || event->type() == QEvent::MouseButtonPress)
            m_fileKey = false;
    }
    if (watched == Dir1 && isEnter(event)) {
        dirEnter();
        // true stops the event here, so the list does not handle Enter as well.
        return true;
    }
    if ((watched == File1 || watched == Text1) && isEnter(event)) {
        ok();
        return true;
    }
    // A double-click in the text field accepts it as O.K. does, instead of selecting a word.
    if (watched == Text1 && event->type() == QEvent::MouseButtonDblClick) {
        ok();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Aprifile::closeEvent(QCloseEvent *event)
{
    // The window manager's close is ignored: the window ends through O.K. or ANNULLA.
    if (!m_dismissed) {
        event->ignore();
        return;
    }
    // The owner is told while this object still exists, so it can let go of its pointer before
    // WA_DeleteOnClose takes effect.
    m_window.chooserClosed(this);
    QWidget::closeEvent(event);
}

} // namespace corvala
