#include "RunTogether.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#pragma GCC visibility pop

namespace plat {

DWORD RunTogether(size_t count, const std::function<DWORD(size_t)>& step) {
    constexpr size_t kMaxThreads = 8;
    return RunTogether(count, kMaxThreads, step);
}

DWORD RunTogether(size_t count, size_t threads, const std::function<DWORD(size_t)>& step) {
    std::atomic<size_t> next{0};
    std::atomic<DWORD> first{ERROR_SUCCESS};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            const DWORD error = step(i);
            DWORD none = ERROR_SUCCESS;
            if (error != ERROR_SUCCESS) first.compare_exchange_strong(none, error);
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (size_t t = 1; t < std::min(count, threads); ++t) helpers.emplace_back(work);
    } catch (...) {
        // Fewer helpers: the calling thread does the rest.
    }
    work();
    for (std::thread& t : helpers) t.join();
    return first.load();
}

}  // namespace plat
