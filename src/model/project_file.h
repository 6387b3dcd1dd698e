#pragma once

#include "model/project_model.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace corvala {

inline constexpr int kProjectLines = 421;
// Longest value of a project line, in characters; a longer one is refused on reading (14).
inline constexpr qsizetype kMaxProjectValue = qsizetype(1) << 20;

// Reads up to n bytes at offset into buffer; returns the count (fewer only at the end).
using ProjectByteReader = std::function<qint64(qint64 offset, char *buffer, qint64 n)>;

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
// Reads lines from bytes until all 421 are read or one is missing (62), holds more than kMaxProjectValue
// characters (14) or is a number line that does not parse (13, or 6 when it is a number out of range).
// Values of lines not read keep the values of `previous`. Lines end at CR LF; in a file without any
// CR LF within the first kMaxProjectValue + 2 bytes, at LF.
ProjectRead decodeProject(const QByteArray &bytes, const SavedState &previous);
// The same over a file of the given length, read in small blocks.
ProjectRead decodeProject(const ProjectByteReader &read, qint64 length, const SavedState &previous);

// Writes the project file at exactly path (no ending added) through a temporary file; an existing file is
// replaced only when the new one is complete. Throws RuntimeError.
void writeproject(const QString &path, const SavedState &state);
// Bytes read between two calls of readproject's whileReading.
inline constexpr qint64 kReadTick = qint64(4) << 20;

// Reads the project file at path; an open failure gives opened = false and its code. whileReading, when
// given, is called after every kReadTick bytes, so that a window can repaint during a long read.
ProjectRead readproject(const QString &path, const SavedState &previous,
                        const std::function<void()> &whileReading = {});

} // namespace corvala
