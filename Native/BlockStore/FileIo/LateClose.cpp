#include "FileIo/LateClose.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <exception>
#include <thread>
#include <utility>

namespace {

struct LateCloses {
    std::mutex lock;
    std::condition_variable idle;
    size_t waiting = 0;
};

// Never destroyed: a closing thread may still end after the static objects.
LateCloses& State() {
    static auto* state = new LateCloses;
    return *state;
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
            std::lock_guard<std::mutex> hold(s.lock);
            if (--s.waiting == 0) s.idle.notify_all();
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the caller closes it.
        delete raw;
        std::lock_guard<std::mutex> hold(s.lock);
        if (--s.waiting == 0) s.idle.notify_all();
    }
}

void WaitForLateCloses() {
    LateCloses& s = State();
    std::unique_lock<std::mutex> held(s.lock);
    s.idle.wait(held, [&] { return s.waiting == 0; });
}
