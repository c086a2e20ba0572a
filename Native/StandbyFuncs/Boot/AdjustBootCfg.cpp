#include "Boot/AdjustBootCfg.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "Coding.h"
#include "Errors.h"
#include "Hyperv/DrVolCallback.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "VolInfo.h"

namespace {

constexpr const wchar_t* kAdjust = L"CAdjustBootCfg_HyperV::AdjustVolumeBootCode";
constexpr const wchar_t* kUpdate = L"CAdjustBootCfg_HyperV::UpdateDiskPartition";
constexpr size_t kEntries = 446;
constexpr size_t kEntrySize = 16;
constexpr size_t kSpt = 24;    // boot sector: sectors per track
constexpr size_t kHeads = 26;  // boot sector: number of heads

struct DiskHolder {
    IVDiskHyperV* disk = nullptr;
    ~DiskHolder() {
        if (disk) disk->Release();
    }
};

// The target geometry over what the disk reports.
void ApplyTargetGeometry(DISK_GEOMETRY& g, const wchar_t* who) {
    g.TracksPerCylinder = kTargetHeads;
    if (g.SectorsPerTrack != kTargetSectorsPerTrack) {
        GetModuleLog().Log(kLogInfo, 0, L"%s::SectorPerTrack read from VHD is %d, set to %d", who, g.SectorsPerTrack,
                           kTargetSectorsPerTrack);
        g.SectorsPerTrack = kTargetSectorsPerTrack;
    }
}

}  // namespace

ChsAddress ChsOf(uint32_t lba) {
    ChsAddress a;
    a.cylinder = lba / (kTargetSectorsPerTrack * kTargetHeads);
    a.head = (lba / kTargetSectorsPerTrack) % kTargetHeads;
    a.sector = lba % kTargetSectorsPerTrack + 1;
    return a;
}

void EncodeChs(const ChsAddress& a, BYTE out[3]) {
    out[0] = static_cast<BYTE>(a.head);
    out[1] = static_cast<BYTE>((a.sector & 0x3F) | ((a.cylinder >> 2) & 0xC0));
    out[2] = static_cast<BYTE>(a.cylinder & 0xFF);
}

ChsAddress DecodeChs(const BYTE in[3]) {
    ChsAddress a;
    a.head = in[0];
    a.sector = in[1] & 0x3F;
    a.cylinder = static_cast<uint32_t>(in[2]) | (static_cast<uint32_t>(in[1] & 0xC0) << 2);
    return a;
}

