// CMutexLockWin32: a reference-counted lock over a named mutex. "Global\"
// names serialise callers machine-wide, across processes.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "KernelObjects.h"
#include "WinTypes.h"

constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);

class ISimpleUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
    virtual HRESULT Create() = 0;
    virtual HRESULT Close() = 0;

protected:
    virtual ~ISimpleUnknown() = default;
};

class IMutextLock : public ISimpleUnknown {
public:
    // 0 once the mutex is held; E_FAIL when the time-out passed first.
    virtual HRESULT Lock(DWORD timeoutMs) = 0;
    virtual HRESULT Unlock() = 0;
};

class CMutexLockWin32 : public IMutextLock {
public:
    CMutexLockWin32(std::wstring name, DWORD access) : name_(std::move(name)), access_(access) {}
    CMutexLockWin32(const CMutexLockWin32&) = delete;
    CMutexLockWin32& operator=(const CMutexLockWin32&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** object) override;
    ULONG AddRef() override;
    // Destroys the object when the count reaches 0.
    ULONG Release() override;
    // Creates the mutex, or opens it when it exists (also 0).
    HRESULT Create() override;
    HRESULT Close() override;
    HRESULT Lock(DWORD timeoutMs) override;
    HRESULT Unlock() override;

protected:
    ~CMutexLockWin32() override;

private:
    std::wstring name_;
    [[maybe_unused]] DWORD access_;  // kept, not used when the mutex is made
    std::atomic<LONG> refs_{0};
    std::unique_ptr<plat::NamedMutex> mutex_;
};

// Makes a lock object holding one reference for the caller; with create set
// it also creates the mutex (a failure releases the object and is returned).
// 0, E_OUTOFMEMORY or the creation's HRESULT.
HRESULT CreateInstanceMutexLockWin32(const std::wstring& name, DWORD access, IMutextLock** lock, BOOL create);
