#include <memory>
#include <new>
#include <string>

#include "Boot/AdjustBootCfg.h"
#include "CfgReader.h"
#include "Errors.h"
#include "Helpers.h"
#include "Hyperv/DrVolCallback.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsHyperV.h"

namespace {

// Bit 0 of a volume's second value in the session configuration marks the
// volumes whose boot code the conversion fixes.
constexpr uint32_t kVolumeNeedsBootFix = 0x1;

struct CfgReaderOwner {
    ICfgReader* r = nullptr;
    ~CfgReaderOwner() { ReleaseCfgReader(r); }
};

DWORD AdjustVolumes(const wchar_t* vmGuid, const wchar_t* snapshotGuid) {
    CModuleLog& log = GetModuleLog();
    std::unique_ptr<CDrVolCbImp> cb(new CDrVolCbImp());
    DWORD rc = cb->Init(vmGuid, snapshotGuid);
    std::wstring root;
    if (rc == ERROR_SUCCESS) rc = cb->GetRootPath(&root);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"AdjustVolumeBootCode_HyperV failed, rc = %d", rc);
        return rc;
    }
    const std::wstring adrConfigure = EnsureTrailingBackslash(root) + L"AdrConfigure.xml";
    log.Log(kLogInfo, 0, L"AdjustVolumeBootCode_HyperV, adrconfigure_xml  = %s", adrConfigure.c_str());
    if (!CheckFileExists(adrConfigure.c_str())) {
        log.Log(kLogInfo, 0, L"AdjustVolumeBootCode_HyperV, adrconfig does NOT exist, maybe vsphere sess, path = %s",
                adrConfigure.c_str());
        return ERROR_SUCCESS;
    }
    CfgReaderOwner reader;
    CfgDiskList disks;
    CfgVolumeList volumes;
    if (!CreateCfgReader(&reader.r) || !reader.r) {
        rc = ERROR_NOT_ENOUGH_MEMORY;
    } else if ((rc = reader.r->Init(adrConfigure.c_str(), nullptr)) == ERROR_SUCCESS &&
               !reader.r->GetDiskLayout(&disks, &volumes)) {
        rc = ERROR_INVALID_DATA;
    }
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"AdjustVolumeBootCode_HyperV failed, rc = %d", rc);
        return rc;
    }
    CAdjustBootCfg_HyperV adjust;
    for (const auto& volume : volumes) {
        if (!volume || !(volume->Value2 & kVolumeNeedsBootFix)) continue;
        const std::wstring name = GuidToBracedUpper(volume->VolumeGuid);
        bool active = false;
        rc = adjust.AdjustVolumeBootCode(vmGuid, snapshotGuid, name.c_str(), adrConfigure.c_str(), &active);
        if (rc != ERROR_SUCCESS) {
            log.Log(kLogError, rc, L"AdjustVolumeBootCode failed, vol = %s, rc = %d", name.c_str(), rc);
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" DWORD AdjustVolumeBootCode_HyperV(const wchar_t* vmGuid, const wchar_t* snapshotGuid) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        CModuleLog& log = GetModuleLog();
        if (!vmGuid || !*vmGuid || !snapshotGuid || !*snapshotGuid) return 0x80070057u;
        log.Log(kLogInfo, 0, L"AdjustVolumeBootCode_HyperV begin, vm = %s, snap = %s", vmGuid, snapshotGuid);
        const DWORD rc = CodeOf([&] { return AdjustVolumes(vmGuid, snapshotGuid); });
        log.Log(kLogInfo, rc, L"AdjustVolumeBootCode_HyperV end, rc = %d", rc);
        return rc;
    });
}
