// The backup information database of a destination folder: the summary file
// "BackupInfoDB.xml" beside its VStore folder, one item per session filed
// under year, month and day, so that the recovery-point views can list the
// sessions of a destination without opening every session's
// "BackupInfo.XML". QxBakInfoDB builds it from the sessions' information
// files, adds or refreshes a session's item after a backup, an on-demand
// catalog or a merge, deletes items, reads the databases of a chain and
// searches a folder for a session and the full backup it depends on. The file
// form and the in-memory types belong to RecoveryCore (BackupInfoDbXml.h).
//
// Every read-modify-write of a folder's file holds that file's machine-wide
// lock (Records/DbFileLock.h) from the read to the atomic replacement, so
// concurrent updates of one destination never lose one another's change.
// The operations keep no state between calls.
#pragma once

#include <cstdint>
#include <string>

#include "BackupInfoDbXml.h"
#include "BackupInfoRecord.h"
#include "CoreFuncsRecords.h"
#include "ModuleLog.h"
#include "WinTypes.h"

// Flags of QxBakInfoDB::GetBackupInfo4Session's answer. They share their
// upper bits: test one by (result & flag) == flag.
constexpr DWORD kFoundFullCandidate = 0xABCD0001;
constexpr DWORD kFoundSession = 0xABCD0002;

class QxBakInfoDB {
public:
    QxBakInfoDB() = delete;

    // True when folder\BackupInfoDB.xml exists; an empty folder never has one
    // (last error 87).
    static bool HasBackupInfoDB(const std::wstring& folder);

    // Builds and writes the folder's database from its sessions (last to
    // first). 0 also when no session could be read (then nothing is written).
    static DWORD BuildBackupInfoDB(CModuleLog& log, const std::wstring& destination);
    // Builds the folder's database, then those of the chain's folders that
    // have none. 0, or the error of the first build or of the chain listing.
    static DWORD BuildAllBackupInfoDB(CModuleLog& log, const std::wstring& destination);
    // Adds (add set) or refreshes (add clear) the item of one session. -1 for
    // an empty argument.
    static DWORD UpdateBackupInfoDBForBackup(CModuleLog& log, const std::wstring& destination,
                                             const std::wstring& sessionPath, bool add);
    // Removes the merged-away session's item, remembers its number, and
    // refreshes the kept session's item from its rewritten information file.
    static DWORD UpdateBackupInfoDBForMerge(CModuleLog& log, const std::wstring& removedDest,
                                            const std::wstring& removedPath, const std::wstring& keptDest,
                                            const std::wstring& keptPath);
    // Deletes the first item whose relative session path occurs in
    // identifier, and levels left empty. 0 or 1168.
    static DWORD DelItemFromBackupInfoDb(CModuleLog& log, const std::wstring& identifier, BackupInfoDb& database);
    // The databases of the whole chain in one (folders without one are built
    // first). 0, 259 when nothing could be read, or the chain listing's error.
    static DWORD GetAllBackupInfoDB(CModuleLog& log, const std::wstring& destination, BackupInfoDb& database);
    // Builds the folder's database when missing, then reads it.
    static DWORD GetSpecBackupInfoDB(CModuleLog& log, const std::wstring& destination, BackupInfoDb& database);
    // Searches the folder's database for session N and for the nearest full
    // backup not after it. The kFound* flags set, 0 when neither was found,
    // 0x80070057 for an empty destination or N 0, else a build or read error.
    static DWORD GetBackupInfo4Session(CModuleLog& log, const std::wstring& destination, uint32_t sessionNumber,
                                       BackupInfoDbItem* fullItem, BackupInfoDbItem* sessionItem);
    // The first item whose relative session path occurs in identifier. 0 or 1168.
    static DWORD GetSpecifiedBKItem(CModuleLog& log, BackupInfoDbItem** item, const std::wstring& identifier,
                                    BackupInfoDb& database);
    // Copies the refreshed fields of N's items into D's items of equal date,
    // time and session path (no case).
    static DWORD RefreshMatchingItems(const BackupInfoDb& newItems, BackupInfoDb& database);
    // The session number of a session folder path (SessionNumberOfPath); 0 for
    // a path without "\\" once one trailing separator is dropped.
    static uint32_t GetSessNoFromPath(const std::wstring& path);
};

// After an on-demand catalog: refreshes the session's existing item only.
DWORD QxUpdateBackupInfoDbForOnDemandCatalog(const std::wstring& destination, const std::wstring& sessionPath);
