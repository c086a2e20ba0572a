// Between a presented disk and a usable mount point: setting and deleting the
// mount point, checking that a file system appeared, and the dismount road.
//
// On this host a volume's mount point is its file system mounted read-only on
// the mount path's host folder; the mount manager's automatic mounting, its
// registry entries, offline disks, stale volume devices and the change filter
// have no counterpart here, so those steps do nothing.
#pragma once

#include <string>
#include <vector>

#include "WinTypes.h"

// The dismount road of VDDismount (the caller holds the mount mutex).
DWORD DismountVolume(const wchar_t* volumeId);

DWORD SetMountPointByGuid(const std::wstring& mountPath, const GUID& volumeGuid, DWORD diskSignature);
DWORD SetMountPointByGuidInThread(const std::wstring& mountPath, const GUID& volumeGuid, DWORD diskSignature);
namespace Driver {
DWORD Mount2MP(const std::wstring& mountPath, DWORD diskSignature);
// The mount paths of a volume (volume GUID path); always 0.
DWORD GetVolumeMps(const std::wstring& volumeName, std::vector<std::wstring>* paths);
}  // namespace Driver
// 1 when a file system answers at the mount path (within 10 seconds), else 0
// with the thread's last error set.
DWORD IsValidMountedVolume(const std::wstring& mountPath);
DWORD SkipVolumeFromBli(const std::wstring& volumePath);
// Automatic mounting of new volumes: never on here.
DWORD QueryAutoMount();
bool SetAutoMount(DWORD state);
// Deletes a mount point the worker set (the disk's volume unmounted): 0 or error.
DWORD DeleteMountPoint(DWORD diskSignature, const std::wstring& mountPath);
// "Global\<volume ID>" is set when that volume is dismounted (when someone waits).
void SignalDismountEvent(const wchar_t* volumeId);
// Compares two paths without case, each with one final separator.
bool ComparePaths(const std::wstring& a, const std::wstring& b);
