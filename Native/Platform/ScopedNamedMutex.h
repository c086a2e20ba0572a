// A named mutex held for a scope: created (or opened when it exists), waited
// for without time-out, released when the holder goes. A mutex whose holder
// died counts as acquired: it is the waiter's now. Not copyable; one thread
// acquires and releases it, as the mutex itself requires. NamedMutexHold does
// the same for a mutex that its owner opened once and keeps.
#pragma once

#include <memory>
#include <string>

#include "Errors.h"
#include "KernelObjects.h"

namespace plat {

class ScopedNamedMutex {
public:
    ScopedNamedMutex() = default;
    ~ScopedNamedMutex() { Release(); }
    ScopedNamedMutex(const ScopedNamedMutex&) = delete;
    ScopedNamedMutex& operator=(const ScopedNamedMutex&) = delete;

    // Creates the mutex or opens it; 0 or the creation's error. *existed says
    // whether it was there already.
    DWORD Open(const std::wstring& name, bool* existed = nullptr) {
        return NamedMutex::Create(name, false, &mutex_, existed);
    }
    // Waits for the opened mutex (without time-out unless given one):
    // WAIT_OBJECT_0, or WAIT_ABANDONED when its holder died (held either way),
    // WAIT_TIMEOUT, else WAIT_FAILED with the last error set.
    DWORD Wait(DWORD timeoutMs = INFINITE) {
        if (!mutex_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        const DWORD w = mutex_->Wait(timeoutMs);
        held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
        return w;
    }
    // Open and Wait: 0 once held (at once when it is held already); else the
    // creation's error, or the wait's (ERROR_INVALID_HANDLE when it set none).
    DWORD Acquire(const std::wstring& name) {
        if (held_) return ERROR_SUCCESS;
        if (const DWORD rc = Open(name)) return rc;
        if (Wait() == WAIT_FAILED) {
            const DWORD rc = GetLastError();
            mutex_.reset();
            return rc ? rc : ERROR_INVALID_HANDLE;
        }
        return ERROR_SUCCESS;
    }
    // Gives the mutex back; false when it was not held (ERROR_NOT_OWNER) or
    // the release failed (the last error then says why).
    bool Release() {
        if (!held_) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        held_ = false;
        return mutex_->Release();
    }
    bool Held() const { return held_; }
    bool Opened() const { return mutex_ != nullptr; }

private:
    std::unique_ptr<NamedMutex> mutex_;
    bool held_ = false;
};

// Holds an opened mutex (not owned) from construction to the end of the
// scope, waiting without time-out; a null mutex, or a wait that fails, holds
// nothing and the scope runs unserialised.
class NamedMutexHold {
public:
    explicit NamedMutexHold(NamedMutex* mutex) : mutex_(mutex) {
        if (!mutex_) return;
        const DWORD w = mutex_->Wait(INFINITE);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) mutex_ = nullptr;
    }
    ~NamedMutexHold() {
        if (mutex_) (void)mutex_->Release();
    }
    NamedMutexHold(const NamedMutexHold&) = delete;
    NamedMutexHold& operator=(const NamedMutexHold&) = delete;

private:
    NamedMutex* mutex_;
};

}  // namespace plat
