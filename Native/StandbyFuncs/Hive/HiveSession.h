// The procedure every offline edit of a guest hive follows: the hive file
// must exist and be a plain file below the guest's Windows folder; the backup
// and restore privileges are enabled; the hive is loaded under
// HKEY_LOCAL_MACHINE with a prefix and a fresh GUID as its mount name; keys
// are opened as the mount name followed by their path. Leaving runs in
// reverse order: keys first (the caller's, declared after the session), then
// the hive is written back and unloaded, then the privileges are given up.
// Nothing written is rolled back when a later step fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "RegistryHive.h"
#include "TokenPrivilege.h"
#include "WinTypes.h"

inline constexpr const wchar_t* kMountPrefixHa = L"QorGlintHA.Temp.";
inline constexpr const wchar_t* kMountPrefixSoft = L"QorGlintHASoft.Temp.";
inline constexpr const wchar_t* kMountPrefixSoft2 = L"QorGlintHASoft.Temp2.";
inline constexpr const wchar_t* kMountPrefixSystem = L"QorGlintHASystem.Temp.";

// The log texts of the procedure's failures, one "%s" or "%u" each (null: not logged).
struct HiveLogTexts {
    const wchar_t* missingFile = nullptr;    // "%s": the hive file
    const wchar_t* backupFailed = nullptr;   // "%u": the code
    const wchar_t* restoreFailed = nullptr;  // "%u": the code
};

class HiveSession {
public:
    HiveSession() = default;
    HiveSession(const HiveSession&) = delete;
    HiveSession& operator=(const HiveSession&) = delete;

    // Steps 1 to 3 for hiveFile (a path below systemFolder). 10 when the file
    // does not exist; 5 when it or a folder on its way below the Windows
    // folder is a link; the privilege's code; the load's code.
    DWORD Open(const std::wstring& systemFolder, const std::wstring& relativeHive, const wchar_t* prefix,
               const HiveLogTexts& texts);
    const std::wstring& Mount() const { return mount_; }
    // The current control set's key name ("ControlSet001") from "\Select".
    DWORD ControlSet(std::wstring* name);
    // The path of the current control set's key ("\ControlSet001"), for Key().
    std::wstring ControlSetPath();
    // The key mount name + path (KEY_ALL_ACCESS: created when missing).
    std::unique_ptr<RegistryKey> Key(const std::wstring& path, bool openOnly = false);
    // Writes the hive back and unloads it; the result of writing it back.
    DWORD Close();

private:
    TokenPrivilege privileges_;
    std::unique_ptr<RegistryHiveLoader> loader_;
    std::wstring mount_;
};

// The guest's hive files, below the system folder.
inline constexpr const wchar_t* kSystemHive = L"\\system32\\config\\system";
inline constexpr const wchar_t* kSoftwareHive = L"\\system32\\config\\software";

// True when text is one key or file name: not empty, not "." or "..", no
// backslash or slash, no NUL.
bool IsOneName(const std::wstring& text);
// True when a caller's key path ("\a\b") names keys below the hive's root only.
bool IsKeyPathInside(const std::wstring& path);

// The service and driver entries of an injection (open Services or
// CriticalDeviceDatabase keys of a loaded hive).
DWORD AddRegistryService(RegistryKey* services, const wchar_t* imagePath, const std::vector<std::wstring>& dependencies,
                         const wchar_t* serviceName, DWORD wow64, const wchar_t* displayName, DWORD errorControl,
                         const wchar_t* accountName, DWORD start, DWORD type);
DWORD AddDriverRegistryService(RegistryKey* services, const wchar_t* serviceName, DWORD errorControl,
                               const wchar_t* group, DWORD start, DWORD tag, DWORD type, const wchar_t* imagePath);
DWORD AddCriticalDeviceEntry(RegistryKey* devices, const wchar_t* hardwareId, const wchar_t* serviceName,
                             const wchar_t* classGuid);
// Copies the files of source matching pattern into target (both folders);
// CopyFolderTree also its sub-folders, recursively. HRESULTs.
HRESULT CopyFolderFiles(const std::wstring& source, const std::wstring& target, const std::wstring& pattern);
HRESULT CopyFolderTree(const std::wstring& source, const std::wstring& target, const std::wstring& pattern);
