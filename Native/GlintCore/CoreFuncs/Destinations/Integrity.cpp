// Integrity lock files and the restore skip rules.
//
// "backup.lck" / "catalog.lck" (profile-string file in the destination root):
//   [Header] sig=ABCECBD0-9CA3-42e0-8AD4-4243877F0075
//   [List]   entry0=<root>Index\S%010u.idx  entry1=<root>VStore\S%010u
//            entry2=<root>Catalog\S%010u
//   [End]    ListCount=3
// "merge.lck" (in every folder of the chain):
//   [Header] sig=05C7389F-AA3C-49f4-99BB-F7C6AFFBBA6C
// A file left by an earlier run is written over key by key.
#include "Destinations/Integrity.h"

#include <memory>
#include <new>

#include "CoreFuncsMain.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "Ini.h"
#include "ModuleLog.h"
#include "Text.h"
#include "Time.h"

namespace {

// Holders lock one byte each of this range, far behind any content; a look at
// the file asks for a shared lock of the whole range, which any holder's lock
// refuses. Probers do not exclude each other.
constexpr uint64_t kLivenessBase = 1ull << 62;
constexpr uint64_t kLivenessSlots = 64;
constexpr int kLockRounds = 50;

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

DWORD ProbeLock(const std::wstring& path, DWORD* state) {
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::Read();
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
        *state = kIntegrityLockAbsent;
        return ERROR_SUCCESS;
    }
    if (rc) return rc;
    rc = file->LockRange(kLivenessBase, kLivenessSlots, false, false);
    if (rc == ERROR_LOCK_VIOLATION) {
        *state = kIntegrityLockHeld;
        return ERROR_SUCCESS;
    }
    if (rc) return rc;
    (void)file->UnlockRange(kLivenessBase, kLivenessSlots);  // closing the file releases the lock as well
    *state = kIntegrityLockStale;
    return ERROR_SUCCESS;
}

// One held lock file: closing the handle ends the lock and removes the file,
// as a delete-on-close handle does.
class IntegrityLockObject final : public plat::HandleObject {
public:
    IntegrityLockObject(std::unique_ptr<plat::IFile> file, std::wstring path)
        : file_(std::move(file)), path_(std::move(path)) {}
    ~IntegrityLockObject() override {
        file_.reset();
        DWORD state = kIntegrityLockAbsent;
        // A job that wrote the file anew meanwhile keeps its mark.
        if (ProbeLock(path_, &state) == ERROR_SUCCESS && state == kIntegrityLockStale) plat::Fs().Delete(path_);
    }

private:
    std::unique_ptr<plat::IFile> file_;
    std::wstring path_;
};

void CloseLockHandle(HANDLE handle) {
    if (handle && plat::LookupHandleAs<IntegrityLockObject>(handle)) CloseHandle(handle);
}

std::vector<std::wstring> ChainFolders(CModuleLog& log, const wchar_t* fn, const std::wstring& root) {
    CQorGlintDev dev;
    std::vector<std::wstring> folders;
    const DWORD rc = dev.GetAllBackupDestinations(root.c_str(), folders);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Fail to get all backup destinations from[%s]", fn, root.c_str());
        folders.assign(1, root);
    }
    return folders;
}

// The part of a path below its volume root, or false when it has none.
bool PathBelowVolumeRoot(const wchar_t* path, std::wstring* below) {
    if (!path) return false;
    const std::wstring p = path;
    if (p.size() >= 2 && p[1] == L':') {
        *below = p.substr(2);
        return true;
    }
    if (p.size() >= 48 && p.compare(0, 11, L"\\\\?\\Volume{") == 0) {
        *below = p.substr(48);
        return true;
    }
    return false;
}

}  // namespace

