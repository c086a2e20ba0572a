// The backup history files: BackupInfo<N>.xml in <install>\BackupHistory and
// its per-machine subfolders, their retention, reservation and replacement.
#include "Records/BackupHistory.h"

#include <algorithm>
#include <atomic>

#include "CoreFuncsMain.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "Records/HistoryFiles.h"
#include "RecoveryCore.h"
#include "Text.h"

using records::kErrBadEnvironment;

namespace {

std::atomic<DWORD> g_copyRetryWaitMs{2000};
constexpr int kCopyTries = 10;
// Names tried past a taken one before a writer gives up; only a writer that
// ignores the lock can take names under our feet.
constexpr int kClaimTries = 1000;

bool EndsWithSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

std::wstring WithoutTrailingSeparator(std::wstring path) {
    if (path.size() >= 2 && EndsWithSeparator(path)) path.pop_back();
    return path;
}

// The caller's subfolder (a machine identifier) becomes one folder name below
// the history folder and nothing else.
bool IsValidSubfolder(const wchar_t* subfolder) { return plat::IsSingleComponent(WithoutTrailingSeparator(subfolder)); }

const wchar_t* OrNull(const wchar_t* text) { return text ? text : L"NULL"; }

// <install>\BackupHistory\[<subfolder>\], each level created when missing.
DWORD PrepareHistoryFolder(CModuleLog& log, const wchar_t* fn, const wchar_t* subfolder, std::wstring& folder) {
    wchar_t install[MAX_PATH] = {};
    DWORD rc = QxGetInstallPath(install, MAX_PATH);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get installation path", fn);
        return rc;
    }
    if (subfolder && !*subfolder) subfolder = nullptr;  // the machine's own history, as without one
    if (subfolder && !IsValidSubfolder(subfolder)) {
        log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalid history subfolder[%s]", fn, subfolder);
        return ERROR_INVALID_PARAMETER;
    }
    folder = install;
    if (!EndsWithSeparator(folder)) folder += L'\\';
    std::vector<std::wstring> components{L"BackupHistory"};
    if (subfolder) components.push_back(WithoutTrailingSeparator(subfolder));
    for (const std::wstring& component : components) {
        folder += component;
        plat::FileInfo info;
        rc = plat::Fs().GetInfo(folder, &info);
        if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
            rc = plat::Fs().CreateDirectory(folder);
            // Another writer may have made it a moment ago.
            if (rc == ERROR_ALREADY_EXISTS && plat::IsDirectory(folder)) rc = ERROR_SUCCESS;
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot create Backup history folder[%s]", fn, folder.c_str());
                return rc;
            }
        } else if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot create Backup history folder[%s]", fn, folder.c_str());
            return rc;
        } else if (!info.IsDirectory()) {
            log.Log(kLogError, kErrBadEnvironment, L"%s: [%s] is not a folder", fn, folder.c_str());
            return kErrBadEnvironment;
        }
        folder += L'\\';
    }
    return ERROR_SUCCESS;
}

// The history files of a folder, in listing order.
DWORD ListHistoryFiles(const std::wstring& folderWithSlash, std::vector<plat::DirEntry>* files) {
    std::vector<plat::DirEntry> entries;
    const DWORD rc = records::ListFolderSorted(folderWithSlash, &entries);
    if (rc) return rc;
    files->clear();
    for (plat::DirEntry& e : entries)
        if (!e.info.IsDirectory() && records::IsBackupHistoryFileName(e.name)) files->push_back(std::move(e));
    return files->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

// Removes what writers that died left beside the history files.
// REQUIRES: the history lock.
void RemoveStaleTempFiles(const std::wstring& folderWithSlash) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folderWithSlash, &entries)) return;
    for (const plat::DirEntry& e : entries)
        if (!e.info.IsDirectory() && records::IsHistoryTempFileName(e.name))
            (void)plat::Fs().Delete(folderWithSlash + e.name);  // a file that stays is met again by the next scan
}

std::wstring HistoryName(const std::wstring& folderWithSlash, int64_t number) {
    return folderWithSlash + plat::Format(L"BackupInfo%I64d.xml", number);
}

}  // namespace

// ---- QxBackupHistory -------------------------------------------------------------------------

