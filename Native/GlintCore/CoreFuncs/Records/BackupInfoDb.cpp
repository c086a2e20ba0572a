/*
 * Builds, updates and searches a destination folder's backup database. A build reads each
 * session's information file into an in-memory tree of years, months, days and items and writes
 * the tree as one file; an update reads the tree back, changes it and writes it again. A session
 * is recognised by its path from "VStore" on, so a caller may name it by its full path. Nothing is
 * shared between calls but the file, so the updates hold its lock from the read to the write.
 * Deleting and refreshing items touch memory only and leave the locking and writing to their
 * callers.
 */
#include "Records/BackupInfoDb.h"

#include <algorithm>
#include <cwchar>

#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "Records/DbFileLock.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "Text.h"

namespace {

// Argument order matters: callers pass the caller's identifier as text and the stored item path as
// part. "D:\Bk\VStore\S0000000004" therefore matches the item "VStore\S0000000004", while the two
// swapped would match only when both are equally long.
bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    return plat::ToUpper(text).find(plat::ToUpper(part)) != std::wstring::npos;
}

// The item key of a session folder: its path from the first "VStore" (any
// case) on; empty when there is none.
std::wstring RelativeSessionPath(const std::wstring& sessionPath) {
    // The position found in the uppercased copy is used to cut the original, so uppercasing must
    // keep every character in its place. For "D:\Bk\VStore\S0000000004" the position is 6 and the
    // key is "VStore\S0000000004", in its original case.
    const size_t at = plat::ToUpper(sessionPath).find(L"VSTORE");
    return at == std::wstring::npos ? std::wstring() : sessionPath.substr(at);
}

// Walks every item with its levels; fn returns true to stop.
template <typename Db, typename Fn>
bool ForEachItem(Db& db, Fn fn) {
    // The levels are passed by reference, not copied: GetSpecifiedBKItem keeps the address of an
    // item it is handed, and that address must lie inside db.
    for (auto& y : db.Years)
        for (auto& m : y.Months)
            for (auto& d : m.Days)
                for (auto& item : d.Items)
                    if (fn(y, m, d, item)) return true;
    return false;
}

DWORD ReadDb(const std::wstring& folder, BackupInfoDb& db) { return ReadBackupInfoDb(folder.c_str(), &db); }
DWORD WriteDb(const std::wstring& folder, const BackupInfoDb& db) { return WriteBackupInfoDb(folder.c_str(), &db); }

// The lock belongs to the caller's object and lasts as long as that object does, so it must be
// declared in the scope that also does the write. On a non-zero answer the callers leave without
// touching the file.
DWORD LockDb(records::ScopedNamedLock& lock, const std::wstring& folder) {
    return records::LockDbFile(lock, folder, kBackupInfoDbFileName);
}

// A copy of an item with its date and folder filled, as searches hand it out.
BackupInfoDbItem Located(const BackupInfoDbItem& item, uint32_t y, uint32_t m, uint32_t d, const std::wstring& folder) {
    BackupInfoDbItem copy = item;
    // The date is taken from the levels above the item, because once the copy leaves the tree
    // nothing else tells which day it was filed under.
    copy.Year = y;
    copy.Month = m;
    copy.Day = d;
    copy.DestinationFolder = folder;
    return copy;
}

}  // namespace

