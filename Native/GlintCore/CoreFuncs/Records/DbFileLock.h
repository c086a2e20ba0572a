// The machine-wide lock of one database file of a folder (a destination's
// "BackupInfoDB.xml" or "ARchiveInfoDB.xml"). Every read-modify-write of such
// a file holds it from the read to the atomic replacement, so that two
// processes updating one database never lose each other's change.
#pragma once

#include <string>

#include "Records/HistoryFiles.h"
#include "WinTypes.h"

namespace records {

// The lock's name: the file name and a digest of the folder as the files
// layer maps it (case, separators and a trailing separator do not matter).
std::wstring DbFileLockName(const std::wstring& folder, const std::wstring& fileName);

// Takes the lock of folder's fileName into lock (held until lock is
// destroyed; the same thread may take it again). 0 or the error.
DWORD LockDbFile(ScopedNamedLock& lock, const std::wstring& folder, const std::wstring& fileName);

}  // namespace records
