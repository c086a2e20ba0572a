/*
 * Keeps the record of archive jobs in an XML file inside a backup destination: queues a job per
 * session, counts sessions to decide when one is due, updates job status and answers queries.
 * Changes follow one path: take the destination's file lock, read the whole file, alter it in
 * memory, write it back. Queries read without the lock. New jobs are appended to the first job
 * list, so file order is oldest first and backward loops meet the newest entry. A status change
 * also refreshes a local copy in the history folder, which some queries use when the destination
 * has no file.
 */
#include "Records/ArchiveInfoDb.h"

#include <cwchar>

#include "DataSync/ArchiveInfoSync.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "Records/DbFileLock.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "Text.h"
#include "Time.h"

namespace {

// Shared log formats. The arguments must follow the placeholders: function name, then folder;
// kDoesNotExist takes the file name between the two.
constexpr const wchar_t* kCannotGetDb = L"%s: Cannot get ArchiveInfoDB from[%s]";
constexpr const wchar_t* kDoesNotExist = L"%s: %s doesn't exist under [%s], just create one";
constexpr const wchar_t* kMergeFailed = L"%s: Failed to Merge  ArchiveInfoDB for [%s]";

// The lock lands in the caller's object, which must live until the caller's read, change and write
// are finished.
DWORD LockDb(records::ScopedNamedLock& lock, const std::wstring& folder) {
    return records::LockDbFile(lock, folder, kArchiveInfoDbFileName);
}
DWORD ReadDb(const std::wstring& folder, ARCHIVE_INFO_DB& db) { return ReadArchiveInfoDb(folder.c_str(), &db); }
DWORD WriteDb(const std::wstring& folder, const ARCHIVE_INFO_DB& db) { return WriteArchiveInfoDb(folder.c_str(), &db); }

// path keeps its old value when the lookup fails.
DWORD InstallPath(std::wstring& path) {
    wchar_t buffer[260] = {};
    const DWORD rc = QxGetInstallPath(buffer, 260);
    if (rc == ERROR_SUCCESS) path = buffer;
    return rc;
}

// GetSystemTime gives UTC, so record times are UTC and not local time.
void StampNow(ARCHIVE_JOB_REC& r) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    SetArchiveRecordTime(r, now);
}

// text parsed as _wtoi64 does, plus amount, as decimal text.
std::wstring AddAmount(const std::wstring& text, int64_t amount) {
    // Parsing stops at the first character that is not part of a number, and text without one
    // counts as 0: "1000" plus 24 gives "1024", an empty text plus 24 gives "24".
    const long long base = std::wcstoll(text.c_str(), nullptr, 10);
    return plat::Format(L"%I64d", static_cast<int64_t>(base + amount));
}

}  // namespace

// Copies the fields without any time zone conversion; the weekday and the milliseconds are
// dropped.
void SetArchiveRecordTime(ARCHIVE_JOB_REC& r, const SYSTEMTIME& t) {
    r.Year = t.wYear;
    r.Month = t.wMonth;
    r.Day = t.wDay;
    r.Hour = t.wHour;
    r.Minute = t.wMinute;
    r.Second = t.wSecond;
}

bool IsPendingArchiveStatus(uint32_t status) {
    for (DWORD s : kArchivePendingSet)
        if (s == status) return true;
    return false;
}

