// The snapshot set manager over VssLayer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "StandbyFuncsVss.h"
#include "VssLayer.h"

inline constexpr const wchar_t* kSnapshotMutexName =
    L"Global\\MUTEX_RPYX_SNAPSHOT_0F16ED27_0004_41CE_BCB0_1502ED6490EA";
inline constexpr DWORD kSnapshotTimeoutMs = 900000;
inline constexpr DWORD kCreateRetryPauseMs = 60000;

// The library file that Init loads from beside this library.
inline constexpr const wchar_t* kVssLayerLibrary = L"libVssLayer.so";

// The pause between creation attempts (tests replace it; null: the host's).
void SetVssRetryPauseForTesting(std::function<void(DWORD)> pause);

HRESULT convstr2guid(const std::wstring& text, GUID* guid);

class CPyxVssMgr : public IPyxVssMgr {
public:
    CPyxVssMgr() = default;
    CPyxVssMgr(const CPyxVssMgr&) = delete;
    CPyxVssMgr& operator=(const CPyxVssMgr&) = delete;

    void Release() override { delete this; }
    HRESULT Init(DWORD reserved, bool flag) override;
    HRESULT CreateSnapshotSet(const std::vector<std::wstring>& volumes, std::wstring* setId) override;
    HRESULT DelSnapshotSet(const std::wstring& setId) override;
    HRESULT OpenSnapshotSet(const std::wstring& setId, IPyxSnapshotSet** set) override;

protected:
    ~CPyxVssMgr() override;

private:
    VssLayer::IVssBackupMgr* manager_ = nullptr;
    std::unique_ptr<plat::Library> module_;
    PFN_GetVSSBackupMgr2 getMgr_ = nullptr;
    PFN_ReleaseBackupMgr2 releaseMgr_ = nullptr;
};

class CPyxSnapshotSet : public IPyxSnapshotSet {
public:
    CPyxSnapshotSet(VssLayer::IVssBackupMgr* manager, std::wstring setId)
        : manager_(manager), setId_(std::move(setId)) {}
    void Release() override { delete this; }
    DWORD QuerySnapshotDevName(const std::wstring& path, std::wstring& deviceName) override;

protected:
    ~CPyxSnapshotSet() override = default;

private:
    VssLayer::IVssBackupMgr* manager_;  // not owned
    std::wstring setId_;
    std::vector<VssLayer::VssSnapshotRecord> records_;
};
