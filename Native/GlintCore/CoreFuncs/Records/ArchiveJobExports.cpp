#include "Records/ArchiveJobExports.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <mutex>

#include "CoreFuncsMain.h"
#include "Errors.h"
#include "Module.h"
#include "ModuleLog.h"
#include "Records/ArchiveInfoDb.h"
#include "Records/DbFileLock.h"
#include "Records/HistoryFiles.h"
#include "Registry.h"
#include "Runtime/LibraryPaths.h"
#include "SessionKeeper.h"
#include "Sessions/QorSession.h"
#include "Sessions/SessionPaths.h"
#include "Text.h"
#include "Time.h"
#include "VolumePaths.h"
#include "Volumes.h"

namespace {

// Guards the read-modify-write of VolumeListForFull across processes.
constexpr const wchar_t* kVolumeListLockName = L"Global\\NoxVolumeListForFullLock";
// The registry is told this many bytes of buffer for the volume list.
constexpr size_t kVolumeListBufferBytes = 131072;

std::mutex g_keeperPathLock;
std::wstring g_keeperPathForTests;

std::wstring SessionKeeperPath() {
    {
        std::lock_guard<std::mutex> lock(g_keeperPathLock);
        if (!g_keeperPathForTests.empty()) return g_keeperPathForTests;
    }
    return InstalledLibraryPath(L"SessionKeeper");
}

// Standard output, as the volume list operations report.
void PrintLine(const std::wstring& text) {
    std::fputs(plat::ToUtf8(text + L"\n").c_str(), stdout);
    std::fflush(stdout);
}

LSTATUS OpenArchiveKey(plat::RegKey& key) {
    return key.Create(HKEY_LOCAL_MACHINE, kQxArchiveDllKey, KEY_READ | KEY_WRITE);
}

std::wstring DestinationOf(const NET_CONN_INFO* info) { return NetConnField(info->szDestPath); }

struct ExportContext {
    CModuleLog log{L"CoreFuncs", nullptr, TRUE};
    QxArchiveInfoDB db{&log};
};

DWORD QueryStatusSet(const wchar_t* fn, const NET_CONN_INFO* info, const DWORD* set, uint32_t count,
                     std::vector<ARCHIVE_JOB_REC>& records, bool newestFirst, bool localCopy) {
    if (!info) return ERROR_INVALID_PARAMETER;
    ExportContext ctx;
    const std::wstring dest = DestinationOf(info);
    for (uint32_t i = 0; i < count; ++i)
        ctx.log.Log(kLogVerbose, 0, L"%s: Begin to Get Job Status [%s, %d]", fn, dest.c_str(), set[i]);
    const DWORD rc = ctx.db.GetArchiveJobByScheduleStatusArray(dest, set, count, records, newestFirst, localCopy);
    if (rc) ctx.log.Log(kLogError, rc, L"%s: Fail to Get Job Status [%s, %d", fn, dest.c_str(), set[0]);
    ctx.log.Log(kLogVerbose, rc, L"%s: Finish Get Job Status", fn);
    return rc;
}

}  // namespace

void SetSessionKeeperPathForTests(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(g_keeperPathLock);
    g_keeperPathForTests = path;
}

DWORD ReadVolumeListForFull(std::vector<std::wstring>& volumes) {
    plat::RegKey key;
    LSTATUS rc = OpenArchiveKey(key);
    if (rc) {
        PrintLine(plat::Format(L"::CreateKey %s error %d", kQxArchiveDllKey, rc));
        return rc;
    }
    std::string bytes;
    DWORD type = REG_NONE;
    rc = plat::RegGetBinary(key.get(), kVolumeListForFull, &bytes, &type);
    if (rc == ERROR_SUCCESS) {
        if (bytes.size() > kVolumeListBufferBytes) {
            rc = ERROR_MORE_DATA;
        } else {
            const std::wstring text = plat::FromUtf16LeBytes(bytes.data(), bytes.size() & ~size_t{1});
            const size_t units = bytes.size() / 2;
            const bool endsWell = units >= 1 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0 &&
                                  (units < 2 || (bytes[bytes.size() - 3] == 0 && bytes[bytes.size() - 4] == 0));
            if (type != REG_MULTI_SZ || bytes.size() % 2 != 0 || !endsWell) {
                rc = ERROR_INVALID_DATA;
            } else {
                for (size_t start = 0; start < text.size();) {
                    const size_t end = text.find(L'\0', start);
                    const std::wstring entry = text.substr(start, end == std::wstring::npos ? end : end - start);
                    if (entry.empty()) break;
                    volumes.push_back(entry);
                    if (end == std::wstring::npos) break;
                    start = end + 1;
                }
                return ERROR_SUCCESS;
            }
        }
    }
    PrintLine(plat::Format(L"Fail to get volume list from[%s] [%d]", kQxArchiveDllKey, rc));
    return rc;
}

