// The session lock objects behind IQxSessLck (SessionKeeper.h).
//
// Every kind locks in the same steps (QxSessLckBase::LockSessions): the
// request's sessions become groups of files, one group per destination
// folder that holds them (SessionFiles.cpp); each group is locked by one
// IQxLock of the lock library, in list order; a refusal unlocks what this
// object holds and reports the holders. The kinds differ in how they find
// the files, in the mode and kind of lock they ask for, and in whether each
// session's "block0000000002.ctf" is taken out of the lock again (so that a
// catalog job may write it while a restore reads the session).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "IQxLock.h"
#include "ModuleLog.h"
#include "SessionKeeper.h"
#include "Time.h"

namespace sesskeeper {

// The standard paths of session i in a folder, relative to it: index file,
// session folder, catalog folder.
std::vector<std::wstring> StandardSessionPaths(DWORD session);

class QxSessLckBase : public IQxSessLck {
public:
    QxSessLckBase(const QxSessLckBase&) = delete;
    QxSessLckBase& operator=(const QxSessLckBase&) = delete;

    void Release() override;
    DWORD LckSess(const SessionLockRequest* request, std::vector<SessionLockHolder>* holders) override;
    DWORD LckFile(const FileLockRequest* request, std::vector<SessionLockHolder>* holders) override;
    DWORD ExcludeLckFile(const wchar_t* key, const std::wstring& file) override;
    DWORD UnLckSess() override;
    DWORD LckSessWrap(const wchar_t* destination, const wchar_t* description, const DWORD* sessions, DWORD count,
                      std::vector<SessionLockHolder>* holders) override;

protected:
    static constexpr int kExpandAttempts = 10;
    // What a kind asks of the lock library.
    struct Traits {
        const wchar_t* className;
        uint32_t mode;
        bool leavesBlockOpen;      // "block0000000002.ctf" of each session is excluded again
        bool holdersOnAnyError;    // holders are reported for any refusal, not only 167
        bool prependsPaths;        // a session's paths go ahead of those before them
        bool unlocksOnCreateFail;  // a lock library object that cannot be made unlocks everything
        bool locksFiles;           // LckFile locks (else it answers 0)
    };
    // log: the object's own module log ("SessionKeeper" unless said otherwise).
    QxSessLckBase(const Traits& traits, std::unique_ptr<CModuleLog> log);
    ~QxSessLckBase() override;

    // Steps of LckSess and LckSessWrap after their arguments are checked.
    DWORD LockSessions(const std::wstring& fn, const SessionLockRequest& request,
                       std::vector<SessionLockHolder>* holders);
    // The request's sessions as groups of files. 0, or the code that ends
    // LckSess; holders may be added to.
    virtual DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request,
                                 std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders) = 0;
    // The lock library request of this kind (Mode, Flag, Param; the steps
    // fill the rest).
    virtual LockRequest LibraryRequest(const SessionLockRequest& request) const;
    // The Method that LckSessWrap puts into its request.
    virtual uint32_t WrapMethod() const { return 0; }
    // Locks each group in turn (steps 4 and 5 of every kind). 0 or the code.
    virtual DWORD LockGroups(const wchar_t* fn, const SessionLockRequest& request,
                             const std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders);

