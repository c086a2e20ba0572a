#include "Chunks/ChunkJob.h"

#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "Helpers/CloudHelpers.h"
#include "Log/GLLog.h"
#include "Metadata/INodeMetadataChild.h"

// ---- Latch ---------------------------------------------------------------------------

CCountdownEvent::CCountdownEvent(int32_t count) : m_initialCount(count), m_block(new uint8_t[128]()) {
    m_counter = new (m_block.get() + 64) std::atomic<int32_t>(count);
    m_set = count <= 0;
}

CCountdownEvent::~CCountdownEvent() { m_counter->~atomic<int32_t>(); }

void CCountdownEvent::Add() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_set = false;
    }
    m_counter->fetch_add(1);
}

void CCountdownEvent::Signal() {
    if (m_counter->fetch_sub(1) - 1 == 0) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_set = true;
        m_signalled.notify_all();
    }
}

void CCountdownEvent::Wait() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_signalled.wait(hold, [this] { return m_set; });
}

// ---- Busy chunks ---------------------------------------------------------------------

bool CBusyChunkSet::Contains(uint32_t chunk) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_chunks.count(chunk) != 0;
}

void CBusyChunkSet::Remove(uint32_t chunk) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_chunks.erase(chunk);
    }
    m_changed.notify_all();
}

size_t CBusyChunkSet::Size() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_chunks.size();
}

// ---- Worker pool ---------------------------------------------------------------------

namespace {

class ChunkWorkerPool {
public:
    explicit ChunkWorkerPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Work(); });
    }
    ~ChunkWorkerPool() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads) t.join();
    }
    void Submit(ChunkJobRoutine routine, ChunkJob* job) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_queue.emplace_back(routine, job);
        }
        m_wake.notify_one();
    }
    size_t Size() const { return m_threads.size(); }

private:
    void Work() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty()) return;  // stopping, and nothing left to run
            auto [routine, job] = m_queue.front();
            m_queue.pop_front();
            hold.unlock();
            routine(job);
            hold.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<std::pair<ChunkJobRoutine, ChunkJob*>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

std::mutex g_poolLock;
std::unique_ptr<ChunkWorkerPool> g_pool;
unsigned g_poolOverride = 0;

unsigned ConfiguredWorkers() {
    if (g_poolOverride) return g_poolOverride;
    unsigned cores = std::thread::hardware_concurrency();
    int configured = GetConfigInt(L"VTQ_CONFIG", L"ChunkThreads", 0);
    unsigned n = configured > 0 ? static_cast<unsigned>(configured) : (cores ? cores : 2);
    return n > 256 ? 256 : n;
}

ChunkWorkerPool& Pool() {
    std::lock_guard<std::mutex> hold(g_poolLock);
    if (!g_pool) g_pool = std::make_unique<ChunkWorkerPool>(ConfiguredWorkers());
    return *g_pool;
}

}  // namespace

unsigned ChunkWorkerCount() { return static_cast<unsigned>(Pool().Size()); }

void SetChunkWorkerCountForTests(unsigned n) {
    std::unique_ptr<ChunkWorkerPool> old;
    {
        std::lock_guard<std::mutex> hold(g_poolLock);
        g_poolOverride = n;
        old = std::move(g_pool);
    }
    old.reset();
}

// ---- Runner --------------------------------------------------------------------------

void RunChunkJobs(CINodeMetadataChild_V1* child, ChunkJobRoutine routine, const ChunkJobList& jobs) {
    CCountdownEvent done(static_cast<int32_t>(jobs.size()));
    std::map<uint32_t, ChunkJob*> pending;
    for (ChunkJob* job : jobs) {
        job->Done = &done;
        pending.emplace(job->ChunkNumber, job);
    }
    CBusyChunkSet& busy = child->BusyChunks();
    const bool single = jobs.size() == 1;
    std::unique_lock<std::mutex> hold(busy.m_lock);
    while (!pending.empty()) {
        bool started = false;
        for (auto it = pending.begin(); it != pending.end();) {
            if (busy.m_chunks.count(it->first)) {
                ++it;
                continue;
            }
            busy.m_chunks.insert(it->first);
            ChunkJob* job = it->second;
            it = pending.erase(it);
            started = true;
            if (single) {
                hold.unlock();
                routine(job);
                hold.lock();
            } else {
                Pool().Submit(routine, job);
            }
        }
        // Every pending chunk is busy in another batch of the file: wait until
        // one is released, at most a second per pass.
        if (!pending.empty() && !started) busy.m_changed.wait_for(hold, std::chrono::milliseconds(1000));
    }
    hold.unlock();
    done.Wait();
}
