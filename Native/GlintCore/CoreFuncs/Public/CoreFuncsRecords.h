// Backup records: archive job records, backup history files and queries, the
// backup information database and VM information records. CoreFuncs'
// exports of that family and the records they pass.
#pragma once

#include <string>
#include <vector>

#include "ArchiveJobScript.h"
#include "NetConnInfo.h"
#include "Time.h"
#include "WinTypes.h"

// What this header declares is the library's boundary: exported.
#pragma GCC visibility push(default)

// Records of the RecoveryCore library that these exports fill or read.
struct ARCHIVE_JOB_REC;
struct BackupInfoDb;
struct BackupInfoDbItem;
struct BackupInfoRecord;

// VCenter and N_ESX.
struct VMInfoServer {
    std::wstring ServerName;
    std::wstring UserName;
    uint32_t VIPort = 0;
    std::wstring Protocol;
    uint32_t IgnoreCertificate = 0;  // nonzero: the server's certificate is not checked

    bool operator==(const VMInfoServer&) const = default;
};

struct VMInfoMachine {
    std::wstring VmName;
    std::wstring VmUUID;
    std::wstring VmHost;
    std::wstring VmVMX;
    std::wstring VmESXHost;
    std::wstring VmInstUUID;
    std::wstring VmGuestOS;
    std::wstring VmIp;
    std::wstring VmResourcePool;
    uint32_t PowerState = 0;  // nonzero: powered on

    bool operator==(const VMInfoMachine&) const = default;
};

struct VMInfoGuest {
    std::wstring VMUserName;
    std::wstring OSTypeString;
    uint32_t OSTypeValue = 0;

    bool operator==(const VMInfoGuest&) const = default;
};

struct VMInfoRecord {
    std::wstring SessionUniqueID;  // the backup's session GUID
    uint32_t AppType = 0;
    VMInfoServer VCenter;
    VMInfoServer N_ESX;
    VMInfoMachine VM;
    VMInfoGuest GuestOS;

    bool operator==(const VMInfoRecord&) const = default;
};

extern "C" {

// ---- Archive job records and schedules ----------------------------------------------------------
// Queues the session for archive; when that succeeded, deletes
// VolumeListForFull (the next full backup has been taken). A session that
// cannot be found is not queued (ERROR_NOT_FOUND); a failed queueing keeps the
// volume list. The queueing's result, or the deletion's error.
DWORD QxUpdateArchiveInfoDbForBackup(const std::wstring* destination, DWORD sessionNumber, DWORD jobMethod);
DWORD QxSetArchiveJobScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status, const _QXARCHIVEJOBSCRIPT* script,
                                          int64_t archived, int64_t copied);
DWORD QxGetArchiveJobByScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status,
                                            std::vector<ARCHIVE_JOB_REC>& records, DWORD firstOnly);
