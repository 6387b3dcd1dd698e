/*
 * Times the encoding and decoding of a saved state in memory, and the reading of project files
 * from disk, both a full one and a huge one that must be refused. Each benchmark prepares its data
 * before its loop, so only the calls under test are timed.
 */
#include "model/project_file.h"
#include "model/state_file.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

using namespace corvala;

namespace {

SavedState fullState()
{
    // Starts from the defaults and fills three texts in every slot, with the slot number in each;
    // slot 7 gets "track 7.wav", "p7.bmp" and "Track 7".
    SavedState s = defaultState(QStringLiteral("/opt/corvala"));
    for (int i = 0; i < kSlots; ++i) {
        s.slottrack[i] = QStringLiteral("/home/user/music/track %1.wav").arg(i);
        s.slotimage[i] = QStringLiteral("/home/user/images/p%1.bmp").arg(i);
        s.slotsubtitle[i] = QStringLiteral("Track %1").arg(i);
    }
    return s;
}

} // namespace

// Encoding and decoding a full init.txt.
static void BM_StateRoundTrip(benchmark::State &st)
{
    const SavedState s = fullState();
    for (auto _ : st) {
        const QByteArray bytes = encodeState(s);
        auto back = decodeState(bytes);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_StateRoundTrip);

// Reading a full project file from disk through the small line buffer.
static void BM_ProjectRead(benchmark::State &st)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.96k"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(encodeProject(fullState())) < 0)
        st.SkipWithError("cannot write the project file");
    // Closing flushes QFile's write buffer; without it readproject could find a file cut short.
    f.close();
    const SavedState previous = defaultState(QStringLiteral("/x"));
    for (auto _ : st)
        benchmark::DoNotOptimize(readproject(path, previous));
}
BENCHMARK(BM_ProjectRead)->Unit(benchmark::kMicrosecond);

// A sparse 64 GiB file without line ends: refused (14) after a bounded read; goal: well under a second.
static void BM_ProjectReadHugeFile(benchmark::State &st)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("huge.96k"));
    QFile f(path);
    // resize sets the length without writing data, and the unwritten range reads as zero bytes, so
    // no newline turns up. The cast matters: 64 << 30 is 68,719,476,736, too big for a 32-bit int.
    if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(64) << 30))
        st.SkipWithError("cannot make the sparse file");
    f.close();
    const SavedState previous = defaultState(QStringLiteral("/x"));
    for (auto _ : st) {
        const ProjectRead r = readproject(path, previous);
        // Checked on each pass, so that a quick return for another reason is not reported as a
        // good time.
        if (r.failure != 14)
            st.SkipWithError("not refused with 14");
    }
}
BENCHMARK(BM_ProjectReadHugeFile)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
