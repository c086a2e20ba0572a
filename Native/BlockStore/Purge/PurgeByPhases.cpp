// The purge by phases (see PurgeByPhases.h): the queue, the driver, the
// per-session purge under the destination's purge mutex, and the two phases.
#include "Purge/PurgeByPhases.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "BackupInfoRecord.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Helpers/DebugHooks.h"
#include "Helpers/SafeFileOps.h"
#include "Helpers/SessionLayout.h"
#include "Helpers/StoreHelpers.h"
#include "Helpers/StorePaths.h"
#include "Log/LogStream.h"
#include "Merge/MergeCallback.h"
#include "NameMatch.h"
#include "Purge/MergeMark.h"
#include "Purge/PurgeSession.h"
#include "Purge/SessionList.h"
#include "Session/BLISession.h"
#include "SessionMerge/DiskChain.h"
#include "SessionMerge/MergeHelper.h"
#include "SessionMerge/MergeUtility.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

#define PPLOG CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)

constexpr DWORD kAllOnes = 0xFFFFFFFFu;
constexpr DWORD kStopped = 3;
std::atomic<DWORD> g_unfinishedWaitMs{1000};

std::wstring Sep(const std::wstring& s) { return WithTrailingBackslash(s, true); }

// Session numbers of a ToPurge folder's files matching pattern, in name order.
std::vector<std::wstring> ListMatching(const std::wstring& folder, const wchar_t* pattern, DWORD* error) {
    std::vector<std::wstring> names;
    std::vector<plat::DirEntry> entries;
    *error = plat::Fs().List(folder, &entries);
    if (*error) return names;
    for (const auto& e : entries)
        if (!e.info.IsDirectory() && MatchesSearchPattern(e.name, pattern)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    if (names.empty()) *error = ERROR_FILE_NOT_FOUND;
    return names;
}

DWORD SessionOfName(const std::wstring& name) {
    unsigned n = 0;
    if (swscanf(plat::ToUpper(name).c_str(), L"S%010u", &n) != 1) return 0;
    return n;
}

// The disk image of a session folder for a disk number: the VHD file, else
// the native one (named even when missing).
std::wstring DiskFileIn(const std::wstring& folder, DWORD disk) {
    const std::wstring vhd = Sep(folder) + DiskImageName(disk, kDiskFormatVhd);
    if (plat::PathExists(vhd)) return vhd;
    return Sep(folder) + DiskImageName(disk, kDiskFormatNative);
}

bool Missing(const std::wstring& path) {
    return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Stop requested by the caller, or by a starting backup through the destination's event.
bool StopRequested(IMergeCallback* callback, plat::NamedEvent* stop) {
    if ((callback && callback->IsStopped()) || (stop && stop->Wait(0) == WAIT_OBJECT_0)) {
        PPLOG << "Merge operation is stopped by caller.";
        return true;
    }
    return false;
}

void Relink(const std::wstring& dest, DWORD session, DWORD disk, bool child, DWORD s, DWORD d, DWORD* pending) {
    CVHDMetaFile meta;
    if (!meta.Open(dest, session, disk)) {
        PPLOG << "CBLISession::PurgePhase2: " << (child ? "cChildMTA" : "cParentMTA") << ".Open[" << dest << ", "
              << session << ", " << disk << "] failed.";
        *pending = kAllOnes;
        return;
    }
    VHD_META_RECORD r = meta.Record();
    if (child) {
        r.parentSession = s;
        r.parentDisk = d;
    } else {
        r.childSession = s;
        r.childDisk = d;
    }
    DWORD rc = meta.WriteNode(r);
    if (rc == 0) rc = meta.Flush();
    if (rc) *pending = rc;
    meta.Close();
}

}  // namespace

void SetUnfinishedRetryWaitForTesting(DWORD milliseconds) {
    g_unfinishedWaitMs.store(milliseconds ? milliseconds : 1000);
}

DWORD BLIPurgeOneSession(const std::wstring& rootIn, DWORD session) {
    PPLOG << "BLIPurgeOneSession: RootFolder[" << rootIn << "], SessNum[" << session << "]";
    const std::wstring root = Sep(rootIn);
    // No session is queued beside another road's journal: its resume would
    // meet a step file it does not own (the transaction then waits for the
    // queue, the queue for the transaction), or the merge driver would take
    // the wrong session after its hidden ones for its target.
    std::vector<std::wstring> chain;
    if (BLIHelper::GetAllBackupDestinations(root, chain) != 0 || chain.empty()) chain.assign(1, root);
    const bool transaction = std::any_of(chain.begin(), chain.end(), [](const std::wstring& folder) {
        std::wstring mark;
        return GetCheckPointMarkPath(Sep(folder), mark) && MergeMarkExists(mark);
    });
    if (transaction || MergeDriverHoldsSessions(root)) {
        PPLOG << "BLIPurgeOneSession: the chain of " << root << " holds the journal of an unfinished "
              << (transaction ? "purge transaction" : "merge") << "; session " << session << " is not queued.";
        return ERROR_BUSY;
    }
    // The folder is made durable before an index file is moved into it.
    CreateDurableFolder(root + L"ToPurge");
    std::wstring source, target;
    BLIHelper::GetSessionIndexPath(root, session, source, 0);
    BLIHelper::GetSessionIndexPath(root, session, target, 1);
    const DWORD rc = BLIHelper::SafeMoveFile(source, target, nullptr, 5, 1000);
    if (rc == 0) return 0;
    if (rc == ERROR_FILE_NOT_FOUND) {
        PPLOG << "BLIPurgeOneSession: ERROR_SESSION_NOT_EXIST";
        return ERROR_PURGE_SESSION_NOT_EXIST;
    }
    if (rc == ERROR_SHARING_VIOLATION) {
        PPLOG << "BLIPurgeOneSession: ERROR_SESSION_ACTIVE";
        return ERROR_PURGE_SESSION_ACTIVE;
    }
    PPLOG << "BLIPurgeOneSession: ERROR_UNKNOWN";
    return ERROR_PURGE_UNKNOWN;
}

DWORD BLIPurgeSessions(const std::wstring& root, DWORD onlyOne, IMergeCallback* callback, IEventMessage* context) {
    PPLOG << "Start purge sessions: " << root << "Is only purge one :" << onlyOne;
    std::vector<std::wstring> chain;
    const DWORD chainRc = BLIHelper::GetAllBackupDestinations(root, chain);
    if (chainRc || chain.empty()) {
        PPLOG << "BLIPurgeSessions: QxGetAllBackupDestinations failed, Error code:" << chainRc;
        return 0xF0000006u;
    }
    // A cut merge of the merge driver keeps its sessions' index files under
    // the same step-1 name: while its journal exists none of them is queued.
    const bool mergeJournal = MergeDriverHoldsSessions(root);
    long budget = onlyOne == 1 ? 1 : -1;
    bool runAgain = false;
    DWORD result = 0;
    for (const std::wstring& entry : chain) {
        if (entry.empty() || budget == 0 || result) break;
        const std::wstring dest = Sep(entry);
        const std::wstring toPurge = dest + L"ToPurge";
        std::wstring mark;
        GetCheckPointMarkPath(dest, mark);
        DWORD error = 0;
        std::vector<std::wstring> step1 = ListMatching(toPurge, L"*.idx_step1", &error);
        std::vector<std::wstring> step2;
        if (step1.empty() && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            step2 = ListMatching(toPurge, L"*.idx_step2", &error);
        if ((!step1.empty() || !step2.empty()) && MergeMarkExists(mark)) {
            // The purge transaction's journal owns these step files.
            PPLOG << "BLIPurgeSessions: Dev[" << dest << "] holds the journal of a purge transaction; not purged here.";
            result = ERROR_BUSY;
            break;
        }
        if ((!step1.empty() || !step2.empty()) && mergeJournal) {
            PPLOG << "BLIPurgeSessions: Dev[" << dest << "] is in the chain of a merge that was cut off; its "
                  << "sessions are not purged here until that merge is continued.";
            result = ERROR_BUSY;
            break;
        }
        if (!step1.empty()) {
            for (const std::wstring& name : step1) {
                if (budget == 0) break;
                const DWORD n = SessionOfName(name);
                PPLOG << "BLIPurgeSessions: Dev[" << dest << "], SessNum[" << n << "]";
                if (n != 0) {
                    if (callback && callback->IsSessionBusy(n)) {
                        PPLOG << "Do not allow to purge session:" << n << ",because other job may be in merging stage!";
                        callback->OnSessionPurged(n, 0);
                        return 0xF0000012u;
                    }
                    const DWORD rc = static_cast<DWORD>(Purge(dest, n, callback, context));
                    if (callback) callback->OnSessionPurged(n, rc == 0 ? 1 : 0);
                    if (rc) {
                        if (rc == 1) {
                            runAgain = true;
                            PPLOG << "Need to ruan purge again.";
                        }
                        PPLOG << "BLIPurgeSessions: Dev[" << dest << "], SessNum[" << n << "] ended, Error code:" << rc;
                        result = rc;
                        break;
                    }
                    PPLOG << "BLIPurgeSessions: Dev[" << dest << "], SessNum[" << n << "] succeeded.";
                }
                --budget;
            }
            continue;
        }
        if (error && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            PPLOG << "cannot find " << toPurge << "\\*.idx_step1, Error code:" << error;
            result = error;
            break;
        }
        if (!step2.empty()) {
            const DWORD n = SessionOfName(step2.front());
            const DWORD rc = CBLISession::PurgePhase2(dest, n, 0);
            if (rc) {
                PPLOG << "PurgePhase2 failed, Error code:" << rc;
                result = rc;
                break;
            }
            if (callback) callback->OnSessionPurged(n, 1);
            --budget;
        }
    }
    if (runAgain) PPLOG << "BLIPurgeSessions: bNeedToRunAgain[" << 1 << "] && !g_bTEStopping[" << 0 << "]";
    PPLOG << "End purge sessions";
    return result;
}

int Purge(const std::wstring& destIn, DWORD session, IMergeCallback* callback, IEventMessage* context) {
    const std::wstring dest = Sep(destIn);
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(dest, session, folder, TRUE)) {
        PPLOG << "Purge::Error locating session" << session << "'s folder.";
        return static_cast<int>(kAllOnes);
    }
    if (StopRequested(callback, nullptr)) return kStopped;
    std::wstring lockName;
    if (!GetDestinationLockName(folder, lockName)) lockName.clear();
    const std::wstring purgeName = lockName + kPurgeMutexSuffix;
    bool owned = false;
    std::unique_ptr<plat::NamedMutex> purge = CreateAccessableMutex(purgeName, &owned);
    if (!purge) {
        const DWORD error = GetLastError();
        PPLOG << "Purge: CreateAccessableMutex[" << purgeName << "] failed.err[" << error << "]";
        return static_cast<int>(error);
    }
    if (!owned) {
        // Another process purges this destination: one purge at a time.
        PPLOG << "Purge: another purge of the destination is running [" << purgeName << "]";
        return static_cast<int>(ERROR_BUSY);
    }
    struct Releaser {
        plat::NamedMutex* m;
        ~Releaser() { m->Release(); }
    } release{purge.get()};
    std::unique_ptr<plat::NamedEvent> stop = CreateAccessableEvent(lockName);
    if (!stop) {
        const DWORD error = GetLastError();
        PPLOG << "Purge: CreateAccessableEvent[" << PurgeStopEventName(lockName) << "] failed.err[" << error << "]";
        return static_cast<int>(error);
    }
    // A stop request belongs to the purge it was meant for.
    stop->Reset();
    if (StopRequested(callback, stop.get())) return kStopped;
    std::unique_ptr<plat::NamedMutex> br;
    if (plat::NamedMutex::Open(lockName + kBackupRestoreMutexSuffix, &br) == 0) {
        PPLOG << "Warning:A backup/restore job is runing[" << lockName + kBackupRestoreMutexSuffix << "]"
              << ",Session Number:" << session;
        // The sessions are in use: the queue waits for the next run.
        return static_cast<int>(ERROR_BUSY);
    }
    if (StopRequested(callback, stop.get())) return kStopped;
    DWORD rc = CBLISession::PurgePhase1(dest, session, callback, context);
    if (rc) {
        PPLOG << "PurgePhase1 failed, Error code:" << rc;
        return static_cast<int>(rc);
    }
    if (StopRequested(callback, stop.get())) return kStopped;
    CallDebugHook(6);
    rc = CBLISession::PurgePhase2(dest, session, 0);
    if (rc) PPLOG << "PurgePhase2 failed, Error code:" << rc;
    return static_cast<int>(rc);
}

int IsSessionUnfinished(const std::wstring& dest, DWORD session) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        BackupInfoRecord record;
        if (CUtitily::GetBackupInfo(record, dest, session) == 0)
            return plat::EqualsNoCase(record.BackupStatus.Status, L"Finished") ? 0 : 1;
        ::Sleep(g_unfinishedWaitMs.load());
    }
    return 1;
}

