// The online disks with their extents and the online volumes, through the
// disk service layer (VdsLayer.h).
#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>

#include "Disks/VdsLayer.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsDisks.h"
#include "Text.h"

namespace {

constexpr int kInitRounds = 7;
constexpr DWORD kRoundWaitMs = 5000;
constexpr HRESULT kServerExecFailure = static_cast<HRESULT>(0x80080005);

// call() between the lines "begin <what>" and "finish <what>" of log; what
// call() returns.
template <class Call>
decltype(auto) Traced(CModuleLog& log, const wchar_t* what, Call call) {
    log.Log(kLogInfo, 0, L"begin %s", what);
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        log.Log(kLogInfo, 0, L"finish %s", what);
    } else {
        auto result = call();
        log.Log(kLogInfo, 0, L"finish %s", what);
        return result;
    }
}

void ListDisks(const CVdsService& vds, std::vector<OnlineDiskInfo>& out) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"begin GetOnlineDisks");
    VdsDisks disks;
    Traced(log, L"vds.GetAllDisks", [&] { vds.GetAllDisks(disks); });
    for (const auto& disk : disks) {
        const auto props = Traced(log, L"pVdsDisk->GetProperties()", [&] { return disk->GetProperties(); });
        if (!props || props->deviceType != kVdsDeviceTypeDisk || props->status != VDS_DS_ONLINE) continue;
        OnlineDiskInfo info;
        info.size = props->size;
        GUID field;
        std::memcpy(&field, props->diskGuid, sizeof field);
        info.guid = GuidToBracedUpper(field);
        info.signature = props->signature;
        info.partitionStyle = props->partitionStyle;
        info.diskNumber = props->diskNumber;
        log.Log(kLogInfo, 0, L"get disk, size=%lld, guid=%s, signature=%u, partition=%d, diskNo=%u",
                static_cast<long long>(info.size), info.guid.c_str(), info.signature,
                static_cast<int>(info.partitionStyle), info.diskNumber);
        std::vector<VdsDiskExtent> extents;
        Traced(log, L"pVdsDisk->GetDiskExtents", [&] { disk->GetDiskExtents(extents); });
        for (const VdsDiskExtent& x : extents) {
            OnlineDiskExtent e;
            e.offset = x.offset;
            e.volumeGuid = GuidToBracedUpper(x.volumeId);
            log.Log(kLogInfo, 0, L"get extent, volGuid=%s, offset=%lld", e.volumeGuid.c_str(),
                    static_cast<long long>(e.offset));
            info.extents.push_back(std::move(e));
        }
        out.push_back(std::move(info));
    }
    log.Log(kLogInfo, 0, L"finish GetOnlineDisks, disk count = %d", static_cast<int>(out.size()));
}

void ListVolumes(const CVdsService& vds, std::vector<OnlineVolumeInfo>& out) {
    CModuleLog& log = GetModuleLog();
    log.Log(kLogInfo, 0, L"begin GetOnlineVolumes");
    VdsPacks packs;
    Traced(log, L"vds.GetAllPacks", [&] { vds.GetAllPacks(packs); });
    for (const auto& pack : packs) {
        VdsVolumes volumes;
        Traced(log, L"(*itrPack)->GetVolumes", [&] { pack->GetVolumes(volumes); });
        for (const auto& volume : volumes) {
            const auto props = volume->GetProperties();
            if (!props || props->status != VDS_VS_ONLINE) continue;
            OnlineVolumeInfo info;
            info.guid = GuidToBracedUpper(props->id);
            info.flags = props->flags;
            info.dynamic = props->dynamic;
            if (props->driveLetter) info.driveLetter = std::wstring(1, props->driveLetter);
            log.Log(kLogInfo, 0, L"get volume, guid=%s, letter=%s, flag=%u, isDynamic=%d", info.guid.c_str(),
                    info.driveLetter.c_str(), info.flags, static_cast<int>(info.dynamic));
            out.push_back(std::move(info));
        }
    }
    log.Log(kLogInfo, 0, L"finish GetOnlineVolumes, vol count = %d", static_cast<int>(out.size()));
}

// Starts the service, retrying while it reports that its server could not start.
bool StartService(CVdsService& vds, const wchar_t* exportName) {
    SetVdsLogModule(L"StandbyFuncs");
    for (int round = 0; round < kInitRounds; ++round) {
        if (vds.Initialize()) return true;
        if (GetLastVdsError() != kServerExecFailure) break;
        GetModuleLog().Log(kLogInfo, 0, L"%s, the %d round", exportName, round);
        std::this_thread::sleep_for(std::chrono::milliseconds(kRoundWaitMs));
    }
    GetModuleLog().Log(kLogError, 0, L"%s, Init vds failed, rc = 0x%X", exportName,
                       static_cast<unsigned>(GetLastVdsError()));
    return false;
}

template <class Body>
DWORD RunExport(const wchar_t* exportName, Body body) {
    try {
        CVdsService vds;
        if (!StartService(vds, exportName)) return 1;
        body(vds);
        vds.Uninitialize();
        return 0;
    } catch (...) {
        GetModuleLog().Log(kLogError, 0, L"%s, Init vds failed, rc = 0x%X", exportName, 0xFFFFFFFFu);
        return 1;
    }
}

// The work of an export that lists into out by list(vds, out): out is left
// empty unless the whole listing succeeds.
template <class Out, class List>
DWORD ListInto(const wchar_t* exportName, Out& out, List list) {
    out.clear();
    const DWORD rc = RunExport(exportName, [&](CVdsService& vds) { list(vds, out); });
    if (rc) out.clear();
    return rc;
}

}  // namespace

extern "C" DWORD GetOnlineDisksAndVolumes(std::vector<OnlineDiskInfo>& disks, std::vector<OnlineVolumeInfo>& volumes) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        GetModuleLog().Log(kLogInfo, 0, L"begin GetOnlineDisksAndVolumes");
        disks.clear();
        volumes.clear();
        const DWORD rc = RunExport(L"GetOnlineDisksAndVolumes", [&](CVdsService& vds) {
            ListDisks(vds, disks);
            ListVolumes(vds, volumes);
            GetModuleLog().Log(kLogInfo, 0, L"finish GetOnlineDisksAndVolumes");
        });
        if (rc) {
            disks.clear();
            volumes.clear();
        }
        return rc;
    });
}

extern "C" DWORD GetOnlineVolumes(std::vector<OnlineVolumeInfo>& volumes) {
    return plat::GuardCode(kStandbyExports,
                           [&]() -> DWORD { return ListInto(L"GetOnlineVolumes", volumes, ListVolumes); });
}

extern "C" DWORD GetOnlineDisks(std::vector<OnlineDiskInfo>& disks) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD { return ListInto(L"GetOnlineDisks", disks, ListDisks); });
}
