// Session paths: the folder of a destination chain that holds a session, the
// session's data, catalog, index, Exchange binaries and granular catalog
// folders, the parsing of session and granular catalog paths, and the lookup
// of a sub-session (one backed-up volume) from a path on that volume.
//
// Every export returns 0, 0x80070057 (E_INVALIDARG) for a missing argument,
// 0xFFFFFFFE when a sub-session is not found, else the failing step's code;
// "out" is assigned only on success. No state is kept between calls.
#pragma once

#include <string>

#include "CoreFuncsSessions.h"
#include "Handle.h"
#include "ModuleLog.h"
#include "WinTypes.h"


// The join rule of built session paths: root, one backslash unless the root
// already ends with one ("\" alone for an empty root), then rel.
std::wstring SessPathJoin(const std::wstring& root, const std::wstring& rel);

// True when mountPoint (one backslash appended unless it ends with one) is a
// prefix of path, compared without case: a mount point matches only where a
// path component starts, never in the middle of a path ("X:\mnt\C:\f" does not
// lie on "C:\").
bool PathIsUnderMountPoint(const std::wstring& path, const std::wstring& mountPoint);

// Module-log helper of the CoreFuncs classes whose first member is their log:
// formats into 1024 characters and hands the text to log->LogText; nothing
// when log is null. Note the order: the code comes before the level.
void CoreLog(CModuleLog* log, DWORD errorCode, DWORD level, const wchar_t* format, ...);