DWORD MergeVolumeListForFull(const std::vector<std::wstring>& volumes) {
    if (volumes.empty()) return ERROR_SUCCESS;
    records::ScopedNamedLock lock;
    DWORD rc = lock.Acquire(kVolumeListLockName);
    if (rc) return rc;
    std::vector<std::wstring> current;
    if (ReadVolumeListForFull(current) != ERROR_SUCCESS) current.clear();
    std::vector<std::wstring> merged = volumes;
    for (const std::wstring& v : current)
        if (std::find(volumes.begin(), volumes.end(), v) == volumes.end()) merged.push_back(v);
    std::string data;
    for (const std::wstring& v : merged) {
        data += plat::ToUtf16LeBytes(v);
        data.append(2, '\0');
    }
    data.append(2, '\0');
    plat::RegKey key;
    rc = OpenArchiveKey(key);
    if (rc) {
        PrintLine(plat::Format(L"::CreateKey %s error %d", kQxArchiveDllKey, rc));
        return rc;
    }
    return plat::RegSetBinary(key.get(), kVolumeListForFull, data.data(), data.size(), REG_MULTI_SZ);
}

void ListFixedVolumes(std::vector<std::wstring>& volumes) {
    std::vector<std::wstring> all;
    if (plat::ListVolumeGuidPaths(&all) != ERROR_SUCCESS) return;
    for (const std::wstring& v : all)
        if (GetDriveTypeW(v.c_str()) == DRIVE_FIXED) volumes.push_back(v);
}

DWORD DoReleaseSessionLock(const std::wstring& destination, DWORD sessionNumber) {
    const wchar_t* fn = L"DoReleaseSessionLock";
    CModuleLog log(L"CoreFuncs", nullptr, TRUE);
    plat::Library keeper;
    if (keeper.Load(SessionKeeperPath()) != ERROR_SUCCESS) {
        log.Log(kLogError, 0, L"%s: Failed to load SessionKeeper.dll \n", fn);
        return ERROR_MOD_NOT_FOUND;
    }
    const auto create = reinterpret_cast<PFN_CreateIQxSessLck>(keeper.GetProc("CreateIQxSessLck"));
    if (!create) {
        log.Log(kLogError, 0, L"%s: Failed to find entry poing in CreateIQxSessLck SessionKeeper.dll \n", fn);
        return ERROR_PROC_NOT_FOUND;  // no lock was taken or released: not a success
    }
    IQxSessLck* lock = nullptr;
    DWORD rc = create(kSessLockArchive, &lock);
    if (rc || !lock) {
        if (!rc) rc = ERROR_GEN_FAILURE;
        log.Log(kLogError, rc, L"%s: Failed to create session lock object\n", fn);
        return rc;
    }
    // The release mode: the session's kept archive lock is taken over at
    // once (no wait) and ended by UnLckSess.
    SessionLockRequest request;
    request.TimeoutMs = 0;
    request.Method = kSessLockRelease;
    request.Destination = destination;
    request.Description = L"Locking for Archive session TBD descrpiton";
    request.SessionNumbers = {sessionNumber};
    std::vector<SessionLockHolder> holders;
    rc = lock->LckSess(&request, &holders);
    if (rc == ERROR_SUCCESS)
        lock->UnLckSess();
    else
        log.Log(kLogError, rc, L"%s: Failed to do  session lock %d Error \n", fn, rc);
    lock->Release();
    return rc;
}

