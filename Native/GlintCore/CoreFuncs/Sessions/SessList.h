// The registry session list, and the small facts of a session that live in
// its "BackupInfo.XML": whether it is a full backup, its backup type, the
// state of its file-system catalog, whether a merge can still find it, and
// the whole information record.
//
// Session list: a binary value under HKLM (BlockStore's is
// "SOFTWARE\ZQ\ZQ Lumeno Nox\QxBackupDll" "SessionList") holding 8-byte items
// without header: the session number (32-bit little-endian) and four bytes
// that belong to the item's writer and are kept unchanged here. Trailing bytes
// that do not fill an item are ignored. Every change reads, rewrites and
// writes the value inside one registry transaction, which holds the
// registry's write lock from the read to the commit, so concurrent writers of
// any process never lose each other's changes.
#pragma once

#include <cstdint>
#include <string>

#include "BackupInfoRecord.h"
#include "WinTypes.h"

// BlockStore's session list.
inline constexpr const wchar_t* kSessListKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";
inline constexpr const wchar_t* kSessListValue = L"SessionList";

inline constexpr const wchar_t* kBackupInfoFileName = L"BackupInfo.XML";

// Backup type numbers of QxChangeBakTypeForSess.
constexpr DWORD kBakTypeFull = 0;
constexpr DWORD kBakTypeIncremental = 1;
constexpr DWORD kBakTypeResync = 2;

// Catalog states of QxCheckCatalogStatus.
constexpr DWORD kCatalogFailed = 0;
constexpr DWORD kCatalogCreated = 1;
constexpr DWORD kCatalogNone = 2;
constexpr DWORD kCatalogDisabled = 3;

// Input of QxCheckSessCanMerge: the session number directly followed by the
// destination root as a zero-terminated wide string.
struct SESS_MERGE_CHECK {
    uint32_t dwSessNum;
    wchar_t szBackupDest[1];  // zero-terminated, as long as the caller made it
};

extern "C" {

// Appends item to the list value of key (under HKLM). With create, a missing
// key is made. The value keeps the type it had (REG_NONE for a new value).
// 0, or the registry's code (the transaction's commit included).
DWORD QxSetSessionItem(uint64_t item, const wchar_t* key, const wchar_t* value, bool create);
// The items of the list value in a new array that the caller frees with
// QxFreeSessionItem, and their count. 0 with no items (array left as it was)
// for a value below 8 bytes or missing; 2 when the key is missing; else the
// registry's code.
DWORD QxGetSessionItems(uint64_t** items, DWORD* count, const wchar_t* key, const wchar_t* value);
BOOL QxFreeSessionItem(uint64_t* items);
// Gives the first item of session oldNumber the number newNumber and drops
// later items of oldNumber. 0 also when the key is missing, the list is empty
// or oldNumber is not listed; the registry's code when the list cannot be read
// or the new list cannot be written.
DWORD QxUpdateSessionItemById(DWORD oldNumber, DWORD newNumber, const wchar_t* key, const wchar_t* value);
// Drops the items of the sessions first..last (both included). Results as above.
DWORD QxDeleteSessionItemsById(DWORD first, DWORD last, const wchar_t* key, const wchar_t* value);

// TRUE when the session folder's "BackupInfo.XML" says "Full"; the record read
// is copied into record when given. FALSE when the file cannot be read.
BOOL QxIsFullSession(const wchar_t* sessionFolder, BackupInfoRecord* record);
// Sets the backup type text of the session's "BackupInfo.XML" (0 "Full",
// 1 "Incremental", 2 "Resync"; other numbers keep it) and writes the file
// back. 0, 0x80070057 for a missing path, or the file's error.
DWORD QxChangeBakTypeForSess(const std::wstring& sessionFolder, DWORD type);
DWORD QxChangeBakTypeForSessWrap(const wchar_t* sessionFolder, DWORD type);
// kCatalogFailed, kCatalogCreated, kCatalogNone or kCatalogDisabled for the
// first volume item with a catalog file, or the error of the file (which may
// coincide in value with a state: callers check the file first).
DWORD QxCheckCatalogStatus(const std::wstring& sessionFolder);
// Empties the catalog file of every volume item. 0 or the file's error.
DWORD QxUpdateCatalogStatus(const std::wstring& destination, const std::wstring& sessionFolder);
// TRUE when the session can be found for a merge and its information file can
// be read; a session caught in a purge counts as found. FALSE with the reason
// in the last error when it cannot be found or its information file cannot
// be read (a merge must not work on a session it cannot describe).
BOOL QxCheckSessCanMerge(const SESS_MERGE_CHECK* check);
// The information record of session number of the destination's chain.
// 0, 0xA1000057 for a missing argument, or the lookup's or the file's code.
DWORD QxGetBackupDetails(BackupInfoRecord* record, const wchar_t* destination, DWORD number);

}  // extern "C"

// folder without one trailing separator, a backslash and "BackupInfo.XML".
std::wstring SessBackupInfoPath(const std::wstring& sessionFolder);
