#pragma once

#include "model/project_model.h"

#include <QByteArray>

#include <optional>

namespace corvala {

inline constexpr qsizetype kStateFileSize = 82324;
inline constexpr qsizetype kTextRecord = 256;
inline constexpr qsizetype kNumberRecord = 4;

// Path of init.txt: in the program folder, or in the configuration folder when that is read-only.
QString stateFilePath(const QString &programFolder);

// The fixed-width records of init.txt, 82,324 bytes.
QByteArray encodeState(const SavedState &state, bool *lossy = nullptr);
// Reads the records from the start of bytes; nothing when a record is short or a number does not parse.
std::optional<SavedState> decodeState(const QByteArray &bytes);

// Writes init.txt through a temporary file; the previous file stays when this fails (throws RuntimeError).
void savestate(const QString &programFolder, const SavedState &state);
// Reads init.txt; nothing on any failure.
std::optional<SavedState> restorestate(const QString &programFolder);

// A number record: decimal digits, '-' in front of a negative value, space padded.
QByteArray numberRecord(qint16 value);
// Parses a 16-bit signed decimal with spaces around it.
std::optional<qint16> parseNumber16(const QString &text);

} // namespace corvala
