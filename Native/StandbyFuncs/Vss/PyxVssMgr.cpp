#include "Vss/PyxVssMgr.h"

#include <mutex>
#include <new>

#include "Errors.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Module/MutexLock.h"
#include "Text.h"
#include "Time.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kInvalidGuidText = static_cast<HRESULT>(0x800401F3u);  // CO_E_CLASSSTRING

PauseHook RetryPause;

HRESULT LastErrorHr() { return static_cast<HRESULT>(GetLastError()); }

}  // namespace

void SetVssRetryPauseForTesting(std::function<void(DWORD)> pause) { RetryPause.Set(std::move(pause)); }

HRESULT convstr2guid(const std::wstring& text, GUID* guid) {
    // The braced form only: "{" 8-4-4-4-12 hexadecimal digits "}".
    bool ok = text.size() == 38 && text.front() == L'{' && text.back() == L'}';
    for (size_t i = 1; ok && i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        ok = dash ? text[i] == L'-' : std::iswxdigit(text[i]) != 0;
    }
    if (!ok) {
        GetModuleLog().Log(kLogError, static_cast<DWORD>(kInvalidGuidText),
                           L"ERROR: The string '%s' is not formatted as a GUID!, rc = 0x%X", text.c_str(),
                           static_cast<DWORD>(kInvalidGuidText));
        return kInvalidGuidText;
    }
    *guid = WStrToGuid(text);
    return S_OK;
}

CPyxVssMgr::~CPyxVssMgr() {
    if (manager_ && releaseMgr_) releaseMgr_(&manager_);
    manager_ = nullptr;
    module_.reset();
}

HRESULT CPyxVssMgr::Init(DWORD, bool flag) {
    CModuleLog& log = GetModuleLog();
    module_ = LoadLibraryBesideThisModule(kVssLayerLibrary);
    if (!module_) {
        const DWORD e = GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND;
        log.Log(kLogError, e, L"CPyxVssMgr::Init, failed to loadlibrary VssLayer.dll, rc = 0x%X", e);
        return static_cast<HRESULT>(e);
    }
    getMgr_ = reinterpret_cast<PFN_GetVSSBackupMgr2>(module_->GetProc("GetVSSBackupMgr2"));
    if (!getMgr_) {
        log.Log(kLogError, GetLastError(), L"CPyxVssMgr::Init, failed to GetProcAddress for GetVssBKMgr, rc = 0x%X",
                GetLastError());
        return LastErrorHr();
    }
    releaseMgr_ = reinterpret_cast<PFN_ReleaseBackupMgr2>(module_->GetProc("ReleaseBackupMgr2"));
    if (!releaseMgr_) {
        log.Log(kLogError, GetLastError(), L"CPyxVssMgr::Init, failed to GetProcAddress for ReleaseBkMgr, rc = 0x%X",
                GetLastError());
        return LastErrorHr();
    }
    manager_ = getMgr_();
    if (!manager_) {
        log.Log(kLogError, static_cast<DWORD>(kEPointer), L"CPyxVssMgr::Init, GetVSSBackupMgr2 failed");
        return kEPointer;
    }
    const HRESULT hr = manager_->Initialize(0, 16, 1, flag);
    if (FAILED(hr))
        log.Log(kLogError, static_cast<DWORD>(hr), L"CPyxVssMgr::Init, pVssBackupMgr->Initialize failed, rc = 0x%X",
                static_cast<DWORD>(hr));
    return hr;
}

HRESULT CPyxVssMgr::CreateSnapshotSet(const std::vector<std::wstring>& volumes, std::wstring* setId) {
    CModuleLog& log = GetModuleLog();
    if (!manager_) {
        log.Log(kLogError, static_cast<DWORD>(kEPointer), L"CreateSnapshotSet, pVssBackupMgr == NULL");
        return kEPointer;
    }
    IMutextLock* lock = nullptr;
    HRESULT hr = CreateInstanceMutexLockWin32(kSnapshotMutexName, 0x1F0001, &lock, TRUE);
    log.Log(kLogError, static_cast<DWORD>(hr), L"CreateInstanceMutexLockWin32 [%s, hr=0x%08x]", kSnapshotMutexName,
            static_cast<DWORD>(hr));
    if (lock) {
        log.Log(kLogError, 0, L"Begin trying to lock VSS snapshot operation [RPYX_SNAP_TIME_OUT=%d]",
                kSnapshotTimeoutMs);
        hr = lock->Lock(kSnapshotTimeoutMs);
        log.Log(kLogError, static_cast<DWORD>(hr), L"Lock VSS snapshot operation [RPYX_SNAP_TIME_OUT=%d, hr=0x%08x]",
                kSnapshotTimeoutMs, static_cast<DWORD>(hr));
    }
    hr = S_OK;
    for (int attempt = 0; attempt < 3; ++attempt) {
        hr = manager_->CreateSnapshotSet(volumes, setId);
        if (SUCCEEDED(hr)) break;
        log.Log(kLogError, static_cast<DWORD>(hr),
                L"CPyxVssMgr::CreateSnapshotSet, pVss->Create() failed, rc = 0x%X, will retry after %d MillSec",
                static_cast<DWORD>(hr), kCreateRetryPauseMs);
        RetryPause(kCreateRetryPauseMs);
    }
    if (lock) {
        const HRESULT unlocked = lock->Unlock();
        log.Log(kLogError, static_cast<DWORD>(unlocked), L"Unlock VSS snapshot operation [hr=0x%08x]",
                static_cast<DWORD>(unlocked));
        lock->Release();
    }
    return hr;
}

