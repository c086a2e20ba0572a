#include "ThreadMessages.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "ErrorResults.h"
#include "Errors.h"
#include "Process.h"

#pragma GCC visibility pop

namespace {

struct Queue {
    std::deque<MSG> messages;
};

std::mutex& Lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::condition_variable& Posted() {
    static std::condition_variable* cv = new std::condition_variable;
    return *cv;
}
// Every thread's queue by id; an entry lives while its thread does.
std::map<DWORD, std::shared_ptr<Queue>>& Queues() {
    static auto* queues = new std::map<DWORD, std::shared_ptr<Queue>>;
    return *queues;
}

// Removes the thread's queue when the thread ends.
struct QueueOwner {
    DWORD id = 0;
    ~QueueOwner() {
        if (!id) return;
        std::lock_guard<std::mutex> guard(Lock());
        Queues().erase(id);
    }
};

std::shared_ptr<Queue> OwnQueue() {
    thread_local QueueOwner owner;
    const DWORD id = GetCurrentThreadId();
    auto& queues = Queues();
    auto it = queues.find(id);
    if (it == queues.end()) it = queues.emplace(id, std::make_shared<Queue>()).first;
    owner.id = id;
    return it->second;
}

bool InRange(const MSG& m, UINT first, UINT last) {
    return (first == 0 && last == 0) || (m.message >= first && m.message <= last);
}

bool Take(Queue& q, MSG* msg, UINT first, UINT last, bool remove) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!InRange(*it, first, last)) continue;
        if (msg) *msg = *it;
        if (remove) q.messages.erase(it);
        return true;
    }
    return false;
}

}  // namespace

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(Lock());
    auto it = Queues().find(threadId);
    if (it == Queues().end()) return plat::FailWith(ERROR_INVALID_THREAD_ID);
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    it->second->messages.push_back(
        MSG{nullptr, message, wParam, lParam,
            static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count())});
    Posted().notify_all();
    return TRUE;
}

BOOL PeekMessageW(MSG* msg, void*, UINT first, UINT last, UINT remove) {
    std::lock_guard<std::mutex> guard(Lock());
    auto q = OwnQueue();
    return Take(*q, msg, first, last, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL GetMessageW(MSG* msg, void*, UINT first, UINT last) {
    std::unique_lock<std::mutex> guard(Lock());
    auto q = OwnQueue();
    MSG m{};
    Posted().wait(guard, [&] { return Take(*q, &m, first, last, true); });
    if (msg) *msg = m;
    return m.message == WM_QUIT ? FALSE : TRUE;
}