// FALSE covers every failure to get the file's attributes, so an unreachable folder looks the same
// as a missing file. TRUE says that the name exists, not that the file can be parsed.
BOOL QxArchiveInfoDB::HasArchiveInfoDB(const std::wstring& folder) {
    if (folder.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ::GetFileAttributesW(plat::JoinPath(folder, kArchiveInfoDbFileName)) != INVALID_FILE_ATTRIBUTES;
}

// The folder is looked up, not created. When it is missing the result is ERROR_FILE_NOT_FOUND and
// path is left alone, which callers take as "no local copy".
DWORD QxArchiveInfoDB::GetBackupHistoryFolder(std::wstring& path) {
    std::wstring install;
    const DWORD rc = InstallPath(install);
    if (rc) return rc;
    const std::wstring folder = plat::JoinPath(install, L"BackupHistory");
    if (!plat::PathExists(folder)) return ERROR_FILE_NOT_FOUND;
    path = folder;
    return ERROR_SUCCESS;
}

DWORD QxArchiveInfoDB::BuildArchiveInfoDBFromBackupDest(const std::wstring& folder, ARCHIVE_INFO_DB& merged) {
    const wchar_t* fn = L"QxArchiveInfoDB::BuildArchiveInfoDBFromBackupDest";
    ARCHIVE_INFO_DB db;
    const DWORD rc = ReadDb(folder, db);
    if (rc) {
        m_log->Log(kLogError, rc, kCannotGetDb, fn, folder.c_str());
        return rc;
    }
    // The lists are appended side by side, not joined into one. Only job lists are taken over: the
    // source's session counter and last counted session stay behind. Moving is fine because db
    // ends with this call.
    for (auto& list : db.JobLists) merged.JobLists.push_back(std::move(list));
    return ERROR_SUCCESS;
}

// Creates the destination's file from the files found along its backup chain.
// QxCanISubmitArchiveForThisSession calls this while it already holds a lock on the same folder,
// so the lock must let its holder take it a second time.
DWORD QxArchiveInfoDB::BuildAllArchiveInfoDB(const std::wstring& destination) {
    const wchar_t* fn = L"QxArchiveInfoDB::BuildAllArchiveInfoDB";
    std::vector<std::wstring> folders;
    DWORD rc;
    {
        CQorGlintDev dev;
        rc = dev.GetAllBackupDestinations(destination.c_str(), folders);
    }
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot get all backup destinations from [%s]", fn, destination.c_str());
        return rc;
    }
    // The chain has been listed by now, so the lock covers just the merge and the write.
    records::ScopedNamedLock lock;
    if ((rc = LockDb(lock, destination)) != 0) return rc;
    ARCHIVE_INFO_DB merged;
    // Folder order matters: the first folder that contributes a list supplies JobLists.front(),
    // the list the job lookups work on.
    for (const std::wstring& folder : folders) {
        if (!HasArchiveInfoDB(folder)) {
            m_log->Log(kLogVerbose, 0, L"%s: [%s] does contains ArchiveInfoDB", fn, folder.c_str());
            continue;
        }
        if ((rc = BuildArchiveInfoDBFromBackupDest(folder, merged)) != 0)
            m_log->Log(kLogError, rc, kMergeFailed, fn, folder.c_str());
    }
    // Written even when no folder contributed a list, so the destination has a file afterwards.
    // This result replaces the code of any folder that failed above; such a folder is logged and
    // passed over.
    if ((rc = WriteDb(destination, merged)) != 0) {
        m_log->Log(kLogError, rc, kMergeFailed, fn, destination.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

// False means "do not go on", and *error tells why: the path lookup's code, or 0 when archiving is
// switched off. Callers pass that 0 on, so a disabled feature is not reported as an error.
bool QxArchiveInfoDB::ReadSettings(const wchar_t* fn, ARCHIVE_CONFIG& config, DWORD* error) {
    std::wstring install;
    const DWORD rc = InstallPath(install);
    if (rc) {
        m_log->Log(kLogError, rc, L"%s: Cannot get the Nox install path", fn);
        *error = rc;
        return false;
    }
    // The result of the read below is not looked at, so the record is reset first; values left by
    // the caller cannot pass for settings.
    config = ARCHIVE_CONFIG{};
    const std::wstring file = plat::JoinPath(plat::JoinPath(install, L"Configuration"), L"ArchiveConfiguration.xml");
    ReadArchiveConfig(file.c_str(), &config);  // unreadable settings read as archiving disabled
    if (config.ArchiveEnabled == 0) {
        m_log->Log(kLogError, 0, L"Archiving is disabled,so not inserting the data ..");
        *error = ERROR_SUCCESS;
        return false;
    }
    return true;
}

// Answers 1 when an archive job may be submitted for the session and 0 when not. Failures that end
// the call also answer 0, with their code in the last error. The call has side effects: it can
// create the destination's file and it moves the session counter.
DWORD QxArchiveInfoDB::QxCanISubmitArchiveForThisSession(const std::wstring& destination, uint32_t sessionNumber) {
    const wchar_t* fn = L"QxArchiveInfoDB::QxCanISubmitArchiveForThisSession";
    SetLastError(ERROR_SUCCESS);
    ARCHIVE_CONFIG config;
    DWORD error = 0;
    if (!ReadSettings(fn, config, &error)) {
        SetLastError(error);
        return 0;
    }
    records::ScopedNamedLock lock;
    DWORD rc = LockDb(lock, destination);
    if (rc) {
        SetLastError(rc);
        return 0;
    }
    if (!HasArchiveInfoDB(destination)) {
        m_log->Log(kLogInfo, 0, kDoesNotExist, fn, kArchiveInfoDbFileName, destination.c_str());
        // A failed build does not end the call. The read further down then decides, except when
        // every backup is archived, where the file's contents are not needed.
        rc = BuildAllArchiveInfoDB(destination);
        if (rc)
            m_log->Log(kLogError, rc, L"%s: Fail to Create  under[%s] %s", fn, destination.c_str(),
                       kArchiveInfoDbFileName);
        else
            m_log->Log(kLogVerbose, 0, L"%s: Succeed to create %s under[%s]", fn, kArchiveInfoDbFileName,
                       destination.c_str());
    }
    // With one backup per archive there is nothing to count, so the counter in the file is neither
    // read nor changed.
    if (config.BackupsPerArchive == 1) return 1;
    ARCHIVE_INFO_DB db;
    if ((rc = ReadDb(destination, db)) != 0) {
        m_log->Log(kLogError, rc, kCannotGetDb, fn, destination.c_str());
        SetLastError(rc);
        return 0;
    }
    // A write that fails leaves the count as it was: the answer is then "not
    // now", with the reason in the last error, never a code that reads as a yes.
    const auto write = [&](DWORD answer) -> DWORD {
        const DWORD w = WriteDb(destination, db);
        if (w == ERROR_SUCCESS) return answer;
        m_log->Log(kLogError, w, kMergeFailed, fn, destination.c_str());
        SetLastError(w);
        return 0;
    };
    if (db.JobLists.empty()) {
        m_log->Log(kLogError, 0, kCannotGetDb, fn, destination.c_str());
        db.BackupCounter = 1;
        db.LastCountedSession = sessionNumber;
        return write(0);
    }
    // Ids are compared as text, so the number is written in plain decimal: session 7 matches "7"
    // but not "0007".
    const std::wstring id = plat::Format(L"%d", static_cast<int>(sessionNumber));
    const auto& list = db.JobLists.front();
    // The newest entry of the session decides. A status other than 0 answers yes without touching
    // the counter; status 0 falls through to the counting below, and older entries of the same
    // session are not consulted.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->Id != id) continue;
        if (it->Status != 0) return 1;
        break;
    }
    // The current session counts too, hence the minus 1. With BackupsPerArchive 3 and a counter of
    // 0, new sessions 5 and 6 raise it to 1 and 2 and get 0; session 7 finds 2 >= 2, resets the
    // counter to 0 and gets 1.
    if (db.BackupCounter >= config.BackupsPerArchive - 1u) {
        db.BackupCounter = 0;
        db.LastCountedSession = sessionNumber;
        return write(1);
    }
    // A session that is not newer than the last counted one leaves the file unchanged. With
    // BackupsPerArchive 3, asking twice about session 5 in the example above counts it once.
    if (sessionNumber <= db.LastCountedSession) return 0;
    db.BackupCounter += 1;
    db.LastCountedSession = sessionNumber;
    return write(0);
}

// Appends a queued job for the session at sessionPath. A result of 0 does not prove that a job was
// added, because disabled archiving also returns 0.
DWORD QxArchiveInfoDB::QueueBackupJobForArchive(const std::wstring& destination, const std::wstring& sessionPath,
                                                uint32_t jobMethod) {
    const wchar_t* fn = L"QxArchiveInfoDB::QueueBackupJobForArchive";
    ARCHIVE_CONFIG config;
    DWORD rc = 0;
    if (!ReadSettings(fn, config, &rc)) return rc;
    records::ScopedNamedLock lock;
    if ((rc = LockDb(lock, destination)) != 0) return rc;
    ARCHIVE_INFO_DB db;
    // Without a file the job goes into an empty record set and the write creates the file. An
    // existing file that cannot be read ends the call, since writing then would replace its jobs
    // with this single one.
    if (HasArchiveInfoDB(destination)) {
        if ((rc = ReadDb(destination, db)) != 0) {
            m_log->Log(kLogError, rc, kCannotGetDb, fn, destination.c_str());
            return rc;
        }
        m_log->Log(kLogVerbose, 0, L"%s: ArchiveInfoDB.xml already exsits, just update it", fn);
    }
    const std::wstring file = SessInfoFile(sessionPath);
    BackupInfoRecord info;
    if ((rc = ReadBackupInfoXml(file.c_str(), &info)) != 0) {
        m_log->Log(kLogError, rc, L"%s: Cannot get backup info from[%s]", fn, file.c_str());
        return rc;
    }
    ARCHIVE_JOB_REC record;
    record.Tag = 3;
    record.JobMethod = jobMethod;
    record.Status = kArchiveQueued;
    record.Path = sessionPath;
    // The id comes from the session's own information file, not from the folder name. Later
    // lookups compare it with the session number as decimal text.
    record.Id = info.BackupDetail.ID;
    record.ArchiveDataSize = L"0";
    record.CopyDataSize = L"0";
    // A snapshot of the setting at queue time; later changes to the configuration do not alter
    // this record.
    record.ScheduleCount = config.BackupsPerArchive;
    if (db.JobLists.empty()) db.JobLists.emplace_back();
    // There is no check for an earlier job of the same session. A second one is added behind it,
    // and status updates then reach the newer.
    db.JobLists.front().push_back(record);
    if ((rc = WriteDb(destination, db)) != 0) {
        m_log->Log(kLogError, rc, L"%s: Fail to update ArchiveInfoDB.xml under[%s]", fn, destination.c_str());
        return rc;
    }
    // Synchronization comes after the write, so it is told only about jobs that are in the file. A
    // non-zero result is logged and the job still counts as queued.
    if (QxArchiveInfoSync* sync = QxArchiveInfoSync::GetInstance()) {
        m_log->Log(kLogVerbose, 0, L"%s: Update archive info for synchronization(Insert)", fn);
        if (sync->CacheSyncData4Insert(record))
            m_log->Log(kLogVerbose, 0, L"%s: archiveSync->CacheSyncData4Insert() failed!", fn);
    }
    return ERROR_SUCCESS;
}

// Updates the newest job of the session named by the script's first node. archived and copied are
// amounts to add, not new totals. When no job matches, the file is still written back and copied,
// and the result is 0.
DWORD QxArchiveInfoDB::SetArchiveJobScheduleStatus(const std::wstring& destination, uint32_t status,
                                                   const _QXARCHIVEJOBSCRIPT* script, int64_t archived,
                                                   int64_t copied) {
    const wchar_t* fn = L"QxArchiveInfoDB::SetArchiveJobScheduleStatus";
    if (!script || !script->pQxNodeList) return ERROR_INVALID_PARAMETER;
    records::ScopedNamedLock lock;
    DWORD rc = LockDb(lock, destination);
    if (rc) return rc;
    if (!HasArchiveInfoDB(destination)) {
        m_log->Log(kLogError, 0, kDoesNotExist, fn, kArchiveInfoDbFileName, destination.c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    ARCHIVE_INFO_DB db;
    if ((rc = ReadDb(destination, db)) != 0) {
        m_log->Log(kLogError, rc, kCannotGetDb, fn, destination.c_str());
        return rc;
    }
    if (db.JobLists.empty() || db.JobLists.front().empty()) return ERROR_SUCCESS;
    const uint32_t sessionNumber = script->pQxNodeList->ulSessNum;
    const std::wstring id = plat::Format(L"%d", static_cast<int>(sessionNumber));
    auto& list = db.JobLists.front();
    // Points into db's list, so nothing may be added to or removed from that list before the
    // synchronization below has used it.
    ARCHIVE_JOB_REC* changed = nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->Id != id) continue;
        // Completed is final: a late update returns success before the write, so status, sizes,
        // synchronization and local copy all stay as they are.
        if (it->Status == kArchiveCompleted) {
            m_log->Log(kLogError, 0,
                       L"%s: Job is already completd  job status for [%s] Session ID : [%s] Status : [%d]", fn,
                       destination.c_str(), id.c_str(), status);
            return ERROR_SUCCESS;
        }
        ARCHIVE_JOB_REC& r = *it;
        // A cleared job stays cleared unless the new status is completed. The sizes, time and
        // destination below are updated in either case.
        if (r.Status != kArchiveCleared || status == kArchiveCompleted) r.Status = status;
        // Sizes accumulate over calls: 1000 and then 500 leave "1500". Zero or negative amounts
        // leave the stored text alone.
        if (archived > 0) r.ArchiveDataSize = AddAmount(r.ArchiveDataSize, archived);
        if (copied > 0) r.CopyDataSize = AddAmount(r.CopyDataSize, copied);
        StampNow(r);
        r.IsEncrypted = script->dwEncryptionEnabled;
        r.CompressionFlag = script->dwCompressionLevel;
        r.ArchiveJobID = script->ulShrMemID;
        r.DestType = script->dwDestType;
        // Every type other than disk is read from the cloud block, where the bucket name serves as
        // the path. A null block or string keeps what the record already holds.
        if (script->dwDestType == kArchiveDestDisk) {
            if (script->pDiskDest) {
                if (script->pDiskDest->pwszDestpath) r.DestPath = script->pDiskDest->pwszDestpath;
                if (script->pDiskDest->pwszUserName) r.DestUser = script->pDiskDest->pwszUserName;
            }
        } else if (script->pCloudDest) {
            if (script->pCloudDest->pwszCloudBucketName) r.DestPath = script->pCloudDest->pwszCloudBucketName;
            if (script->pCloudDest->pwszVendorUsername) r.DestUser = script->pCloudDest->pwszVendorUsername;
        }
        changed = &r;
        break;
    }
    if ((rc = WriteDb(destination, db)) != 0) {
        m_log->Log(kLogError, rc, L"%s: Fail to set  jon status for [%s] Session ID : [%s] Status : [%d]", fn,
                   destination.c_str(), id.c_str(), status);
        return rc;
    }
    if (changed) {
        if (QxArchiveInfoSync* sync = QxArchiveInfoSync::GetInstance()) {
            const ARCHIVE_JOB_REC& r = *changed;
            m_log->Log(kLogVerbose, 0, L"%s: Update archive info for synchronization(Update)", fn);
            // The values come from the record, not from the arguments, so a job that stayed
            // cleared is reported as cleared and the sizes are the new totals.
            if (sync->CacheSyncData4Update(sessionNumber, r.ArchiveJobID, r.DestPath, r.DestType, r.Status,
                                           r.ArchiveDataSize, r.CopyDataSize, r.Year, r.Month, r.Day, r.Hour, r.Minute,
                                           r.Second))
                m_log->Log(kLogVerbose, 0, L"%s: archiveSync->CacheSyncData4Update() failed.", fn);
        }
    }
    // Done under the lock and after the write, so the copy holds the update just made. The job is
    // already saved, so a missing history folder or failed copy does not change the result.
    std::wstring history;
    if (GetBackupHistoryFolder(history) == ERROR_SUCCESS) {
        // The local copy is replaced whole, so a status query never reads half of it.
        const std::wstring source = plat::JoinPath(destination, kArchiveInfoDbFileName);
        const std::wstring target = plat::JoinPath(history, kArchiveInfoDbFileName);
        std::string bytes;
        DWORD copy = plat::ReadWholeFile(source, &bytes);
        if (copy == ERROR_SUCCESS) copy = plat::WriteFileAtomic(target, bytes);
        if (copy)
            m_log->Log(kLogError, 0, L"%s: Copying file %s to %s Failed Error %d", fn, source.c_str(), target.c_str(),
                       copy);
    }
    return ERROR_SUCCESS;
}

// Prefers the destination's own file and falls back to the copy in the history folder. folder is
// set only on success.
DWORD QxArchiveInfoDB::ChooseQueryFolder(const wchar_t* fn, const std::wstring& destination, std::wstring& folder) {
    if (HasArchiveInfoDB(destination)) {
        folder = destination;
        return ERROR_SUCCESS;
    }
    m_log->Log(kLogInfo, 0, kDoesNotExist, fn, kArchiveInfoDbFileName, destination.c_str());
    std::wstring history;
    if (GetBackupHistoryFolder(history) != ERROR_SUCCESS || !HasArchiveInfoDB(history)) return ERROR_FILE_NOT_FOUND;
    folder = history;
    return ERROR_SUCCESS;
}

// Appends matching jobs to out without clearing it; finding none is still success. For jobs 1
// completed, 2 queued, 3 completed, kArchiveCompleted yields 3, 1 and kArchiveAnyStatus yields 1,
// 2, 3. With firstOnly these become 3 and 1.
DWORD QxArchiveInfoDB::GetArchiveJobByScheduleStatus(const std::wstring& destination, uint32_t status,
                                                     std::vector<ARCHIVE_JOB_REC>& out, uint32_t firstOnly) {
    const wchar_t* fn = L"QxArchiveInfoDB::GetArchiveJobByScheduleStatus";
    std::wstring folder;
    DWORD rc = ChooseQueryFolder(fn, destination, folder);
    if (rc) return rc;
    ARCHIVE_INFO_DB db;
    if ((rc = ReadDb(folder, db)) != 0) {
        m_log->Log(kLogError, rc, L"%s: Cannot get ArchiveInfoDB.xml from[%s]", fn, folder.c_str());
        return rc;
    }
    if (db.JobLists.empty()) return ERROR_SUCCESS;
    const auto& list = db.JobLists.front();
    if (status == kArchiveCompleted) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            if (it->Status != kArchiveCompleted) continue;
            out.push_back(*it);
            if (firstOnly) break;
        }
        return ERROR_SUCCESS;
    }
    for (const ARCHIVE_JOB_REC& r : list) {
        if (status != kArchiveAnyStatus && r.Status != status) continue;
        out.push_back(r);
        if (firstOnly) break;
    }
    return ERROR_SUCCESS;
}

