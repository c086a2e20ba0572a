#include "FileIo/LateClose.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Module.h"

namespace {

struct LateCloses {
    std::mutex lock;
    std::condition_variable idle;
    size_t waiting = 0;
};

// Never destroyed: a closing thread may still end after the static objects.
// For the same reason this library stays mapped once it has closed late: a
// caller that unloads it right after a merge leaves the thread its code.
LateCloses& State() {
    static auto* state = [] {
        plat::KeepModuleOfAddressLoaded(reinterpret_cast<const void*>(&CloseLater));
        return new LateCloses;
    }();
    return *state;
}

void Closed(LateCloses& s) {
    std::lock_guard<std::mutex> hold(s.lock);
    if (--s.waiting == 0) s.idle.notify_all();
}

}  // namespace

void CloseLater(std::unique_ptr<plat::IFile> file) {
    if (!file) return;
    LateCloses& s = State();
    bool taken = false;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        taken = s.waiting < kLateCloseMaxWaiting;
        if (taken) ++s.waiting;
    }
    if (!taken) return;  // file closes here, on the way out
    plat::IFile* raw = file.release();
    try {
        std::thread([raw, &s] {
            delete raw;
            Closed(s);
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the caller closes it.
        delete raw;
        Closed(s);
    }
}

void WaitForLateCloses() {
    LateCloses& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    s.idle.wait(held, [&] { return s.waiting == 0; });
}