DWORD CAdjustBootCfg_HyperV::UpdateDiskPartition(IVDiskHyperV* disk, bool* activePartition) {
    if (!disk) return static_cast<DWORD>(E_INVALIDARG);
    bool ignored = false;
    bool& active = activePartition ? *activePartition : ignored;
    active = false;
    CModuleLog& log = GetModuleLog();
    BYTE mbr[512];
    DWORD done = 0;
    DWORD rc = disk->ReadSectors(mbr, 1, &done, 0);
    if (rc != ERROR_SUCCESS || done != 1) {
        log.Log(kLogError, rc, L"CAdjustBootCfg_HyperV::UpdateDiskPartition, read mbr failed, rc = %d", rc);
        return rc != ERROR_SUCCESS ? rc : 0xFFFFFFFFu;
    }
    BYTE* entry = nullptr;
    for (size_t i = 0; i < 4 && !entry; ++i) {
        if (mbr[kEntries + i * kEntrySize] == 0x80) entry = mbr + kEntries + i * kEntrySize;
    }
    if (!entry) return ERROR_SUCCESS;
    active = true;
    const ChsAddress oldStart = DecodeChs(entry + 1), oldEnd = DecodeChs(entry + 5);
    const uint32_t first = plat::LoadLe<uint32_t>(entry + 8);
    const uint32_t count = plat::LoadLe<uint32_t>(entry + 12);
    log.Log(kLogInfo, 0, L"start Head[%d], start Sector[%d], start Cylinder[%d]", oldStart.head, oldStart.sector,
            oldStart.cylinder);
    log.Log(kLogInfo, 0, L"end Head[%x], end Sector[%x], end Cylinder[%x]", oldEnd.head, oldEnd.sector,
            oldEnd.cylinder);
    log.Log(kLogInfo, 0, L"Reserve sectors is %04x", first);
    log.Log(kLogInfo, 0, L"total sectors is %04x", count);

    DISK_GEOMETRY g{};
    rc = disk->GetDiskGeometry(&g);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"CAdjustBootCfg_HyperV::UpdateDiskPartition, GetDiskGeomtry failed, rc = %d", rc);
        return rc;
    }
    ApplyTargetGeometry(g, kUpdate);
    log.Log(kLogInfo, 0, L"max sectors is %d", kMaxChsSector);

    const ChsAddress last{1023, 254, 63};
    ChsAddress start, end;
    if (first > kMaxChsSector) {
        start = end = last;
    } else if (uint64_t{first} + count > kMaxChsSector) {
        start = ChsOf(first);
        end = last;
    } else {
        start = ChsOf(first);
        end = ChsOf(count == 0 ? first : first + count - 1);
    }
    log.Log(kLogInfo, 0, L"cylinder[%d], head[%d], sec[%d]", start.cylinder, start.head, start.sector);
    log.Log(kLogInfo, 0, L"End: cylinder[%d], head[%d], sec[%d]", end.cylinder, end.head, end.sector);
    EncodeChs(start, entry + 1);
    EncodeChs(end, entry + 5);
    log.Log(kLogInfo, 0, L"Position of the active part in mbr is %x", static_cast<unsigned>(entry - mbr));
    log.Log(kLogInfo, 0, L"start[%x], [%x], [%x]", entry[1], entry[2], entry[3]);
    log.Log(kLogInfo, 0, L"end  [%x], [%x], [%x]", entry[5], entry[6], entry[7]);
    rc = disk->WriteSectors(mbr, 1, &done, 0);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"CAdjustBootCfg_HyperV::update mbr failed, rc = %d", rc);
        return rc;
    }
    log.Log(kLogInfo, 0, L"CAdjustBootCfg_HyperV::update mbr succeed");
    return ERROR_SUCCESS;
}

DWORD CAdjustBootCfg_HyperV::AdjustVolumeOnDisk(const std::wstring& diskPath, uint64_t volumeStart,
                                                const std::wstring& volumeText, bool* activePartition) {
    CModuleLog& log = GetModuleLog();
    if (activePartition) *activePartition = false;
    DiskHolder holder;
    DWORD rc = OpenVDisk_HyperV(diskPath.c_str(), 0, &holder.disk);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to OpenDisk, path = %s, rc = %d", kAdjust, diskPath.c_str(), rc);
        return rc;
    }
    DISK_GEOMETRY g{};
    rc = holder.disk->GetDiskGeometry(&g);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to GetDiskGeo for disk, path = %s, rc = %d", kAdjust, diskPath.c_str(), rc);
        return rc;
    }
    ApplyTargetGeometry(g, kAdjust);
    log.Log(kLogInfo, 0,
            L"%s: geometry: cylinders[%I64d], tracks per cylinder[%u], sectors per track[%u], bytes per sector[%u]",
            kAdjust, g.Cylinders, g.TracksPerCylinder, g.SectorsPerTrack, g.BytesPerSector);
    BYTE boot[512];
    DWORD done = 0;
    const uint64_t sector = volumeStart / 512;
    rc = holder.disk->ReadSectors(boot, 1, &done, sector);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to Read boot code for volume[%s], rc = %d", kAdjust, volumeText.c_str(), rc);
        return rc;
    }
    const uint16_t spt = plat::LoadLe<uint16_t>(boot + kSpt), heads = plat::LoadLe<uint16_t>(boot + kHeads);
    log.Log(kLogInfo, 0, L"%s: Vol[%s]: SecPerTrack[%d], number of headers[%d]", kAdjust, volumeText.c_str(), spt,
            heads);
    if (spt == kTargetSectorsPerTrack) {
        log.Log(kLogInfo, 0, L"%s, SecPerTrack no need to change, just break", kAdjust);
        return ERROR_SUCCESS;
    }
    plat::StoreLe<uint16_t>(boot + kSpt, static_cast<uint16_t>(kTargetSectorsPerTrack));
    if (heads != kTargetHeads) plat::StoreLe<uint16_t>(boot + kHeads, static_cast<uint16_t>(kTargetHeads));
    log.Log(kLogInfo, 0, L"%s: Need update boot code, SectorsPerTrack[%d], Number of Headers[%d]", kAdjust,
            kTargetSectorsPerTrack, kTargetHeads);
    rc = holder.disk->WriteSectors(boot, 1, &done, sector);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to Update boot code for volume[%s], rc = %d", kAdjust, volumeText.c_str(),
                rc);
        return rc;
    }
    log.Log(kLogInfo, 0, L"%s: Succeed to update boot code for volume[%s]", kAdjust, volumeText.c_str());
    rc = UpdateDiskPartition(holder.disk, activePartition);
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"%s: Fail to update MBR for disk = %s, rc = %d", kAdjust, diskPath.c_str(), rc);
    } else {
        log.Log(kLogInfo, 0, L"%s: Succeed to update MBR for disk = %s", kAdjust, diskPath.c_str());
    }
    return rc;
}

