// Data chunk searches of the WAV check and of the script's audio size over a 2 GiB file whose
// data chunk sits at the end behind 8-byte empty chunks (the longest walk there is), against one
// plain sequential read of the same file; and the rendering and saving of 99 subtitle bitmaps.
#include "create/muxman_script.h"
#include "create/subtitle_bitmaps.h"
#include "create/tag_search.h"
#include "model/project_model.h"
#include "platform/file_io.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <memory>

using namespace corvala;

namespace {

constexpr qint64 kBigFile = qint64(2) << 30;

// One sequential read of the whole file in 1 MiB blocks: the yardstick.
qint64 readOnce(const QString &path)
{
    InputFile file(path);
    QByteArray buffer(qint64(1) << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (qint64 got; (got = file.readAt(total, buffer.data(), buffer.size())) > 0;)
        total += got;
    return total;
}

// A sparse 2 GiB file in the benchmark's own temporary folder, removed at exit.
struct BigFile
{
    QTemporaryDir dir;
    QString path;
    BigFile()
    {
        path = dir.filePath(QStringLiteral("big.wav"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(kBigFile))
            return;
        f.seek(0);
        f.write("RIFF\xf8\xff\xff\x7fWAVE", 12);
        // Zero bytes read as empty chunks: the walk steps 8 bytes at a time up to here.
        f.seek(kBigFile - 20);
        f.write("data\x0c\0\0\0", 8);
        f.close();
        readOnce(path); // the first read of a fresh sparse file is far slower than any later one
    }
};

BigFile &bigFile()
{
    static BigFile file;
    return file;
}

qint64 checkwaveSearch(const QString &path)
{
    InputFile file(path);
    return findDataChunk(file, 35, file.size() - 5);
}

double seconds(const std::function<void()> &f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadOnce(benchmark::State &st)
{
    const QString path = bigFile().path;
    for (auto _ : st)
        benchmark::DoNotOptimize(readOnce(path));
    st.SetBytesProcessed(st.iterations() * kBigFile);
}

void BM_CheckwaveDataChunk(benchmark::State &st)
{
    const QString path = bigFile().path;
    for (auto _ : st)
        benchmark::DoNotOptimize(checkwaveSearch(path));
    st.SetBytesProcessed(st.iterations() * kBigFile);
}

void BM_AudioSizeDataChunk(benchmark::State &st)
{
    const QString path = bigFile().path;
    for (auto _ : st)
        benchmark::DoNotOptimize(audioSize(path));
    st.SetBytesProcessed(st.iterations() * kBigFile);
}

// Search time over read time, measured side by side; goal: at most 1.2.
void BM_SearchOverReadRatio(benchmark::State &st)
{
    const QString path = bigFile().path;
    double read = 0, check = 0, size = 0;
    for (auto _ : st) {
        read += seconds([&] { benchmark::DoNotOptimize(readOnce(path)); });
        check += seconds([&] { benchmark::DoNotOptimize(checkwaveSearch(path)); });
        size += seconds([&] { benchmark::DoNotOptimize(audioSize(path)); });
    }
    st.counters["checkwave_ratio"] = check / read;
    st.counters["audio_size_ratio"] = size / read;
}

// The walk's own pace where no zero run can be skipped: 256 MiB of empty "JUNK" chunks in memory,
// 8 bytes apart, before the data chunk.
void BM_WalkTinyChunksInMemory(benchmark::State &st)
{
    constexpr qsizetype kSize = qsizetype(256) << 20;
    QByteArray bytes(kSize, Qt::Uninitialized);
    std::memcpy(bytes.data(), "RIFF\0\0\0\0WAVE", 12);
    for (qsizetype at = 12; at + 8 <= kSize; at += 8)
        std::memcpy(bytes.data() + at, "JUNK\0\0\0\0", 8);
    std::memcpy(bytes.data() + kSize - 12, "data\0\0\0\0", 8);
    for (auto _ : st)
        benchmark::DoNotOptimize(findDataChunk(memoryReader(bytes), kSize, 35, kSize - 5));
    st.SetBytesProcessed(st.iterations() * kSize);
}

// 99 subtitles drawn and saved as bitmaps; goal: under 2 s in all.
void BM_SaveSubtitleBitmaps(benchmark::State &st)
{
    QTemporaryDir dir;
    ProjectModel model;
    for (int s = 0; s < 99; ++s)
        model.slotsubtitle[s] = QStringLiteral("Track %1 - Allegro ma non troppo").arg(s + 1);
    const QString folder = dir.path() + QStringLiteral("/");
    for (auto _ : st)
        saveSubtitleBitmaps(model, 99, folder, kPalHeight);
}

} // namespace

BENCHMARK(BM_ReadOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckwaveDataChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioSizeDataChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOverReadRatio)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WalkTinyChunksInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveSubtitleBitmaps)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // fonts for the bitmaps
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
