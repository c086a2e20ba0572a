#include "Chunks/ChunkJob.h"

#include <chrono>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "Globals/CloudGlobals.h"
#include "Helpers/CloudHelpers.h"
#include "Log/GLLog.h"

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

// ---- Workers --------------------------------------------------------------------------

namespace {

std::mutex g_workerLock;
unsigned g_workerOverride = 0;
unsigned g_workerCount = 0;

// The jobs of one batch whose chunks were free, run by the batch's workers.
class BatchWorkers {
public:
    BatchWorkers(ChunkJobRoutine routine, unsigned threads) : m_routine(routine), m_threads(threads) {}
    ~BatchWorkers() { Finish(); }
    void Submit(ChunkJob* job) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_queue.push_back(job);
            // One more worker while the bound allows and none is idle.
            if (m_idle == 0 && m_workers.size() < m_threads) m_workers.emplace_back([this] { Work(); });
        }
        m_wake.notify_one();
    }
    // No more jobs: the workers end once the queue is empty.
    void Finish() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_closed = true;
        }
        m_wake.notify_all();
        for (auto& t : m_workers) t.join();
        m_workers.clear();
    }

private:
    void Work() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            ++m_idle;
            m_wake.wait(hold, [this] { return m_closed || !m_queue.empty(); });
            --m_idle;
            if (m_queue.empty()) return;
            ChunkJob* job = m_queue.front();
            m_queue.pop_front();
            hold.unlock();
            m_routine(job);
            hold.lock();
        }
    }

    ChunkJobRoutine m_routine;
    const unsigned m_threads;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<ChunkJob*> m_queue;
    std::vector<std::thread> m_workers;
    unsigned m_idle = 0;
    bool m_closed = false;
};

}  // namespace

unsigned ChunkWorkerCount() {
    std::lock_guard<std::mutex> hold(g_workerLock);
    if (g_workerOverride) return g_workerOverride;
    if (!g_workerCount) {
        unsigned cores = std::thread::hardware_concurrency();
        int configured = GetConfigInt(L"VTQ_CONFIG", L"ChunkThreads", 0);
        unsigned n = configured > 0 ? static_cast<unsigned>(configured) : (cores ? cores : 2);
        g_workerCount = n > 256 ? 256 : n;
    }
    return g_workerCount;
}

void SetChunkWorkerCountForTests(unsigned n) {
    std::lock_guard<std::mutex> hold(g_workerLock);
    g_workerOverride = n;
}

// ---- Runner --------------------------------------------------------------------------

void RunChunkJobs(CBusyChunkSet& busy, ChunkJobRoutine routine, const ChunkJobList& jobs) {
    CCountdownEvent done(static_cast<int32_t>(jobs.size()));
    std::map<uint32_t, ChunkJob*> pending;
    for (ChunkJob* job : jobs) {
        job->Done = &done;
        pending.emplace(job->ChunkNumber, job);
    }
    const bool single = jobs.size() == 1;
    BatchWorkers workers(routine, single ? 0 : ChunkWorkerCount());
    std::unique_lock<std::mutex> hold(busy.m_lock);
    // A batch holds its chunks until all its jobs have ended, so it takes
    // them in ascending order and never a higher one while a lower one is
    // busy: two batches of one file with overlapping ranges (two readers of
    // one file, a reader and a writer) then never each hold a chunk the
    // other waits for.
    while (!pending.empty()) {
        auto it = pending.begin();
        if (busy.m_chunks.count(it->first)) {
            // The lowest chunk left is busy in another batch of the file: wait
            // until a chunk is released, at most a second per pass.
            busy.m_changed.wait_for(hold, std::chrono::milliseconds(1000));
            continue;
        }
        busy.m_chunks.insert(it->first);
        ChunkJob* job = it->second;
        pending.erase(it);
        if (single) {
            hold.unlock();
            routine(job);
            hold.lock();
        } else {
            workers.Submit(job);
        }
    }
    hold.unlock();
    done.Wait();
    workers.Finish();
}