DWORD CBLISession::PurgePhase1(const std::wstring& dest, DWORD session, IMergeCallback* callback,
                               IEventMessage* context) {
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(dest, session, folder, TRUE)) return 0xF0000006u;
    folder = Sep(folder);
    std::wstring lockName;
    GetDestinationLockName(folder, lockName);
    std::unique_ptr<plat::NamedEvent> stop;
    plat::NamedEvent::Open(PurgeStopEventName(lockName), &stop);
    DWORD error = 0;
    std::vector<std::wstring> links = ListMatching(folder, L"*.mta", &error);
    if (links.empty()) {
        PPLOG << "PurgePhase1::Find no Meta files using the criterion of" << folder << "*.mta"
              << ". [MS=" << error << "]";
        // A session whose backup was cut off before its first disk has no
        // disk to merge and no child depending on it: it goes on to phase 2.
        // Only a folder that cannot be read stops the purge.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return error;
    }
    DWORD lastChild = 0;
    for (const std::wstring& name : links) {
        if (StopRequested(callback, stop.get())) return kStopped;
        CVHDMetaFile own;
        if (!own.Open2(folder + name)) {
            PPLOG << "Open meta file " << folder + name << " failed.";
            return 0xF0000002u;
        }
        const DWORD C = own.Record().childSession, D = own.Record().childDisk;
        DWORD ownDisk = 0;
        GetDiskNumberFromPath(name, &ownDisk);
        own.Close();
        if (C == 0) {
            PPLOG << "PurgePhase1::There is no record of child session in the Meta file of " << folder + name << ".";
            continue;
        }
        CVHDMetaFile childMeta;
        if (!childMeta.Open(dest, C, D)) continue;
        lastChild = C;
        const DWORD status = childMeta.Record().status;
        childMeta.Close();
        if (status != 1) continue;
        std::wstring childFolder;
        if (!BLIHelper::GetSessionFolder(dest, C, childFolder, TRUE)) {
            PPLOG << "PurgePhase1::Error locating session" << C << "'s folder.";
            return 0xF0000006u;
        }
        if (StopRequested(callback, stop.get())) return kStopped;
        const std::wstring childDisk = DiskFileIn(childFolder, D);
        const std::wstring parentDisk = DiskFileIn(folder, ownDisk ? ownDisk : D);
        if (plat::PathExists(childDisk) && !Missing(parentDisk)) {
            if (callback) {
                MergeProgressRecord p{};
                p.dwKind = 2;
                p.dwDiskNumber = D;
                callback->OnProgress(&p);
            }
            // The parent's undo point is checked and taken, the child merged
            // into it, and the merged file takes the child's name.
            const DWORD rc = MergeImageIntoParent(childDisk, parentDisk, callback, context);
            if (rc) {
                PPLOG << "CBLISession::PurgePhase1: Error merging [" << GetFileNameOfPath(childDisk) << "]. [EC=" << rc
                      << "]";
                return rc == 1 ? kStopped : rc;
            }
            if (callback) {
                MergeProgressRecord p{};
                p.dwKind = 4;
                callback->OnProgress(&p);
            }
            continue;
        }
        PPLOG << "CBLISession::PurgePhase1: the child disk[" << GetFileNameOfPath(childDisk) << "] is not existed.";
        if (!Missing(parentDisk)) {
            const DWORD rc = BLIHelper::SafeMoveFile(parentDisk, childDisk, nullptr, 5, 1000);
            if (rc) {
                PPLOG << "CBLISession::PurgePhase1::Error calling MoveFileW for " << parentDisk << " and " << childDisk
                      << ". [rc=" << rc << "]";
                return rc;
            }
        }
        for (const wchar_t* suffix : {L".IMT", L".SMAP"}) {
            if (Missing(parentDisk + suffix)) continue;
            const DWORD del = BLIHelper::SafeDeleteFile(childDisk + suffix, 1, 0);
            if (del && del != ERROR_FILE_NOT_FOUND) continue;
            const DWORD rc = BLIHelper::SafeMoveFile(parentDisk + suffix, childDisk + suffix, nullptr, 1, 0);
            if (rc) {
                PPLOG << "CBLISession::PurgePhase1::Error calling MoveFileW for " << parentDisk + suffix << " and "
                      << childDisk + suffix << ". [rc=" << rc << "]";
                return rc;
            }
        }
    }
    CallDebugHook(5);
    std::wstring step1, step2;
    BLIHelper::GetSessionIndexPath(dest, session, step1, 1);
    BLIHelper::GetSessionIndexPath(dest, session, step2, 2);
    const DWORD rc = BLIHelper::SafeMoveFile(step1, step2, nullptr, 5, 1000);
    if (rc) {
        PPLOG << "PurgePhase1: MoveFileW(\"" << step1 << "\", \"" << step2 << "\") failed. err[" << rc << "]";
        return rc;
    }
    if (session && lastChild) {
        const DWORD list = UpdatePurgedSessionItem(session, lastChild);
        if (list)
            PPLOG << "Update session [" << session << "] to session [" << lastChild << "] failed, Error code:" << list;
        else
            PPLOG << "Update session [" << session << "] to session [" << lastChild << "] succeeded";
    }
    return 0;
}

