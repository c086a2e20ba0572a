// Disk and file facts without the disk service: the system disk's MBR
// signature, disks larger than 2 TiB, compressed and encrypted locations.
#include <cstdio>
#include <cwchar>

#include "BlockDevices.h"
#include "Coding.h"
#include "Disks.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "StandbyFuncsDisks.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr uint64_t k2TiB = 0x20000000000ull;
constexpr DWORD kInvalidArg = 0x80070057u;
constexpr DWORD kFileEncrypted = 0x4000;  // FILE_ATTRIBUTE_ENCRYPTED

// The drive of the Windows folder ("C:").
DWORD GetActivePartition(std::wstring* volume) {
    wchar_t windows[260] = {};
    const UINT n = GetWindowsDirectoryW(windows, 260);
    if (n == 0 || n >= 260) {
        std::wprintf(L"GetActivePartition: Failed to get windows directory.\n");
        return ERROR_PATH_NOT_FOUND;
    }
    *volume = std::wstring(windows, 2);
    return 0;
}

// The physical drive path of the first extent of a drive's volume.
DWORD GetDiskInfo(const std::wstring& volume, std::wstring* drivePath) {
    std::wstring guidPath;
    DWORD rc = plat::GetVolumeGuidPathOfPath(volume + L"\\", &guidPath);
    if (rc) {
        std::wprintf(L"GetDiskInfo: CreateFile for %ls failed with rc = %u.\n", (L"\\\\.\\" + volume).c_str(), rc);
        return rc;
    }
    std::vector<plat::VolumeExtent> extents;
    rc = plat::GetVolumeDiskExtents(guidPath, &extents);
    if (rc != 0 && rc != ERROR_INVALID_FUNCTION) {
        std::wprintf(L"GetDiskInfo: Failed to get the volume disk extents, rc = %u.\n", rc);
        return rc;
    }
    // A volume that lies on no disk (memory, network, overlay file systems)
    // has no drive path: that is said, not taken for success.
    if (extents.empty()) return ERROR_INVALID_FUNCTION;
    *drivePath = L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(extents[0].diskNumber);
    return 0;
}

DWORD GetDiskSignature(const std::wstring& drivePath, uint32_t* signature) {
    *signature = 0;
    const std::wstring prefix = L"\\\\.\\PHYSICALDRIVE";
    const std::wstring digits = drivePath.substr(std::min(drivePath.size(), prefix.size()));
    plat::BlockDisk disk;
    DWORD rc = ERROR_FILE_NOT_FOUND;
    if (!digits.empty() && digits.size() <= 4 && digits.find_first_not_of(L"0123456789") == std::wstring::npos)
        rc = plat::GetBlockDisk(static_cast<DWORD>(std::stoul(digits)), &disk);
    unsigned char sector[512] = {};
    if (rc == 0) rc = plat::ReadDeviceBytes(disk.name, 0, sector, sizeof sector);
    if (rc) {
        std::wprintf(L"GetDiskSignature: CreateFile %ls Failed (0x%x) \n", drivePath.c_str(), rc);
        return rc;
    }
    *signature = plat::LoadLe<uint32_t>(sector + 440);
    std::wprintf(L"GetDiskSignature: The signature read for the disk %ls is 0x%x.\n", drivePath.c_str(), *signature);
    return 0;
}

bool IsPathPresent(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

std::wstring GetParentPath(const std::wstring& path) {
    const size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

DWORD ReadCryptCmprsAttr(const std::wstring& path, bool* compressed, bool* encrypted) {
    if (compressed) *compressed = false;
    if (encrypted) *encrypted = false;
    if (path.empty()) return kInvalidArg;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD rc = GetLastError();
        GetModuleLog().Log(kLogError, rc, L"CheckFileCryptCmprsAttr failed, file = %s, rc = %d", path.c_str(), rc);
        return rc;
    }
    if (compressed) *compressed = (attributes & FILE_ATTRIBUTE_COMPRESSED) != 0;
    if (encrypted) *encrypted = (attributes & kFileEncrypted) != 0;
    return 0;
}

}  // namespace

extern "C" DWORD GetSystemDiskSignature(uint32_t* signature) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        try {
            if (!signature) return kInvalidArg;
            std::wstring volume, drive;
            DWORD rc = GetActivePartition(&volume);
            if (rc == 0) rc = GetDiskInfo(volume, &drive);
            if (rc == 0) rc = GetDiskSignature(drive, signature);
            return rc;
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    });
}

extern "C" DWORD CheckIfExistDiskLargerThan2T(bool* exists) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        try {
            if (!exists) return kInvalidArg;
            *exists = false;
            CModuleLog& log = GetModuleLog();
            std::vector<plat::BlockDisk> disks;
            const DWORD rc = plat::ListBlockDisks(&disks);
            if (rc) {
                log.Log(kLogError, rc, L"SetupDiGetClassDevs failed with error: %d\n", rc);
                return rc;
            }
            log.Log(kLogInfo, 0, L"No More disks, cnt = %d", static_cast<int>(disks.size()) + 1);
            for (const plat::BlockDisk& d : disks) {
                if (d.size <= k2TiB) continue;
                *exists = true;
                log.Log(kLogInfo, 0, L"Have disk > 2T, name = %s, size = 0x%I64X", plat::FromUtf8(d.name).c_str(),
                        d.size);
                break;
            }
            return 0;
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    });
}

extern "C" DWORD CheckFileCryptCmprsAttr(const wchar_t* path, bool* compressed, bool* encrypted) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        try {
            if (compressed) *compressed = false;
            if (encrypted) *encrypted = false;
            if (!path || !*path) return kInvalidArg;
            std::wstring p = path;
            while (!p.empty() && !IsPathPresent(p)) p = GetParentPath(p);
            if (p.empty()) return ERROR_FILE_NOT_FOUND;
            return ReadCryptCmprsAttr(p, compressed, encrypted);
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    });
}

extern "C" DWORD CheckIfFileOnCmprsVol(const wchar_t* path, bool* onCompressedVolume) {
    return plat::GuardCode(kStandbyExports, [&]() -> DWORD {
        try {
            if (onCompressedVolume) *onCompressedVolume = false;
            if (!path || !*path || !onCompressedVolume) return kInvalidArg;
            std::wstring volume;
            DWORD rc = plat::GetVolumePathName(path, &volume);
            if (rc) {
                GetModuleLog().Log(kLogError, rc, L"CheckIfFileOnCmprsVol, get vol path failed, file = %s, rc = %d",
                                   path, rc);
                return rc;
            }
            // No file system of this host reports a whole volume compressed
            // (FILE_VOLUME_IS_COMPRESSED, 0x8000): the volume's root folder decides.
            return ReadCryptCmprsAttr(volume, onCompressedVolume, nullptr);
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    });
}
