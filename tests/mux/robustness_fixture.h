#pragma once
// What the robustness tests share: stand-ins for tools, runs of corvala-mux in text mode, and what a
// destination holds.

#include "fixtures/temp_folder.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace corvala::test {

// A stand-in for tool in dir/bin that notes its process id and hangs; the file that holds the id.
QString hangingTool(const TempFolder &dir, const QString &tool);

// name -> content of the disc files in folder.
QMap<QString, QByteArray> discFiles(const QString &folder);

// Entries that corvala-mux leaves only while it runs: work folders and the lock.
QStringList debris(const QString &folder);

// Writes a disc of placeholder files into folder (made if need be); name -> content.
QMap<QString, QByteArray> writeOldDisc(const QString &folder);

// Waits for a process that is not ours to end: true once it has, false when it still runs after a minute.
bool waitGone(pid_t pid);

// A 24-bit WAVE_FORMAT_EXTENSIBLE file as sox and ffmpeg write it.
QByteArray extensibleWav(int rate, qint64 frames, int validBits = 24, quint8 guidFirst = 1);

// One short subtitled track: every tool runs. The WAV is extensible, as today's tools write it.
QString writeSmallProject(const TempFolder &dir, const QString &destination, double seconds = 1.0,
                          const QString &name = "script.96k");

// The environment of a run: offscreen, toolsFirst ahead of PATH, the stall timeout in seconds when given.
QProcessEnvironment muxEnvironment(const QString &toolsFirst = {}, const QString &stallSeconds = {});

// Starts corvala-mux on script in text mode.
void startMux(QProcess &p, const QString &script, const QProcessEnvironment &env = muxEnvironment());

// What p has written to its standard output and error since last read.
QString output(QProcess &p);

} // namespace corvala::test