extern "C" DWORD QxUpdateArchiveInfoDbForBackup(const std::wstring* destination, DWORD sessionNumber, DWORD jobMethod) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!destination) return ERROR_INVALID_PARAMETER;
        const wchar_t* fn = L"QxUpdateArchiveInfoDbForBackup";
        ExportContext ctx;
        std::wstring root, sessionPath;
        const DWORD found = QxGetSessPathByNo(*destination, sessionNumber, root, sessionPath, FALSE);
        ctx.log.Log(kLogVerbose, 0, L"%s: Begin to update[%s, %s]", fn, destination->c_str(), sessionPath.c_str());
        // A session that cannot be found is not queued: its empty path would
        // name an information file outside every destination.
        const DWORD queued = found ? found : ctx.db.QueueBackupJobForArchive(*destination, sessionPath, jobMethod);
        if (queued)
            ctx.log.Log(kLogError, queued, L"%s: Fail to update[%s, %s]", fn, destination->c_str(),
                        sessionPath.c_str());
        ctx.log.Log(kLogVerbose, queued, L"%s: Finish update", fn);
        // The volume list waits for the next full backup; it goes only once
        // this backup is queued.
        if (queued) return queued;
        records::ScopedNamedLock lock;
        DWORD rc = lock.Acquire(kVolumeListLockName);
        if (rc) return rc;
        plat::RegKey key;
        rc = OpenArchiveKey(key);
        if (rc) {
            ctx.log.Log(kLogError, queued, L"%s: ::CreateKey %s error %d", fn, kQxArchiveDllKey, rc);
            return queued;
        }
        rc = RegDeleteValueW(key.get(), kVolumeListForFull);
        ctx.log.Log(kLogError, queued, L"%s: :::DeleteValue %s retcode %d", fn, kVolumeListForFull, rc);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
            ctx.log.Log(kLogError, queued, L"%s: :: VolumeListForFull Not there under %s error %d", fn,
                        kQxArchiveDllKey, rc);
            return queued;
        }
        if (rc) {
            ctx.log.Log(kLogError, queued, L"%s: ::CreateKey %s error %d", fn, kQxArchiveDllKey, rc);
            return rc;
        }
        return queued;
    });
}

extern "C" DWORD QxSetArchiveJobScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status,
                                                     const _QXARCHIVEJOBSCRIPT* script, int64_t archived,
                                                     int64_t copied) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info || !script || !script->pQxNodeList) return ERROR_INVALID_PARAMETER;
        const wchar_t* fn = L"QxSetArchiveJobScheduleStatusHelper";
        ExportContext ctx;
        const std::wstring dest = DestinationOf(info);
        const DWORD session = script->pQxNodeList->ulSessNum;
        ctx.log.Log(kLogVerbose, 0,
                    L"%s: Begin to set Job Status [Dest : %s, Session No : %d ScheduleStatus : %d JobId : %d]", fn,
                    dest.c_str(), session, status, script->ulShrMemID);
        const DWORD rc = ctx.db.SetArchiveJobScheduleStatus(dest, status, script, archived, copied);
        if (rc) ctx.log.Log(kLogError, rc, L"%s: Fail to set Job Status [%s, %d %d", fn, dest.c_str(), session, status);
        ctx.log.Log(kLogVerbose, rc, L"%s: Finish set Job Status", fn);
        return rc;
    });
}

extern "C" DWORD QxGetArchiveJobByScheduleStatusHelper(const NET_CONN_INFO* info, DWORD status,
                                                       std::vector<ARCHIVE_JOB_REC>& records, DWORD firstOnly) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info) return ERROR_INVALID_PARAMETER;
        const wchar_t* fn = L"QxGetArchiveJobByScheduleStatusHelper";
        ExportContext ctx;
        const std::wstring dest = DestinationOf(info);
        ctx.log.Log(kLogVerbose, 0, L"%s: Begin to Get Job Status [%s, %d]", fn, dest.c_str(), status);
        const DWORD rc = ctx.db.GetArchiveJobByScheduleStatus(dest, status, records, firstOnly);
        if (rc) ctx.log.Log(kLogError, rc, L"%s: Fail to Get Job Status [%s, %d", fn, dest.c_str(), status);
        ctx.log.Log(kLogVerbose, rc, L"%s: Finish Get Job Status", fn);
        return rc;
    });
}