QxBackupHistory::QxBackupHistory() : m_log(L"CoreFuncs", nullptr, TRUE) {
    std::wstring install;
    if (GetInstallPathString(install) == ERROR_SUCCESS) {
        m_jobConfigPath = WithoutTrailingSeparator(install) + L"\\Configuration\\" + L"BackupJob.cfg";
    }
}

QxBackupHistory::QxBackupHistory(const std::wstring& historyFolder, DWORD retentionValue, DWORD retentionMode)
    : QxBackupHistory() {
    GetSystemTimeAsFileTime(&m_creationTime);
    m_historyFolder = historyFolder;
    m_retentionValue = retentionValue;
    m_retentionMode = retentionMode;
}

void QxBackupHistory::SetCopyRetryWait(DWORD milliseconds) { g_copyRetryWaitMs = milliseconds; }
DWORD QxBackupHistory::CopyRetryWait() { return g_copyRetryWaitMs; }

BOOL QxBackupHistory::IsHistoryBakInfoValid(const std::wstring& path) {
    static const wchar_t* const fn = L"QxBackupHistory::IsHistoryBakInfoValid";
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(path, &info);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to GetFileAttributes[%s]", fn, path.c_str());
        return FALSE;
    }
    const uint64_t now = plat::FileTimeToU64(m_creationTime);
    const uint64_t created = records::RecordTimeOf(info);
    // A retention of more than 58 million years keeps everything rather than
    // wrapping around to a short period.
    const uint64_t period = m_retentionValue > UINT64_MAX / records::kFileTimeTicksPerDay
                                ? UINT64_MAX
                                : m_retentionValue * records::kFileTimeTicksPerDay;
    if (now < created || now - created < period) return TRUE;
    m_log.Log(kLogInfo, 0,
              L"%s: current time is %I64d, History file creation time is %I64d, period time is %I64d, pass is %I64d",
              fn, static_cast<int64_t>(now), static_cast<int64_t>(created), static_cast<int64_t>(period),
              static_cast<int64_t>(now - created));
    return FALSE;
}

