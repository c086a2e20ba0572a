// Mounted session volumes: mounting one volume of a backup session at a drive
// letter or folder through the browser provider, the mount information of
// what is mounted, dismounting; and the queries of mounted disks and sessions
// and of two system facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "NetConnInfo.h"
#include "WinTypes.h"

// dwFlags of MNT_INFO.
constexpr DWORD kMntInfoValid = 1;          // always set
constexpr DWORD kMntInfoNoSessionInfo = 4;  // the session's backup information could not be read

// One mounted session volume.
struct MNT_INFO {
    DWORD dwFlags;
    DWORD dwSessionNumber;
    DWORD dwDiskSignature;
    ULONGLONG ullVolumeDataSize;      // bytes at backup time; 0 when the session does not list the volume
    GUID guidSession;                 // the zero GUID when unknown
    wchar_t szMountPoint[260];        // where the volume is mounted
    wchar_t szBackupMountPoint[260];  // its shortest mount point at backup time
    wchar_t szVolumeName[260];        // its volume GUID name inside the session
    wchar_t szDestination[260];       // the destination that holds the session
    wchar_t szBackupDate[12];
    wchar_t szBackupTime[10];
};
static_assert(offsetof(MNT_INFO, ullVolumeDataSize) == 16);
static_assert(offsetof(MNT_INFO, guidSession) == 24);
static_assert(offsetof(MNT_INFO, szMountPoint) == 40);
static_assert(sizeof(MNT_INFO) == 40 + (4 * 260 + 12 + 10) * sizeof(wchar_t) + 0 &&
              sizeof(MNT_INFO) % alignof(ULONGLONG) == 0);

// What QxMountSession mounts.
struct MNT_REQUEST {
    NET_CONN_INFO connection;          // the destination as the caller knows it
    wchar_t szSessionSubPath[260];     // VStore\S0000000005
    wchar_t szVolumeName[260];         // the session volume's GUID name
    wchar_t szMountPoint[260];         // E:, E:\ or an existing folder of a fixed local drive
    const wchar_t* pwszExtraArgument;  // may be null; handed on to the provider unchanged
};

// One mounted disk of QxCQueryMountedDisk; each text in a buffer of 1024 characters.
constexpr DWORD kMountedDiskChars = 1024;
struct MOUNTED_DISK {
    wchar_t* pwszSessionNumber;  // decimal
    wchar_t* pwszVolumeName;
    wchar_t* pwszSessionFolder;
    wchar_t* pwszMountName;
};
struct MOUNTED_DISK_LIST {
    DWORD dwCount;
    MOUNTED_DISK* pDisks;
};

// One mounted session of QxGetMntSess.
struct MOUNTED_SESSION {
    DWORD dwSessionNumber;
    std::wstring strSessionFolder;
};

// QxCheckGrtSession's answer: 1 where the session's system equals the running one.
struct GRT_OS_MATCH {
    DWORD dwSize;  // 16
    DWORD dwSameArchitecture;
    DWORD dwSameMajorVersion;
    DWORD dwSameMinorVersion;
};
static_assert(sizeof(GRT_OS_MATCH) == 16);

// QxCollectSystemInfo's answer.
struct SYSTEM_FACTS {
    DWORD dwReserved;            // not touched
    DWORD dwDedupBackupSupport;  // 1 when the host can back up deduplicated volumes
    DWORD dwOsFrom62In6;         // 1 for a version 6 system of minor version 2 or later
};
static_assert(sizeof(SYSTEM_FACTS) == 12);

// Engine codes of the mount exports.
constexpr DWORD kMntDriveLetterUsedForNet = 0xE0000082u;
constexpr DWORD kMntSessionLockRefused = 0xE0000083u;  // the mount server's 0xF0000002
constexpr DWORD kMntDriverUnusable = 0xE0000084u;      // the mount server's 0xF0000003
constexpr DWORD kMntSessionNotFound = 0xE0000085u;

#pragma GCC visibility push(default)
extern "C" {

// A count of 0 with a non-zero last error is a failure.
DWORD QxGetMntInfoCount(const NET_CONN_INFO* info, const wchar_t* sessionSubPath);
DWORD QxGetMntInfo(const NET_CONN_INFO* info, const wchar_t* sessionSubPath, MNT_INFO* records, DWORD capacity);
DWORD QxGetAllMntInfoCount();
DWORD QxGetAllMntInfo(MNT_INFO* records, DWORD capacity);
DWORD QxGetMntInfoForVolumeCount(const NET_CONN_INFO* info, const wchar_t* sessionSubPath, const wchar_t* volumeName);
DWORD QxGetMntInfoForVolume(const NET_CONN_INFO* info, const wchar_t* sessionSubPath, const wchar_t* volumeName,
                            MNT_INFO* records, DWORD capacity);
DWORD QxMountSession(const MNT_REQUEST* request, MNT_INFO* info);
DWORD QxDismount(const wchar_t* mountName, DWORD diskSignature);
DWORD QxGetNoxBinTmpDir(wchar_t* buffer, DWORD size);

DWORD QxCQueryMountedDisk(MOUNTED_DISK_LIST** list);
DWORD QxCFreeMountedDisk(MOUNTED_DISK_LIST* list);
DWORD QxCGRTSkipDisk(const wchar_t* volumePath, BOOL* skipped);
DWORD QxCollectSystemInfo(SYSTEM_FACTS* facts);

}  // extern "C"

DWORD QxGetMntSess(std::vector<MOUNTED_SESSION>& sessions);
DWORD CheckSessVerByNo(const std::wstring& destination, DWORD sessionNumber, int* result);
DWORD QxCheckGrtSession(const std::wstring& destination, DWORD sessionNumber, GRT_OS_MATCH* match);
#pragma GCC visibility pop
