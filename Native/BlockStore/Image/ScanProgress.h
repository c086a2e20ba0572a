// The hole scan's progress file ("<image>.prg"): exactly 8 bytes, the
// little-endian sector of the record whose gap the scan filed last, or all
// ones when no scan is under way. The reclaim scan resumes after that record;
// a merge files no freed slot past it as a hole, since the resumed scan
// would file that space once more.
//
// The file lies on the destination, where others may write: one that is not
// 8 bytes long holds no progress, and its open follows no link and neither
// opens a device nor waits on a FIFO (the files layer refuses both).
#pragma once

#include <string>

#include "Files.h"
#include "WinTypes.h"

// The progress value of a finished (or never started) scan.
constexpr ULONGLONG SCAN_PROGRESS_NONE = ~0ull;

// The value of an open progress file: SCAN_PROGRESS_NONE for a file that is
// not exactly 8 bytes long. 0 or the code of the failed read.
DWORD ReadScanProgress(plat::IFile& file, ULONGLONG* value);
// The same by path; a missing file is SCAN_PROGRESS_NONE. 0 or the code of
// the failed open (ERROR_CANT_ACCESS_FILE for a link, FIFO, socket or device)
// or read; *value is SCAN_PROGRESS_NONE then.
DWORD ReadScanProgressFile(const std::wstring& path, ULONGLONG* value);
// A value that names none of the first dataEndSectors sectors of the image
// (where its records lie) names no record: SCAN_PROGRESS_NONE, else the value.
ULONGLONG ScanProgressWithin(ULONGLONG value, ULONGLONG dataEndSectors);
