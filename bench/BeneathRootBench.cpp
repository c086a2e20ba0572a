// The cost of resolving stored names beneath a root (BeneathRoot: the root
// opened, then each folder below it without following links) next to the
// files layer's path calls that the file-share plug-in made before, on the
// operations each stored object costs: a temporary file created and renamed
// over the object (a commit), and a look-up of an object's facts.
//   cmake --build build-bench --target BeneathRootBench
//   build-bench/bin/BeneathRootBench --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true [--folder DIR]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "BeneathRoot.h"
#include "Files.h"
#include "Text.h"

namespace {

std::wstring g_root;

// A root with the folders of a cloud file's chunks and 1000 objects in them.
void MakeRoot(const char* parent) {
    std::string folder = std::string(parent) + "/beneath-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) std::abort();
    g_root = plat::FromUtf8(folder);
    if (plat::CreateDirectoryTree(g_root + L"\\vol\\dir\\file") != 0) std::abort();
    for (int i = 0; i < 1000; ++i) {
        std::unique_ptr<plat::IFile> f;
        if (plat::Fs().Open(g_root + L"\\vol\\dir\\file\\" + std::to_wstring(i),
                            plat::OpenMode::ReadWrite(plat::Disposition::CreateNew), &f) != 0)
            std::abort();
    }
}

const plat::OpenMode kCreate = plat::OpenMode::ReadWrite(plat::Disposition::CreateNew);

void BM_CommitByPath(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        const std::wstring folder = g_root + L"\\vol\\dir\\file\\";
        const std::wstring temp = folder + L".t" + std::to_wstring(n),
                           object = folder + L"p" + std::to_wstring(n % 500);
        std::unique_ptr<plat::IFile> f;
        if (plat::Fs().Open(temp, kCreate, &f) != 0) state.SkipWithError("open");
        f.reset();
        if (plat::Fs().Rename(temp, object, true) != 0) state.SkipWithError("rename");
        ++n;
    }
}

void BM_CommitBeneathRoot(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        const plat::BeneathRoot root(g_root);
        const std::wstring temp = L"vol\\dir\\file\\.b" + std::to_wstring(n);
        const std::wstring object = L"vol\\dir\\file\\b" + std::to_wstring(n % 500);
        std::unique_ptr<plat::IFile> f;
        if (root.Open(temp, kCreate, &f) != 0) state.SkipWithError("open");
        f.reset();
        if (root.Rename(temp, object, true) != 0) state.SkipWithError("rename");
        ++n;
    }
}

void BM_InfoByPath(benchmark::State& state) {
    int n = 0;
    plat::FileInfo info;
    for (auto _ : state) {
        if (plat::Fs().GetInfo(g_root + L"\\vol\\dir\\file\\" + std::to_wstring(n++ % 1000), &info) != 0)
            state.SkipWithError("info");
    }
}

void BM_InfoBeneathRoot(benchmark::State& state) {
    int n = 0;
    plat::FileInfo info;
    for (auto _ : state) {
        const plat::BeneathRoot root(g_root);
        if (root.GetInfo(L"vol\\dir\\file\\" + std::to_wstring(n++ % 1000), &info) != 0) state.SkipWithError("info");
    }
}

BENCHMARK(BM_CommitByPath);
BENCHMARK(BM_CommitBeneathRoot);
BENCHMARK(BM_InfoByPath);
BENCHMARK(BM_InfoBeneathRoot);

}  // namespace

int main(int argc, char** argv) {
    const char* parent = "/tmp";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--folder") parent = argv[i + 1];
    MakeRoot(parent);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
