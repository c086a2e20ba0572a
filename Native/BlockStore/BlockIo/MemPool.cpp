#include "MemPool.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

// Pools are never destroyed: VHD disks of any thread may hold their buffers
// until the process ends.
std::mutex& PoolsLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::vector<GlobalMemPool*>& Pools() {
    static auto* pools = new std::vector<GlobalMemPool*>;
    return *pools;
}

}  // namespace

GlobalMemPool* GetGlobalMemPool(DWORD bufferLength) {
    std::lock_guard<std::mutex> guard(PoolsLock());
    GlobalMemPool* best = nullptr;
    for (GlobalMemPool* pool : Pools()) {
        if (pool->PayloadSize() >= bufferLength && (!best || pool->PayloadSize() < best->PayloadSize())) best = pool;
    }
    if (best) return best;

    auto* pool = new (std::nothrow) GlobalMemPool;
    if (!pool) return nullptr;
    if (!pool->Init(kGlobalMemPoolBuffers, bufferLength)) {
        delete pool;
        return nullptr;
    }
    Pools().push_back(pool);
    return pool;
}