DWORD CAdjustBootCfg_HyperV::AdjustVolumeBootCode(const wchar_t* vmGuid, const wchar_t* snapGuid,
                                                  const wchar_t* volGuid, const wchar_t* adrConfigure,
                                                  bool* activePartition) {
    CModuleLog& log = GetModuleLog();
    if (!vmGuid || !volGuid || !adrConfigure) return 0x80070057u;
    log.Log(kLogInfo, 0, L"HyperV::AdjustVolumeBootCode begin, vm = %s, snap = %s, Vol_Guid = %s, adrcfg = %s", vmGuid,
            snapGuid ? snapGuid : L"", volGuid, adrConfigure);
    if (activePartition) *activePartition = false;
    std::unique_ptr<CDrVolCbImp, void (*)(CDrVolCbImp*)> cb(new (std::nothrow) CDrVolCbImp(), [](CDrVolCbImp* p) {
        if (p) p->Release();
    });
    DWORD rc = cb ? cb->Init(vmGuid, L"") : ERROR_NOT_ENOUGH_MEMORY;
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"HyperV::AdjustVolumeBootCode, Init cb failed, rc = %d", rc);
        return 0xFFFFFFFFu;
    }
    StandbyUtil::IVolInfo* rawInfo = nullptr;
    rc = GetVolInfo(volGuid, adrConfigure, cb.get(), &rawInfo);
    std::unique_ptr<StandbyUtil::IVolInfo, void (*)(StandbyUtil::IVolInfo*)> info(rawInfo,
                                                                                  [](StandbyUtil::IVolInfo* p) {
                                                                                      if (p) p->Release();
                                                                                  });
    if (rc == ERROR_FILE_NOT_FOUND) {
        log.Log(kLogError, rc, L"HyperV::AdjustVolumeBootCode, GetVolInfo, vol does not exist, vol = %s", volGuid);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS || !info) {
        if (rc == ERROR_SUCCESS) rc = 0xFFFFFFFFu;
        log.Log(kLogError, rc, L"HyperV::AdjustVolumeBootCode, GetVolInfo failed, rc = %d", rc);
        return rc;
    }
    const StandbyUtil::VolInfoRecord* record = info->GetVolume();
    if (record->Flags & StandbyUtil::kVolNotBackedUp) {
        log.Log(kLogInfo, 0, L"HyperV::AdjustVolumeBootCode, this vol is not backed up, skip it");
        return ERROR_SUCCESS;
    }
    if (record->ExtentCount == 0) {
        // Nothing to read the boot sector from.
        log.Log(kLogError, ERROR_INVALID_DATA, L"HyperV::AdjustVolumeBootCode, the vol has no extent, vol = %s",
                volGuid);
        return ERROR_INVALID_DATA;
    }
    std::vector<StandbyUtil::VolExtentRecord> extents(StandbyUtil::ExtentsOf(record),
                                                      StandbyUtil::ExtentsOf(record) + record->ExtentCount);
    std::stable_sort(extents.begin(), extents.end(),
                     [](const auto& a, const auto& b) { return a.OrderKey < b.OrderKey; });
    std::wstring path;
    for (size_t i = 0; i < 262 && extents[0].DiskPath[i]; ++i) path.push_back(extents[0].DiskPath[i]);
    log.Log(kLogInfo, 0, L"HyperV::AdjustVolumeBootCode, The first disk sig = %u, path = %s", extents[0].DiskSignature,
            path.c_str());
    return AdjustVolumeOnDisk(path, extents[0].VolumeStart, volGuid, activePartition);
}
