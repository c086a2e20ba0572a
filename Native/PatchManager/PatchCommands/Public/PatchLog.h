// The update log (Updates.Log in the product's Logs folder, UTF-16LE with a
// byte-order mark, CR LF lines of time, level tag and message) and the error
// state the host and the plug-ins set.
//
// Levels: 0 critical "[C]", 1 error "[E]", 2 warning "[W]", 3 information
// "[I]", 4 debug "[D]", any other "[U]". [DEBUG] DebugLevel and LogFileSize
// of the settings file are read on every call. A log over the size limit is
// renamed to Updates_<n>.log, never over an existing file. The log is shared
// by the threads of a process (under g_CriticalSection) and by processes
// (under a lock file beside it).
#pragma once

#include "WinTypes.h"

#pragma GCC visibility push(default)

extern "C" {

// Formats like swprintf with the Windows conventions (%s a wide string) and
// appends one line when level is at most DebugLevel. Never fails visibly.
void WriteDebugMessages(DWORD level, const wchar_t* format, ...);
// Takes one argument and does nothing.
void LogFile(const wchar_t* text);

}  // extern "C"

// home + "Logs\Updates.Log"; 0 without a home; a null out answers 1.
int GetNPMLogPath(wchar_t* out);
void KroGetLastError(DWORD* code);
void KroSetLastError(DWORD code);
void SetLastCommandBaseError(DWORD code);
// The oldest and the newest code of the command error stack (0 when empty).
void GetFirstCommandBaseError(DWORD* code);
void GetLastCommandBaseError(DWORD* code);

#pragma GCC visibility pop
