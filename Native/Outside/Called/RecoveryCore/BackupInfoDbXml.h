// RecoveryCore: the backup information database of one destination folder
// ("BackupInfoDB.xml" beside its VStore folder) in memory, and its adder,
// writer and reader.
//
// File form (UTF-8, written whole, replaced atomically):
//   <BackupInfoDB RememberedSessNo="..">
//     <Year Value=".."><Month Value=".."><Day Value="..">
//       <Item Hour=".." ... DestFolder=".."/>...
//     </Day></Month></Year>...
//   </BackupInfoDB>
// Every field of BackupInfoDbItem is one attribute of <Item> (the names are
// in the field tables of BackupInfoDbXml.cpp).
//
// The file is outside input: read up to kMaxBackupInfoDbFileSize, without
// network access, document type or entity expansion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BackupInfoRecord.h"
#include "WinTypes.h"

// Backup kinds of an item (the job methods).
enum : uint32_t { kBackupKindFull = 0, kBackupKindIncremental = 1, kBackupKindResync = 2 };
// Job status of an item.
enum : uint32_t {
    kDbJobActive = 0,
    kDbJobFailed = 1,
    kDbJobFinished = 2,
    kDbJobCrashed = 3,
    kDbJobCanceled = 4,
};
// Catalog state of an item.
enum : uint32_t { kDbCatalogFailed = 0, kDbCatalogDone = 1, kDbCatalogNone = 2 };

// One session. Hour, minute and second, with the year, month and day of the
// levels above it, are the item's key in the tree. A new item has every
// number 0 and every text empty.
struct BackupInfoDbItem {
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
    // Set from the levels in the copies a session search hands out.
    uint32_t Year = 0;
    uint32_t Month = 0;
    uint32_t Day = 0;
    // The time the recovery-point views show, and its date.
    uint32_t ShownHour = 0;
    uint32_t ShownMinute = 0;
    uint32_t ShownSecond = 0;
    uint32_t ShownYear = 0;
    uint32_t ShownMonth = 0;
    uint32_t ShownDay = 0;
    uint32_t JobNumber = 0;                 // the session's JobID
    uint32_t BackupKind = kBackupKindFull;  // kBackupKind*
    uint32_t JobStatus = 0;                 // kDbJob*
    uint32_t FullMachine = 0;               // the session's IsFullMachine
    uint32_t BmrFlag = 0;                   // the session's BMRFlag
    uint32_t CatalogState = 0;              // kDbCatalog*
    uint32_t BackupSetFlag = 0;
    // The session's format version ("Version" of its information file).
    uint32_t VersionMajor = 0;
    uint32_t VersionMinor = 0;
    // When the session was copied; all 0 when it never was.
    uint32_t CopyHour = 0;
    uint32_t CopyMinute = 0;
    uint32_t CopySecond = 0;
    uint32_t CopyYear = 0;
    uint32_t CopyMonth = 0;
    uint32_t CopyDay = 0;
    std::wstring RelativeSessionPath;  // "VStore\S%010d" in form; the key for delete and lookup
    std::wstring SessionNumber;        // decimal text
    std::wstring SessionGuid;          // the key of the record refreshes
    std::wstring DataSize;             // DataSizeKB
    std::wstring CatalogSize;          // CatalogSizeB
    std::wstring TransferSize;         // TransferDataSizeKB
    std::wstring BackupName;
    std::wstring CompressType;
    std::wstring DestinationFolder;  // in the copies a session search hands out
    std::wstring EncryptType;
    std::wstring EncryptPasswordHash;  // as the session's information file stores it

    bool operator==(const BackupInfoDbItem&) const = default;
};

struct BackupInfoDbDay {
    uint32_t Day = 0;
    std::vector<BackupInfoDbItem> Items;
    bool operator==(const BackupInfoDbDay&) const = default;
};

struct BackupInfoDbMonth {
    uint32_t Month = 0;
    std::vector<BackupInfoDbDay> Days;
    bool operator==(const BackupInfoDbMonth&) const = default;
};

struct BackupInfoDbYear {
    uint32_t Year = 0;
    std::vector<BackupInfoDbMonth> Months;
    bool operator==(const BackupInfoDbYear&) const = default;
};

struct BackupInfoDb {
    uint32_t RememberedSessionNumber = 0;
    std::vector<BackupInfoDbYear> Years;  // ascending, as the adder files them
    bool operator==(const BackupInfoDb&) const = default;
};

// The database file's name inside a destination folder.
inline constexpr const wchar_t* kBackupInfoDbFileName = L"BackupInfoDB.xml";
// Larger database files are refused (ERROR_FILE_TOO_LARGE).
constexpr uint64_t kMaxBackupInfoDbFileSize = 64ull << 20;

extern "C" {

// Adds the item made from a session's record under the record's date and
// time ("YYYY-MM-DD" or "M/D/YYYY", "HH:MM:SS"): levels in ascending order,
// items in time order; the item of the same relativePath (no case) at that
// date and time is replaced, and items of other sessions at the same date and
// time are kept (the new one follows them).
// String 1 is relativePath, string 2 the number of relativePath's last
// folder "S%010d" (else the record's ID), string 3 the record's SessGuid.
// 0; 87 for a null argument; ERROR_INVALID_DATA (13) when the record's time
// stamp cannot be read (nothing is added).
DWORD AddBackupInfoToDb(const BackupInfoRecord* record, const std::wstring* relativePath, BackupInfoDb* database);
// Writes folder\BackupInfoDB.xml from the database: a temporary file beside
// it, flushed and renamed over the old one. 0, 87, 8 or the files layer's error.
DWORD WriteBackupInfoDb(const wchar_t* folder, const BackupInfoDb* database);
// Reads folder\BackupInfoDB.xml and adds its items to the database (years,
// months and days merged by number); the remembered session number is taken
// from the file. 0; 2 when there is no file; 13 for a file not of this form
// (the database is then unchanged); 87, 8, 223 or the files layer's error.
DWORD ReadBackupInfoDb(const wchar_t* folder, BackupInfoDb* database);

// The recovery configuration updater: sets the backup kind text of the
// session's "AdrConfigure.xml" (attribute BackupType of its root element),
// replacing the file atomically. 0; 2 when the session has no such file; 13
// for a file that is not XML; 87 or the files layer's error.
DWORD UpdateAdrConfigureBackupType(const wchar_t* sessionFolder, const wchar_t* backupKind);

}  // extern "C"
