#include "HostFacts/VolumeMgr.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "CoreFuncsMain.h"
#include "Disks.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers.h"
#include "HostFacts/HostFacts.h"
#include "Registry.h"
#include "ShareConnections.h"
#include "SysFacts.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

constexpr DWORD kPathUnits = 260;
constexpr DWORD kShareUnits = 512;
// {c12a7328-f81f-11d2-ba4b-00a0c93ec93b}: the EFI system partition.
constexpr const wchar_t* kEfiSystemPartitionType = L"{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";

bool EndsWithSeparator(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// GetVolumePathNameW into a buffer of the given size.
DWORD VolumePathName(const std::wstring& path, std::wstring& mountPoint, DWORD units) {
    std::wstring answer;
    const DWORD rc = plat::GetVolumePathName(path, &answer);
    if (rc) return rc;
    if (answer.size() + 1 > units) return ERROR_FILENAME_EXCED_RANGE;
    mountPoint = answer;
    return ERROR_SUCCESS;
}

// GetVolumeNameForVolumeMountPointW into a buffer of the given size.
DWORD VolumeNameOfMountPoint(const std::wstring& mountPoint, std::wstring& volumeName, DWORD units) {
    std::vector<wchar_t> buffer(units);
    if (!GetVolumeNameForVolumeMountPointW(mountPoint.c_str(), buffer.data(), units)) return GetLastError();
    volumeName = buffer.data();
    return ERROR_SUCCESS;
}

bool IsGuidText(const std::wstring& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != L'-' : !std::iswxdigit(text[i])) return false;
    }
    return true;
}

std::wstring ToField(const char16_t* field) { return plat::FromU16Field(field, kPathUnits); }

}  // namespace

bool IsVolumeGuidPath(const std::wstring& path) {
    if (path.size() > kPathUnits - 1) return false;
    return plat::ToUpper(path).rfind(L"\\\\?\\VOLUME{", 0) == 0;
}

