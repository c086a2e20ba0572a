#include "LateClose.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Module.h"

namespace plat {
namespace {

struct LateCloses {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::vector<std::unique_ptr<IFile>> waiting;
    size_t closing = 0;    // taken by the thread, not yet closed
    bool started = false;  // the closing thread runs
};

std::atomic<LateCloses*> g_state{nullptr};

// A forked child has only the thread that forked: the closing thread, and
// what its lock and wake-ups were in the middle of, stayed in the parent. The
// child starts from a state of its own; the parent's copy is left alone (its
// waiting files close when the child ends or runs another program).
void FreshStateInChild() { g_state.store(new LateCloses, std::memory_order_release); }

// Never destroyed: the closing thread may still run after the static objects
// end. For the same reason this library stays mapped once it has closed late.
LateCloses& State() {
    static const bool ready = [] {
        KeepModuleOfAddressLoaded(reinterpret_cast<const void*>(&CloseLater));
        g_state.store(new LateCloses, std::memory_order_release);
        ::pthread_atfork(nullptr, nullptr, &FreshStateInChild);
        return true;
    }();
    (void)ready;
    return *g_state.load(std::memory_order_acquire);
}

void CloseWaiting(LateCloses* s) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        s->wake.wait(held, [&] { return !s->waiting.empty(); });
        std::vector<std::unique_ptr<IFile>> batch;
        batch.swap(s->waiting);
        s->closing = batch.size();
        held.unlock();
        batch.clear();
        held.lock();
        s->closing = 0;
        if (s->waiting.empty()) s->idle.notify_all();
    }
}

}  // namespace

void CloseLater(std::unique_ptr<IFile> file) {
    if (!file) return;
    LateCloses& s = State();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.started) {
            try {
                std::thread(CloseWaiting, &s).detach();
                s.started = true;
            } catch (const std::exception&) {
                return;  // no thread to be had: file closes here, on the way out
            }
        }
        if (s.waiting.size() + s.closing >= kLateCloseMaxWaiting) return;  // closed here
        s.waiting.push_back(std::move(file));
    }
    s.wake.notify_one();
}

void WaitForLateCloses() {
    LateCloses& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    if (!s.started) return;
    s.idle.wait(held, [&] { return s.waiting.empty() && s.closing == 0; });
}

}  // namespace plat