DWORD QxBackupHistory::GetCurBakInfoFileName(std::wstring& name, std::vector<std::wstring>* retired) {
    static const wchar_t* const fn = L"QxBackupHistory::GetCurBakInfoFileName";
    if (retired) retired->clear();
    if (m_historyFolder.empty()) {
        m_log.Log(kLogError, kErrBadEnvironment, L"%s: Cannot get backup history folder", fn);
        return kErrBadEnvironment;
    }
    std::wstring folder = m_historyFolder;
    if (!EndsWithSeparator(folder)) folder += L'\\';
    RemoveStaleTempFiles(folder);

    std::vector<plat::DirEntry> files;
    const DWORD rc = ListHistoryFiles(folder, &files);
    if (rc) {
        m_log.Log(kLogInfo, rc, L"%s: Cannot find any backup history file under[%s]", fn, folder.c_str());
        m_nextNumber = 0;
        name = HistoryName(folder, 0);
        return ERROR_SUCCESS;
    }

    int64_t maximum = 0;
    std::vector<std::wstring> toDelete;
    if (m_retentionMode == 0) {
        for (const plat::DirEntry& f : files) {
            const std::wstring path = folder + f.name;
            if (!IsHistoryBakInfoValid(path)) {
                toDelete.push_back(path);
            } else {
                maximum = std::max(maximum, records::RecordNumberOf(f.name));
            }
        }
    } else {
        // Numbers with the file each came from: the retention deletes the files
        // it counted, whatever their names look like ("BackupInfo.xml" is 1).
        std::vector<std::pair<int64_t, std::wstring>> numbered;
        for (const plat::DirEntry& f : files) numbered.emplace_back(records::RecordNumberOf(f.name), f.name);
        std::stable_sort(numbered.begin(), numbered.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        maximum = numbered.front().first;
        const DWORD keep = m_retentionValue;
        if (keep != 0 && keep <= numbered.size()) {
            for (size_t i = keep - 1; i < numbered.size(); ++i) toDelete.push_back(folder + numbered[i].second);
        }
    }
    if (retired) *retired = std::move(toDelete);
    m_nextNumber = maximum + 1;
    name = HistoryName(folder, m_nextNumber);
    return ERROR_SUCCESS;
}

void QxBackupHistory::DeleteHistoryFile(const wchar_t* fn, const std::wstring& path) {
    // the delete below fails and says so if it stays read-only
    (void)plat::Fs().SetAttributes(path, FILE_ATTRIBUTE_NORMAL);
    const DWORD rc = plat::Fs().Delete(path);
    if (rc == ERROR_SUCCESS) {
        m_log.Log(kLogInfo, 0, L"%s: Delete history file[%s]", fn, path.c_str());
    } else {
        m_log.Log(kLogError, rc, L"%s: Cannot delete file %s which is out of date", fn, path.c_str());
    }
}

DWORD QxBackupHistory::UpdateHistoryBackupInfo(const BackupInfoRecord& record) {
    static const wchar_t* const fn = L"QxBackupHistory::UpdateHistoryBackupInfo";
    records::ScopedNamedLock lock;
    DWORD rc = lock.Acquire(records::kHistoryLockName);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot lock the backup history", fn);
        return rc;
    }
    std::wstring name;
    std::vector<std::wstring> retired;
    rc = GetCurBakInfoFileName(name, &retired);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Fail to get corrent file name for saving BackupInfoXml Node", fn);
        return rc;
    }
    std::wstring folder = m_historyFolder;
    if (!EndsWithSeparator(folder)) folder += L'\\';

    // The record is written whole under a temporary name, with its time, and
    // then takes its number in one step.
    const std::wstring temp = records::NewTempPathIn(folder);
    rc = WriteBackupInfoXml(&record, temp.c_str());
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Save backup history information into [%s] failed", fn, name.c_str());
        (void)plat::Fs().Delete(temp);  // best effort: the failure above is what is reported
        return rc;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const DWORD timeRc = records::SetRecordTimes(temp, now, now);
    if (timeRc) m_log.Log(kLogError, timeRc, L"%s: Cannot set the time of [%s]", fn, name.c_str());

    for (int tries = 0;; ++tries) {
        // An expired file that still holds the number is replaced in one step;
        // any other file keeps its name, and the record takes the next number.
        auto expired = std::find_if(retired.begin(), retired.end(),
                                    [&](const std::wstring& r) { return plat::EqualsNoCase(r, name); });
        const bool replace = expired != retired.end();
        rc = plat::Fs().Rename(temp, name, replace);
        if (rc == ERROR_SUCCESS) {
            if (replace) retired.erase(expired);
            break;
        }
        if ((rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS) || tries >= kClaimTries) {
            m_log.Log(kLogError, rc, L"%s: Save backup history information into [%s] failed", fn, name.c_str());
            (void)plat::Fs().Delete(temp);  // best effort: the failure above is what is reported
            return rc;
        }
        name = HistoryName(folder, ++m_nextNumber);
    }
    if (const DWORD synced = plat::Fs().SyncDirectory(folder))
        m_log.Log(kLogError, synced, L"%s: Flush the folder of [%s] failed", fn, name.c_str());
    m_lastWritten = name;

    // Older files go only now that the new one is in place.
    for (const std::wstring& path : retired) DeleteHistoryFile(fn, path);
    if (!retired.empty()) {
        // Retired files that come back after a crash are retired again by the next save.
        if (const DWORD synced = plat::Fs().SyncDirectory(folder))
            m_log.Log(kLogError, synced, L"%s: Flush the folder of [%s] failed", fn, name.c_str());
    }
    return ERROR_SUCCESS;
}

