#include "model/state_file.h"

#include <benchmark/benchmark.h>

using namespace corvala;

// Encoding and decoding a full init.txt.
static void BM_StateRoundTrip(benchmark::State &st)
{
    SavedState s = defaultState(QStringLiteral("/opt/corvala"));
    for (int i = 0; i < kSlots; ++i) {
        s.slottrack[i] = QStringLiteral("/home/user/music/track %1.wav").arg(i);
        s.slotimage[i] = QStringLiteral("/home/user/images/p%1.bmp").arg(i);
        s.slotsubtitle[i] = QStringLiteral("Track %1").arg(i);
    }
    for (auto _ : st) {
        const QByteArray bytes = encodeState(s);
        auto back = decodeState(bytes);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_StateRoundTrip);

BENCHMARK_MAIN();