bool QxBakInfoDB::HasBackupInfoDB(const std::wstring& folder) {
    if (folder.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Any failure of the attribute query counts as "no database", not just a missing file; the
    // callers then go on to a build.
    return ::GetFileAttributesW(plat::JoinPath(folder, kBackupInfoDbFileName)) != INVALID_FILE_ATTRIBUTES;
}

uint32_t QxBakInfoDB::GetSessNoFromPath(const std::wstring& path) {
    // A path without a backslash (a bare "S0000000003") gives 0 here, where
    // SessionNumberOfPath would read its number.
    std::wstring p = path;
    // The separator is dropped from a copy only, so that "S0000000003\" is still seen as a bare
    // name and gives 0. SessionNumberOfPath gets the path as it came.
    if (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    return p.find(L'\\') == std::wstring::npos ? 0 : SessionNumberOfPath(path);
}

DWORD QxBakInfoDB::BuildBackupInfoDB(CModuleLog& log, const std::wstring& destination) {
    const wchar_t* fn = L"QxBakInfoDB::BuildBackupInfoDB";
    std::vector<std::wstring> sessions;
    DWORD rc = QxSess(&log).GetSpecifiedSessPath(destination, sessions);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot find any master sessions under[%s]", fn, destination.c_str());
        return rc;
    }
    records::ScopedNamedLock lock;
    if ((rc = LockDb(lock, destination)) != 0) return rc;
    BackupInfoDb db;
    size_t added = 0;
    // Sessions are added from the end of the listing to its start, which fixes the order in which
    // items reach AddBackupInfoToDb.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        const std::wstring relative = RelativeSessionPath(*it);
        const std::wstring file = SessInfoFile(*it);
        BackupInfoRecord record;
        rc = ReadBackupInfoXml(file.c_str(), &record);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to read backup info from [%s]", fn, file.c_str());
            // One unreadable session must not cost the others their items, so its error is logged
            // and dropped; the next pass overwrites rc.
            continue;
        }
        if (AddBackupInfoToDb(&record, &relative, &db) == ERROR_SUCCESS) ++added;
    }
    // With nothing added the write is skipped, so an existing file is not replaced by an empty
    // one. A 0 from here therefore does not prove that the folder now has a database.
    return added ? WriteDb(destination, db) : ERROR_SUCCESS;
}

DWORD QxBakInfoDB::BuildAllBackupInfoDB(CModuleLog& log, const std::wstring& destination) {
    const wchar_t* fn = L"QxBakInfoDB::BuildAllBackupInfoDB";
    // The starting folder is rebuilt even when it already has a database; only the other folders
    // of the chain are spared if they have one.
    DWORD rc = BuildBackupInfoDB(log, destination);
    if (rc) {
        log.Log(kLogError, rc, L"%s: Build BackupInfoDB in [%s] failed", fn, destination.c_str());
        return rc;
    }
    std::vector<std::wstring> folders;
    {
        CQorGlintDev dev;
        rc = dev.GetAllBackupDestinations(destination.c_str(), folders);
    }
    if (rc) {
        log.Log(kLogError, rc, L"%s: Cannot get all backup destinations from [%s]", fn, destination.c_str());
        return rc;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (HasBackupInfoDB(*it)) {
            log.Log(kLogVerbose, 0, L"%s: [%s] already contains BackupInfoDB", fn, it->c_str());
            continue;
        }
        // A failed folder is logged and the walk goes on. The result stays 0, so a caller cannot
        // tell from it that every folder was built.
        if ((rc = BuildBackupInfoDB(log, *it)) != 0)
            log.Log(kLogError, rc, L"%s: Fail to build backupInfoDb for[%s]", fn, it->c_str());
    }
    return ERROR_SUCCESS;
}