uint32_t DiskIdFromGuid(const GUID& guid) {
    static const auto* table = [] {
        auto* t = new uint32_t[256];
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
    uint32_t crc = sizeof(GUID);
    for (size_t i = 0; i < sizeof(GUID); ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// ---- QxVolMgr -------------------------------------------------------------------------------

void QxVolMgr::Log(DWORD level, DWORD code, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormattedTo(log_, level, code, 1024, format, args);
    va_end(args);
}

DWORD QxVolMgr::GetMntFromPath(const std::wstring& path, std::wstring& mountPoint) {
    static const wchar_t* const fn = L"QxVolMgr::GetMntFromPath";
    if (path.empty()) {
        Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input path is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD rc = VolumePathName(path, mountPoint, kPathUnits);
    if (rc) Log(kLogError, rc, L"%s: Fail to GetVolumePathName[%s]", fn, path.c_str());
    return rc;
}

DWORD QxVolMgr::GetVolPathForMnt(const std::wstring& path, std::wstring& volumeName) {
    static const wchar_t* const fn = L"QxVolMgr::GetVolPathForMnt";
    std::wstring mountPoint;
    DWORD rc = GetMntFromPath(path, mountPoint);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to GetMntFromPath[%s]", fn, path.c_str());
        return rc;
    }
    if (!EndsWithSeparator(mountPoint)) mountPoint.push_back(L'\\');
    rc = VolumeNameOfMountPoint(mountPoint, volumeName, kPathUnits);
    if (rc) Log(kLogError, rc, L"%s: Fail to GetVolumeNameForVolumeMountPointW[%s]", fn, mountPoint.c_str());
    return rc;
}

DWORD QxVolMgr::GetMntDir(const std::wstring& volumeGuidPath, std::wstring& folder) {
    static const wchar_t* const fn = L"QxVolMgr::GetMntDir";
    folder.clear();
    if (mountRoot_.empty()) {
        wchar_t windows[kPathUnits] = {};
        const UINT n = GetWindowsDirectoryW(windows, kPathUnits);
        if (n == 0 || n >= kPathUnits) {
            const DWORD rc = GetLastError() ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
            Log(kLogError, rc, L"%s: Fail to get temp folder", fn);
            return rc;
        }
        std::wstring root = windows;
        TrimTrailingSlash(root);
        mountRoot_ = root + L"\\TEMP\\";
        // The Windows folder always has its TEMP folder; here it is made on first use.
        (void)plat::CreateDirectoryTree(mountRoot_);  // a missing folder fails the first mount, which says so
    }
    const size_t open = volumeGuidPath.find(L'{');
    const size_t close = volumeGuidPath.rfind(L'}');
    const std::wstring guid = open != std::wstring::npos && close != std::wstring::npos && close > open
                                  ? volumeGuidPath.substr(open + 1, close - open - 1)
                                  : std::wstring();
    if (!IsGuidText(guid)) {
        Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: [%s] names no volume GUID", fn, volumeGuidPath.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring candidate = mountRoot_ + guid + L"\\";
    if (GetFileAttributesW(candidate) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(candidate)) {
        const DWORD rc = GetLastError();
        Log(kLogError, rc, L"%s: Cannot create[%s]", fn, candidate.c_str());
        return rc;
    }
    folder = candidate;
    return ERROR_SUCCESS;
}

DWORD QxVolMgr::GetVolPath(const std::wstring& path, std::wstring& volumeRoot) {
    static const wchar_t* const fn = L"QxVolMgr::GetVolPath";
    const DWORD rc = VolumePathName(path, volumeRoot, kPathUnits);
    if (rc) {
        Log(kLogError, rc, L"%s: Fail to get volume path name for[%s]", fn, path.c_str());
        return rc;
    }
    if (volumeRoot.empty() || volumeRoot.back() != L'\\') volumeRoot.push_back(L'\\');
    return ERROR_SUCCESS;
}

DWORD QxVolMgr::MountVol(const std::wstring& path, std::wstring& usablePath) {
    static const wchar_t* const fn = L"QxVolMgr::MountVol";
    usablePath = path;
    if (!IsVolumeGuidPath(path)) {
        Log(kLogInfo, 0, L"%s: Path[%s] is not a volume guid path", fn, path.c_str());
        return ERROR_SUCCESS;
    }
    std::wstring folder;
    DWORD rc = GetMntDir(path, folder);
    if (rc) {
        Log(kLogError, rc, L"%s: Cannot get mount path for[%s]", fn, path.c_str());
        return rc;
    }
    std::wstring volumeRoot;
    rc = GetVolPath(path, volumeRoot);
    if (rc) return rc;
    const std::wstring rest = path.size() > volumeRoot.size() ? path.substr(volumeRoot.size()) : std::wstring();
    if (!SetVolumeMountPointW(folder.c_str(), volumeRoot.c_str())) {
        rc = GetLastError();
        Log(kLogError, rc, L"%s: Fail to mount[%s] to [%s]", fn, volumeRoot.c_str(), folder.c_str());
        return rc;
    }
    usablePath = folder + rest;
    Log(kLogInfo, 0, L"%s: Path[%s] is mounted to[%s]", fn, path.c_str(), usablePath.c_str());
    return ERROR_SUCCESS;
}

DWORD QxVolMgr::DismountVol(const std::wstring& volumeGuidPath) {
    static const wchar_t* const fn = L"QxVolMgr::DismountVol";
    std::wstring folder;
    DWORD rc = GetMntDir(volumeGuidPath, folder);
    if (rc) {
        Log(kLogError, rc, L"%s: There is no mount point for[%s]", fn, volumeGuidPath.c_str());
        return rc;
    }
    if (!DeleteVolumeMountPointW(folder.c_str())) {
        rc = GetLastError();
        Log(kLogError, rc, L"%s: Fail to dismount[%s]", fn, folder.c_str());
        return rc;
    }
    Log(kLogInfo, 0, L"%s: Succeed to dismount[%s]", fn, folder.c_str());
    return ERROR_SUCCESS;
}

// ---- CSystemInfo ----------------------------------------------------------------------------

bool CSystemInfo::GetBootVolumeGuid(std::wstring& volumeName) {
    wchar_t windows[kPathUnits] = {};
    const UINT n = GetWindowsDirectoryW(windows, kPathUnits);
    if (n == 0 || n >= kPathUnits) return false;
    const std::wstring root{windows[0], L':', L'\\'};
    return VolumeNameOfMountPoint(root, volumeName, kPathUnits) == ERROR_SUCCESS;
}

LSTATUS CSystemInfo::GetSystemPartitionDevice(std::wstring& deviceName) {
    plat::RegKey key;
    LSTATUS rc = key.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup", KEY_READ);
    if (rc == ERROR_SUCCESS) {
        std::wstring value;
        rc = plat::RegGetString(key.get(), L"SystemPartition", &value);
        if (rc == ERROR_SUCCESS) deviceName = value.substr(0, kPathUnits - 1);
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        // No setup ever recorded the system partition here: the host's own answer.
        std::wstring host;
        if (plat::GetSystemPartitionDeviceName(&host) == ERROR_SUCCESS) {
            deviceName = host;
            rc = ERROR_SUCCESS;
        }
    }
    return rc;
}

bool CSystemInfo::GetDeviceNameForVolume(const std::wstring& volumeName, std::wstring& deviceName) {
    std::wstring name = volumeName.substr(0, kPathUnits - 1);
    if (name.size() < 5) return false;
    name.pop_back();
    name = name.substr(4);
    std::wstring device;
    if (plat::QueryVolumeDosDevice(L"\\\\?\\" + name, &device) != ERROR_SUCCESS || device.empty()) return false;
    deviceName = device.substr(0, kPathUnits - 1);
    return true;
}

DWORD CSystemInfo::GetSystemPartition(std::wstring& volumeName, std::wstring& deviceName) {
    volumeName.clear();
    deviceName.clear();
    std::wstring device;
    const LSTATUS rc = GetSystemPartitionDevice(device);
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    std::vector<std::wstring> volumes;
    const DWORD listed = plat::ListVolumeGuidPaths(&volumes);
    if (listed != ERROR_SUCCESS) return listed;
    for (const std::wstring& v : volumes) {
        std::wstring name;
        if (GetDeviceNameForVolume(v, name) && name == device) {
            volumeName = v;
            break;
        }
    }
    deviceName = device;
    return deviceName.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD CSystemInfo::GetSystemPartitionVolume(std::wstring& result) {
    std::wstring volume, device;
    const DWORD rc = GetSystemPartition(volume, device);
    if (rc != ERROR_SUCCESS) return rc;
    result = volume.empty() ? device : volume;
    return result.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// ---- Exports --------------------------------------------------------------------------------

namespace {

DWORD GetVolumeGuidForLocalShare(CModuleLog& log, const std::wstring& sharePath, std::wstring& volumeGuid) {
    static const wchar_t* const fn = L"QxGetVolumeGuidForLocalShare";
    volumeGuid.clear();
    auto fail = [&] {
        log.Log(kLogError, 0xFFFFFFFFu, L"%s: Fail to GetLocalSharedVolumeGUID[%s]", fn, sharePath.c_str());
        return 0xFFFFFFFFu;
    };
    if (sharePath.size() <= 3 || sharePath[0] != L'\\' || sharePath[1] != L'\\' || sharePath[2] == L'.' ||
        sharePath[2] == L'?')
        return fail();
    std::wstring root;
    if (VolumePathName(sharePath, root, kShareUnits) != ERROR_SUCCESS) return fail();
    std::vector<std::wstring> tokens;
    std::wstring token;
    for (wchar_t c : root) {
        if (c == L'\\' || c == L'/') {
            if (!token.empty()) tokens.push_back(token);
            token.clear();
        } else {
            token.push_back(c);
        }
    }
    if (!token.empty()) tokens.push_back(token);
    if (tokens.size() < 2 || !IsLocalHost(tokens[0].c_str(), true)) return fail();
    SHARE_INFO_502 info;
    if (NetShareGetInfo(tokens[0], tokens[1], &info) != NERR_Success) return fail();
    std::wstring mountPoint, volume;
    if (VolumePathName(info.path, mountPoint, kShareUnits) != ERROR_SUCCESS ||
        VolumeNameOfMountPoint(mountPoint, volume, kShareUnits) != ERROR_SUCCESS)
        return fail();
    volumeGuid = volume;
    log.Log(kLogInfo, 0, L"%s: Get volume guid[%s] for local share[%s]", fn, volume.c_str(), sharePath.c_str());
    return ERROR_SUCCESS;
}

DWORD GetMntForVolumeGUID(CModuleLog& log, const std::wstring& volumeGuid, std::vector<std::wstring>& mountPoints) {
    static const wchar_t* const fn = L"QxGetMntForVolumeGUID";
    mountPoints.clear();
    if (volumeGuid.empty()) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input volume GUID is null", fn);
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring name = volumeGuid;
    if (!EndsWithSeparator(name)) name.push_back(L'\\');
    DWORD needed = 0;
    if (!GetVolumePathNamesForVolumeNameW(name.c_str(), nullptr, 0, &needed) && GetLastError() != ERROR_MORE_DATA) {
        const DWORD rc = GetLastError();
        log.Log(kLogError, rc, L"%s: Fail to get mount points for[%s]", fn, name.c_str());
        return rc;
    }
    std::vector<wchar_t> buffer(needed + 1);
    if (!GetVolumePathNamesForVolumeNameW(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        const DWORD rc = GetLastError();
        log.Log(kLogError, rc, L"%s: Fail to get mount points for[%s]", fn, name.c_str());
        return rc;
    }
    for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1) {
        mountPoints.emplace_back(p);
        log.Log(kLogVerbose, 0, L"%s: find mount point[%s] for volume[%s]", fn, p, name.c_str());
    }
    return ERROR_SUCCESS;
}

DWORD GetSystemVolume(CModuleLog& log, SYSTEM_VOLUME_INFO* info) {
    static const wchar_t* const fn = L"QxGetSystemVolume";
    if (!info) return ERROR_INVALID_PARAMETER;
    CSystemInfo system;
    std::wstring volume, device;
    DWORD rc = system.GetSystemPartition(volume, device);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get system volume", fn);
        return rc;
    }
    const std::wstring devicePath = L"\\\\?\\GLOBALROOT" + device;
    log.Log(kLogInfo, 0, L"%s: The System volume is [%s], Dos Device Name is [%s]", fn, volume.c_str(),
            devicePath.c_str());

    HANDLE handle = nullptr;
    rc = plat::OpenDevice(devicePath, false, &handle);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot open volume[%s]", fn, devicePath.c_str());
        return rc;
    }
    std::vector<plat::VolumeExtent> extents;
    rc = plat::GetVolumeDiskExtents(devicePath, &extents);
    CloseHandle(handle);
    if (rc == ERROR_SUCCESS && extents.size() != 1) rc = ERROR_MORE_DATA;  // room for one extent only
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get disk extent for volume[%s]", fn, devicePath.c_str());
        return rc;
    }
    const plat::VolumeExtent extent = extents[0];
    log.Log(kLogInfo, 0, L"%s: volume[%s], disk[%d], startOffset[%I64d], length[%I64d]", fn, devicePath.c_str(),
            static_cast<int>(extent.diskNumber), static_cast<long long>(extent.startingOffset),
            static_cast<long long>(extent.length));

    const std::wstring disk = plat::PhysicalDriveName(extent.diskNumber);
    rc = plat::OpenDevice(disk, false, &handle);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot open disk[%s]", fn, disk.c_str());
        return rc;
    }
    plat::DriveLayout layout;
    rc = plat::GetDriveLayout(extent.diskNumber, &layout);
    CloseHandle(handle);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get disk layout for disk[%s]", fn, disk.c_str());
        return rc;
    }

    uint32_t kind = kSystemVolumeOrdinary, signature = 0;
    if (layout.style == plat::PartitionStyle::Gpt) {
        signature = DiskIdFromGuid(layout.diskId);
        const GUID efi = WStrToGuid(kEfiSystemPartitionType);
        for (const plat::PartitionInfo& p : layout.partitions) {
            if (p.startingOffset != extent.startingOffset || p.length != extent.length) continue;
            if (std::memcmp(&p.gptType, &efi, sizeof efi) == 0) kind = kSystemVolumeEfi;
            break;
        }
    } else if (layout.style == plat::PartitionStyle::Mbr) {
        signature = layout.mbrSignature;
    }
    info->kind = kind;
    info->diskNumber = extent.diskNumber;
    info->diskSignature = signature;
    info->startingOffset = extent.startingOffset;
    info->length = extent.length;
    plat::ToU16Field(devicePath, info->devicePath, kPathUnits);
    if (!volume.empty()) plat::ToU16Field(volume, info->volumeName, kPathUnits);
    return ERROR_SUCCESS;
}

DWORD LockSystemVolume(CModuleLog& log, const SYSTEM_VOLUME_INFO* info, HANDLE* volume) {
    static const wchar_t* const fn = L"QxLockVolume";
    if (!info || !volume) return ERROR_INVALID_PARAMETER;
    *volume = nullptr;
    if (info->kind == kSystemVolumeEfi) {
        const LSTATUS rc = CRegistry::UnloadHive(HKEY_LOCAL_MACHINE, L"BCD00000000");
        if (rc != ERROR_SUCCESS)
            log.Log(kLogInfo, static_cast<DWORD>(rc), L"%s: Fail to unload BCD00000000, that registry may not exist",
                    fn);
    }
    const std::wstring devicePath = ToField(info->devicePath);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD rc = plat::OpenDevice(devicePath, true, &handle);
    *volume = handle;
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot open[%s]", fn, devicePath.c_str());
        return rc;
    }
    rc = plat::LockVolume(handle);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Failed to lock volume[%s]", fn, devicePath.c_str());
        CloseHandle(handle);
        *volume = nullptr;
        return rc;
    }
    log.Log(kLogInfo, 0, L"%s: Succeeded to lock volume[%s], HANDLE[%x]", fn, devicePath.c_str(),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return ERROR_SUCCESS;
}

DWORD UnlockSystemVolume(CModuleLog& log, HANDLE* volume) {
    static const wchar_t* const fn = L"QxUnlockVolume";
    if (!volume || !*volume || *volume == INVALID_HANDLE_VALUE) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input volume handle is invalid", fn);
        return ERROR_INVALID_PARAMETER;
    }
    const unsigned shown = static_cast<unsigned>(reinterpret_cast<uintptr_t>(*volume));
    const DWORD rc = plat::UnlockVolume(*volume);
    if (rc == ERROR_SUCCESS) {
        log.Log(kLogInfo, 0, L"%s: Succeeded to unlock volume[%x]", fn, shown);
        return ERROR_SUCCESS;
    }
    log.Log(kLogError, rc, L"%s: Failed to unlock volume[%x]", fn, shown);
    CloseHandle(*volume);
    *volume = nullptr;
    return rc;
}

}  // namespace

