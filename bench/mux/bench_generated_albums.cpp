// The generated albums of tests/mux/test_generated_albums at length: BM_GeneratedAlbums builds and
// checks albums of every format and standard drawn from seeds in turn, from CORVALA_TEST_SEED (else
// a fresh one, printed) on, CORVALA_GENERATED_ROUNDS rounds of six albums (default 25). Reports
// the seconds per album; the first album that fails stops the run with its seed, kind and message,
// to become a fixed row of the test.
#include "fixtures/test_seed.h"
#include "generated_album.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>

using namespace corvala::test;

namespace {

void BM_GeneratedAlbums(benchmark::State &state)
{
    quint32 seed = testSeed("generated albums");
    int albums = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int kind = 0; kind < kAlbumKinds; ++kind) {
            const GeneratedAlbum g = generateAlbum(seed, kind);
            Album a(g.sampleRate, g.bits, g.pal, g.tracks, g.detailed);
            const QString error = a.build(true);
            ++albums;
            if (!error.isEmpty()) {
                const QString what = QStringLiteral("seed %1, kind %2 (%3): %4").arg(seed).arg(kind).arg(g.text(), error);
                state.SkipWithError(qPrintable(what));
                std::fprintf(stderr, "%s\n", qPrintable(what));
                return;
            }
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        ++seed;
    }
    state.counters["albums"] = albums;
    state.counters["s_per_album"] = benchmark::Counter(double(albums), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    bool ok = false;
    const int rounds = qEnvironmentVariableIntValue("CORVALA_GENERATED_ROUNDS", &ok);
    benchmark::RegisterBenchmark("BM_GeneratedAlbums", BM_GeneratedAlbums)
        ->UseManualTime()->Iterations(ok && rounds > 0 ? rounds : 25)->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
