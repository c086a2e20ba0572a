// The lock object behind IQxLock (see IQxLock.h for what it promises).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Files.h"
#include "IQxLock.h"
#include "LockRecord.h"

namespace commonfuncs {

// The folder mutex of one folder: an exclusive byte-range lock on
// <folder>\QxLock\Folder.mtx, which every process that checks or changes the
// folder's locks holds while it does.
class FolderMutex {
public:
    FolderMutex() = default;
    FolderMutex(const FolderMutex&) = delete;
    FolderMutex& operator=(const FolderMutex&) = delete;
    ~FolderMutex() { Release(); }

    // Creates the lock folder when missing and waits up to waitMs for the
    // mutex: 0, ERROR_TIMEOUT, or the files layer's error.
    DWORD Acquire(const std::wstring& folder, DWORD waitMs);
    void Release() { file_.reset(); }
    bool Held() const { return file_ != nullptr; }
    const std::wstring& Folder() const { return folder_; }

private:
    std::unique_ptr<plat::IFile> file_;
    std::wstring folder_;
};

class CQxLock final : public IQxLock {
public:
    CQxLock() = default;
    CQxLock(const CQxLock&) = delete;
    CQxLock& operator=(const CQxLock&) = delete;

    void Release() override;
    DWORD Lock(const LockRequest& request, std::vector<LockHolder>& holders) override;
    DWORD HoldLock(const std::wstring& lockName, DWORD mode) override;
    DWORD Unlock() override;
    DWORD Exclude(const LockExclusion& exclusion) override;
    BOOL IsLockOf(const wchar_t* key) override;
    DWORD AcquireMutex(const SessionFileGroup& group) override;
    DWORD ReleaseMutex() override;

private:
    ~CQxLock() override;

    struct Adopted {
        std::wstring recordPath;
        std::unique_ptr<plat::IFile> file;  // holds the record's lock when its holder had ended
    };
    struct Conflict {
        std::wstring recordPath;
        LockRecord record;
    };

    // Runs fn under the folder mutex of folder: this object's own when it
    // holds that one, else one taken for the call.
    template <class Fn>
    DWORD UnderMutex(const std::wstring& folder, Fn fn);
    // Looks through the folder's records (the mutex held): removes those whose
    // holder has ended (kept ones stay) and lists those that clash with want.
    DWORD FindConflicts(const std::wstring& folder, const LockRecord& want, std::vector<Conflict>* conflicts);
    // Writes record as a new record file of this object and keeps it locked.
    DWORD WriteOwnRecord(const std::wstring& folder, const LockRecord& record);
    // Replaces this object's record file by one holding record.
    DWORD RewriteOwnRecord(const LockRecord& record);
    // Writes record to <lock folder>\<stem>.tmp, locked; 0 and the open file.
    DWORD WriteLockedTemp(const std::wstring& tmpPath, const LockRecord& record, std::unique_ptr<plat::IFile>* file);
    // Who this process is, for its records.
    void FillHolderIdentity(LockRecord* record);

    std::wstring folder_;      // of the last Lock (no trailing separator)
    std::wstring recordPath_;  // this object's record file; empty when it holds no lock
    std::unique_ptr<plat::IFile> record_;
    LockRecord recordData_;
    std::vector<Adopted> adopted_;
    FolderMutex mutex_;  // taken by AcquireMutex
};

}  // namespace commonfuncs