DWORD CBLISession::PurgePhase2(const std::wstring& dest, DWORD session, DWORD force) {
    std::wstring folder;
    if (!BLIHelper::GetSessionFolder(dest, session, folder, TRUE)) {
        PPLOG << "PurgePhase2::Error locating session" << session << "'s folder.";
        return kAllOnes;
    }
    folder = WithoutSeparator(folder);
    DWORD error = 0;
    std::vector<std::wstring> links = ListMatching(Sep(folder), L"*.mta", &error);
    DWORD pending = 0;
    const bool forced = force != 0;
    if (links.empty()) {
        PPLOG << "Find file " << Sep(folder) << "*.mta"
              << ", Error code:" << error;
        // A session without a link file (its backup was cut off before its
        // first disk) has no chain to relink: it is deleted as if forced,
        // keeping its own kind of index file to the end.
        PPLOG << "Force to delete the session, omit the error.";
    }
    for (const std::wstring& name : links) {
        CVHDMetaFile meta;
        if (!meta.Open2(Sep(folder) + name)) {
            PPLOG << "Open metafile " << Sep(folder) + name << " failed.";
            pending = kAllOnes;
            continue;
        }
        const VHD_META_RECORD r = meta.Record();
        meta.Close();
        if (r.parentSession) Relink(dest, r.parentSession, r.parentDisk, false, r.childSession, r.childDisk, &pending);
        if (r.childSession) Relink(dest, r.childSession, r.childDisk, true, r.parentSession, r.parentDisk, &pending);
    }
    if (pending) {
        if (!forced) return pending;
        PPLOG << "Force to delete the session, omit the error.";
    }
    CallDebugHook(7);
    const std::wstring renamed = folder + L"_to_del";
    DWORD rc = BLIHelper::SafeMoveFile(folder, renamed, nullptr, 5, 1000);
    if (rc) {
        PPLOG << "Rename folder " << folder << " to " << renamed << " failed, Error code:" << rc;
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) return rc;
    }
    DWORD result = 0;
    rc = BLIHelper::SafeDeleteFiles(renamed, TRUE, TRUE, 5, 1000);
    if (rc) {
        PPLOG << " DeleteAllFiles[" << renamed << "] failed. err[" << rc << "]";
        if (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            PPLOG << "Delete session folder " << renamed << " failed, continue to do.";
            result = rc;
        }
    }
    if (const DWORD synced = plat::Fs().SyncDirectory(GetParentDirectory(folder)))
        PPLOG << "Flush the folder of " << folder << " failed. err[" << synced << "]";
    CallDebugHook(8);
    if (forced) {
        std::wstring index;
        BLIHelper::GetSessionIndexPath(dest, session, index, 0);
        rc = BLIHelper::SafeDeleteFile(index, 5, 1000);
        if (rc == 0) {
            if (const DWORD synced = plat::Fs().SyncDirectory(GetParentDirectory(index)))
                PPLOG << "Flush the folder of " << index << " failed. err[" << synced << "]";
            return 0;
        } else {
            PPLOG << "Delete index file " << index << "] failed. err[" << rc << "]";
            result = rc;
        }
    }
    if (result == 0) {
        std::wstring step2;
        BLIHelper::GetSessionIndexPath(dest, session, step2, 2);
        rc = BLIHelper::SafeDeleteFile(step2, 5, 1000);
        if (rc && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
            PPLOG << "Delete index step2 file " << step2 << "] failed. err[" << rc << "]";
            result = rc;
        }
        if (const DWORD synced = plat::Fs().SyncDirectory(GetParentDirectory(step2)))
            PPLOG << "Flush the folder of " << step2 << " failed. err[" << synced << "]";
    }
    return result;
}
