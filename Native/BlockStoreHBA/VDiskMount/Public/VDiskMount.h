// The virtual disk mount library (libVDiskMount.so): mounts one volume of a
// backup session read-only (or writable) as a virtual disk of this machine at
// a mount point, lists the mounted session volumes, takes one down again, and
// tells whether a volume lies on such a disk.
//
// Every export holds one machine-wide mutex for its whole run, so mounts,
// dismounts and queries of all processes follow one another. A mounted disk
// is named by its volume ID: its 32-bit disk signature as signed decimal text.
// Results: 0, a Win32 error code, or one of the library's codes below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

#pragma GCC visibility push(default)

constexpr DWORD VDMOUNT_E_MBR_TOO_LARGE = 0xF0000001u;  // a volume over 2 TiB on a system that only knows MBR disks
constexpr DWORD VDMOUNT_E_SESSION_LOCK = 0xF0000002u;   // the session lock was refused
constexpr DWORD VDMOUNT_E_DRIVER = 0xF0000003u;         // a driver's control device or bus interface cannot be opened

// The session to mount from (VDMountEx2).
struct VDMountConn {
    const wchar_t* pszRootFolder;  // the destination's root folder, local or UNC
    const wchar_t* UserName;       // may be null
    const wchar_t* Password;       // may be null; never logged
    DWORD dwSessNo;
    const BYTE* pSessionKey;  // 64 bytes for an encrypted session, or null; passed on unread
};
static_assert(sizeof(VDMountConn) == 40);
static_assert(offsetof(VDMountConn, dwSessNo) == 24);
static_assert(offsetof(VDMountConn, pSessionKey) == 32);

// Who mounts (VDMountEx2, may be null); only dwSponsorType is read.
struct VDMountSponsor {
    BYTE Reserved[12];
    DWORD dwSponsorType;  // 0 Unknown ... 8 Explorer Extension
};
static_assert(offsetof(VDMountSponsor, dwSponsorType) == 12);

// Search flags of VDMountSearch: an entry must pass every selected test.
constexpr DWORD VDSEARCH_SESSION_FOLDER = 1;
constexpr DWORD VDSEARCH_VOLUME_NAME = 2;
constexpr DWORD VDSEARCH_MOUNT_NAME = 4;
constexpr DWORD VDSEARCH_VOLUME_ID = 8;

struct VDMountSearch {
    DWORD dwFlags;  // 0: every mounted session volume
    DWORD dwVolumeId;
    const wchar_t* SessionFolder;
    const wchar_t* VolumeName;
    const wchar_t* MountName;
};
static_assert(sizeof(VDMountSearch) == 32);
static_assert(offsetof(VDMountSearch, SessionFolder) == 8);

// One found volume; each buffer is the caller's (at least 520 characters) and
// skipped when null.
struct VDMountResultEntry {
    wchar_t* SessionFolder;
    wchar_t* VolumeName;
    wchar_t* MountName;
    DWORD dwVolumeId;
};
static_assert(sizeof(VDMountResultEntry) == 32);
static_assert(offsetof(VDMountResultEntry, dwVolumeId) == 24);

struct VDMountResult {
    DWORD dwCount;  // in: entries provided; out: entries found
    VDMountResultEntry* pDiskList;
};
static_assert(offsetof(VDMountResult, pDiskList) == 8);

// VDIsVirtualDisk's answers.
constexpr DWORD VDDISK_NEITHER = 1;
constexpr DWORD VDDISK_VIRTUAL = 2;
constexpr DWORD VDDISK_PHYSICAL = 3;

extern "C" {

// VDMountEx with no user name and password.
DWORD VDMount(const wchar_t* pszRootFolder, DWORD dwSessNo, const wchar_t* VolumeName, const wchar_t* pszMountName,
              wchar_t* pszVolumeID, DWORD dwVolumeIDSize, BYTE ReadOnly);
// VDMountEx2 with a connection of these fields, no session key and no sponsor.
DWORD VDMountEx(const wchar_t* pszRootFolder, const wchar_t* UserName, const wchar_t* Password, DWORD dwSessNo,
                const wchar_t* VolumeName, const wchar_t* pszMountName, wchar_t* pszVolumeID, DWORD dwVolumeIDSize,
                BYTE ReadOnly);
// Mounts the session volume VolumeName (its volume GUID path) at pszMountName;
// the new volume ID goes to pszVolumeID (dwVolumeIDSize characters, 12 hold
// every value).
DWORD VDMountEx2(const VDMountConn* pConn, const wchar_t* VolumeName, const wchar_t* pszMountName, wchar_t* pszVolumeID,
                 DWORD dwVolumeIDSize, BYTE ReadOnly, const VDMountSponsor* pSponsor);
// Takes the mounted disk of that volume ID down; the unplug's result.
DWORD VDDismount(const wchar_t* pszVolumeID);
// Lists the mounted session volumes that pass the search: call with dwCount 0
// to learn the number (2 when anything matched), then with that many entries.
DWORD VDQueryMntPoint(const VDMountSearch* pSearch, VDMountResult* pResult);
// *pDiskType: VDDISK_VIRTUAL when the volume (a volume GUID path) is mounted at
// a mounted virtual disk's mount point, VDDISK_PHYSICAL for another volume of
// this machine, VDDISK_NEITHER otherwise.
DWORD VDIsVirtualDisk(const wchar_t* pVolName, DWORD* pDiskType);

}  // extern "C"

using PFN_VDMountEx2 = decltype(&VDMountEx2);
using PFN_VDDismount = decltype(&VDDismount);
using PFN_VDQueryMntPoint = decltype(&VDQueryMntPoint);
using PFN_VDIsVirtualDisk = decltype(&VDIsVirtualDisk);

#pragma GCC visibility pop