// Goes down both trees level by level and compares items only under an equal year, month and day.
// Items found only in newItems are not added, and items found only in database stay as they are.
// The result is 0 even when nothing matched.
DWORD QxBakInfoDB::RefreshMatchingItems(const BackupInfoDb& newItems, BackupInfoDb& database) {
    for (BackupInfoDbYear& y : database.Years) {
        auto ny = std::find_if(newItems.Years.begin(), newItems.Years.end(),
                               [&](const BackupInfoDbYear& n) { return n.Year == y.Year; });
        if (ny == newItems.Years.end()) continue;
        for (BackupInfoDbMonth& m : y.Months) {
            auto nm = std::find_if(ny->Months.begin(), ny->Months.end(),
                                   [&](const BackupInfoDbMonth& n) { return n.Month == m.Month; });
            if (nm == ny->Months.end()) continue;
            for (BackupInfoDbDay& d : m.Days) {
                auto nd = std::find_if(nm->Days.begin(), nm->Days.end(),
                                       [&](const BackupInfoDbDay& n) { return n.Day == d.Day; });
                if (nd == nm->Days.end()) continue;
                for (BackupInfoDbItem& item : d.Items) {
                    // Another session written within the same second keeps its item.
                    auto ni = std::find_if(nd->Items.begin(), nd->Items.end(), [&](const BackupInfoDbItem& n) {
                        // Time alone is not enough to name a session, so the path must agree too.
                        // With two items at 10:15:30, S0000000004 and S0000000005, a new item for
                        // S0000000005 changes just the second.
                        return n.Hour == item.Hour && n.Minute == item.Minute && n.Second == item.Second &&
                               plat::SamePathNoCase(n.RelativeSessionPath, item.RelativeSessionPath);
                    });
                    if (ni == nd->Items.end()) continue;
                    // Only these fields are taken over. The time needs no copy, being equal by the
                    // match; a field added to the item later stays stale after a refresh unless it
                    // is listed here.
                    item.JobNumber = ni->JobNumber;
                    item.BackupKind = ni->BackupKind;
                    item.JobStatus = ni->JobStatus;
                    item.CatalogState = ni->CatalogState;
                    item.BackupSetFlag = ni->BackupSetFlag;
                    item.RelativeSessionPath = ni->RelativeSessionPath;
                    item.SessionNumber = ni->SessionNumber;
                    item.DataSize = ni->DataSize;
                    item.CatalogSize = ni->CatalogSize;
                    item.TransferSize = ni->TransferSize;
                }
            }
        }
    }
    return ERROR_SUCCESS;
}