DWORD QxBackupHistory::ReserveHistoryBackup(const wchar_t* sessGuid, DWORD include) {
    static const wchar_t* const fn = L"QxBackupHistory::ReserveHistoryBackup";
    if (m_historyFolder.empty() || !sessGuid || !*sessGuid) {
        m_log.Log(kLogError, kErrBadEnvironment, L"%s: Cannot get backup history folder", fn);
        return kErrBadEnvironment;
    }
    records::ScopedNamedLock lock;
    DWORD rc = lock.Acquire(records::kHistoryLockName);
    if (rc) {
        m_log.Log(kLogError, rc, L"%s: Cannot lock the backup history", fn);
        return rc;
    }
    std::wstring folder = m_historyFolder;
    if (!EndsWithSeparator(folder)) folder += L'\\';

    std::vector<plat::DirEntry> files;
    rc = ListHistoryFiles(folder, &files);
    if (rc) {
        m_log.Log(kLogInfo, rc, L"%s: Cannot find any backup history file under[%s]", fn, folder.c_str());
        return ERROR_SUCCESS;
    }
    bool found = false;
    uint64_t reference = 0;
    for (const plat::DirEntry& f : files) {
        const std::wstring path = folder + f.name;
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(path.c_str(), &record);
        if (rc) {
            m_log.Log(kLogError, rc, L"%s: Failed to read backup infor from file [%s]", fn, path.c_str());
            continue;
        }
        if (!plat::EqualsNoCase(record.BackupDetail.SessGuid, sessGuid)) continue;
        reference = records::RecordTimeOf(f.info);
        m_log.Log(kLogWarning, 0, L"%s: All backup histories before [%I64d], file[%s] will be deleted.", fn,
                  static_cast<int64_t>(reference), path.c_str());
        found = true;
        break;
    }
    if (!found) {
        m_log.Log(kLogError, 0xFFFFFFFFu, L"%s: Failed to find backup history for session [%s]", fn, sessGuid);
        return 0xFFFFFFFFu;
    }
    rc = ListHistoryFiles(folder, &files);
    if (rc) return ERROR_SUCCESS;
    bool deleted = false;
    for (const plat::DirEntry& f : files) {
        const std::wstring path = folder + f.name;
        const uint64_t created = records::RecordTimeOf(f.info);
        const bool keep = include ? created >= reference : created > reference;
        if (keep) {
            m_log.Log(kLogInfo, 0, L"%s: Reserve History File [%s]", fn, path.c_str());
        } else {
            DeleteHistoryFile(fn, path);
            deleted = true;
        }
    }
    if (deleted) {
        if (const DWORD synced = plat::Fs().SyncDirectory(folder))
            m_log.Log(kLogError, synced, L"%s: Flush the folder [%s] failed", fn, folder.c_str());
    }
    return ERROR_SUCCESS;
}

// ---- Exports ---------------------------------------------------------------------------------

namespace {

DWORD JobKindOf(const std::wstring& backupType) {
    if (plat::EqualsNoCase(backupType, L"Incremental")) return kJobKindIncremental;
    if (plat::EqualsNoCase(backupType, L"Resync")) return kJobKindResync;
    return kJobKindFull;
}

}  // namespace

extern "C" DWORD QxUpdateHistoryBackup(const BackupInfoRecord* record, DWORD retentionValue, DWORD retentionMode,
                                       const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxUpdateHistoryBackup";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        if (!record) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input point to BackupInfoXml is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        std::wstring folder;
        DWORD rc = PrepareHistoryFolder(log, fn, subfolder, folder);
        if (rc) return rc;

        DWORD result = ERROR_SUCCESS;
        {
            QxBackupHistory history(folder, retentionValue, retentionMode);
            result = history.UpdateHistoryBackupInfo(*record);
            if (result) {
                log.Log(kLogError, result, L"%s: Fail to update backup history [%s %s]", fn,
                        record->TimeStamp.Date.c_str(), record->TimeStamp.Time.c_str());
            } else {
                log.Log(kLogWarning, 0, L"%s: Succeed to update backup history [%s %s] into [%s]", fn,
                        record->TimeStamp.Date.c_str(), record->TimeStamp.Time.c_str(),
                        history.LastWrittenFile().c_str());
            }
        }
        if (result == ERROR_SUCCESS) {
            rc = records::HandNewRecordToSyncCache(*record, subfolder);
            if (rc) log.Log(kLogWarning, rc, L"%s: Cannot add the backup record to the data sync cache", fn);
        }
        if (plat::EqualsNoCase(record->BackupStatus.Status, L"Finished")) {
            QxBackupHistory jobs;
            rc = jobs.UpdateBackupJobInfo(record->TimeStamp.Date, record->TimeStamp.Time,
                                          JobKindOf(record->BackupDetail.BackupType));
            if (rc) log.Log(kLogError, rc, L"%s: Fail to update backup job info", fn);
        }
        return result;
    });
}

extern "C" DWORD QxReserveHistoryBackup(const wchar_t* sessGuid, DWORD include, const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxReserveHistoryBackup";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        log.Log(kLogWarning, 0,
                L"%s: Reserve backup history from session [%s], unique id[%s], include this session[%d]", fn,
                OrNull(sessGuid), OrNull(subfolder), static_cast<int>(include));
        std::wstring folder;
        DWORD rc = PrepareHistoryFolder(log, fn, subfolder, folder);
        if (rc) return rc;
        QxBackupHistory history(folder, 0, 1);
        rc = history.ReserveHistoryBackup(sessGuid, include);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to reserver backup history from session no [%s]", fn, OrNull(sessGuid));
        return rc;
    });
}

