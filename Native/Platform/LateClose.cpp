#include "LateClose.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Module.h"

namespace plat {
namespace {

struct LateCloses {
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::unique_ptr<IFile>> waiting;
    size_t closing = 0;  // taken by the thread, not yet closed
    pid_t threadOf = 0;  // the process whose closing thread runs
};

// Never destroyed: the closing thread may still run after the static objects
// end. For the same reason this library stays mapped once it has closed late.
LateCloses& State() {
    static auto* state = [] {
        KeepModuleOfAddressLoaded(reinterpret_cast<const void*>(&CloseLater));
        return new LateCloses;
    }();
    return *state;
}

void CloseWaiting(LateCloses* s) {
    std::unique_lock<std::mutex> held(s->lock);
    for (;;) {
        s->wake.wait(held, [&] { return !s->waiting.empty(); });
        std::deque<std::unique_ptr<IFile>> batch;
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
        const pid_t self = ::getpid();
        if (s.threadOf != self) {
            // First use in this process: what a parent's thread had taken is
            // not this process's to wait for.
            s.waiting.clear();
            s.closing = 0;
            try {
                std::thread(CloseWaiting, &s).detach();
                s.threadOf = self;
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
    if (s.threadOf != ::getpid()) return;
    s.idle.wait(held, [&] { return s.waiting.empty() && s.closing == 0; });
}

}  // namespace plat