HRESULT CPyxVssMgr::DelSnapshotSet(const std::wstring& setId) {
    CModuleLog& log = GetModuleLog();
    if (!manager_) {
        log.Log(kLogError, static_cast<DWORD>(kEPointer), L"CPyxVssMgr::DelSnapshotSet, pVssBackupMgr == NULL");
        return kEPointer;
    }
    if (setId.empty()) {
        log.Log(kLogError, static_cast<DWORD>(kEInvalidArg), L"CPyxVssMgr::DelSnapshotSet, empty snapshotsetid");
        return kEInvalidArg;
    }
    GUID set{};
    HRESULT hr = convstr2guid(setId, &set);
    if (FAILED(hr)) {
        log.Log(kLogError, static_cast<DWORD>(hr),
                L"CPyxVssMgr::DelSnapshotSet, convstr2guid failed, ID = %s, rc = 0x%X", setId.c_str(),
                static_cast<DWORD>(hr));
        return hr;
    }
    LONG deleted = 0, failed = 0;
    std::vector<std::wstring> deletedIds, failedIds;
    hr = manager_->DeleteSnapshotSet(set, 1, 1, 0, &deleted, &failed, &deletedIds, &failedIds);
    if (FAILED(hr))
        log.Log(kLogError, static_cast<DWORD>(hr),
                L"CPyxVssMgr::DelSnapshotSet, pVss->Create() failed, ID = %s, rc = 0x%X", setId.c_str(),
                static_cast<DWORD>(hr));
    return hr;
}

HRESULT CPyxVssMgr::OpenSnapshotSet(const std::wstring& setId, IPyxSnapshotSet** set) {
    if (set) *set = new (std::nothrow) CPyxSnapshotSet(manager_, setId);
    return S_OK;
}

DWORD CPyxSnapshotSet::QuerySnapshotDevName(const std::wstring& path, std::wstring& deviceName) {
    CModuleLog& log = GetModuleLog();
    deviceName.clear();
    if (!manager_) return static_cast<DWORD>(kEPointer);
    if (records_.empty()) {
        GUID set{};
        const HRESULT hr = convstr2guid(setId_, &set);
        if (FAILED(hr)) {
            log.Log(kLogError, static_cast<DWORD>(hr), L"QuerySnapshotDevName, convstr2guid failed, ID = %s, rc = 0x%X",
                    setId_.c_str(), static_cast<DWORD>(hr));
            return static_cast<DWORD>(hr);
        }
        const HRESULT queried = manager_->QuerySnapshots(&records_, set);
        if (FAILED(queried)) return static_cast<DWORD>(queried);
    }
    const std::wstring withSlash = EnsureTrailingBackslash(path);
    std::wstring mount;
    DWORD rc = plat::GetVolumePathName(withSlash, &mount);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"QuerySnapshotDevName, failed to GetVolMountpoint, path = %s, rc = 0x%X",
                withSlash.c_str(), rc);
        return rc;
    }
    wchar_t unique[1024];
    if (!GetVolumeNameForVolumeMountPointW(EnsureTrailingBackslash(mount).c_str(), unique, 1024)) {
        rc = GetLastError();
        log.Log(kLogError, rc, L"QuerySnapshotDevName, failed to GetUniqueName, path = %s, rc = 0x%X",
                withSlash.c_str(), rc);
        return rc;
    }
    for (const VssLayer::VssSnapshotRecord& r : records_) {
        if (IsEqualNoCase(r.VolumeName, unique)) {
            deviceName = r.DeviceName;
            break;
        }
    }
    return ERROR_SUCCESS;
}

extern "C" DWORD MPYX_CreateVssMgr(IPyxVssMgr** manager) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        if (!manager) return 0x80070057u;
        *manager = new (std::nothrow) CPyxVssMgr();
        return ERROR_SUCCESS;
    });
}
