// Host facts: applications, disk layout, drive types, host and component
// versions, error texts, scheduled export settings, volume checks and volumes.
// CoreFuncs' exports of that family and the records they pass.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Handle.h"
#include "ModuleLog.h"
#include "NetConnInfo.h"
#include "Token.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

constexpr DWORD kAppStatusNotChecked = 0;
constexpr DWORD kAppStatusNotInstalled = 2;
constexpr DWORD kAppStatusInstalled = 3;

struct APP_INSTALLED_STATUS {
    uint32_t dwSQLStatus;   // in: 0 = do not check; out: 3 installed, 2 not installed
    uint32_t dwExchStatus;  // the same
};
static_assert(sizeof(APP_INSTALLED_STATUS) == 8);

struct EXCH_PRIVILEGE_CHECK {
    uint32_t dwResult;       // out: 1 when the account has the rights
    HANDLE hToken;           // in: the account's token; null = the service account's
    uint32_t dwExchVersion;  // in: 10 (Domain Admins), 11 (2007), 12 or 13 (2010 and later)
    uint32_t dwCheckMode;    // in: 1 view-only group first, 2 administrator group
};

constexpr size_t kVolNameChars = 260;

struct VOL_DISK_EXTENT {
    uint32_t dwDiskSignature;  // MBR signature, or DiskIdFromGuid of the GPT disk's GUID
    uint32_t dwDiskNumber;
    int64_t llStartingOffset;
    int64_t llExtentLength;
    int64_t llVolumeOffset;  // the extent's offset within its volume
    uint32_t dwDiskValue2;
};
static_assert(sizeof(VOL_DISK_EXTENT) == 40);

// One heap block per volume, sized for max(1, dwExtentCount) extents.
struct VOL_DISK_INFO {
    char16_t szName[kVolNameChars];
    char16_t szAltName[kVolNameChars];
    uint32_t dwClusterSize;
    uint32_t dwTypeCode;
    uint32_t dwBackedUp;
    uint32_t dwExtentCount;
    VOL_DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOL_DISK_INFO) == 1096);

// One heap block: the count and count pointers (room for one more, null).
struct VOL_DISK_LIST {
    uint32_t dwVolumeCount;
    VOL_DISK_INFO* Volumes[1];
};
static_assert(sizeof(VOL_DISK_LIST) == 16);

struct DR_VOLUME_INFO {
    uint64_t ullClusterCount;
    uint32_t dwSizeFlag;  // 1 when the size is greater than the second size
    uint8_t reserved1[20];
    uint64_t ullSize;
    uint32_t reserved2;
    uint32_t dwValue2;
    uint32_t dwBackedUp;
    uint32_t dwValue1;
    uint32_t dwClusterSize;
    uint32_t dwTypeCode;
    uint8_t reserved3[536];
    char16_t szName[kVolNameChars];
    char16_t szAltName[kVolNameChars];
    char16_t szLastText[kVolNameChars];
    char16_t szFirstText[kVolNameChars];
};
static_assert(sizeof(DR_VOLUME_INFO) == 2680);

// One disk of a virtual machine, as the virtual standby feature describes it.
struct PYX_VM_DISK_ENTRY {
    std::wstring Size;
    std::wstring BusType;
    std::wstring PartitionStyle;
    std::wstring DiskSignature;
    std::wstring DiskUrl;
    std::wstring UnitNumber;
    std::wstring DiskGuid;
};

struct PYX_VM_DISK_INFO {
    std::vector<PYX_VM_DISK_ENTRY> Disks;
};

// Slots in this order; callers depend on it.
class IQxExportMgr {
public:
    // Deletes the object.
    virtual void Release() = 0;
    // Counts one more successful backup. 0 or a Win32 code.
    virtual DWORD AddSuccedBackupNum() = 0;
    // Writes the enable flag; disabling also resets the count. 0 or a Win32 code.
    virtual DWORD EnableShExp(DWORD enable) = 0;
    // 1 when the count reached number (which is then taken off the count),
    // else 0, with the thread's last error set; 87 for number 0.
    virtual DWORD CheckBackupNumMeet(uint64_t number) = 0;
    virtual ~IQxExportMgr() = default;
};

// What QxGetSystemVolume fills and QxLockVolume reads.
struct SYSTEM_VOLUME_INFO {
    uint32_t kind;             // 1 an ordinary partition, 2 the EFI system partition of a GPT disk
    uint32_t diskNumber;       // N of \\.\PHYSICALDRIVEN
    uint32_t diskSignature;    // MBR signature, DiskIdFromGuid of a GPT disk's GUID, 0 on a raw disk
    int64_t startingOffset;    // bytes from the start of the disk
    int64_t length;            // bytes
    char16_t devicePath[260];  // "\\?\GLOBALROOT" and the partition's device name
    char16_t volumeName[260];  // the volume GUID name with its backslash, when one was found
};
static_assert(sizeof(SYSTEM_VOLUME_INFO) == 1072);

constexpr uint32_t kSystemVolumeOrdinary = 1;
constexpr uint32_t kSystemVolumeEfi = 2;

