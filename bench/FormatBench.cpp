// Format and FormatA on the conversions the system writes most (names, log
// lines, messages) next to snprintf into a buffer.
//
//   FormatBench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cwchar>

#include "Text.h"

namespace {

void BM_FormatName(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(plat::Format(L"\\~obj%06d.tmp", i++));
}
BENCHMARK(BM_FormatName);

void BM_SwprintfName(benchmark::State& state) {
    int i = 0;
    wchar_t buf[64];
    for (auto _ : state) {
        std::swprintf(buf, 64, L"\\~obj%06d.tmp", i++);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_SwprintfName);

void BM_FormatLogLine(benchmark::State& state) {
    unsigned long long i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(plat::FormatA("%s: session %I64u of %ls, block %u (0x%08x) done, %d%%",
                                               "MergeSessions", i++, L"C:\\Dest\\Backups", 4096u, 0xbeefu, 42));
}
BENCHMARK(BM_FormatLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
    unsigned long long i = 0;
    char buf[256];
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "%s: session %llu of %ls, block %u (0x%08x) done, %d%%", "MergeSessions", i++,
                      L"C:\\Dest\\Backups", 4096u, 0xbeefu, 42);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_SnprintfLogLine);

void BM_FormatWideMessage(benchmark::State& state) {
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(plat::Format(L"The file %s could not be opened (error %d, %S).",
                                              L"C:\\Dest\\S0000000001\\Volume.noxv", i++, "access denied"));
}
BENCHMARK(BM_FormatWideMessage);

}  // namespace

BENCHMARK_MAIN();
