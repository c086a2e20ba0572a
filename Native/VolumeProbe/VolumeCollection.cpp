#include "VolumeCollection.h"

#include <algorithm>
#include <cstring>

#include "BlockDevices.h"
#include "Disks.h"
#include "ExportGuard.h"
#include "Handle.h"
#include "R2VDLog.h"
#include "Text.h"
#include "VolumeProbes.h"
#include "Volumes.h"

namespace {

// What GetVolumeInformationW says of a volume without a known file system.
constexpr DWORD kErrorUnrecognizedVolume = 1005;  // ERROR_UNRECOGNIZED_VOLUME

// One extent while a volume is collected.
struct WorkingEntry {
    DWORD diskNumber = 0;
    int64_t physicalOffset = 0;
    int64_t logicalOffset = 0;
    uint32_t signature = 0;
    int64_t length = 0;
    uint32_t busType = 0;
    bool placed = false;
    bool raid = false;
};

void Fill(OffhostDiskExtent* slot, WorkingEntry& e, int64_t* lastPlaced) {
    std::memset(slot, 0, sizeof *slot);
    slot->diskSignature = e.signature;
    slot->physicalOffset = e.physicalOffset;
    slot->extentLength = e.length;
    slot->logicalOffset = e.logicalOffset;
    slot->sectorSize = 512;
    slot->diskNumber = e.diskNumber;
    slot->busType = e.busType;
    slot->raid = e.raid ? 1 : 0;
    e.placed = true;
    *lastPlaced = e.logicalOffset;
}

// Slot 0: the extent that starts the volume; then ascending logical offsets
// (of equal offsets the later extent first). Extents whose offsets the system
// would not map (RAID) follow in the system's order, so every extent has a slot.
std::vector<OffhostDiskExtent> PlaceExtents(std::vector<WorkingEntry>& entries) {
    const size_t n = entries.size();
    std::vector<OffhostDiskExtent> slots(n);
    if (n == 0) return slots;
    for (auto& s : slots) std::memset(&s, 0, sizeof s);
    int64_t last = 0;
    size_t next = 0;
    for (WorkingEntry& e : entries) {
        if (e.logicalOffset == 0 && !e.raid) {
            Fill(&slots[next++], e, &last);
            break;
        }
    }
    for (; next < n; ++next) {
        WorkingEntry* best = nullptr;
        for (WorkingEntry& e : entries) {
            if (e.placed || e.raid) continue;
            if (!best) {
                best = &e;
            } else if (e.logicalOffset >= last && e.logicalOffset <= best->logicalOffset) {
                best = &e;
            }
        }
        if (!best) break;
        Fill(&slots[next], *best, &last);
    }
    for (WorkingEntry& e : entries) {
        if (e.placed || next >= n) continue;
        int64_t ignored = 0;
        Fill(&slots[next++], e, &ignored);
    }
    return slots;
}

void CopyField(const std::wstring& text, wchar_t* field, size_t units) {
    std::fill(field, field + units, L'\0');
    std::copy_n(text.begin(), std::min(text.size(), units - 1), field);
}

// Describes one volume: ERROR_SUCCESS with a record, ERROR_SUCCESS without one
// (skipped as the system skips it), or the error that stopped it.
DWORD CollectVolume(const plat::BlockVolume& volume, const std::wstring& systemPartition,
                    std::unique_ptr<VolumeDiskExtentsRecord>* record) {
    const std::wstring volumeName = L"\\\\?\\Volume" + volume.guid + L"\\";
    const std::wstring bareName = volumeName.substr(0, volumeName.size() - 1);
    CR2VDLog& log = ProbeLog();
    log.Write(L"Found a volume %s", volumeName.c_str());

    const bool notFixed = GetVolumeDriveType(volume) != DRIVE_FIXED;
    log.Write(notFixed ? L"%s is not fixed drive.\n" : L"%s is fixed drive.\n", volumeName.c_str());

    uint32_t system = 0;
    std::wstring dosName;
    if (QueryDosNameByVolumeName(volume, &dosName)) {
        log.Write(L"QueryDosNameByVolumeName, %s => %s", volumeName.c_str(), dosName.c_str());
        if (dosName == systemPartition) system = 1;
    } else {
        log.Write(L"QueryDosNameByVolumeName failed for %s.\n", volumeName.c_str());
    }

    const std::wstring device = VolumeDevicePath(volume);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD rc = plat::OpenDevice(device, false, &handle);
    if (rc != ERROR_SUCCESS) {
        if (notFixed) {
            log.Write(L"CreateFile for %s, rc=%d. NotFixedVolume, continue to next Volume\n", bareName.c_str(), rc);
            return ERROR_SUCCESS;
        }
        log.Write(L"CreateFile for %s, rc=%d.\n", bareName.c_str(), rc);
        return rc;
    }
    // Only whether the volume opens counts; the layer answers the rest by name.
    CloseHandle(handle);

    std::vector<plat::VolumeExtent> extents;
    rc = ::GetVolumeDiskExtents(device, &extents);
    if (rc == ERROR_INVALID_FUNCTION || rc == ERROR_NOT_SUPPORTED) {
        log.Write(L"Cannot get Volume Disk Extents returned for [%s], error code [%u]. Go to next volume",
                  volumeName.c_str(), rc);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) {
        log.Write(L"GetVolumeDiskExtents return error code %u", rc);
        return rc;
    }
    LogVolumeDiskExtents(volumeName, extents);

    int64_t length = 0;
    if (GetVolumeLength(device, &length) != 0) {
        log.Write(L"Cannot GetVolumeLength, it may be unformatted partitions, the device is not ready.");
        return ERROR_SUCCESS;
    }
    log.Write(L"GetVolumeLength %I64d", length);
    const uint32_t type = GetVolumeType(device, length, extents);

    const std::wstring fileSystem = plat::WindowsFileSystemName(volume.fs);
    if (fileSystem.empty()) {
        log.Write(L"Cannot GetVolumeInformation for %s, error code [%u]", volumeName.c_str(), kErrorUnrecognizedVolume);
    }

    // Every path of the volume; a path the file cannot hold is left out.
    std::vector<std::wstring> listed, paths;
    rc = QxGetMntForVolumeGUID(volumeName, &listed);
    if (rc != ERROR_SUCCESS) {
        log.Write(L"Cannot GetVolumePathNamesForVolumeName for %s, error code [%u]", volumeName.c_str(), rc);
        log.Write(L"Cannot GetMntForVolumeGUID for %s", volumeName.c_str());
        return rc;
    }
    for (std::wstring p : listed) {
        // Every path of the file ends in a backslash (a host folder's final "/" becomes one).
        if (!p.empty() && p.back() == L'/') p.back() = L'\\';
        if (!p.empty() && p.back() != L'\\') p.push_back(L'\\');
        if (p.size() < kOffhostPathUnits) {
            paths.push_back(p);
        } else {
            log.Write(L"Mount point %s of %s is longer than %u characters, left out", p.c_str(), volumeName.c_str(),
                      static_cast<unsigned>(kOffhostPathUnits - 1));
        }
    }
    const std::wstring firstPath = paths.empty() ? std::wstring() : paths.front();
    if (!firstPath.empty())
        log.Write(L"GetVolumePathNamesForVolumeName %s => %s", volumeName.c_str(), firstPath.c_str());

    std::vector<WorkingEntry> entries;
    for (const plat::VolumeExtent& x : extents) {
        WorkingEntry e;
        e.diskNumber = x.diskNumber;
        e.physicalOffset = x.startingOffset;
        e.length = x.length;
        const int bus = GetDiskBusType(x.diskNumber);
        e.busType = bus < 0 ? 0 : static_cast<uint32_t>(bus);
        rc = plat::VolumePhysicalToLogical(device, x.diskNumber, x.startingOffset, &e.logicalOffset);
        if (rc == ERROR_INVALID_PARAMETER || rc == ERROR_NOT_SUPPORTED) {
            log.Write(L"Volume %s[%s] is a RAID volume.\n", volumeName.c_str(), firstPath.c_str());
            e.raid = true;
            e.logicalOffset = 0;
        } else if (rc != ERROR_SUCCESS) {
            log.Write(L"DeviceIoControl IOCTL_VOLUME_PHYSICAL_TO_LOGICAL for %s[%s], rc=%d.\n", volumeName.c_str(),
                      firstPath.c_str(), rc);
            log.Write(L"Error occurred when getting volume information for volume");
            return rc;
        }
        const std::wstring drive = plat::PhysicalDriveName(x.diskNumber);
        rc = GetDiskSignature(drive, &e.signature);
        log.Write(L"GetDiskSignature %s => %u", drive.c_str(), e.signature);
        // Every extent's signature counts, not only the last one's.
        if (rc != ERROR_SUCCESS) {
            log.Write(L"Error occurred when getting volume information for volume");
            return rc;
        }
        entries.push_back(e);
    }

    DWORD bootStatus = 0;
    const bool boot = IsBootVolumePath(firstPath, &bootStatus);
    if (bootStatus != 0) return bootStatus;
    if (boot) log.Write(L"[%s] is boot volume", firstPath.c_str());

    // Used bytes from the total free bytes of the mounted file system; 0 when
    // the volume has no path.
    uint64_t used = 0;
    plat::MountSpace space;
    if (!firstPath.empty() && !volume.mountPoints.empty() &&
        plat::GetMountSpace(volume.mountPoints.back(), &space) == ERROR_SUCCESS) {
        used = static_cast<uint64_t>(length) > space.freeBytes ? static_cast<uint64_t>(length) - space.freeBytes : 0;
    }

    log.Write(L"Volume %s[%s], disk extents = %d.\n", volumeName.c_str(), firstPath.c_str(),
              static_cast<int>(extents.size()));
    auto r = std::make_unique<VolumeDiskExtentsRecord>();
    CopyField(bareName, r->volumeName, kOffhostNameUnits);
    CopyField(firstPath, r->firstPath, kOffhostPathUnits);
    log.Write(L"File System of Volume %s[%s] is: %s.\n", volumeName.c_str(), firstPath.c_str(), fileSystem.c_str());
    r->flags = 0;
    GetFileSystemFlags(firstPath, bareName, fileSystem, notFixed, &r->flags);
    r->clusterSize = GetClusterSize(volume, bareName, fileSystem, firstPath);
    log.Write(L"[VolumeType, ClusterSize] = [%s, %u]", VolumeTypeName(type), r->clusterSize);
    r->extentCount = static_cast<uint32_t>(entries.size());
    r->volumeType = type;
    r->length = length;
    r->mountPoints = paths;
    r->systemVolume = system;
    r->bootVolume = boot ? 1 : 0;
    r->usedBytes = used;
    if (firstPath.size() > 3) r->flags |= kVolumeFlagFolderMountPoint;
    r->extents = PlaceExtents(entries);
    *record = std::move(r);
    return ERROR_SUCCESS;
}

}  // namespace