DWORD OpenIntegrityLock(const std::wstring& path, HANDLE* lock) {
    *lock = nullptr;
    std::unique_ptr<plat::IFile> file;
    plat::OpenMode mode = plat::OpenMode::ReadWrite(plat::Disposition::OpenExisting);
    mode.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD rc = plat::Fs().Open(path, mode, &file);
    if (rc) return rc;
    // A slot of our own; lookers hold the range for an instant only.
    rc = ERROR_LOCK_VIOLATION;
    for (int round = 0; round < kLockRounds && rc == ERROR_LOCK_VIOLATION; ++round) {
        if (round) Sleep(1);
        for (uint64_t slot = 0; slot < kLivenessSlots; ++slot) {
            rc = file->LockRange(kLivenessBase + slot, 1, true, false);
            if (rc != ERROR_LOCK_VIOLATION) break;
        }
    }
    if (rc) return rc;
    *lock = plat::NewHandle(std::make_shared<IntegrityLockObject>(std::move(file), path));
    return *lock ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

void QxIntegrate::GetSessInfoByName(const std::wstring& root, DWORD sessionNumber, std::vector<std::wstring>& list) {
    const std::wstring r = EndsWithSep(root) ? root : root + L"\\";
    const std::wstring session = plat::Format(L"S%010u", sessionNumber);
    list.push_back(r + L"Index\\" + session + L".idx");
    list.push_back(r + L"VStore\\" + session);
    list.push_back(r + L"Catalog\\" + session);
}

DWORD QxIntegrate::WriteListLck(const wchar_t* fn, const std::wstring& file, const std::vector<std::wstring>& list) {
    DWORD rc = plat::WritePrivateProfileString(L"Header", L"sig", kBackupLockSig, file);
    if (rc) {
        if (log_) log_->Log(kLogError, rc, L"%s: write[%s] to [%s] failed", fn, L"Header", file.c_str());
        (void)plat::Fs().Delete(file);  // best effort: the failure above is what is reported
        return rc;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        rc =
            plat::WritePrivateProfileString(L"List", plat::Format(L"entry%u", static_cast<unsigned>(i)), list[i], file);
        if (rc) {
            if (log_) log_->Log(kLogError, rc, L"%s: write[%s] to [%s] failed", fn, list[i].c_str(), file.c_str());
            (void)plat::Fs().Delete(file);  // best effort: the failure above is what is reported
            return rc;
        }
        if (log_) log_->Log(kLogVerbose, 0, L"%s: [%s] is recorded in[%s]", fn, list[i].c_str(), file.c_str());
    }
    const std::wstring count = std::to_wstring(list.size());
    rc = plat::WritePrivateProfileString(L"End", L"ListCount", count, file);
    if (rc) {
        if (log_) log_->Log(kLogError, rc, L"%s: write[%s] to [%s] failed", fn, L"ListCount", file.c_str());
        (void)plat::Fs().Delete(file);  // best effort: the failure above is what is reported
        return rc;
    }
    if (log_) log_->Log(kLogVerbose, 0, L"%s: %s=%s", fn, L"ListCount", count.c_str());
    return ERROR_SUCCESS;
}

DWORD QxIntegrate::WriteBakLck(const std::wstring& file, const std::vector<std::wstring>& list) {
    return WriteListLck(L"QxIntegrate::WriteBakLck", file, list);
}

DWORD QxIntegrate::WriteCatalogLck(const std::wstring& file, const std::vector<std::wstring>& list) {
    return WriteListLck(L"QxIntegrate::WriteCatalogLck", file, list);
}

DWORD QxIntegrate::ListIntegrate(const wchar_t* fn, bool catalog, const std::wstring& root, DWORD sessionNumber,
                                 HANDLE* lock) {
    *lock = nullptr;
    std::vector<std::wstring> list;
    GetSessInfoByName(root, sessionNumber, list);
    const std::wstring file = plat::JoinPath(root, catalog ? kCatalogLockFileName : kBackupLockFileName);
    DWORD rc = catalog ? WriteCatalogLck(file, list) : WriteBakLck(file, list);
    if (rc) {
        if (log_)
            log_->Log(kLogError, rc, L"%s: Fail to %s[%s]", fn, catalog ? L"WriteCatalogLck" : L"WriteBakLck",
                      file.c_str());
        return rc;
    }
    if (log_) log_->Log(kLogVerbose, 0, L"%s: [%s] has been written successfully", fn, file.c_str());
    rc = OpenIntegrityLock(file, lock);
    if (rc && log_) log_->Log(kLogError, rc, L"%s: Fail to get handle of file[%s]", fn, file.c_str());
    return rc;
}

DWORD QxIntegrate::BackupIntegrate(const std::wstring& root, DWORD sessionNumber, HANDLE* lock) {
    return ListIntegrate(L"QxIntegrate::BackupIntegrate", false, root, sessionNumber, lock);
}

DWORD QxIntegrate::CatalogIntegrate(const std::wstring& root, DWORD sessionNumber, HANDLE* lock) {
    return ListIntegrate(L"QxIntegrate::CatalogIntegrate", true, root, sessionNumber, lock);
}

DWORD QxIntegrate::MergeIntegrate(const std::wstring& folder, HANDLE* lock) {
    const wchar_t* fn = L"QxIntegrate::MergeIntegrate";
    *lock = nullptr;
    const std::wstring file = plat::JoinPath(folder, kMergeLockFileName);
    DWORD rc = plat::WritePrivateProfileString(L"Header", L"sig", kMergeLockSig, file);
    if (rc) {
        if (log_) {
            log_->Log(kLogError, rc, L"%s: write[%s] to [%s] failed", L"QxIntegrate::WriteMergeLck", L"Header",
                      file.c_str());
            log_->Log(kLogError, rc, L"%s: Fail to write contents for [%s]", fn, file.c_str());
        }
        return rc;
    }
    if (log_) log_->Log(kLogVerbose, 0, L"%s: Succeed to write contents for [%s]", fn, file.c_str());
    rc = OpenIntegrityLock(file, lock);
    if (rc && log_) log_->Log(kLogError, rc, L"%s: Fail to get handle of file[%s]", fn, file.c_str());
    return rc;
}

namespace {

HANDLE ListBegin(const wchar_t* fn, const wchar_t* kind, bool catalog, const wchar_t* root, DWORD sessionNumber) {
    CModuleLog log(L"CoreFuncs");
    log.Log(kLogVerbose, 0, L"%s: begin to integrate for %s", fn, kind);
    HANDLE lock = nullptr;
    DWORD rc;
    if (!root || !*root) {
        rc = ERROR_INVALID_PARAMETER;
        log.Log(kLogError, rc, L"%s: Input destination is null", fn);
    } else {
        log.Log(kLogVerbose, 0, L"%s: Destination[%s], session No.[%d]", fn, root, sessionNumber);
        QxIntegrate integrate(&log);
        rc = catalog ? integrate.CatalogIntegrate(root, sessionNumber, &lock)
                     : integrate.BackupIntegrate(root, sessionNumber, &lock);
        if (rc)
            log.Log(kLogError, rc,
                    catalog ? L"%s: Fail to CatalogIntegrate[%s, %d]" : L"%s: Fail to BackupIntegrate[%s, %d]", fn,
                    root, sessionNumber);
    }
    log.Log(kLogVerbose, rc, L"%s: end to integrate for %s", fn, kind);
    SetLastError(rc);
    return lock;
}

}  // namespace

extern "C" HANDLE QxIntegrateBackupBegin(const wchar_t* root, DWORD sessionNumber) {
    return plat::GuardExport<HANDLE>(kCoreFuncsExports, nullptr, [&]() -> HANDLE {
        return ListBegin(L"QxIntegrateBackupBegin", L"backup", false, root, sessionNumber);
    });
}

extern "C" HANDLE QxIntegrateCatalogBegin(const wchar_t* root, DWORD sessionNumber) {
    return plat::GuardExport<HANDLE>(kCoreFuncsExports, nullptr, [&]() -> HANDLE {
        return ListBegin(L"QxIntegrateCatalogBegin", L"catalog", true, root, sessionNumber);
    });
}

extern "C" void QxIntegrateBackupEnd(HANDLE* lock) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        if (!lock || !*lock) return;
        CloseLockHandle(*lock);
        *lock = nullptr;
    });
}