extern "C" DWORD QxGetVolumeGuidForLocalShare(const std::wstring& sharePath, std::wstring& volumeGuid) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0xFFFFFFFFu, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return GetVolumeGuidForLocalShare(log, sharePath, volumeGuid);
    });
}

extern "C" DWORD QxGetMntForVolumeGUID(const std::wstring& volumeGuid, std::vector<std::wstring>& mountPoints) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return GetMntForVolumeGUID(log, volumeGuid, mountPoints);
    });
}

extern "C" DWORD QxTrytoMountVolumeGuidPath(const std::wstring& path, std::wstring& usablePath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return QxVolMgr(&log).MountVol(path, usablePath);
    });
}

extern "C" DWORD QxDismountVolume(const std::wstring& volumeGuidPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return QxVolMgr(&log).DismountVol(volumeGuidPath);
    });
}

extern "C" DWORD QxGetSystemVolume(SYSTEM_VOLUME_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return GetSystemVolume(log, info);
    });
}

extern "C" DWORD QxLockVolume(const SYSTEM_VOLUME_INFO* info, HANDLE* volume) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return LockSystemVolume(log, info, volume);
    });
}

extern "C" DWORD QxUnlockVolume(HANDLE* volume) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&] {
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        return UnlockSystemVolume(log, volume);
    });
}