extern "C" {

// ---- Application detection ----------------------------------------------------------------------
DWORD QxCheckAppInstalledStatus(APP_INSTALLED_STATUS* status);
DWORD QxGatherSQLExpressInstance(std::vector<std::wstring>& instances);
DWORD IsSQLInstanceExpress(const wchar_t* instance);
DWORD QxCheckExchange_VSS_Restore_Account_Privilege(EXCH_PRIVILEGE_CHECK* request);

// ---- Disk extents and disk layout files ---------------------------------------------------------
// The disk extents of every volume of session number on dest's chain, each
// volume's extents sorted by their offset within the volume. 0 and a new list
// in *out (free it with QxFreeVolDiskInfo); 87; the lookup's code; 10 (no
// reader or no layout); the reader's code; 1359 (no volumes); 8. *out is
// unchanged on failure.
DWORD QxGetVolumeDiskExtendFromAdfCfg(const wchar_t* dest, DWORD number, VOL_DISK_LIST** out);
void QxFreeVolDiskInfo(VOL_DISK_LIST* list);
// The volume facts of a session (number 0: dest is the session folder).
// 0; 0x80070057 (no destination, no reader, no layout); the lookup's code;
// the reader's code. The vector is emptied first.
DWORD QxGetVolumeInfoFromVUZidi(std::vector<DR_VOLUME_INFO>& out, const wchar_t* dest, DWORD number, bool backedUpOnly);
// Writes the disk layout file of a virtual machine. 0, 87, or the XML
// library's code.
DWORD QxWritePYXVMDiskXml(const PYX_VM_DISK_INFO* info, const wchar_t* file);

// ---- Drive types and the logon id ---------------------------------------------------------------
// The drive type of the volume that holds the path. A path of fewer than 2
// characters gives 0 with last error 87. A path that begins with two
// backslashes (and not "\\?\") is remote without asking anything. A fixed
// disk behind a USB or IEEE 1394 bus answers removable.
UINT QxGetPathDriveType(const wchar_t* path);
// 0 and the logon id of the calling thread's token; ERROR_NO_TOKEN (1008) when
// the thread does not impersonate. *logonId is written only on success.
DWORD GetLogonId(LUID* logonId);

// ---- Host, virtualisation and component version facts; error texts ------------------------------
// The installed VDDK's version (its 64-bit vixDiskLib.dll, version text read
// dotted): 0; -201 without install path; -202 when the library is missing;
// -1 for a library that is not 64-bit or a version text that cannot be read;
// or a Win32 error. The outputs are 0 unless a version was read.
DWORD QxGetVddkVersion(DWORD* major, DWORD* minor, DWORD* build);
// The installed VIX's build number (the number after the first hyphen of the
// file version of VixCOM.dll) in *major: 0; -203 without install path; or the
// reader's error.
DWORD QxGetVixVersion(DWORD* major, DWORD* minor, DWORD* build);

// ---- Scheduled export settings ------------------------------------------------------------------
// 0 and a new manager in *out (null first), 8, or the initialisation's code.
// log may be null (the manager then writes no lines); it must outlive the manager.
DWORD CreateIQxExportMgr(CModuleLog* log, IQxExportMgr** out);

// "<system text> (<code>)" when it fits, else "<code>", else "". Returns buffer.
wchar_t* JobGetSystemErrorText(wchar_t* buffer, DWORD size, DWORD code);
// Storage codes 0xF0000001..0xF000000F: the Log library's text of message
// 4096..4110; other codes with the top bits set: "<code>"; the rest as
// JobGetSystemErrorText. Returns buffer.
wchar_t* JobGetBlockStoreErrorText(wchar_t* buffer, DWORD size, DWORD code);
// Codes 1, 2, 3: messages 4111, 4106, 4112; others: message 0xFFFFFFFF.
wchar_t* JobGetBlockStoreErrorText_CSR(wchar_t* buffer, DWORD size, DWORD code);

// ---- Boot volume checks, destination reachability and share listing -----------------------------
// 0, kErrDestOnBootVolume or kErrDestOnSystemVolume. Only folders on fixed
// disks (drive types 1 and 3) can be on either.
DWORD QxCheckIsSysBootVolume(const wchar_t* folder);
// The volume class bits of the folder's volume; 0 on any failure.
DWORD QxGetVolumeBootSystemType(const wchar_t* folder);
// TRUE when the record's path can be read; else FALSE with the last error.
// Makes no connection; of the credentials only the user name is logged.
BOOL QxCheckDestAvailable(const NET_CONN_INFO* info);
// Connects the server the record names (its path, "\\server") with the
// record's account and lists the server's shares ("\\server\share"). The
// connection stays. 0 or the error.
DWORD QxEnumNetworkShare(const NET_CONN_INFO* info, std::vector<std::wstring>& shares);

// ---- Volume GUIDs, mount points and boot volumes ------------------------------------------------
DWORD QxGetVolumeGuidForLocalShare(const std::wstring& sharePath, std::wstring& volumeGuid);
DWORD QxGetMntForVolumeGUID(const std::wstring& volumeGuid, std::vector<std::wstring>& mountPoints);
DWORD QxTrytoMountVolumeGuidPath(const std::wstring& path, std::wstring& usablePath);
DWORD QxDismountVolume(const std::wstring& volumeGuidPath);
DWORD QxGetSystemVolume(SYSTEM_VOLUME_INFO* info);
DWORD QxLockVolume(const SYSTEM_VOLUME_INFO* info, HANDLE* volume);
DWORD QxUnlockVolume(HANDLE* volume);

}  // extern "C"
#pragma GCC visibility pop