extern "C" void QxIntegrateCatalogEnd(HANDLE* lock) {
    plat::GuardVoid(kCoreFuncsExports, [&] { QxIntegrateBackupEnd(lock); });
}

extern "C" MERGE_LCK* QxIntegrateMergeBegin(const wchar_t* root) {
    return plat::GuardExport<MERGE_LCK*>(kCoreFuncsExports, nullptr, [&]() -> MERGE_LCK* {
        const wchar_t* fn = L"QxIntegrateMergeBegin";
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"%s: Begin to integrate for merge", fn);
        if (!root || !*root) {
            log.Log(kLogVerbose, ERROR_INVALID_PARAMETER, L"%s: Input destination is null", fn);
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::vector<std::wstring> folders = ChainFolders(log, fn, root);
        MERGE_LCK* merge = new (std::nothrow) MERGE_LCK;
        if (!merge) {
            log.Log(kLogError, ERROR_NOT_ENOUGH_MEMORY, L"%s: Cannot allocate memory for MERGE_LCK", fn);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        QxIntegrate integrate(&log);
        DWORD rc = ERROR_SUCCESS;
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            HANDLE lock = nullptr;
            rc = integrate.MergeIntegrate(*it, &lock);
            if (rc == ERROR_SUCCESS) {
                merge->handles.push_back(lock);
                log.Log(kLogVerbose, 0, L"%s: Destination[%s] is locked", fn, it->c_str());
            } else {
                log.Log(kLogVerbose, rc, L"%s: Fail to merge integrate", fn);
            }
        }
        log.Log(kLogVerbose, 0, L"%s: succeed to write contents in [%s]", fn, root);
        log.Log(kLogVerbose, rc, L"%s: End to integrate for merge", fn);
        SetLastError(rc);
        return merge;
    });
}

