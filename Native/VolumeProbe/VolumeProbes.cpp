#include "VolumeProbes.h"

#include <cwctype>

#include "ExportGuard.h"
#include "OffhostDetails.h"
#include "R2VDLog.h"
#include "Registry.h"
#include "Text.h"
#include "Volumes.h"

namespace {

constexpr int64_t kStripeProbeStep = 65536;

}  // namespace

void EnsureTrailingSlash(std::wstring& path) {
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
}

UINT GetVolumeDriveType(const plat::BlockVolume& volume) {
    if (volume.optical) return DRIVE_CDROM;
    if (volume.removable) return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

std::wstring GetSystemPartitionDosDeviceName() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        std::wstring value;
        const LSTATUS rc = plat::RegGetString(key, L"SystemPartition", &value);
        RegCloseKey(key);
        if (rc == ERROR_SUCCESS) return value.substr(0, kOffhostPathUnits - 1);
    }
    // No setup recorded the system partition here: the host's own answer.
    std::wstring host;
    return plat::GetSystemPartitionDeviceName(&host) == ERROR_SUCCESS ? host : std::wstring();
}

bool QueryDosNameByVolumeName(const plat::BlockVolume& volume, std::wstring* deviceName) {
    if (volume.device.empty()) return false;
    *deviceName = L"\\Device\\" + plat::FromUtf8(volume.device);
    return deviceName->size() < kOffhostPathUnits;
}

std::wstring VolumeDevicePath(const plat::BlockVolume& volume) {
    return L"\\\\?\\GLOBALROOT\\Device\\" + plat::FromUtf8(volume.device);
}

DWORD GetVolumeDiskExtents(const std::wstring& device, std::vector<plat::VolumeExtent>* extents) {
    const DWORD rc = plat::GetVolumeDiskExtents(device, extents);
    if (rc != ERROR_SUCCESS && rc != ERROR_INVALID_FUNCTION && rc != ERROR_NOT_SUPPORTED)
        ProbeLog().Write(L"DeviceIOControl IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, rc=%d.\n", rc);
    return rc;
}

void LogVolumeDiskExtents(const std::wstring& volumeName, const std::vector<plat::VolumeExtent>& extents) {
    ProbeLog().Write(L"Volume disk extents for %s", volumeName.c_str());
    for (size_t i = 0; i < extents.size(); ++i)
        ProbeLog().Write(L"%02d [DiskNumber, StartingOffset, ExtentLength] = [%u, %I64d, %I64d]", static_cast<int>(i),
                         extents[i].diskNumber, extents[i].startingOffset, extents[i].length);
}

int GetVolumeLength(const std::wstring& device, int64_t* length) {
    const DWORD rc = plat::GetDeviceLength(device, length);
    if (rc == ERROR_SUCCESS) return 0;
    ProbeLog().Write(L"IOCTL_DISK_GET_LENGTH_INFO return error %d", rc);
    return -1;
}

uint32_t GetVolumeType(const std::wstring& device, int64_t length, const std::vector<plat::VolumeExtent>& extents) {
    const size_t n = extents.size();
    if (n == 1) return extents[0].length == length ? VOLUME_TYPE_SIMPLE : VOLUME_TYPE_UNKNOWN;
    if (n == 2 && extents[0].length == length && extents[1].length == length) return VOLUME_TYPE_MIRROR;
    int64_t sum = 0;
    bool equal = true;
    for (const plat::VolumeExtent& e : extents) {
        sum += e.length;
        equal &= e.length == extents[0].length;
    }
    if (!equal) return sum == length ? VOLUME_TYPE_SPANNED : VOLUME_TYPE_UNKNOWN;
    if (n > 2 && sum - extents[0].length == length) return VOLUME_TYPE_RAID5;
    if (sum != length) return VOLUME_TYPE_UNKNOWN;
    // Stripe probe: where does each 64 KiB step of the volume begin?
    for (size_t i = 0; i < n; ++i) {
        DWORD disk = 0;
        int64_t physical = 0;
        if (plat::VolumeLogicalToPhysical(device, static_cast<int64_t>(i) * kStripeProbeStep, &disk, &physical) !=
            ERROR_SUCCESS)
            return VOLUME_TYPE_UNKNOWN;
        const plat::VolumeExtent* holder = nullptr;
        for (const plat::VolumeExtent& e : extents)
            if (e.diskNumber == disk && physical >= e.startingOffset && physical < e.startingOffset + e.length)
                holder = &e;
        if (!holder) return VOLUME_TYPE_UNKNOWN;
        if (physical != holder->startingOffset) return VOLUME_TYPE_SPANNED;
    }
    return VOLUME_TYPE_STRIPED;
}

bool IsDedupEnabledVolume(const std::wstring& /*root*/) { return false; }

void GetFileSystemFlags(const std::wstring& firstPath, const std::wstring& volumeName, const std::wstring& fileSystem,
                        bool notFixed, uint32_t* flags) {
    std::wstring root = firstPath.empty() ? volumeName : firstPath;
    if (!root.empty() && root.back() == L'\\') root.pop_back();
    if (IsDedupEnabledVolume(root)) {
        *flags |= kVolumeFlagDeduplicated;
        ProbeLog().Write(L"Volume[%s] [%s] is deduplication-enabled Volume.\n", firstPath.c_str(), volumeName.c_str());
    }
    if (fileSystem == L"NTFS")
        *flags |= kVolumeFlagNtfs;
    else if (fileSystem == L"FAT")
        *flags |= kVolumeFlagFat;
    else if (fileSystem == L"FAT32")
        *flags |= kVolumeFlagFat32;
    else if (fileSystem == L"ReFS")
        *flags |= kVolumeFlagReFS;
    else
        *flags |= kVolumeFlagOtherFileSystem;
    if (notFixed) *flags |= kVolumeFlagNotFixed;
}

