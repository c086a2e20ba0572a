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
#include "CoreFuncsSessions.h"
#include "WinTypes.h"

// BlockStore's session list.
inline constexpr const wchar_t* kSessListKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";
inline constexpr const wchar_t* kSessListValue = L"SessionList";

inline constexpr const wchar_t* kBackupInfoFileName = L"BackupInfo.XML";

// folder without one trailing separator, a backslash and "BackupInfo.XML".
std::wstring SessBackupInfoPath(const std::wstring& sessionFolder);