extern "C" void QxIntegrateMergeEnd(MERGE_LCK** mergeLock, const wchar_t* root) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        const wchar_t* fn = L"QxIntegrateMergeEnd";
        if (!mergeLock || !*mergeLock) return;
        CModuleLog log(L"CoreFuncs");
        MERGE_LCK* merge = *mergeLock;
        log.Log(kLogVerbose, 0, L"%s: %d handles will be released", fn, static_cast<int>(merge->handles.size()));
        for (HANDLE h : merge->handles) CloseLockHandle(h);
        delete merge;
        *mergeLock = nullptr;
        if (!root || !*root) return;
        const std::vector<std::wstring> folders = ChainFolders(log, fn, root);
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            const std::wstring file = plat::JoinPath(*it, kMergeLockFileName);
            const BOOL deleted = DeleteFileW(file);
            log.Log(kLogInfo, 0, L"%s: Destination lock [%s] is deleted, dwRet =%d", fn, file.c_str(), deleted);
        }
    });
}

extern "C" DWORD QxIntegrityLockState(const wchar_t* folder, const wchar_t* fileName, DWORD* state) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!folder || !*folder || !fileName || !state || !plat::IsSingleComponent(fileName))
            return ERROR_INVALID_PARAMETER;
        return ProbeLock(plat::JoinPath(folder, fileName), state);
    });
}

extern "C" BOOL QxIsFileRestoreSkippedWithoutAddingCounter(const wchar_t* path) {
    return plat::GuardExport(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        std::wstring below;
        if (!PathBelowVolumeRoot(path, &below)) return FALSE;
        return plat::EqualsNoCase(below, L"\\ZQVolTrc.dat") || plat::EqualsNoCase(below, L"\\zqvoltrcsnapshot.dat");
    });
}

extern "C" BOOL QxIsDirectoryRestoreSkippedWithoutAddingCounter(const wchar_t* path) {
    return plat::GuardExport(kCoreFuncsExports, FALSE, [&]() -> BOOL {
        std::wstring below;
        if (!PathBelowVolumeRoot(path, &below)) return FALSE;
        return plat::EqualsNoCase(below, L"\\System Volume Information") || plat::EqualsNoCase(below, L"\\RECYCLER") ||
               plat::EqualsNoCase(below, L"\\$Recycle.Bin");
    });
}
