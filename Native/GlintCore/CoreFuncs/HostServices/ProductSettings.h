// The engine's machine-wide settings: the product's registry values (install
// path, version, job id counter, crashed-job flags, control DWORDs, the
// force-full-backup flag), values of the small INI files in the installation's
// "Configuration" folder, and the path helpers most of CoreFuncs uses.
#pragma once

#include <string>

#include "CoreFuncsHostServices.h"
#include "Registry.h"
#include "WinTypes.h"

// HKLM "SOFTWARE\ZQ\ZQ Lumeno Nox\QxBackupDll": the key of the crashed-job flags.
inline constexpr const wchar_t* kQxBackupDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";

// folder (or, when null, the install path; ".\" when that cannot be read) +
// "\Configuration\" + file; a null file ends the path at "Configuration".
std::wstring GetConfigurationFilePath(const wchar_t* file, const wchar_t* folder);
// Appends a backslash unless the text is empty or ends with a separator.
void EnsureTrailingSlash(std::wstring& path);
// Removes one trailing backslash or slash.
void StripTrailingSlash(std::wstring& path);
// Creates the folder and its missing parents: 0 (also when it exists), 161 for
// a relative path, E_INVALIDARG for null, else the system's code.
DWORD CreateFullPath(const wchar_t* path);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::wstring GuidToBracedWStr(const GUID& guid);
// The install path into a string (the same rules as QxGetInstallPath, without
// its log lines); 0 or the error.
DWORD GetInstallPathString(std::wstring& path);

// ---- Services of the backup records subsystem ----------------------------------------------

// A registry key held together with an optional registry transaction.
struct CTransactedKeyHolder {
    HKEY hKey = nullptr;
    HTRANSACTION hTransaction = nullptr;
    CTransactedKeyHolder() = default;
    ~CTransactedKeyHolder() { Close(); }
    CTransactedKeyHolder(const CTransactedKeyHolder&) = delete;
    CTransactedKeyHolder& operator=(const CTransactedKeyHolder&) = delete;
    void Close() {
        if (hKey) RegCloseKey(hKey);
        hKey = nullptr;
    }
};
// Creates or opens HKLM\subKey with read and write access, inside the holder's
// transaction when it has one, and replaces the holder's key with it.
LSTATUS CreateTransactedKey(CTransactedKeyHolder& holder, const std::wstring& subKey);
// The path with one backslash appended unless it ends with one.
std::wstring AppendBackslash(const std::wstring& path);
