// Calls that CoreFuncs does for CoreApi's callers: most pass straight on
// (same arguments, same result), some convert or check their arguments
// first, and a few (pre-allocation setting, registry values, the backup-set
// flag, the firmware test) do their own small work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CoreFuncsDataSync.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsKeyStore.h"
#include "NetConnInfo.h"
#include "WinTypes.h"

// The caller's encryption settings for QxIsEncInfoChanged.
struct QX_ENC_SETTINGS {
    uint8_t byEncLib;       // the encryption library number
    uint16_t wEncAlg;       // the algorithm
    std::wstring password;  // at most 23 characters
};

#pragma GCC visibility push(default)
extern "C" {

// ---- Pure forwards: CoreFuncs' arguments and results ---------------------------------------------
BOOL QxValidateSessPassword(const wchar_t* password, const wchar_t* destination, DWORD sessionNumber);
DWORD QxRetriveSessPwdByKeyMgmt(wchar_t* buffer, DWORD* size, const wchar_t* sessionGuid);
DWORD QxIUpdateAdminAccountInKeyMgmtDB(const wchar_t* user, const wchar_t* password);
DWORD QxIGetMultiSessPwdFromKeyMgmtDB(std::vector<SessPwdItem>& items);
DWORD GetCacheFile4Sync(std::wstring& path);
DWORD DeleteCacheFile4Sync();
DWORD GetReSyncCacheFile(std::wstring& path);
bool IsFirstNoxSyncCalled();
DWORD MarkFirstNoxSyncCalled();
DWORD QxIDeleteAllVmInfoTransFile();
DWORD QxIDeleteVmInfoTransFile();
DWORD QxCheckDestValid(const wchar_t* folder);
DWORD QxCheckDestNeedHostName(const std::wstring& path, std::wstring& machineName, const wchar_t* vmId);
DWORD QxSaveAdminAccount(const std::wstring& user, const std::wstring& password);
DWORD QxReadAdminAccount(std::wstring& user, std::wstring& password);
DWORD QxCheckAdminAccountValid(const std::wstring& user, const std::wstring& password);
DWORD QxGetNetworkPathForMappedDrive(const std::wstring& user, MappedDriveList& drives);
std::wstring GetNoxSysFolder();
std::wstring QxIGetAllVmInfo4Trans();
std::wstring QxIGetCachedVmInfo4Trans();

// ---- Forwards with a step of their own -----------------------------------------------------------
// The destination's volume GUID paths (QxGetLocalDestVolPath's code).
DWORD QxGetLocalDestVolumes(const wchar_t* destination, std::vector<std::wstring>& volumes);
// 0 for a null password or a length outside 1..255 (CoreFuncs is then not
// asked); else QxValidateSessPwdByHash on a copy of the password's first
// passwordChars characters.
BOOL QxValidateSessPasswordByHash(const wchar_t* password, DWORD passwordChars, const wchar_t* hash, DWORD hashChars);
// 1 when the destination's last session was made with other settings, or
// when the password is 24 characters or longer (CoreFuncs is then not asked).
DWORD QxIsEncInfoChanged(const wchar_t* destination, const QX_ENC_SETTINGS* settings);
// Starts the reclaim scan after a backup or restore when the destination
// needs one: 0 (none needed) or the start's code; *pid gets the scan's id.
DWORD QxCheckAndRunSessScanProcess(const NET_CONN_INFO* record, void* unused, DWORD* pid, void* unused2);
// Parses the braced GUID text: 0x80070057 for a bad one; else the key store's code.
DWORD QxIUpdateSessionPasswordByGUID(const std::wstring& guid, const wchar_t* password, DWORD length);

// ---- Own work ------------------------------------------------------------------------------------
// "PreAllocate%" of "<install>\Configuration\BlockStore.ini", capped at 100.
DWORD QxISetPreAllocSpacePercent(DWORD percent);
DWORD QxIGetPreAllocSpacePercent(DWORD* percent);
// A value of HKLM "<key>[\<subKey>]": 0x80070057 for a null or empty key or a
// null value name; else the registry's code.
DWORD QxIReadNoxReg(void* data, DWORD* size, DWORD* type, const wchar_t* subKey, const wchar_t* valueName,
                    const wchar_t* key);
DWORD QxIWriteNoxReg(const void* data, DWORD size, DWORD type, const wchar_t* subKey, const wchar_t* valueName,
                     const wchar_t* key);
// 1 when the machine boots from UEFI firmware.
DWORD IsFirmwareuEFI();
// Sets the backup-set flag of a session's information file (BackupInfo.XML),
// then refreshes the backup history of a virtual machine (vmId; null: the
// machine's own) and the destination's backup information database.
// 0x80070057 for a null destination; else the first failing step's code, and
// at the end the database update's.
DWORD QxISetBackupSetFlag(const wchar_t* destination, DWORD sessionNumber, DWORD flag, const wchar_t* vmId);
// Asks whether the system was restored by a bare-metal recovery and whether
// from a virtual machine onto a physical one, clearing the second mark once
// read; the result is the bitwise AND of the two answers.
DWORD QxCheckBMRPerformed();

}  // extern "C"
#pragma GCC visibility pop