uint32_t GetClusterSize(const plat::BlockVolume& volume, const std::wstring& volumeName, const std::wstring& fileSystem,
                        const std::wstring& firstPath) {
    uint32_t size = 0;
    if (fileSystem == L"NTFS") {
        ProbeLog().Write(L"Getting cluster size for NTFS volume %s[%s]...", volumeName.c_str(), firstPath.c_str());
        // The NTFS volume data: the boot sector's bytes per cluster.
        if (volume.fs.clusterSize == 0) ProbeLog().Write(L"FSCTL_GET_NTFS_VOLUME_DATA mscode=%d", ERROR_INVALID_DATA);
        size = volume.fs.clusterSize;
    } else {
        ProbeLog().Write(L"Getting cluster size for None-NTFS volume %s[%s]...", volumeName.c_str(), firstPath.c_str());
        // Free-space figures of the root: the mounted file system's, else
        // (a volume without a mount) what its own boot sector states.
        plat::MountSpace space;
        DWORD rc = ERROR_NOT_READY;
        uint32_t bytesPerSector = 512, sectorsPerCluster = 0;
        if (!volume.mountPoints.empty()) {
            rc = plat::GetMountSpace(volume.mountPoints.back(), &space);
            if (rc == ERROR_SUCCESS) sectorsPerCluster = space.blockSize / bytesPerSector;
        } else if (volume.fs.clusterSize >= 512) {
            rc = ERROR_SUCCESS;
            sectorsPerCluster = volume.fs.clusterSize / bytesPerSector;
        }
        if (rc == ERROR_SUCCESS) {
            ProbeLog().Write(L"SectorsPerCluster:%d, BytesPerSector:%d.", sectorsPerCluster, bytesPerSector);
            size = sectorsPerCluster * bytesPerSector;
        } else {
            ProbeLog().Write(L"GetDiskFreeSpace return error %d", rc);
        }
    }
    ProbeLog().Write(L"cluster size of %s volume %s[%s] is %d", fileSystem.c_str(), volumeName.c_str(),
                     firstPath.c_str(), size);
    return size;
}

int GetDiskBusType(DWORD diskNumber) {
    plat::BlockDisk disk;
    if (plat::GetBlockDisk(diskNumber, &disk) != ERROR_SUCCESS) return -1;
    return static_cast<int>(disk.busType);
}

uint32_t HashDiskId(const uint8_t* bytes, uint32_t length) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    uint32_t h = length;  // seeded with the length, not ~0; no final inversion
    for (uint32_t i = 0; i < length; ++i) h = (h >> 8) ^ table[(bytes[i] ^ h) & 0xFF];
    return h;
}

DWORD GetDiskSignature(const std::wstring& drivePath, uint32_t* signature) {
    const std::wstring prefix = L"\\\\.\\PHYSICALDRIVE";
    const std::wstring digits = drivePath.size() > prefix.size() ? drivePath.substr(prefix.size()) : L"";
    if (!plat::EqualsNoCase(drivePath.substr(0, prefix.size()), prefix) || digits.empty() || digits.size() > 4 ||
        digits.find_first_not_of(L"0123456789") != std::wstring::npos) {
        ProbeLog().Write(L"cannot CreateFile mscode=%d", ERROR_FILE_NOT_FOUND);
        return ERROR_FILE_NOT_FOUND;
    }
    plat::DriveLayout layout;
    const DWORD rc = plat::GetDriveLayout(static_cast<DWORD>(std::stoul(digits)), &layout);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_ACCESS_DENIED) {
        ProbeLog().Write(L"cannot CreateFile mscode=%d", rc);
        return rc;
    }
    if (rc != ERROR_SUCCESS) {
        ProbeLog().Write(L"IOCTL_DISK_GET_DRIVE_LAYOUT_EX mscode=%d", rc);
        return 0xFFFFFFFFu;
    }
    if (layout.style == plat::PartitionStyle::Mbr) {
        *signature = layout.mbrSignature;
    } else {
        uint8_t id[16];
        static_assert(sizeof(GUID) == sizeof id);
        std::memcpy(id, &layout.diskId, sizeof id);
        *signature = HashDiskId(id, sizeof id);
    }
    return ERROR_SUCCESS;
}

DWORD QxGetMntForVolumeGUID(const std::wstring& volumeName, std::vector<std::wstring>* list) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxGetMntForVolumeGUID";
        list->clear();
        if (volumeName.empty()) {
            ProbeLog().Write(L"%s: Input volume GUID is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        std::wstring name = volumeName;
        EnsureTrailingSlash(name);
        const DWORD rc = plat::ListVolumeMountPoints(name, list);
        if (rc != ERROR_SUCCESS) {
            ProbeLog().Write(L"%s: Fail to get mount points for[%s]", fn, name.c_str());
            list->clear();
        }
        return rc;
    });
}

bool IsBootVolumePath(const std::wstring& path, DWORD* status) {
    wchar_t windows[1024] = {};
    const UINT n = GetWindowsDirectoryW(windows, 1024);
    if (n == 0 || n >= 1024) {
        *status = 0xFFFFFFFFu;
        return false;
    }
    *status = 0;
    const std::wstring folder(windows, n);
    return !path.empty() && path.size() <= folder.size() && plat::EqualsNoCase(folder.substr(0, path.size()), path);
}

const wchar_t* VolumeTypeName(uint32_t type) {
    static const wchar_t* const names[] = {L"UNKNOWN", L"SIMPLE", L"MIRROR", L"SPANNED", L"STRIPED", L"RAID5"};
    return type < 6 ? names[type] : L"UNKNOWN";
}
