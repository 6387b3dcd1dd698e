#pragma once

#include "model/project_model.h"

#include <QByteArray>
#include <QString>

namespace corvala {

inline constexpr int kProjectLines = 421;

// Line numbers (from 1) of the values in a project file.
namespace projectline {
inline int seldrive(int mode) { return 3 * mode + 1; }
inline int seldir(int mode) { return 3 * mode + 2; }
inline int selfile(int mode) { return 3 * mode + 3; }
inline constexpr int nome = 19;
inline constexpr int provider = 20;
inline int slottrack(int slot) { return 3 * slot + 21; }
inline int slotimage(int slot) { return 3 * slot + 22; }
inline int slotsubtitle(int slot) { return 3 * slot + 23; }
inline constexpr int standard = 321;
inline int slotcolour(int slot) { return slot + 322; }
} // namespace projectline

// What a project read produced: the values of the first `lines` lines, and the failure that stopped it.
struct ProjectRead
{
    SavedState state;
    int lines = 0;       // lines read and accepted, 0..421
    int failure = 0;     // 0 when all 421 lines were read
    bool opened = false; // false when the file could not be opened: nothing was read

    bool has(int line) const { return lines >= line; }
};

// A number line: " 4 ", "-1 ", " 15 ".
QByteArray numberLine(qint16 value);

// The 421 lines of a project file, each ending in CR LF, in the Windows-1252 code page.
QByteArray encodeProject(const SavedState &state);
// Reads lines from bytes until all 421 are read or one is missing (62) or a number line does not parse (13, or 6
// when it is a number out of range). Values of lines not read keep the values of `previous`.
ProjectRead decodeProject(const QByteArray &bytes, const SavedState &previous);

// Writes the project file at exactly path (no ending added) through a temporary file; an existing file is
// replaced only when the new one is complete. Throws RuntimeError.
void writeproject(const QString &path, const SavedState &state);
// Reads the project file at path; an open failure gives opened = false and its code.
ProjectRead readproject(const QString &path, const SavedState &previous);

} // namespace corvala
