// The update manager's folders, settings file and installed versions. Path
// buffers hold 260 wide characters (at most 259 and the terminator); the
// int answers are 1 for success and 0 for failure unless said otherwise.
// Nothing is cached: every call reads the registry and the files anew.
#pragma once

#include <string>

#include "WinTypes.h"

#pragma GCC visibility push(default)

// The update manager folder: the running program's folder, with its trailing
// separator. 0 when the program's path is unknown or does not fit.
int GetKROPath(wchar_t* out);
// The same, with its debug lines.
void GetExecutingModulePath(wchar_t* out);
// The product home (registry value Path); 0 with out empty when unknown.
int GetNoxHomePath(wchar_t* out);
// The same through a key opened for reading and writing: 0 found, 2 not.
DWORD GetVantorHomePath(std::wstring& out);
// The update manager folder + "PMSettings.INI" into out; 1 when the file
// exists, 0 when not (out keeps the path) or when nothing could be written.
int GetKROSettingsINIPath(wchar_t* out);
// home + "\Update Manager\" + "\QorApp\" + "PMSettings.INI"; 0 without a home.
int GetKROSettingsINIPath2(std::wstring& out);
// [DownloadServer] Protocol (at most 9 characters) into a 10-character out.
int GetProtocolSelected(wchar_t* out);
// The installed update version of an application, chosen by the product
// text; 0 when unknown.
long GetInstalledPatchVersion(const std::wstring& product);
// The installed update version of the update manager itself.
long GetInstalledPatchVersion();
DWORD IsManagedByVantor();
DWORD SetManagedByVantor(DWORD value);
// ProgramFilesDir with one trailing backslash; *size is the byte size offered
// (at most 520).
int GetProgramFilesDir(wchar_t* out, DWORD* size);
// Removes the trailing backslashes; answers 0.
int TrimTailBackSlash(std::wstring& s);
// Exactly one trailing backslash; answers 1.
int AppendBackSlash(std::wstring& s);

#pragma GCC visibility pop