void CollectVolumes(VolumeCollection* collection) {
    *collection = VolumeCollection();
    CR2VDLog& log = ProbeLog();
    std::vector<plat::BlockVolume> volumes;
    DWORD rc = plat::ListBlockVolumes(&volumes);
    if (rc == ERROR_SUCCESS && volumes.empty()) rc = ERROR_NO_MORE_FILES;
    if (rc != ERROR_SUCCESS) {
        log.Write(L"FindFirstVolume for %s, rc=%d.\n", L"", rc);
        collection->enumerationError = rc;
        return;
    }
    const std::wstring systemPartition = GetSystemPartitionDosDeviceName();
    log.Write(L"GetSystemPartitionDosDeviceName %s", systemPartition.c_str());
    for (const plat::BlockVolume& volume : volumes) {
        std::unique_ptr<VolumeDiskExtentsRecord> record;
        rc = CollectVolume(volume, systemPartition, &record);
        if (rc != ERROR_SUCCESS) {
            collection->failures.push_back(VolumeFailure{L"\\\\?\\Volume" + volume.guid, rc});
            log.Write(L"Volume %s could not be described, error %u; the other volumes go on", volume.guid.c_str(), rc);
        } else if (record) {
            collection->records.push_back(std::move(record));
        }
    }
}

