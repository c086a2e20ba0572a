// Volume GUIDs, mount points and the system partition: which volume lies
// behind a path or a share of this machine, which mount points a volume has,
// how an unmounted volume gets a temporary mount point (a folder of its own
// below the Windows folder's "TEMP") and loses it again, which partition the
// boot manager starts from, and how to lock that partition for exclusive use.
//
// The host's answers come from the platform's volumes and disks layers
// (Volumes.h, VolumePaths.h, Disks.h): volume GUIDs are made from the mount
// table, "mounting" a volume on a folder makes the folder lead to the
// volume's host mount point.
#pragma once

#include <string>
#include <vector>

#include "CoreFuncsHostFacts.h"
#include "Handle.h"
#include "ModuleLog.h"
#include "WinTypes.h"

// True when the path, upper-cased, begins with "\\?\VOLUME{" (at most 259 characters).
bool IsVolumeGuidPath(const std::wstring& path);
// The signature the engine gives a GPT disk: CRC-32 (reflected, 0xEDB88320) of
// the 16 bytes in memory order, the register starting at 16, no final inversion.
uint32_t DiskIdFromGuid(const GUID& guid);

// One call's volume operations; logs to the caller's module log.
class QxVolMgr {
public:
    explicit QxVolMgr(CModuleLog* log) : log_(log) {}
    QxVolMgr(const QxVolMgr&) = delete;
    QxVolMgr& operator=(const QxVolMgr&) = delete;

    DWORD GetMntFromPath(const std::wstring& path, std::wstring& mountPoint);
    DWORD GetVolPathForMnt(const std::wstring& path, std::wstring& volumeName);
    // The temporary mount folder of a volume: "C:\Windows\TEMP\" and the
    // volume's GUID (without braces) and a backslash; made when missing. A
    // volume name whose braces do not hold a GUID is refused (87), so the text
    // can never lead out of the mount root.
    DWORD GetMntDir(const std::wstring& volumeGuidPath, std::wstring& folder);
    DWORD GetVolPath(const std::wstring& path, std::wstring& volumeRoot);
    DWORD MountVol(const std::wstring& path, std::wstring& usablePath);
    DWORD DismountVol(const std::wstring& volumeGuidPath);

private:
    void Log(DWORD level, DWORD code, const wchar_t* format, ...);
    CModuleLog* log_;
    std::wstring mountRoot_;
};

// The system partition and the boot volume. No data.
class CSystemInfo {
public:
    CSystemInfo() = default;
    virtual ~CSystemInfo() = default;

    // True and the volume GUID name of the volume that holds the Windows folder.
    bool GetBootVolumeGuid(std::wstring& volumeName);
    // HKLM "SYSTEM\Setup" "SystemPartition" (\Device\...). Where the value was
    // never set, the host's answer (Disks.h) stands in for it.
    LSTATUS GetSystemPartitionDevice(std::wstring& deviceName);
    bool GetDeviceNameForVolume(const std::wstring& volumeName, std::wstring& deviceName);
    DWORD GetSystemPartitionVolume(std::wstring& result);
    DWORD GetSystemPartition(std::wstring& volumeName, std::wstring& deviceName);
};
