#include "Module/MutexLock.h"

#include <new>

#include "Errors.h"
#include "Module/ModuleBase.h"

HRESULT CMutexLockWin32::QueryInterface(const GUID& /*iid*/, void** /*object*/) { return E_NOTIMPL; }

ULONG CMutexLockWin32::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CMutexLockWin32::Release() {
    LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT CMutexLockWin32::Create() {
    DWORD rc = plat::NamedMutex::Create(name_, false, &mutex_);
    if (rc != ERROR_SUCCESS) {
        mutex_.reset();
        return HResultOf(rc);
    }
    return S_OK;
}

HRESULT CMutexLockWin32::Close() {
    mutex_.reset();
    return S_OK;
}

HRESULT CMutexLockWin32::Lock(DWORD timeoutMs) {
    if (!mutex_) return HResultOf(ERROR_INVALID_HANDLE);
    DWORD w = mutex_->Wait(timeoutMs);
    // An abandoned mutex is held all the same: its last owner died.
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return S_OK;
    if (w == WAIT_TIMEOUT) return E_FAIL;
    DWORD err = GetLastError();
    return err != 0 ? HResultOf(err) : E_FAIL;
}

HRESULT CMutexLockWin32::Unlock() {
    if (!mutex_) return HResultOf(ERROR_INVALID_HANDLE);
    if (!mutex_->Release()) return HResultOf(ERROR_NOT_OWNER);
    return S_OK;
}

CMutexLockWin32::~CMutexLockWin32() { Close(); }

HRESULT CreateInstanceMutexLockWin32(const std::wstring& name, DWORD access, IMutextLock** lock, BOOL create) {
    if (!lock) return E_INVALIDARG;
    *lock = nullptr;
    auto* obj = new (std::nothrow) CMutexLockWin32(name, access);
    if (!obj) return E_OUTOFMEMORY;
    obj->AddRef();
    if (create) {
        HRESULT hr = obj->Create();
        if (hr != S_OK) {
            obj->Release();
            return hr;
        }
    }
    *lock = obj;
    return S_OK;
}
