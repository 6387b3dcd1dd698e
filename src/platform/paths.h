#pragma once

#include <QChar>
#include <QString>

namespace corvala {

// Folder separator: held at the end of folder texts and appended to them.
inline constexpr QChar kSep = QLatin1Char('/');
inline const QString kSepString = QStringLiteral("/");

// True when c separates a title from its folder in a track path.
bool isTitleSeparator(QChar c);

// True for a portable copy: its program folder can be written. An installed program's cannot. A
// program folder that does not exist counts as portable, so that writing into it fails as a missing path.
bool portableCopy(const QString &programFolder);

// Folder of init.txt: the program folder of a portable copy, else $XDG_CONFIG_HOME/corvala, by default
// ~/.config/corvala (an installed program).
QString stateFolder(const QString &programFolder);

// Name of the file in folder whose name equals name without regard to letter case; empty if none.
QString findFileIgnoringCase(const QString &folder, const QString &name);

// True when an executable of this name is found on PATH.
bool executableOnPath(const QString &name);

// Last 4 characters in lower case: the ending tested by the build and the row editor.
QString ending4(const QString &text);

} // namespace corvala
