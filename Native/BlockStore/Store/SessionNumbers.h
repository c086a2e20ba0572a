// Session numbers and disk lookups over the index files of a destination
// chain (the folders BLIHelper::GetAllBackupDestinations gives for a root).
// No state, no locks; safe on any thread, also while a backup writes.
#pragma once

#include <string>

#include "WinTypes.h"

extern "C" {
// The highest session number of any Index\*.idx of the chain plus 1 (1 when
// there is none); 0xFFFFFFFF when the chain cannot be read or the numbers are
// used up. A number only read here is not reserved: a new session takes its
// number with ReserveNewSessionNumber.
DWORD GetNewSessionNumber(const wchar_t* root);
// The highest session whose folder (found from its index file's content)
// holds the disk's image in either format (disk%010u.Nox or .VHD); 0 when none
// does; 0xFFFFFFFF when the chain cannot be read.
DWORD FindSessNumOfParentDisk(const wchar_t* root, DWORD disk);
// The path of a session's disk image into buffer (size in characters, with
// the terminator): disk%010u.Nox, or the .VHD form when only that exists
// (disk 0 is never looked at). 0 when the session folder was found (the path
// is returned whether or not the file exists); 1 when it was not;
// ERROR_INVALID_PARAMETER for a null root or buffer or a size below 1;
// ERROR_INSUFFICIENT_BUFFER when the path does not fit (buffer untouched).
DWORD GetVDiskName(const wchar_t* root, DWORD session, DWORD disk, wchar_t* buffer, INT size);
// *isFull (one byte) = TRUE when no link file (*.mta) of the session folder
// (ending in a backslash) names a parent session. 0; 0x80070057 for a null
// folder or flag; 0xF0000002 when a link file cannot be opened (flag untouched).
DWORD BlockStoreIsFullSess(BYTE* isFull, const wchar_t* sessionFolder);
}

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
