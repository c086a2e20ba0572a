// The exports of the backup information database: CoreApi reads chains and
// folders and changes an item after a session's backup-set flag changed; job
// processes update the database after backups and merges, delete and change
// items, and ask for the full backup a session depends on.
#include <cwchar>
#include <memory>

#include "CoreFuncsMain.h"
#include "Destinations/QorGlintDev.h"
#include "Errors.h"
#include "Files.h"
#include "HostServices/ProductSettings.h"
#include "Records/BackupInfoDb.h"
#include "Records/DbFileLock.h"
#include "RecoveryCore.h"
#include "Sessions/QorSession.h"
#include "Text.h"

namespace {

// 0x80070057, the answer of the delete, change and full-backup exports to a null destination.
// Other exports here answer 87 for bad arguments, so a caller has to know which of the two its
// function uses.
constexpr DWORD kInvalidArg = static_cast<DWORD>(E_INVALIDARG);

// The holder owns the log and the returned reference is good only while it lives, so callers
// declare the holder in the same scope as, and ahead of, all use of the log.
CModuleLog& NewLog(std::unique_ptr<CModuleLog>& holder) {
    holder = std::make_unique<CModuleLog>(L"CoreFuncs", nullptr, TRUE);
    return *holder;
}

// Same file name as the lock helper of the class uses, so both kinds of update exclude each other
// on one folder.
DWORD LockDb(records::ScopedNamedLock& lock, const std::wstring& folder) {
    return records::LockDbFile(lock, folder, kBackupInfoDbFileName);
}

// The folder whose database holds a session and the identifier of its item:
// the given path in the destination, else the session's place on the chain
// (by index file, then with purgeToo by purge file), else the destination and
// "VStore\S%010d".
void ChooseFolder(const wchar_t* destination, DWORD number, const wchar_t* sessionPath, bool purgeToo,
                  std::wstring* folder, std::wstring* identifier) {
    // An explicit path wins and the number is then not looked at. The path may be absolute, since
    // items are matched by whether their relative path occurs in it.
    if (sessionPath && *sessionPath) {
        *folder = destination;
        *identifier = sessionPath;
        return;
    }
    if (QxGetSessPathByNo(destination, number, *folder, *identifier, FALSE) == ERROR_SUCCESS) return;
    // Tried only after the index lookup failed. If this fails as well, both outputs are set afresh
    // below, so nothing a failed lookup left in them is used. Number 12 then gives
    // "VStore\S0000000012" in the destination itself.
    if (purgeToo && QxGetSessPathByNo(destination, number, *folder, *identifier, TRUE) == ERROR_SUCCESS) return;
    *folder = destination;
    *identifier = plat::Format(L"VStore\\S%010u", number);
}

// Chooses the session's folder (ChooseFolder), takes its database's lock
// and reads the database. 0 or the error, logged.
DWORD ReadSessionDb(CModuleLog& log, const wchar_t* fn, const wchar_t* destination, DWORD number,
                    const wchar_t* sessionPath, bool purgeToo, records::ScopedNamedLock& lock, std::wstring* folder,
                    std::wstring* identifier, BackupInfoDb* db) {
    ChooseFolder(destination, number, sessionPath, purgeToo, folder, identifier);
    // The folder must be chosen first, because the lock is per folder and the session may lie in
    // another folder of the chain than the destination given. The lock object is the caller's, so
    // it is still held when this returns and covers the caller's change and write.
    DWORD rc = LockDb(lock, *folder);
    if (rc) return rc;
    if ((rc = ReadBackupInfoDb(folder->c_str(), db)) != 0)
        log.Log(kLogError, rc, L"%s: Fail to get backup infoDb from[%s]", fn, folder->c_str());
    return rc;
}

// The item whose session GUID equals guid (no case); null when none.
BackupInfoDbItem* FindByGuid(BackupInfoDb& db, const std::wstring& guid) {
    // Returns the address of the item inside db, not of a copy, so the caller's changes reach the
    // tree that is written back. The first match ends the search.
    for (auto& y : db.Years)
        for (auto& m : y.Months)
            for (auto& d : m.Days)
                for (auto& item : d.Items)
                    if (plat::EqualsNoCase(item.SessionGuid, guid)) return &item;
    return nullptr;
}

uint32_t CatalogStateOf(const BackupInfoRecord& record) {
    // The first root item that names a catalog file decides for the whole session. With an empty
    // name, then "$FAILED$", then a real file name, the answer is failed; the third is not looked
    // at. Only when no item has a name is the state none.
    for (const BackupInfoRootItem& it : record.BackupDetail.RootItems)
        if (!it.CatalogFile.empty())
            return plat::EqualsNoCase(it.CatalogFile, L"$FAILED$") ? kDbCatalogFailed : kDbCatalogDone;
    return kDbCatalogNone;
}

// Codes 2 and 3. Success is not "missing", so it passes on to the merge export's note, which
// ignores 0.
bool IsMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

// Shared body of the two exports that differ only in the add flag; fn makes the log show which of
// them was called.
DWORD UpdateForBackupOrCatalog(const wchar_t* fn, const std::wstring& destination, const std::wstring& sessionPath,
                               bool add) {
    std::unique_ptr<CModuleLog> holder;
    CModuleLog& log = NewLog(holder);
    log.Log(kLogVerbose, 0, L"%s: Begin to update[%s, %s]", fn, destination.c_str(), sessionPath.c_str());
    const DWORD rc = QxBakInfoDB::UpdateBackupInfoDBForBackup(log, destination, sessionPath, add);
    if (rc) log.Log(kLogError, rc, L"%s: Fail to update[%s, %s]", fn, destination.c_str(), sessionPath.c_str());
    log.Log(kLogVerbose, rc, L"%s: Finish update", fn);
    return rc;
}

// Reads the destination's database (building it when missing), lets change
// alter the item of a session, and writes it back, all under the database's
// lock. change finds the item, logs its own failures and answers 0 to have the
// database written (*guid then names the session), else the code to return.
template <typename Change>
DWORD ChangeDb(CModuleLog& log, const wchar_t* fn, const std::wstring& destination, const std::wstring* guid,
               Change change) {
    // Declared outside any inner block so that it is held until the function returns, after the
    // write. Without that, another process could change the file in between and lose its change to
    // this write.
    records::ScopedNamedLock lock;
    DWORD rc = LockDb(lock, destination);
    if (rc) return rc;
    BackupInfoDb db;
    // May build the database first, and the build takes this same lock once more on the same
    // thread; the lock has to allow that.
    if ((rc = QxBakInfoDB::GetSpecBackupInfoDB(log, destination, db)) != 0) {
        log.Log(kLogError, rc, L"%s: Cannot get BackupInfoDB from %s", fn, destination.c_str());
        return rc;
    }
    // A non-zero answer leaves before the write, so a change that fails half way alters only the
    // copy in memory.
    if ((rc = change(db)) != 0) return rc;
    // guid is a pointer and is read only here, after change has run, because QxUpdateBackupInfoDb2
    // learns the GUID inside its change function.
    if ((rc = WriteBackupInfoDb(destination.c_str(), &db)) != 0)
        log.Log(kLogError, rc, L"%s: Fail to update session[%s] under [%s]", fn, guid->c_str(), destination.c_str());
    return rc;
}

// The item of a session's GUID in db, or null after the message.
BackupInfoDbItem* FindItemOfGuid(CModuleLog& log, const wchar_t* fn, BackupInfoDb& db, const std::wstring& guid,
                                 const std::wstring& destination) {
    BackupInfoDbItem* item = FindByGuid(db, guid);
    if (!item)
        log.Log(kLogError, ERROR_NOT_FOUND, L"%s: Cannot find matched session[%s] from backupInfoDB under[%s]", fn,
                guid.c_str(), destination.c_str());
    return item;
}

}  // namespace