// 1 when the session is to be archived, else 0. A 0 that is no answer (the
// decision could not be read or recorded) leaves the error as the thread's
// last error; a real answer leaves last error 0.
DWORD CanISubmitArchiveForThisSession(const std::wstring* destination, DWORD sessionNumber);
DWORD QxGetLastArchiveJobStatusHelper(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD QxGetNextScheduleArchiveJobInfoHelper(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records);
DWORD GetLastSuccessfullBackupSession(const std::wstring* destination);
// Moves every pending record to 8 (releasing each session's archive lock),
// resets the backup counter and, when a record was cleared, adds the fixed
// volumes to VolumeListForFull. 0, the reader's or writer's error, or the
// registry's error when the volume list could not be stored.
DWORD QxClearPendingArchiveJobsHelper(const NET_CONN_INFO* info);

// ---- Backup history files -----------------------------------------------------------------------
// Writes the record as a new history file of <install>\BackupHistory (or of
// its subfolder, one path component), applies the retention, hands the record
// to the backup-information sync cache and, for a finished job, updates
// BackupJob.cfg. 0; 87 for a null record or a subfolder that is not one
// component; the installation path's error; 10; or the write's error.
DWORD QxUpdateHistoryBackup(const BackupInfoRecord* record, DWORD retentionValue, DWORD retentionMode,
                            const wchar_t* subfolder);
// Keeps the history from the backup with the session GUID on and deletes the
// older history files (with include 0 the backup's own files too).
DWORD QxReserveHistoryBackup(const wchar_t* sessGuid, DWORD include, const wchar_t* subfolder);
// Replaces every history file of the backup with the session GUID by a copy
// of infoPath, keeping each file's BackupType, BMRFlag and times. The result
// of the last history file examined.
DWORD QxUpdateCatalogInfoHistory(const std::wstring& sessGuid, const std::wstring& infoPath, const wchar_t* subfolder);

// 1 when the last recorded job of the kind lies less than seconds before now;
// else 0, with the thread's last error set on a failure (1168: no job of the
// kind).
BOOL QxCheckJobExistHistory(const FILETIME* now, uint64_t seconds, int32_t kind);

// 1 when a SQL Server (application flag nonzero) or Exchange (0) log purge is
// due at now for an interval of days; else 0.
DWORD QxCheckNeedToPurgeLog(const FILETIME* now, DWORD days, DWORD sqlServer);
// The same with the bookkeeping of one virtual machine (its instance UUID, one
// registry key name) when vmInstanceUuid is neither null nor empty.
DWORD QxCheckNeedToPurgeLogPerMachine(const FILETIME* now, DWORD days, DWORD sqlServer, const wchar_t* vmInstanceUuid);

// ---- Backup history queries ---------------------------------------------------------------------
// 1 when the newest finished backup of the job method was taken less than
// intervalSeconds before *now (both in the time base of the history's texts);
// 0 otherwise and on every failure, with the failure's code as the thread's
// last error.
BOOL QxCheckTimeExpireForBackup(const FILETIME* now, int64_t intervalSeconds, DWORD jobMethod);

// ---- The backup information database ------------------------------------------------------------
// The exports of the database. Codes: 0 for success, else the failing step's.
DWORD QxBuildBackupInfoDB(const std::wstring& destination, DWORD all);
DWORD QxBuildBackupInfoDBWrap(const wchar_t* destination, DWORD all);
DWORD QxGetAllBackupInfoDB(const std::wstring& destination, BackupInfoDb& database);
// Builds the folder's database when it is missing, then reads it.
DWORD QxGetSpecBackupInfoDB(const std::wstring& destination, BackupInfoDb& database);
DWORD QxUpdateBackupInfoDbForBackup(const std::wstring& destination, const std::wstring& sessionPath);
// Reflects a merge in the database and in the two session folders; the first
// failing step's code (the later steps are still done).
DWORD QxUpdateBackupInfoDbForMerge(const std::wstring& removedDest, const std::wstring& removedPath,
                                   const std::wstring& keptDest, const std::wstring& keptPath);
DWORD QxDelItemInBackupInfoDB(const wchar_t* destination, DWORD sessionNumber, const wchar_t* sessionPath);
DWORD QxUpdateItemInBackupInfoDB(const wchar_t* destination, DWORD sessionNumber, const wchar_t* sessionPath,
                                 DWORD backupKind, int64_t dataSize, DWORD rememberedSession);
DWORD QxGetFullBackup4Session(const wchar_t* destination, DWORD sessionNumber, BackupInfoDbItem* fullItem,
                              BackupInfoDbItem* sessionItem);
DWORD QxUpdateBackupInfoDb(const std::wstring& destination, const BackupInfoRecord& record);
DWORD QxUpdateBackupInfoDb2(const wchar_t* destination, const wchar_t* sessionPath);

// ---- VM information records and history ---------------------------------------------------------
// Writes the record as the file at path (replaced atomically). 87 for a null
// argument; else the parser's code.
DWORD QxWriteVMInfoXml(const VMInfoRecord* record, const wchar_t* path);
// Fills the record from the file (members whose elements are missing keep
// their values). 87 for a null argument; else the parser's code.
DWORD QxReadVMInfoXml(const wchar_t* path, VMInfoRecord* record);
// Writes vmInfo<N>.xml into the history folder (its subfolder created with all
// missing parents), applies the retention (mode 0: by age in days, else by
// count; R counts the new file) to the folder's VM information files and hands
// the record to the VM-information sync cache, whatever the write's result.
// 0; 87 for a null record or a subfolder that is not one path component; 10
// when the subfolder cannot be created; else the error.
DWORD QxUpdateHistoryVMInfo(const VMInfoRecord* record, DWORD number, DWORD retentionValue, LONG retentionMode,
                            const wchar_t* subfolder);
// The highest N of the folder's BackupInfo<N>.xml files. 0; 87 for a null
// pointer or a bad subfolder; the listing's error (also when no file
// matches); 10 for a history file name without a number.
DWORD QxGetLastHistoryBackupNo(DWORD* number, const wchar_t* subfolder);

}  // extern "C"
#pragma GCC visibility pop
