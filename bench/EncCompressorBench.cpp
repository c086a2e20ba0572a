// Encode throughput of the compression and encryption worker pool: 64 KiB
// image blocks of one corpus, encoded 32 at a time as the native image's
// writes encode whole blocks (EncodeBlocks), zlib level 9 or the LZ coder,
// with and without AES, for 1 to 8 workers. The corpus is the file named by NOX_BENCH_CORPUS
// (run_pool_bench.py makes it and times pigz on the same bytes), or, without
// it, 64 MiB of files under /usr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BlockIo/EncCompressor.h"

namespace {

constexpr size_t kBlock = 65536;
constexpr size_t kCorpusBytes = 64u << 20;

std::vector<BYTE> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a system disk holds: programs, libraries, text; in a fixed order.
std::vector<BYTE> UsrCorpus() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const char* root : {"/usr/lib", "/usr/share", "/usr/bin"}) {
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<BYTE> corpus;
    for (const auto& f : files) {
        if (corpus.size() >= kCorpusBytes) break;
        const auto bytes = ReadFile(f);
        corpus.insert(corpus.end(), bytes.begin(),
                      bytes.begin() + std::min(bytes.size(), kCorpusBytes - corpus.size()));
    }
    return corpus;
}

const std::vector<BYTE>& Corpus() {
    static const std::vector<BYTE> corpus = [] {
        const char* path = std::getenv("NOX_BENCH_CORPUS");
        std::vector<BYTE> c = path && *path ? ReadFile(path) : UsrCorpus();
        c.resize(c.size() / kBlock * kBlock);
        return c;
    }();
    return corpus;
}

// args: workers, level (9 zlib, 1 LZ), AES (0 or 1)
void BM_PoolEncode(benchmark::State& state) {
    const DWORD workers = static_cast<DWORD>(state.range(0));
    const DWORD level = static_cast<DWORD>(state.range(1));
    const bool aes = state.range(2) != 0;
    const auto& corpus = Corpus();
    if (corpus.empty()) {
        state.SkipWithError("no corpus");
        return;
    }
    CMultipleThreadEncCompressor pool(workers);
    if (!pool.InitCom(level)) {
        state.SkipWithError("InitCom failed");
        return;
    }
    if (aes) {
        ENC_INFO info{};
        const char16_t pass[] = u"Benchmark#1";
        std::memcpy(info.wszPassword, pass, sizeof(pass));
        info.usEncType = 1;
        info.ucEncAlg = 3;
        if (!pool.InitEnc(info, L"sfx")) {
            state.SkipWithError("InitEnc failed");
            return;
        }
    }
    constexpr DWORD kBatch = 32;
    constexpr size_t kSlot = kBlock + 8 * 16 + 1024;
    std::vector<BYTE> payloads(kSlot * kBatch);
    std::vector<BYTE*> dests(kBatch);
    for (DWORD i = 0; i < kBatch; ++i) dests[i] = payloads.data() + i * kSlot;
    DWORD lengths[kBatch];
    bool ok[kBatch];
    uint64_t stored = 0;
    for (auto _ : state) {
        stored = 0;
        for (size_t off = 0; off < corpus.size(); off += kBatch * kBlock) {
            const DWORD count = static_cast<DWORD>(std::min<size_t>(kBatch, (corpus.size() - off) / kBlock));
            std::fill(lengths, lengths + count, static_cast<DWORD>(kSlot));
            pool.EncodeBlocks(corpus.data() + off, kBlock, count, dests.data(), lengths, ok);
            for (DWORD i = 0; i < count; ++i) {
                if (!ok[i]) {
                    state.SkipWithError("EncodeBlocks failed");
                    return;
                }
                stored += lengths[i];
            }
            benchmark::DoNotOptimize(payloads.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
    state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(corpus.size());
    state.counters["workers"] = workers;
}

void Args(benchmark::internal::Benchmark* b) {
    for (int level : {9, 1}) {
        for (int aes : {0, 1}) {
            for (int workers = 1; workers <= 8; ++workers) b->Args({workers, level, aes});
        }
    }
}

}  // namespace

BENCHMARK(BM_PoolEncode)
    ->ArgNames({"workers", "level", "aes"})
    ->Apply(Args)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
