#include "Library/OperationGate.h"

#include <chrono>

bool OperationGate::Enter() {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_active;
    return m_open;
}

void OperationGate::Leave() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (--m_active == 0) m_idle.notify_all();
}

bool OperationGate::CloseAndWait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    m_open = false;
    return m_idle.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_active == 0; });
}

void OperationGate::WaitIdle() {
    std::unique_lock<std::mutex> hold(m_lock);
    m_idle.wait(hold, [this] { return m_active == 0; });
}

int32_t OperationGate::ActiveCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_active;
}
