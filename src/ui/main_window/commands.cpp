// The chooser, the project commands and auto-load.
#include "ui/main_window/velmarch.h"

#include "model/project_file.h"
#include "platform/errors.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "ui/file_chooser/aprifile.h"

#include <QDir>
#include <QFileInfo>
#include <QRadioButton>

#include <algorithm>

namespace corvala {

namespace {

// With 120 matching files the count is cut to 100, but the track loop ends at slot 98, so the
// first 99 files are loaded.
constexpr int kListingCap = 100;
constexpr int kUsableSlots = 99;

// A folder's plain files matching the patterns (letter case ignored), sorted by name without regard to case,
// with the folder's full path as the listing reports it (no trailing separator).
struct Listing
{
    QString folder;
    QStringList names;
};

Listing listFolder(const QString &folder, const QStringList &patterns)
{
    Listing l;
    l.folder = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    l.names = QDir(l.folder).entryList(patterns, QDir::Files);
    // Names that differ only in case compare as equal at first; the second, case-sensitive
    // comparison puts "A.wav" before "a.wav", so the slot order does not depend on the order the
    // folder gives.
    std::sort(l.names.begin(), l.names.end(), [](const QString &a, const QString &b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;
    });
    return l;
}

// Listing a folder needs read permission and reaching its files needs execute permission, so both
// are asked for.
bool readableFolder(const QString &folder)
{
    const QFileInfo info(folder);
    return info.isDir() && info.isReadable() && info.isExecutable();
}

QString inFolder(const Listing &l, int i)
{
    // A cleaned path ends with a separator only when it is the root, and there a second one must
    // not be added.
    return (l.folder.endsWith(kSep) ? l.folder : l.folder + kSep) + l.names[i];
}

} // namespace

void Velmarch::openChooser()
{
    // A failure while opening the chooser is passed over without a message.
    try {
        if (chooser) {
            // Clears only the minimised bit, so a maximised window comes back maximised.
            chooser->setWindowState(chooser->windowState() & ~Qt::WindowMinimized);
            chooser->show();
            chooser->raise();
            chooser->activateWindow();
            return;
        }
        // The constructor can throw; chooser is set only after it returns, so a failed start
        // leaves no window recorded and the next call tries again.
        auto *window = new Aprifile(*this);
        chooser = window;
        window->show();
    } catch (...) {
    }
}

// Empties the slots of all groups in the model but only the boxes of the rows on display. The
// name, provider and folder boxes are not touched here.
void Velmarch::newProject()
{
    for (int s = 0; s < kSlots; ++s) {
        m_model.slottrack[s].clear();
        m_model.slotimage[s].clear();
        m_model.slotsubtitle[s].clear();
        m_model.slotcolour[s] = kDefaultColour;
    }
    for (int r = 0; r < kRows; ++r) {
        traccia[r]->clear();
        immagine[r]->clear();
        Sottotitoli[r]->clear();
        showcolour(r, kDefaultColour);
    }
    palntsc[0]->setChecked(true);
}

void Velmarch::saveProject()
{
    requestChooser(ChooserMode::SaveProject, -1, QStringLiteral("*.96k"));
}

void Velmarch::loadProject()
{
    Option1[0]->setChecked(true);
    requestChooser(ChooserMode::LoadProject, -1, QStringLiteral("*.96k"));
}

// Takes the state once, so the file and the later check for lossy fields work on the same values.
// Only a RuntimeError becomes a reported failure; other exceptions pass to the caller.
bool Velmarch::writeProject(const QString &path)
{
    const SavedState state = stateToSave();
    try {
        writeproject(path, state);
    } catch (const RuntimeError &e) {
        reportFailure(e.code());
        return false;
    }
    // The file is already written here, so fields it cannot hold exactly bring a message and the
    // result stays true.
    const QStringList lossy = unrepresentableFields(state);
    if (!lossy.isEmpty())
        m_host.message(unrepresentableMessage(lossy, QDir::toNativeSeparators(path)));
    return true;
}

// A file that does not open changes no project value. A failure after opening keeps the values
// read up to then, reports the code and gives false.
bool Velmarch::readProject(const QString &path)
{
    const ProjectRead r = readproject(path, stateToSave());
    if (!r.opened) {
        m_model.loading = 0;
        reportFailure(r.failure);
        return false;
    }
    // The switch to the first group comes before any value from the file is applied.
    if (m_model.curgroup != 0)
        Option1[0]->setChecked(true);
    m_model.loading = 1;

    // Only the values of the lines read are applied; the rest keeps what it was.
    applyState(r.state, r.lines);
    m_model.loading = 0;

    if (r.failure) {
        reportFailure(r.failure);
        return false;
    }
    // The row serves directly as the slot number, which fits only the first group, selected above.
    for (int row = 0; row < kRows; ++row)
        showcolour(row, m_model.slotcolour[row]);
    return true;
}

void Velmarch::autoLoad()
{
    // The folder names are appended directly, so the text must end with a separator: "/opt/m/"
    // gives "/opt/m/music/".
    const QString base = Muxmanpath->text();
    const QString music = base + QStringLiteral("music") + kSep;
    const QString images = base + QStringLiteral("images") + kSep;

    // Both folders are checked before anything changes, so a wrong MuxMan folder loses nothing.
    QStringList missing;
    for (const QString &folder : {music, images})
        if (!readableFolder(folder))
            missing << QDir::toNativeSeparators(folder);
    if (!missing.isEmpty()) {
        m_host.message(missing.size() == 1
                           ? QStringLiteral("Auto-load changed nothing: the folder %1 does not exist or cannot be read.")
                                 .arg(missing[0])
                           : QStringLiteral("Auto-load changed nothing: the folders %1 and %2 do not exist or cannot "
                                            "be read.")
                                 .arg(missing[0], missing[1]));
        return;
    }

    const Listing tracks = listFolder(music, {QStringLiteral("*.wav")});
    const int n = std::min<int>(int(tracks.names.size()), kListingCap);
    for (int i = 0; i < kUsableSlots; ++i) {
        if (i < n) {
            m_model.slottrack[i] = inFolder(tracks, i);
            if (m_model.slottrack[i].size() > 4 && ending4(m_model.slottrack[i]) == QStringLiteral(".wav"))
                m_model.slotsubtitle[i] = wavtitle(m_model.slottrack[i]);
        } else {
            m_model.slottrack[i].clear();
            m_model.slotsubtitle[i].clear();
            m_model.slotimage[i].clear();
        }
    }
    // In the fourth group (curgroup 3) the last row has no usable slot, so the loop stops one row
    // earlier.
    const int last = m_model.curgroup == 3 ? kRows - 2 : kRows - 1;
    for (int r = 0; r <= last; ++r) {
        traccia[r]->setText(m_model.slottrack[slotOf(r)]);
        // A track box that already held this path runs no change handling; its subtitle box must follow the model.
        Sottotitoli[r]->setText(m_model.slotsubtitle[slotOf(r)]);
    }

    const Listing pictures = listFolder(images, {QStringLiteral("*.bmp"), QStringLiteral("*.dib")});
    const int m = std::min<int>(int(pictures.names.size()), kListingCap);
    // Pictures are paired with tracks by position in the two sorted lists. With 5 tracks and 3
    // pictures, slots 0 to 2 get a picture and slots 3 and 4 none; pictures beyond the last track
    // are ignored.
    for (int i = 0; i < kSlots; ++i)
        m_model.slotimage[i] = !m_model.slottrack[i].isEmpty() && i < m ? inFolder(pictures, i) : QString();
    for (int r = 0; r < kRows; ++r)
        immagine[r]->setText(m_model.slotimage[slotOf(r)]);
}

} // namespace corvala
