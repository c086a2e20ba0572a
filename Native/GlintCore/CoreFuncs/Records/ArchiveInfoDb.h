// The archive information database of a backup destination
// ("ARchiveInfoDB.xml" in its root folder): one record per backup session
// queued for archive, with the schedule status of its archive job, the
// amounts archived and copied, and where the archive went. Callers queue
// sessions and ask whether a session is to be archived; the archive side asks
// which session to archive next, reports status changes and asks for the last
// job status. The file form belongs to RecoveryCore (ArchiveInfoDbXml.h).
//
// Every read-modify-write of a destination's file holds that file's
// machine-wide lock (Records/DbFileLock.h) from the read to the atomic
// replacement, so concurrent changes of one database never lose each other.
// Every operation works on the first job list only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ArchiveInfoDbXml.h"
#include "ArchiveJobScript.h"
#include "ModuleLog.h"
#include "Time.h"
#include "WinTypes.h"

// Schedule status values of ARCHIVE_JOB_REC::Status.
enum : uint32_t {
    kArchiveQueued = 1,     // set when a session is queued (pending)
    kArchiveCompleted = 4,  // final
    kArchiveAnyStatus = 5,  // a query value only: every record
    kArchiveCleared = 8,    // set by the clearing of pending jobs; only 4 replaces it
};
// The pending set in the order the next-job query passes it, and the
// last-status set.
inline constexpr DWORD kArchivePendingSet[] = {1, 2, 3, 7, 6, 9};
inline constexpr DWORD kArchiveLastStatusSet[] = {4, 7, 8, 6, 9};
bool IsPendingArchiveStatus(uint32_t status);
// Sets the record's six time fields from a time.
void SetArchiveRecordTime(ARCHIVE_JOB_REC& record, const SYSTEMTIME& time);

class QxArchiveInfoDB {
public:
    explicit QxArchiveInfoDB(CModuleLog* log) : m_log(log) {}

    // Reads the folder's database and appends its job lists to merged.
    DWORD BuildArchiveInfoDBFromBackupDest(const std::wstring& folder, ARCHIVE_INFO_DB& merged);
    // Writes the merged databases of the destination's chain as its own.
    DWORD BuildAllArchiveInfoDB(const std::wstring& destination);
    // 1 when the session is to be archived, 0 when not. The last error tells
    // why a 0 is no answer: 0 when it is one, else the error that kept the
    // decision from being recorded (the database is then unchanged).
    DWORD QxCanISubmitArchiveForThisSession(const std::wstring& destination, uint32_t sessionNumber);
    // Appends a pending record for the session (0 also when archiving is off).
    DWORD QueueBackupJobForArchive(const std::wstring& destination, const std::wstring& sessionPath,
                                   uint32_t jobMethod);
    // Updates the newest record of the script's session. 2 when the
    // destination has no database.
    DWORD SetArchiveJobScheduleStatus(const std::wstring& destination, uint32_t status,
                                      const _QXARCHIVEJOBSCRIPT* script, int64_t archived, int64_t copied);
    // Appends the records with the status (every record for 5; status 4
    // newest first), only the first with firstOnly.
    DWORD GetArchiveJobByScheduleStatus(const std::wstring& destination, uint32_t status,
                                        std::vector<ARCHIVE_JOB_REC>& out, uint32_t firstOnly);
    // Appends the first record (oldest first, or newest first) whose status
    // is one of statuses; with localCopy a destination without a database is
    // answered from the installation's copy.
    DWORD GetArchiveJobByScheduleStatusArray(const std::wstring& destination, const DWORD* statuses, uint32_t count,
                                             std::vector<ARCHIVE_JOB_REC>& out, bool newestFirst, bool localCopy);
    // The session number of the newest completed record, 0 when none.
    uint32_t QxGetLastSuccessfullBackupSession(const std::wstring& destination);
    // Nonzero when folder\ARchiveInfoDB.xml exists (an empty folder: 0, last error 87).
    static BOOL HasArchiveInfoDB(const std::wstring& folder);
    // <install>\BackupHistory when it exists, else 2 (or the install path's error).
    static DWORD GetBackupHistoryFolder(std::wstring& path);

private:
    // The settings; false (with the answer in *error) when the installation
    // path is unknown or archiving is off.
    bool ReadSettings(const wchar_t* fn, ARCHIVE_CONFIG& config, DWORD* error);
    // The folder a status query reads: the destination, else the local copy.
    DWORD ChooseQueryFolder(const wchar_t* fn, const std::wstring& destination, std::wstring& folder);

    CModuleLog* m_log;
};
