// Environment strings with %NAME% references (ExpandEnvironmentStringsW,
// ExpandEnvironmentStringsForUserW).
//
// The system's own environment (what a program started for no user sees)
// names the Windows folders: SystemRoot and windir "C:\Windows", SystemDrive
// "C:", TEMP and TMP "C:\Windows\Temp", ProgramFiles "C:\Program Files",
// ProgramFiles(x86) "C:\Program Files (x86)". A user's environment is the
// process's own, where TEMP and TMP fall back to the host's temporary folder
// (TMPDIR, else /tmp) and the system names fill what it lacks.
#pragma once

#include <string>

#include "Handle.h"
#include "WinTypes.h"

namespace plat {

// Every %NAME% (compared without case) replaced by its value; a name that is
// not set, and a lone %, stay as written.
std::wstring ExpandEnvironment(const std::wstring& text, bool systemOnly);

// The running user's temporary folder, as GetTempPathW looks for it: TMP,
// else TEMP, else the host's temporary folder (TMPDIR, else /tmp); a name set
// to an empty text counts as not set.
std::wstring UserTempFolder();

}  // namespace plat

// The length of the expansion including its NUL; when that is more than
// size, nothing is written. 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(const wchar_t* source, wchar_t* destination, DWORD size);
// token null: the system's environment; else the user's (this process's).
// FALSE with ERROR_INSUFFICIENT_BUFFER when the expansion and its NUL do not fit.
BOOL ExpandEnvironmentStringsForUserW(HANDLE token, const wchar_t* source, wchar_t* destination, DWORD size);