extern "C" DWORD CanISubmitArchiveForThisSession(const std::wstring* destination, DWORD sessionNumber) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        if (!destination) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        ExportContext ctx;
        return ctx.db.QxCanISubmitArchiveForThisSession(*destination, sessionNumber);
    });
}

extern "C" DWORD QxGetLastArchiveJobStatusHelper(const NET_CONN_INFO* info, std::vector<ARCHIVE_JOB_REC>& records) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return QueryStatusSet(L"QxGetLastArchiveJobStatusHelper", info, kArchiveLastStatusSet,
                              std::size(kArchiveLastStatusSet), records, true, true);
    });
}

extern "C" DWORD QxGetNextScheduleArchiveJobInfoHelper(const NET_CONN_INFO* info,
                                                       std::vector<ARCHIVE_JOB_REC>& records) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return QueryStatusSet(L"QxGetNextScheduleArchiveJobInfoHelper", info, kArchivePendingSet,
                              std::size(kArchivePendingSet), records, false, false);
    });
}

extern "C" DWORD GetLastSuccessfullBackupSession(const std::wstring* destination) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, 0, [&]() -> DWORD {
        if (!destination) return 0;
        ExportContext ctx;
        return ctx.db.QxGetLastSuccessfullBackupSession(*destination);
    });
}

extern "C" DWORD QxClearPendingArchiveJobsHelper(const NET_CONN_INFO* info) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!info) return ERROR_INVALID_PARAMETER;
        const wchar_t* fn = L"QxClearPendingArchiveJobsHelper";
        ExportContext ctx;
        const std::wstring dest = DestinationOf(info);
        ctx.log.Log(kLogInfo, 0, L"%s: Clearing pending jobs from ArchiveInfoDB.xml [%s]", fn, dest.c_str());
        records::ScopedNamedLock lock;
        DWORD rc = records::LockDbFile(lock, dest, kArchiveInfoDbFileName);
        if (rc) return rc;
        ARCHIVE_INFO_DB db;
        if ((rc = ReadArchiveInfoDb(dest.c_str(), &db)) != 0) return rc;
        db.BackupCounter = 0;
        SYSTEMTIME now{};
        GetSystemTime(&now);
        size_t cleared = 0;
        if (!db.JobLists.empty()) {
            for (ARCHIVE_JOB_REC& r : db.JobLists.front()) {
                if (!IsPendingArchiveStatus(r.Status)) continue;
                r.Status = kArchiveCleared;
                const DWORD id = static_cast<DWORD>(std::wcstol(r.Id.c_str(), nullptr, 10));
                if (r.Year == 0) {
                    ctx.log.Log(kLogError, 0, L"%s: Updating the detail time of the pending jobs to the current time.",
                                fn);
                    SetArchiveRecordTime(r, now);
                }
                std::wstring sessionDest;
                DWORD number = 0;
                const DWORD parsed = QxParseSessionPath(r.Path.c_str(), &sessionDest, &number);
                if (number != id)
                    ctx.log.Log(kLogError, parsed, L"%s: QxParseSessionPath Failed [%d] return session no %d dest %s",
                                fn, parsed, number, sessionDest.c_str());
                DoReleaseSessionLock(sessionDest, id);  // a lock that cannot be released never stops the clearing
                ++cleared;
            }
        }
        if ((rc = WriteArchiveInfoDb(dest.c_str(), &db)) != 0) {
            ctx.log.Log(kLogError, rc, L"%s: Failed to update ArchiveInfoDB.xml under[%s]", fn, dest.c_str());
            return rc;
        }
        if (cleared) {
            std::vector<std::wstring> volumes;
            ListFixedVolumes(volumes);
            // The jobs are cleared either way; the caller still learns that the
            // next full backup will not know the volumes.
            if ((rc = MergeVolumeListForFull(volumes)) != 0) {
                ctx.log.Log(kLogError, 0, L"%s: Failed to update volumes in the registy", fn);
                return rc;
            }
        }
        return ERROR_SUCCESS;
    });
}