extern "C" DWORD QxUpdateCatalogInfoHistory(const std::wstring& sessGuid, const std::wstring& infoPath,
                                            const wchar_t* subfolder) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        static const wchar_t* const fn = L"QxUpdateCatalogInfoHistory";
        CModuleLog log(L"CoreFuncs", nullptr, TRUE);
        wchar_t install[MAX_PATH] = {};
        DWORD rc = QxGetInstallPath(install, MAX_PATH);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get installation path", fn);
            return rc;
        }
        std::wstring folder = WithoutTrailingSeparator(install) + L"\\BackupHistory";
        if (subfolder && *subfolder) {
            if (!IsValidSubfolder(subfolder)) {
                log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Invalid history subfolder[%s]", fn, subfolder);
                return ERROR_INVALID_PARAMETER;
            }
            folder += L'\\' + WithoutTrailingSeparator(subfolder);
        }
        folder += L'\\';

        records::ScopedNamedLock lock;
        rc = lock.Acquire(records::kHistoryLockName);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot lock the backup history", fn);
            return rc;
        }
        std::vector<plat::DirEntry> files;
        rc = ListHistoryFiles(folder, &files);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot find any backup info under[%s]", fn, folder.c_str());
            return rc;
        }
        DWORD result = ERROR_SUCCESS;
        for (const plat::DirEntry& f : files) {
            const std::wstring path = folder + f.name;
            BackupInfoRecord old;
            rc = ReadBackupInfoXml(path.c_str(), &old);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot read[%s]", fn, path.c_str());
                result = rc;
                continue;
            }
            if (!plat::EqualsNoCase(old.BackupDetail.SessGuid, sessGuid)) continue;
            log.Log(kLogWarning, 0, L"%s: find the backup info[%s]", fn, path.c_str());
            plat::FileInfo info;
            rc = plat::Fs().GetInfo(path, &info);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Cannot get the times of [%s]", fn, path.c_str());
                info = plat::FileInfo();
            }

            // The copy is completed beside the history file and then takes its
            // place in one step: the old file stays until the new one is whole.
            const std::wstring temp = records::NewTempPathIn(folder);
            rc = ERROR_SUCCESS;
            for (int attempt = 0; attempt < kCopyTries; ++attempt) {
                rc = plat::CopyWholeFile(infoPath, temp, false);
                if (rc == ERROR_SUCCESS) break;
                log.Log(kLogError, rc, L"%s: fail to copy[%s] to [%s] in %d time", fn, infoPath.c_str(), path.c_str(),
                        attempt);
                if (attempt + 1 < kCopyTries) Sleep(g_copyRetryWaitMs);
            }
            if (rc) {
                (void)plat::Fs().Delete(temp);  // best effort: the failure above is what is reported
                result = rc;
                continue;
            }
            BackupInfoRecord copy;
            if (ReadBackupInfoXml(temp.c_str(), &copy) == ERROR_SUCCESS) {
                copy.BackupDetail.BMRFlag = old.BackupDetail.BMRFlag;
                copy.BackupDetail.BackupType = old.BackupDetail.BackupType;
                rc = WriteBackupInfoXml(&copy, temp.c_str());
                if (rc) {
                    log.Log(kLogError, rc, L"%s: Fail to update BMRFlag to [%s]", fn, path.c_str());
                } else {
                    log.Log(kLogInfo, 0, L"%s: Succeed to update BMRFlag to [%s]", fn, path.c_str());
                }
            }
            rc = records::SetRecordTimes(temp, info.lastAccessTime, info.lastWriteTime);
            if (rc) log.Log(kLogError, rc, L"%s: Cannot set the times of [%s]", fn, path.c_str());
            rc = plat::Fs().Rename(temp, path, true);
            if (rc) {
                log.Log(kLogError, rc, L"%s: Fail to remove[%s]", fn, path.c_str());
                (void)plat::Fs().Delete(temp);  // best effort: the failure above is what is reported
                result = rc;
                continue;
            }
            if (const DWORD synced = plat::Fs().SyncDirectory(folder))
                log.Log(kLogError, synced, L"%s: Flush the folder of [%s] failed", fn, path.c_str());
            log.Log(kLogWarning, 0, L"%s: Succeed to update[%s]", fn, path.c_str());
            result = ERROR_SUCCESS;
        }
        return result;
    });
}