extern "C" DWORD QxBuildBackupInfoDB(const std::wstring& destination, DWORD all) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        std::unique_ptr<CModuleLog> holder;
        CModuleLog& log = NewLog(holder);
        return all ? QxBakInfoDB::BuildAllBackupInfoDB(log, destination)
                   : QxBakInfoDB::BuildBackupInfoDB(log, destination);
    });
}

extern "C" DWORD QxBuildBackupInfoDBWrap(const wchar_t* destination, DWORD all) {
    return plat::GuardCode(kCoreFuncsExports, [&]() -> DWORD {
        // Checked before the call below, which builds a std::wstring from the pointer; doing that
        // from null is undefined.
        if (!destination) return ERROR_INVALID_PARAMETER;
        return QxBuildBackupInfoDB(destination, all);
    });
}

extern "C" DWORD QxGetAllBackupInfoDB(const std::wstring& destination, BackupInfoDb& database) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        std::unique_ptr<CModuleLog> holder;
        return QxBakInfoDB::GetAllBackupInfoDB(NewLog(holder), destination, database);
    });
}

extern "C" DWORD QxGetSpecBackupInfoDB(const std::wstring& destination, BackupInfoDb& database) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (destination.empty()) return ERROR_INVALID_PARAMETER;
        std::unique_ptr<CModuleLog> holder;
        return QxBakInfoDB::GetSpecBackupInfoDB(NewLog(holder), destination, database);
    });
}

