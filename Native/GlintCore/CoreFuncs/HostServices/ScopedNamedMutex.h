// A named mutex held for a scope by the host services.
#pragma once

#include <memory>

#include "Errors.h"
#include "KernelObjects.h"

// Holds a named mutex (created, or opened when it exists) from Acquire to
// destruction.
class ScopedNamedMutex {
public:
    ScopedNamedMutex() = default;
    ScopedNamedMutex(const ScopedNamedMutex&) = delete;
    ScopedNamedMutex& operator=(const ScopedNamedMutex&) = delete;

    // 0 once held; else the creation's error, or when the wait fails
    // ERROR_INVALID_HANDLE, or with reportWaitError the wait's own error
    // (ERROR_INVALID_HANDLE when it set none).
    DWORD Acquire(const wchar_t* name, bool reportWaitError = false) {
        DWORD rc = plat::NamedMutex::Create(name, false, &mutex_);
        if (rc) return rc;
        const DWORD w = mutex_->Wait(INFINITE);
        if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) {  // abandoned: its holder died, it is ours now
            mutex_.reset();
            return (reportWaitError && GetLastError()) ? GetLastError() : ERROR_INVALID_HANDLE;
        }
        held_ = true;
        return ERROR_SUCCESS;
    }
    ~ScopedNamedMutex() {
        if (held_) mutex_->Release();
    }

private:
    std::unique_ptr<plat::NamedMutex> mutex_;
    bool held_ = false;
};