// Appends at most one job, the newest or the oldest whose status is in the array. Statuses must
// match exactly: kArchiveAnyStatus gets no special treatment here, and a count of 0 matches
// nothing.
DWORD QxArchiveInfoDB::GetArchiveJobByScheduleStatusArray(const std::wstring& destination, const DWORD* statuses,
                                                          uint32_t count, std::vector<ARCHIVE_JOB_REC>& out,
                                                          bool newestFirst, bool localCopy) {
    const wchar_t* fn = L"QxArchiveInfoDB::GetArchiveJobByScheduleStatusArray";
    std::wstring folder = destination;
    DWORD rc;
    // Without localCopy a missing destination file is not replaced by the history copy; the read
    // below then reports the error.
    if (localCopy && !HasArchiveInfoDB(destination) && (rc = ChooseQueryFolder(fn, destination, folder)) != 0)
        return rc;
    ARCHIVE_INFO_DB db;
    if ((rc = ReadDb(folder, db)) != 0) {
        m_log->Log(kLogError, rc, kCannotGetDb, fn, folder.c_str());
        return rc;
    }
    if (db.JobLists.empty()) return ERROR_SUCCESS;
    const auto& list = db.JobLists.front();
    const auto matches = [&](const ARCHIVE_JOB_REC& r) {
        for (uint32_t i = 0; i < count; ++i)
            if (r.Status == statuses[i]) return true;
        return false;
    };
    if (newestFirst) {
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (matches(*it)) {
                out.push_back(*it);
                break;
            }
    } else {
        for (const ARCHIVE_JOB_REC& r : list)
            if (matches(r)) {
                out.push_back(r);
                break;
            }
    }
    return ERROR_SUCCESS;
}

// Returns the session number of the newest completed job. 0 stands for no such job as well as for
// a file that cannot be read, and the local copy is not tried.
uint32_t QxArchiveInfoDB::QxGetLastSuccessfullBackupSession(const std::wstring& destination) {
    const wchar_t* fn = L"QxArchiveInfoDB::QxGetLastSuccessfullBackupSession";
    ARCHIVE_INFO_DB db;
    const DWORD rc = ReadDb(destination, db);
    if (rc || db.JobLists.empty()) {
        m_log->Log(kLogError, rc, kCannotGetDb, fn, destination.c_str());
        return 0;
    }
    const auto& list = db.JobLists.front();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->Status == kArchiveCompleted) return static_cast<uint32_t>(std::wcstol(it->Id.c_str(), nullptr, 10));
    return 0;
}