extern "C" DWORD QxUpdateBackupInfoDbForBackup(const std::wstring& destination, const std::wstring& sessionPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        return UpdateForBackupOrCatalog(L"QxUpdateBackupInfoDbForBackup", destination, sessionPath, true);
    });
}

DWORD QxUpdateBackupInfoDbForOnDemandCatalog(const std::wstring& destination, const std::wstring& sessionPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        // With add clear a session that has no item gets none. The exception is a folder without a
        // database: it is then built from all its sessions, this one among them if its file can be
        // read.
        return UpdateForBackupOrCatalog(L"QxUpdateBackupInfoDbForOnDemandCatalog", destination, sessionPath, false);
    });
}

extern "C" DWORD QxUpdateBackupInfoDbForMerge(const std::wstring& removedDest, const std::wstring& removedPath,
                                              const std::wstring& keptDest, const std::wstring& keptPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateBackupInfoDbForMerge";
        std::unique_ptr<CModuleLog> holder;
        CModuleLog& log = NewLog(holder);
        // Every step is tried; the first failure is what the caller learns.
        DWORD result = ERROR_SUCCESS;
        // Keeps the first non-zero code and ignores later ones. If the database update fails with
        // 1168 and a rename with 5, the caller gets 1168 and the log has both.
        const auto note = [&](DWORD rc) {
            if (rc && !result) result = rc;
        };
        log.Log(kLogVerbose, 0, L"%s: Begin to update[%s, %s, %s, %s]", fn, removedDest.c_str(), removedPath.c_str(),
                keptDest.c_str(), keptPath.c_str());
        // Removes one item and refreshes the other. A failure does not stop the steps below, which
        // work on the session folders rather than on the database.
        DWORD rc = QxBakInfoDB::UpdateBackupInfoDBForMerge(log, removedDest, removedPath, keptDest, keptPath);
        if (rc)
            log.Log(kLogError, rc, L"%s: Fail to update[%s, %s, %s, %s]", fn, removedDest.c_str(), removedPath.c_str(),
                    keptDest.c_str(), keptPath.c_str());
        note(rc);
        log.Log(kLogVerbose, rc, L"%s: Finish update", fn);

        log.Log(kLogVerbose, 0, L"%s: Begin to update AdrConfigure.xml under[%s]", fn, keptPath.c_str());
        // Applied to the kept session, whose configuration is marked as a full backup; the renames
        // further down concern the removed session only.
        rc = UpdateAdrConfigureBackupType(keptPath.c_str(), L"Full");
        if (rc) log.Log(kLogError, rc, L"%s: Fail to update AdrConfigure.xml under[%s]", fn, keptPath.c_str());
        // A session without a recovery configuration has nothing to mark.
        if (!IsMissing(rc)) note(rc);

        std::wstring folder = removedPath;
        // Stripped and then added back, so the path has exactly one separator before the file name
        // whether or not the caller gave one.
        StripTrailingSlash(folder);
        folder += L'\\';
        const std::pair<const wchar_t*, const wchar_t*> renames[] = {{L"AdrConfigure.xml", L"AdrConfigure.bak"},
                                                                     {L"BackupInfo.XML", L"BackupInfo.XML_BAK"}};
        // One message per entry of renames, picked by the same index, so the two arrays must stay
        // equally long and in the same order.
        const wchar_t* const messages[] = {L"%s: Fail to rename[%s] to[%s]", L"%s: Fail to rename[%s] to [%s]"};
        for (size_t i = 0; i < 2; ++i) {
            const std::wstring from = folder + renames[i].first, to = folder + renames[i].second;
            // Without the replace flag the move fails when the target name already exists, so an
            // earlier backup copy is not overwritten; that failure is noted as an error.
            if (::MoveFileExW(from, to, 0)) continue;
            // Fetched before anything else is called, since logging could change the thread's last
            // error. A missing source file is logged but does not count as a failure of the merge.
            rc = GetLastError();
            log.Log(kLogError, rc, messages[i], fn, from.c_str(), to.c_str());
            if (!IsMissing(rc)) note(rc);
        }
        return result;
    });
}