DWORD QxBakInfoDB::UpdateBackupInfoDBForBackup(CModuleLog& log, const std::wstring& destination,
                                               const std::wstring& sessionPath, bool add) {
    const wchar_t* fn = L"QxBakInfoDB::UpdateBackupInfoDBForBackup";
    if (sessionPath.empty() || destination.empty()) {
        log.Log(kLogInfo, 0, L"UpdateBackupInfoDBForBackup: the strSessPath is empty or strDest is empty, return -1");
        // As a DWORD this is 0xFFFFFFFF, so callers that test for non-zero see a failure.
        return static_cast<DWORD>(-1);
    }
    const std::wstring relative = RelativeSessionPath(sessionPath);
    // Taken before the existence check, so that no other holder of the lock can create or replace
    // the file between the check and the write.
    records::ScopedNamedLock lock;
    DWORD rc = LockDb(lock, destination);
    if (rc) return rc;
    if (!HasBackupInfoDB(destination)) {
        log.Log(kLogInfo, 0, L"%s: BackupInfoDB.xml doesn't exist under [%s], just create one", fn,
                destination.c_str());
        // The build covers the folder's sessions as a whole, so no separate add or refresh of this
        // one follows. It takes the same lock again while this function holds it, so the lock must
        // let its owning thread in a second time.
        rc = BuildBackupInfoDB(log, destination);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to Create BackupInfoDB.xml under[%s]", fn, destination.c_str());
        else
            log.Log(kLogVerbose, 0, L"%s: Succeed to create BackupInfoDB.xml under[%s]", fn, destination.c_str());
        return rc;
    }
    BackupInfoDb db;
    if ((rc = ReadDb(destination, db)) != 0) {
        log.Log(kLogError, rc, L"%s: Cannot get BackupInfoDB from[%s]", fn, destination.c_str());
        return rc;
    }
    log.Log(kLogVerbose, 0, L"%s: BackupInfoDB.xml already exsits, just update it", fn);
    const std::wstring file = AppendBackslash(sessionPath) + L"BackupInfo.XML";
    BackupInfoRecord record;
    if ((rc = ReadBackupInfoXml(file.c_str(), &record)) != 0) {
        log.Log(kLogError, rc, L"%s: Cannot get backup info from[%s]", fn, file.c_str());
        return rc;
    }
    if (add) {
        AddBackupInfoToDb(&record, &relative, &db);
    } else {
        // The single record goes through the same conversion as an added one, into a tree of its
        // own, and is then matched against the stored items. A session without an item stays
        // without one, as a refresh does not add.
        BackupInfoDb fresh;
        AddBackupInfoToDb(&record, &relative, &fresh);
        RefreshMatchingItems(fresh, db);
    }
    if ((rc = WriteDb(destination, db)) != 0) {
        log.Log(kLogError, rc, L"%s: Fail to update BackupInfoDB.xml under[%s]", fn, destination.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

DWORD QxBakInfoDB::UpdateBackupInfoDBForMerge(CModuleLog& log, const std::wstring& removedDest,
                                              const std::wstring& removedPath, const std::wstring& keptDest,
                                              const std::wstring& keptPath) {
    const wchar_t* fn = L"QxBakInfoDB::UpdateBackupInfoDBForMerge";
    {
        // The block bounds the lock's life: it covers the read, the deletion and the write of the
        // removed session's folder and ends before the kept session is handled.
        records::ScopedNamedLock lock;
        DWORD rc = LockDb(lock, removedDest);
        if (rc) return rc;
        BackupInfoDb db;
        if ((rc = ReadDb(removedDest, db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to get backup infoDb from[%s]", fn, removedDest.c_str());
            return rc;
        }
        // An item that is not found ends the merge update here with 1168: the file is not
        // rewritten and the kept session is not refreshed.
        if ((rc = DelItemFromBackupInfoDb(log, removedPath, db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to delete information[%s, %s]", fn, removedDest.c_str(),
                    removedPath.c_str());
            return rc;
        }
        // Goes into the same write as the deletion, so the file never shows one without the other.
        // For "D:\Bk\VStore\S0000000003" the number remembered is 3.
        db.RememberedSessionNumber = GetSessNoFromPath(removedPath);
        if ((rc = WriteDb(removedDest, db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to remove BackupInfoDB information from[%s]", fn, removedDest.c_str());
            return rc;
        }
        log.Log(kLogVerbose, 0, L"%s: Succeed to delete information[%s, %s], remember sessNo[%d]", fn,
                removedDest.c_str(), removedPath.c_str(), db.RememberedSessionNumber);
    }
    // The lock of the removed session's folder is let go first, so that two
    // merges across the same two folders cannot wait for each other.
    const DWORD rc = UpdateBackupInfoDBForBackup(log, keptDest, keptPath, false);
    // By now the removed session's folder has been written. An error here concerns the kept
    // session alone and does not undo that write.
    if (rc) {
        log.Log(kLogError, rc, L"%s: Fail to update information[%s, %s]", fn, keptDest.c_str(), keptPath.c_str());
        return rc;
    }
    return ERROR_SUCCESS;
}

// Works on the tree in memory; callers hold the lock and write the result. Each path after a match
// returns at once, because the erasures invalidate the iterators the loops would go on with.
DWORD QxBakInfoDB::DelItemFromBackupInfoDb(CModuleLog& log, const std::wstring& identifier, BackupInfoDb& database) {
    const wchar_t* fn = L"QxBakInfoDB::DelItemFromBackupInfoDb";
    for (auto y = database.Years.begin(); y != database.Years.end(); ++y)
        for (auto m = y->Months.begin(); m != y->Months.end(); ++m)
            for (auto d = m->Days.begin(); d != m->Days.end(); ++d)
                for (auto it = d->Items.begin(); it != d->Items.end(); ++it) {
                    if (!ContainsNoCase(identifier, it->RelativeSessionPath)) continue;
                    // Logged before the erase, since the iterator no longer refers to this item
                    // afterwards.
                    log.Log(kLogVerbose, 0, L"%s: The item[%s, %04d:%02d:%02d %02d:%02d:%02d] will be deleted", fn,
                            it->RelativeSessionPath.c_str(), y->Year, m->Month, d->Day, it->Hour, it->Minute,
                            it->Second);
                    d->Items.erase(it);
                    if (!d->Items.empty()) return ERROR_SUCCESS;
                    log.Log(kLogVerbose, 0, L"%s: There is no item in day[%02d]", fn, d->Day);
                    // Empty levels are removed from the bottom up, stopping at the first that
                    // still has content. If the item was the only one of its day but the month has
                    // another day, the day goes and month and year stay. Each message comes before
                    // its erase because it reads the number through the iterator about to become
                    // invalid.
                    m->Days.erase(d);
                    if (!m->Days.empty()) return ERROR_SUCCESS;
                    log.Log(kLogVerbose, 0, L"%s: There is no item in Month[%02d]", fn, m->Month);
                    y->Months.erase(m);
                    if (!y->Months.empty()) return ERROR_SUCCESS;
                    log.Log(kLogVerbose, 0, L"%s: There is no item in Year[%04d]", fn, y->Year);
                    database.Years.erase(y);
                    return ERROR_SUCCESS;
                }
    log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find information based on[%s]", fn, identifier.c_str());
    return ERROR_NOT_FOUND;
}

DWORD QxBakInfoDB::GetAllBackupInfoDB(CModuleLog& log, const std::wstring& destination, BackupInfoDb& database) {
    const wchar_t* fn = L"QxBakInfoDB::GetAllBackupInfoDB";
    std::vector<std::wstring> folders;
    DWORD rc;
    {
        CQorGlintDev dev;
        rc = dev.GetAllBackupDestinationsEx(destination.c_str(), folders);
    }
    // The list decides, not rc: when the listing reports an error but still delivered folders,
    // those are read.
    if (folders.empty()) {
        log.Log(kLogError, rc, L"%s: Cannot get all backup destinations from [%s]", fn, destination.c_str());
        return rc;
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        // The build runs only when the file is missing, and only its failure skips the folder.
        // Other folders are still tried, and the errors met here show up only in the log.
        if (!HasBackupInfoDB(*it) && (rc = BuildBackupInfoDB(log, *it)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to BuildBackupInfoDB for[%s]", fn, it->c_str());
            continue;
        }
        // Every folder is read into the same object, so a combined result depends on the reader
        // adding to the tree rather than replacing it.
        if ((rc = ReadDb(*it, database)) != 0)
            log.Log(kLogError, rc, L"%s: Fail to get backupInfoDb from[%s]", fn, it->c_str());
    }
    // The content of the tree is the only measure of success: one folder that yielded a year is
    // enough for 0, whatever the others answered.
    if (database.Years.empty()) {
        log.Log(kLogVerbose, ERROR_NO_MORE_ITEMS, L"%s: Cannot get any backupinfodb based on[%s]", fn,
                destination.c_str());
        return ERROR_NO_MORE_ITEMS;
    }
    return ERROR_SUCCESS;
}

DWORD QxBakInfoDB::GetSpecBackupInfoDB(CModuleLog& log, const std::wstring& destination, BackupInfoDb& database) {
    const wchar_t* fn = L"QxBakInfoDB::GetSpecBackupInfoDB";
    if (!HasBackupInfoDB(destination)) {
        const DWORD rc = BuildBackupInfoDB(log, destination);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Fail to BuildBackupInfoDB for[%s]", fn, destination.c_str());
            return rc;
        }
    }
    // Still able to fail after a successful build, because a build that could read no session
    // writes no file and answers 0.
    return ReadDb(destination, database);
}

DWORD QxBakInfoDB::GetBackupInfo4Session(CModuleLog& log, const std::wstring& destination, uint32_t n,
                                         BackupInfoDbItem* fullItem, BackupInfoDbItem* sessionItem) {
    const wchar_t* fn = L"QxBakInfoDB::GetBackupInfo4Session";
    if (destination.empty() || n == 0) {
        log.Log(kLogError, static_cast<DWORD>(E_INVALIDARG), L"[%s] Input invalid parameter.", fn);
        return static_cast<DWORD>(E_INVALIDARG);
    }
    DWORD rc;
    if (!HasBackupInfoDB(destination)) {
        log.Log(kLogInfo, ERROR_FILE_NOT_FOUND, L"[%s] BackupInfoDB doesn't exist. Rebuild it. (BKDest=[%s])", fn,
                destination.c_str());
        if ((rc = BuildBackupInfoDB(log, destination)) != 0) {
            log.Log(kLogError, rc, L"[%s] Failed to rebuild BackupInfoDB. (BKDest=[%s])", fn, destination.c_str());
            return rc;
        }
    }
    BackupInfoDb db;
    if ((rc = GetSpecBackupInfoDB(log, destination, db)) != 0) {
        log.Log(kLogError, rc, L"[%s] Failed to get BackupInfoDB. (BKDest=[%s])", fn, destination.c_str());
        return rc;
    }
    DWORD flags = 0;
    // Smallest distance so far between N and a full backup. For N 7 with fulls 1, 5 and 9, session
    // 1 gives 6, session 5 gives 2 and becomes the candidate, and 9 is passed over.
    uint32_t best = n;
    BackupInfoDbItem candidate;
    bool haveCandidate = false;
    ForEachItem(db, [&](const BackupInfoDbYear& y, const BackupInfoDbMonth& m, const BackupInfoDbDay& d,
                        const BackupInfoDbItem& item) {
        if (item.SessionNumber.empty()) {
            log.Log(kLogError, 0, L"[%s] Invalid session number for strID", fn);
            // False means "go on" to ForEachItem: an item without a number is skipped and the
            // search continues.
            return false;
        }
        const uint32_t number = static_cast<uint32_t>(std::wcstoul(item.SessionNumber.c_str(), nullptr, 10));
        if (number == n) {
            flags |= kFoundSession;
            if (sessionItem) *sessionItem = Located(item, y.Year, m.Month, d.Day, destination);
        }
        // The test number <= n also guards the unsigned subtraction below, which would wrap to a
        // huge value for a later session. Equality counts, so a session that is itself a full
        // backup is its own answer at distance 0.
        if (item.BackupKind == kBackupKindFull && number <= n) {
            flags |= kFoundFullCandidate;
            if (n - number < best) {
                best = n - number;
                candidate = Located(item, y.Year, m.Month, d.Day, destination);
                haveCandidate = true;
            }
        }
        // Never stops early: items are filed by date, not by number, so a nearer full backup may
        // still follow.
        return false;
    });
    // The caller's item is written only when there is a candidate; otherwise it keeps its former
    // content.
    if (fullItem && haveCandidate) *fullItem = candidate;
    return flags;
}

DWORD QxBakInfoDB::GetSpecifiedBKItem(CModuleLog& log, BackupInfoDbItem** item, const std::wstring& identifier,
                                      BackupInfoDb& database) {
    const wchar_t* fn = L"QxBakInfoDB::GetSpecifiedBKItem";
    BackupInfoDbItem* found = nullptr;
    ForEachItem(database, [&](BackupInfoDbYear&, BackupInfoDbMonth&, BackupInfoDbDay&, BackupInfoDbItem& it) {
        if (!ContainsNoCase(identifier, it.RelativeSessionPath)) return false;
        // Points into the caller's tree, so that changes made through it are written with the
        // tree. It holds only until the vector containing the item is changed or the database is
        // destroyed.
        found = &it;
        return true;
    });
    if (!found) {
        log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find information based on[%s]", fn, identifier.c_str());
        return ERROR_NOT_FOUND;
    }
    *item = found;
    return ERROR_SUCCESS;
}
