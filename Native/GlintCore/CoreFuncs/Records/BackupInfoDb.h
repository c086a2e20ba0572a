// The backup information database of one destination folder: one item per
// session, filed under year, month and day, so that callers can ask what a
// folder holds (a full backup, the sessions of a day) without opening every
// session's "BackupInfo.XML".
//
// This is the reading side only: the database is built in memory from the
// information files of the folder's sessions each time it is asked for. The
// stored summary file "BackupInfoDB.xml" and the operations that keep it up to
// date (add, refresh, merge, delete) belong to the records keeper and are not
// here yet; the types below are the ones it will fill.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

// Backup kinds of an item.
enum : uint32_t { kBackupKindFull = 0, kBackupKindIncremental = 1, kBackupKindResync = 2 };

// One session. Hour, minute and second, with the levels above it, are the
// item's key in the tree.
struct BackupInfoDbItem {
    uint32_t Hour = 0;
    uint32_t Minute = 0;
    uint32_t Second = 0;
    uint32_t BackupKind = kBackupKindFull;  // kBackupKind*
    std::wstring RelativeSessionPath;       // "VStore\S%010d" in form
    std::wstring SessionNumber;             // decimal text
    std::wstring SessionGuid;
};

struct BackupInfoDbDay {
    uint32_t Day = 0;
    std::vector<BackupInfoDbItem> Items;
};

struct BackupInfoDbMonth {
    uint32_t Month = 0;
    std::vector<BackupInfoDbDay> Days;
};

struct BackupInfoDbYear {
    uint32_t Year = 0;
    std::vector<BackupInfoDbMonth> Months;
};

struct BackupInfoDb {
    uint32_t RememberedSessionNumber = 0;
    std::vector<BackupInfoDbYear> Years;
};

extern "C" {

// The database of one destination folder (not of its chain), replacing the
// output's content. The sessions are those named by the index files
// "Index\S%010d.idx" of the folder, in session-number order; a session whose
// index text leaves the folder or whose information file cannot be read is
// passed over. 0, 87 for an empty folder, or the error of listing the
// folder's "Index" folder (a folder without sessions has none).
DWORD QxGetSpecBackupInfoDB(const std::wstring& destination, BackupInfoDb& database);

}  // extern "C"

// The backup kind of a "BackupType" text: "Full", "Incremental" or "Resync"
// without case; any other text counts as incremental (never as a full backup).
uint32_t BackupKindOfType(const std::wstring& backupType);
// Files an item under its date in the database (levels found by number,
// created in the order met).
void AddBackupInfoDbItem(BackupInfoDb& database, uint32_t year, uint32_t month, uint32_t day,
                         const BackupInfoDbItem& item);