extern "C" DWORD QxDelItemInBackupInfoDB(const wchar_t* destination, DWORD sessionNumber, const wchar_t* sessionPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!destination) return kInvalidArg;
        const wchar_t* fn = L"QxDelItemInBackupInfoDB";
        CModuleLog& log = CfLog();
        std::wstring folder, identifier;
        // Lives until the export returns, so the deletion and the write below happen under the
        // lock that ReadSessionDb takes.
        records::ScopedNamedLock lock;
        BackupInfoDb db;
        DWORD rc =
            ReadSessionDb(log, fn, destination, sessionNumber, sessionPath, true, lock, &folder, &identifier, &db);
        if (rc) return rc;
        // Nothing is written when no item matches, and the caller gets 1168.
        if ((rc = QxBakInfoDB::DelItemFromBackupInfoDb(log, identifier, db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to delete information[%s, %s]", fn, folder.c_str(), identifier.c_str());
            return rc;
        }
        if ((rc = WriteBackupInfoDb(folder.c_str(), &db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to remove BackupInfoDB information from[%s]", fn, folder.c_str());
            return rc;
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxUpdateItemInBackupInfoDB(const wchar_t* destination, DWORD sessionNumber, const wchar_t* sessionPath,
                                            DWORD backupKind, int64_t dataSize, DWORD rememberedSession) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!destination) return kInvalidArg;
        const wchar_t* fn = L"QxUpdateItemInBackupInfoDB";
        CModuleLog& log = CfLog();
        std::wstring folder, identifier;
        records::ScopedNamedLock lock;
        BackupInfoDb db;
        DWORD rc =
            ReadSessionDb(log, fn, destination, sessionNumber, sessionPath, false, lock, &folder, &identifier, &db);
        if (rc) return rc;
        // 0 means "keep the number already remembered". The new number is set in memory only and
        // is lost if the item is not found below, as that path returns before the write.
        if (rememberedSession != 0) db.RememberedSessionNumber = rememberedSession;
        BackupInfoDbItem* item = nullptr;
        if ((rc = QxBakInfoDB::GetSpecifiedBKItem(log, &item, identifier, db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to get session item information[%s, %s]", fn, folder.c_str(),
                    identifier.c_str());
            return rc;
        }
        // Each value has a marker for "leave as it is": 0xFFFFFFFF for the kind and -1 for the
        // size. A kind of 0xFFFFFFFF with a size of 2048 changes the size alone.
        if (backupKind != 0xFFFFFFFF) item->BackupKind = backupKind;
        // The size is kept as decimal text, so 2048 is stored as "2048". A size of 0 is a real
        // value and is written.
        if (dataSize != -1) item->DataSize = plat::Format(L"%I64d", dataSize);
        if ((rc = WriteBackupInfoDb(folder.c_str(), &db)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to update BackupInfoDB.xml under[%s]", fn, folder.c_str());
            return rc;
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxGetFullBackup4Session(const wchar_t* destination, DWORD sessionNumber, BackupInfoDbItem* fullItem,
                                         BackupInfoDbItem* sessionItem) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetFullBackup4Session";
        std::unique_ptr<CModuleLog> holder;
        CModuleLog& log = NewLog(holder);
        // Comes before the conversion to std::wstring, which must not be given null. Number 0 is
        // refused here too, as the search itself would refuse it.
        if (!destination || sessionNumber == 0) {
            log.Log(kLogError, kInvalidArg, L"[%s] Invalid input parameter.", fn);
            return kInvalidArg;
        }
        const std::wstring dest = destination;
        DWORD result = QxBakInfoDB::GetBackupInfo4Session(log, dest, sessionNumber, fullItem, sessionItem);
        // The answer is either flags or an error code, so the whole flag is compared. Error 2 and
        // kFoundSession have a bit in common, and a plain non-zero test would take that error for
        // a found session. Errors of the search therefore end here as well, with the code for an
        // invalid argument.
        if ((result & kFoundSession) != kFoundSession) {
            log.Log(kLogError, kInvalidArg,
                    L"[%s] Unable to find session in backup destination. (BKDest=[%s], SessNum=[%u])", fn, destination,
                    sessionNumber);
            return kInvalidArg;
        }
        // The chain is searched only when the caller wants the full backup and the session's own
        // folder has none at or before this number. Without fullItem the session being found is
        // enough.
        if (fullItem && (result & kFoundFullCandidate) != kFoundFullCandidate) {
            std::vector<std::wstring> folders;
            DWORD rc;
            {
                CQorGlintDev dev;
                rc = dev.GetAllBackupDestinations(destination, folders);
            }
            bool found = false;
            DWORD last = 0;
            if (rc) {
                log.Log(kLogError, rc, L"[%s] Cannot get all backup destinations from [%s]", fn, destination);
            } else {
                // Both sides of the comparison get a trailing backslash, so that "D:\Bk" and
                // "D:\Bk\" count as the same folder.
                const std::wstring self = AppendBackslash(dest);
                bool past = false;
                for (auto it = folders.rbegin(); it != folders.rend() && !found; ++it) {
                    const bool isSelf = plat::EqualsNoCase(AppendBackslash(*it), self);
                    // Folders are skipped until the session's own has been met, and that one is
                    // skipped too, having been searched already. With the list A, B, C and the
                    // session in B, the walk passes C, notes B and searches A. If the own folder
                    // is not in the list, none is searched.
                    if (!past) {
                        past = isSelf;
                        continue;
                    }
                    // Null for the session item keeps the one found in the own folder from being
                    // overwritten by an item of equal number elsewhere.
                    last = QxBakInfoDB::GetBackupInfo4Session(log, *it, sessionNumber, fullItem, nullptr);
                    found = (last & kFoundFullCandidate) == kFoundFullCandidate;
                }
            }
            if (!found) {
                log.Log(kLogError, rc ? rc : last, L"[%s] Fail to get full backup information.", fn);
                // The listing's error comes first, then whatever the last searched folder
                // answered; 1168 is left for the case where no folder was searched or the last one
                // answered 0.
                return rc ? rc : (last ? last : ERROR_NOT_FOUND);
            }
        }
        // Reached only once a full backup was found, in the own folder or on the chain.
        // DestinationFolder in the item tells the caller which folder that was.
        if (fullItem) {
            log.Log(kLogVerbose, 0, L"[%s] Full[%s%s] for Cur[%sVStore\\S%010u].", fn,
                    AppendBackslash(fullItem->DestinationFolder).c_str(), fullItem->RelativeSessionPath.c_str(),
                    AppendBackslash(dest).c_str(), sessionNumber);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD QxUpdateBackupInfoDb(const std::wstring& destination, const BackupInfoRecord& record) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateBackupInfoDb";
        std::unique_ptr<CModuleLog> holder;
        CModuleLog& log = NewLog(holder);
        // A reference into the caller's record; ChangeDb is given its address, so the record must
        // stay alive and unchanged for the whole call.
        const std::wstring& guid = record.BackupDetail.SessGuid;
        const DWORD rc = ChangeDb(log, fn, destination, &guid, [&](BackupInfoDb& db) -> DWORD {
            BackupInfoDbItem* item = FindItemOfGuid(log, fn, db, guid, destination);
            // Makes ChangeDb return without writing; FindItemOfGuid has already logged the reason.
            if (!item) return ERROR_NOT_FOUND;
            // Only the catalog's size and state and the backup-set flag are taken from the record.
            // Other values in it that differ from the stored item are left out of the database.
            item->CatalogSize = record.BackupDetail.CatalogSizeB;
            item->CatalogState = CatalogStateOf(record);
            item->BackupSetFlag = record.BackupDetail.BackupSetFlag;
            return ERROR_SUCCESS;
        });
        if (!rc)
            log.Log(kLogVerbose, 0, L"%s: Succeed to update session[%s] under [%s]", fn, guid.c_str(),
                    destination.c_str());
        return rc;
    });
}

extern "C" DWORD QxUpdateBackupInfoDb2(const wchar_t* destination, const wchar_t* sessionPath) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxUpdateBackupInfoDb2";
        std::unique_ptr<CModuleLog> holder;
        CModuleLog& log = NewLog(holder);
        // Both texts must be present and non-empty before they are made into strings or used as
        // paths; unlike the exports above that take pointers, this one answers 87.
        if (!destination || !*destination || !sessionPath || !*sessionPath) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: input parameter is invalid", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const std::wstring dest = destination;
        // For "D:\Bk\VStore\S0000000003" this is 3. A bare folder name gives 0, and here that 0 is
        // stored too, where QxUpdateItemInBackupInfoDB would keep the old number.
        const uint32_t remembered = QxBakInfoDB::GetSessNoFromPath(sessionPath);
        // Declared outside the change function because ChangeDb and the success message read it
        // afterwards. It stays empty until the information file has been read.
        std::wstring guid;
        const DWORD rc = ChangeDb(log, fn, dest, &guid, [&](BackupInfoDb& db) -> DWORD {
            const std::wstring file = SessInfoFile(sessionPath);
            BackupInfoRecord record;
            // Read under the database's lock, as part of the change. If the file cannot be read,
            // its error goes back to the caller and the database is not written.
            if (const DWORD r = ReadBackupInfoXml(file.c_str(), &record)) {
                log.Log(kLogError, r, L"%s: Fail to read backup info[%s]", fn, file.c_str());
                return r;
            }
            guid = record.BackupDetail.SessGuid;
            BackupInfoDbItem* item = FindItemOfGuid(log, fn, db, guid, dest);
            if (!item) return ERROR_NOT_FOUND;
            item->DataSize = record.BackupDetail.DataSizeKB;
            item->BackupSetFlag = record.BackupDetail.BackupSetFlag;
            // Set only after the item was found, so the number and the item's new values go into
            // the file in one write or not at all.
            db.RememberedSessionNumber = remembered;
            return ERROR_SUCCESS;
        });
        if (!rc)
            log.Log(kLogVerbose, 0, L"%s: Succeed to update session[%s] under [%s], remember sessionNo[%d]", fn,
                    guid.c_str(), destination, remembered);
        return rc;
    });
}
