// The archive store's flat exports (C linkage). None lets an exception out.
//
// Calling order: InitQxARCHLog before anything that logs; DeInitQxARCHLog last.
#pragma once

#include <cstdint>

#include "ArchiveStoreRecords.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)
extern "C" {
// Opens the archive log "<install>\Logs\<prefix>-<date>-<time>_<number>_<pid>_1.log";
// 1 always, also when the file could not be opened (nothing is logged then).
int32_t InitQxARCHLog(const wchar_t* prefix, int32_t number);
// Threshold (above 4 taken as 4) and lines per file.
void SetQxARCHLogParameters(uint32_t level, uint32_t maxLines);
// One line when level >= the threshold; Windows wide printf formats.
void QxARCHLog(uint32_t level, const wchar_t* format, ...);
void DeInitQxARCHLog();
}
#pragma GCC visibility pop
