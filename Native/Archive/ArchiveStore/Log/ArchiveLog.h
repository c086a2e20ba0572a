// The archive log: one UTF-16LE text log per process under the installation's
// Logs folder, "<prefix>-YYYYMMDD-HHMMSS_<number>_<pid>_<n>.log", rolled over
// to the next <n> after a fixed number of lines. Formats follow the Windows
// wide printf conventions (%s a wide string, %I64d a 64-bit value); they are
// converted, never handed to the C library's wide printf unchanged.
//
// Levels: 1 detail, 2 progress and expected refusals, 4 failures. A line is
// written when its level is at least the threshold (2 by default, at most 4).
// Any thread may log; Init and DeInit must not race other calls.
#pragma once

#include <cstdarg>
#include <string>

#include "ExportGuard.h"
#include "WinTypes.h"

namespace archive {

constexpr DWORD kLogDetail = 1;
constexpr DWORD kLogProgress = 2;
constexpr DWORD kLogInfo = 3;
constexpr DWORD kLogError = 4;

void ArchLogInit(const std::wstring& prefix, int number);
void ArchLogSetParameters(DWORD level, DWORD maxLines);
void ArchLogV(DWORD level, const wchar_t* format, va_list args);
void ArchLog(DWORD level, const wchar_t* format, ...);
void ArchLogDeInit();
// How the exports fail: an escaped exception is logged as a failure and
// becomes the export's failure value.
void LogArchiveEscape(const plat::ExportEscape& escape);
inline constexpr plat::ExportShell kArchiveExports{&LogArchiveEscape};
// The current file's path ("" when no file is open); for tests.
std::wstring ArchLogCurrentFile();

}  // namespace archive
