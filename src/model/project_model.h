#pragma once

#include <QColor>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

namespace corvala {

inline constexpr int kSlots = 100;
inline constexpr int kRows = 25;
inline constexpr int kGroups = 4;
inline constexpr int kModes = 8;
inline constexpr int kSavedModes = 6; // chooser modes 0..5 travel in init.txt and project files
inline constexpr qint16 kDefaultColour = 4;

template <typename T>
using SlotTable = std::array<T, kSlots>;
using ModeTable = std::array<QString, kModes>;

// The whole model the main window holds for the run.
struct ProjectModel
{
    SlotTable<QString> slottrack;
    SlotTable<QString> slotimage;
    SlotTable<QString> slotsubtitle;
    SlotTable<qint16> slotcolour{};
    // Filled by a build only; never saved.
    SlotTable<qint32> slotrate{};
    SlotTable<qint16> slotalign{};

    ModeTable seldrive;
    ModeTable seldir;
    ModeTable selfile;
    qint16 selmode = 0;
    qint16 selrow = 0;
    QString selpattern;

    qint16 curgroup = 0;
    qint16 loading = 0;
    qint16 muxvariant = 0;
    qint32 errnum = 0;
};

// What init.txt and a project file carry: the model plus the settings held in the window.
struct SavedState
{
    std::array<QString, kSavedModes> seldrive;
    std::array<QString, kSavedModes> seldir;
    std::array<QString, kSavedModes> selfile;
    QString nome;
    QString provider;
    SlotTable<QString> slottrack;
    SlotTable<QString> slotimage;
    SlotTable<QString> slotsubtitle;
    SlotTable<qint16> slotcolour{};
    bool pal = true;
};

// What the chooser was opened for (selmode); the memory tables are indexed by its number.
enum class ChooserMode : qint16 { Track = 1, Image = 2, Output = 4, Muxman = 5, LoadProject = 6, SaveProject = 7 };

// Index of the folder memories in selfile.
inline constexpr int kOutputMode = int(ChooserMode::Output);
inline constexpr int kMuxmanMode = int(ChooserMode::Muxman);

// The defaults applied when init.txt cannot be restored.
SavedState defaultState(const QString &programFolder);

// The muxer folder and the output folder proposed when none is set, with their trailing separator.
struct DefaultFolders
{
    QString muxman;
    QString output;
};
// For the program folder as it is: portableCopy decides.
DefaultFolders defaultFolders(const QString &programFolder);
// A portable copy's lie in its program folder; an installed program's in the user's own folders
// (userMuxmanFolder, userOutputFolder), or in the program folder too when the user has no home.
DefaultFolders defaultFolders(const QString &programFolder, bool portable);

// An installed program's muxer folder: $XDG_DATA_HOME/corvala/, by default ~/.local/share/corvala/;
// empty without a home.
QString userMuxmanFolder();
// An installed program's output folder: Video_ts/ in the user's music folder ($XDG_MUSIC_DIR, by default
// ~/Music), or in userMuxmanFolder when the music folder's path has a space or a character the muxer
// script cannot hold (both stop "&Create").
QString userOutputFolder();

// Swatch, subtitle text and subtitle box colours of a colour code.
struct ColourLook
{
    QColor swatch;
    QColor text;
    QColor box;
};
std::optional<ColourLook> colourLook(int code);
// Next code of the double-click cycle, chosen from the colour the swatch shows.
std::optional<qint16> nextColourCode(const QColor &swatch);

// File name of a WAV path without its last 4 characters.
QString wavtitle(const QString &path);

// Highest non-empty slottrack slot plus 1; 0 when there is none.
int trackCount(const SlotTable<QString> &slottrack);

// Names of the fields whose text the code page cannot hold, in file order ("Track 3 subtitle", "Name"...).
QStringList unrepresentableFields(const SavedState &state);
// The one message that tells which fields were saved with '?' in place of some characters.
QString unrepresentableMessage(const QStringList &fields, const QString &file);

// Trims spaces only (not tabs or other blanks), as the stored texts are trimmed.
QString trimSpaces(const QString &text);

} // namespace corvala