extern "C" DWORD VM_GetVolumeDiskExtents(VolumeDiskExtentsRecord*** records, DWORD* count) {
    return plat::GuardExport(plat::kSilentExports, 0xFFFFFFFFu, [&]() -> DWORD {
        if (records) *records = nullptr;
        if (count) *count = 0;
        if (!records || !count) return ERROR_INVALID_PARAMETER;
        // The answer is logged also when the collection failed.
        const DWORD status = plat::GuardExport(plat::kSilentExports, 0xFFFFFFFFu, [&]() -> DWORD {
            VolumeCollection collection;
            CollectVolumes(&collection);
            DWORD found = collection.enumerationError;
            // A volume that could not be described fails the call whatever the
            // other volumes did; the program run keeps the others.
            if (!found && !collection.failures.empty()) found = collection.failures.front().error;
            if (!found) {
                auto* array = new VolumeDiskExtentsRecord*[collection.records.size() + 1]();
                for (size_t i = 0; i < collection.records.size(); ++i) array[i] = collection.records[i].release();
                *records = array;
                *count = static_cast<DWORD>(collection.records.size());
            }
            return found;
        });
        ProbeLog().Write(L"Returning VM_GetVolumeDiskExtents with %d\n", status);
        return status;
    });
}

extern "C" DWORD VM_FreeVolumeDiskExtent(VolumeDiskExtentsRecord** records, DWORD count) {
    return plat::GuardExport(plat::kSilentExports, 0xFFFFFFFFu, [&]() -> DWORD {
        if (!records) return 0xFFFFFFFFu;
        for (DWORD i = 0; i < count; ++i) {
            delete records[i];
            records[i] = nullptr;
        }
        delete[] records;
        return 0;
    });
}
