// OperationGate: lets a shutdown wait for the calls running behind it. A call
// Enters (told whether the gate is still open) and always Leaves; the closer
// closes the gate for good and waits for the running calls.
//
// Enter, Leave and the waits agree under one lock: a call that entered before
// the close is waited for, one that enters after it is told the gate is
// closed.
//
// THREAD SAFETY: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class OperationGate {
public:
    OperationGate() = default;
    OperationGate(const OperationGate&) = delete;
    OperationGate& operator=(const OperationGate&) = delete;

    // Counts the call; true while the gate is open. Leave follows in both cases.
    bool Enter();
    void Leave();
    // Closes the gate and waits up to timeoutMs for the calls inside: true
    // when none is left.
    bool CloseAndWait(uint32_t timeoutMs);
    // Waits without limit until no call is inside.
    void WaitIdle();
    int32_t ActiveCount();

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    int32_t m_active = 0;
    bool m_open = true;
};

// Enters a gate for a scope.
class GateCall {
public:
    explicit GateCall(OperationGate& gate) : m_gate(gate), m_open(gate.Enter()) {}
    ~GateCall() { m_gate.Leave(); }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;
    bool Open() const { return m_open; }

private:
    OperationGate& m_gate;
    bool m_open;
};