    // Sets lr to group and locks it with a new lock library object (*lock,
    // added to locks_; *created false when it could not be made). 0, or the
    // creation's (logged) or the refusal's code.
    DWORD LockGroup(const wchar_t* fn, LockRequest& lr, const SessionFileGroup& group, IQxLock** lock,
                    std::vector<LockHolder>& refused, bool* created);
    // The files of one group, session by session.
    std::vector<std::wstring> GroupFiles(const SessionFileGroup& group) const;
    // A new lock library object, added to locks_. 0 or its code.
    DWORD NewLibraryLock(IQxLock** lock);
    // Reports a refusal of folder with code: holders on 167 (on any code
    // for kinds that say so), each with its line; the other line else.
    void ReportRefusal(const wchar_t* fn, DWORD code, const std::wstring& folder, std::vector<LockHolder>& refused,
                       std::vector<SessionLockHolder>& holders);
    // Takes each session's "block0000000002.ctf" out of lock under the
    // group's folder mutex; failures are only logged.
    void ExcludeBlockFiles(const wchar_t* fn, IQxLock* lock, const SessionFileGroup& group);
    // Expands session by the configuration file up to 10 times, pausing
    // request.TimeoutMs/10 + 1 ms after each failure; stop() ends the retries.
    template <class Expand, class Stop>
    DWORD ExpandWithRetries(const SessionLockRequest& request, Expand expand, Stop stop) {
        DWORD rc = ERROR_SUCCESS;
        for (int attempt = 0; attempt < kExpandAttempts; ++attempt) {
            rc = expand();
            if (rc == ERROR_SUCCESS || stop()) return rc;
            if (attempt + 1 < kExpandAttempts) Sleep(request.TimeoutMs / 10 + 1);
        }
        return rc;
    }
    // Expands each of sessions into groups by expand(n, found), with the
    // retries above; failed(n, code) logs each failed attempt. 0, or the
    // code of the first session that failed every attempt.
    template <class Expand, class Failed>
    DWORD ExpandEachWithRetries(const SessionLockRequest& request, const std::vector<uint32_t>& sessions,
                                std::vector<SessionFileGroup>& groups, Expand expand, Failed failed) {
        for (uint32_t n : sessions) {
            const DWORD rc = ExpandWithRetries(
                request,
                [&]() -> DWORD {
                    std::vector<SessionFileGroup> found;
                    const DWORD r = expand(n, found);
                    if (r)
                        failed(n, r);
                    else
                        groups.insert(groups.end(), found.begin(), found.end());
                    return r;
                },
                [] { return false; });
            if (rc) return rc;
        }
        return ERROR_SUCCESS;
    }
    std::wstring Fn(const wchar_t* operation) const;

    Traits traits_;
    std::unique_ptr<CModuleLog> log_;
    std::vector<IQxLock*> locks_;  // in creation order; released with the object
    std::wstring destination_;     // of the last request
};

// ---- The six kinds -----------------------------------------------------------------

class QxBakSessLck final : public QxSessLckBase {
public:
    QxBakSessLck();

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;
    uint32_t WrapMethod() const override { return 1; }

private:
    // The sessions new session n (backup method m) depends on.
    DWORD GetSessFilesFromCfg(DWORD n, DWORD m, std::vector<SessionFileGroup>& groups);
    std::wstring errorDestination_;
};

class QxMergeSessLck final : public QxSessLckBase {
public:
    QxMergeSessLck();

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;
    LockRequest LibraryRequest(const SessionLockRequest& request) const override;

private:
    DWORD GetLckSessFilesByNo(const std::vector<uint32_t>& sessions, std::vector<SessionFileGroup>& groups);
};

class QxCatalogSessLck final : public QxSessLckBase {
public:
    QxCatalogSessLck();

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;
    LockRequest LibraryRequest(const SessionLockRequest& request) const override;

private:
    DWORD GetSessFilesFromCfg(DWORD n, std::vector<SessionFileGroup>& groups);
    DWORD GetSpecSessFiles(DWORD n, std::vector<SessionFileGroup>& groups);
    bool eachAlone_ = false;  // the last request named session 0
};

class QxRestSessLck final : public QxSessLckBase {
public:
    // type: 4, 5, 8, 9 or 10.
    explicit QxRestSessLck(int32_t type);

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;

private:
    DWORD GetSessFilesFromCfg(DWORD n, std::vector<SessionFileGroup>& groups);
};

class QxOfCpySessLck final : public QxSessLckBase {
public:
    QxOfCpySessLck();
    DWORD ExcludeLckFile(const wchar_t* key, const std::wstring& file) override;

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;

private:
    // Session n, and with walkBack the older ones back to its full session.
    DWORD GetSessFilesByNo(DWORD n, bool walkBack, std::vector<SessionFileGroup>& groups);
};

class QxArchiveLck final : public QxSessLckBase {
public:
    QxArchiveLck();

protected:
    DWORD ExpandSessions(const wchar_t* fn, const SessionLockRequest& request, std::vector<SessionFileGroup>& groups,
                         std::vector<SessionLockHolder>& holders) override;
    LockRequest LibraryRequest(const SessionLockRequest& request) const override;
    DWORD LockGroups(const wchar_t* fn, const SessionLockRequest& request, const std::vector<SessionFileGroup>& groups,
                     std::vector<SessionLockHolder>& holders) override;

private:
    DWORD GetSessFilesByNo(DWORD n, SessionFileGroup& group);
    // The release mode: takes over and ends the kept archive locks of groups.
    DWORD ReleaseKeptLocks(const wchar_t* fn, const SessionLockRequest& request,
                           const std::vector<SessionFileGroup>& groups, std::vector<SessionLockHolder>& holders);
};

}  // namespace sesskeeper
