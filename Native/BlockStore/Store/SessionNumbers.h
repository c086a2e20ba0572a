// Session numbers and disk lookups over the index files of a destination
// chain (the folders BLIHelper::GetAllBackupDestinations gives for a root);
// the exports GetNewSessionNumber, FindSessNumOfParentDisk, GetVDiskName and
// BlockStoreIsFullSess are declared in BlockStoreExports.h.
// No state, no locks; safe on any thread, also while a backup writes.
#pragma once

#include <string>

#include "BlockStoreExports.h"
#include "WinTypes.h"

// Takes a new session number for a backup on root and reserves it: the index
// file root\Index\S%010u.idx is created exclusively (it appears whole, with
// baseFolder + "\" + the session name as its content, or not at all), so two
// backups on one destination, in any processes, never get the same number.
// baseFolder is the relative base of the session folder ("VStore" when empty);
// the write stream's first command may rewrite the content with
// BLIHelper::SetSessionFolder. 0 and *session; ERROR_INVALID_PARAMETER for an
// empty root or a base that is not a contained relative path; the chain's or
// the file system's error otherwise (*session untouched).
DWORD ReserveNewSessionNumber(const std::wstring& root, const std::wstring& baseFolder, DWORD* session);

// The parent of an incremental disk: the highest session of the chain of root
// whose folder holds disk in either format, with the image's real path (the
// name as it is on disk, .Nox or .VHD). 0 with *session and *diskPath; 0 with
// *session = 0 and an empty path when no session holds it; 0xFFFFFFFF when
// the chain cannot be read.
DWORD FindParentDisk(const std::wstring& root, DWORD disk, DWORD* session, std::wstring* diskPath);
