// Offline registry hives: a hive file loaded under a mount name below a root
// key (RegistryHiveLoader), keys inside it (RegistryKey) addressed as the
// mount name followed by their path in the hive, and fresh GUID texts for
// mount names (CreateGuid, GuidToString).
//
// A hive is read and changed in memory through hivex and written back when
// its loader is destroyed: into a private file first, then over the hive
// file as a whole (a temporary file beside it, flushed and renamed), so the
// file holds the old or the new hive, never a torn one. A hive file that
// does not parse is refused (kErrorBadDb) and never written; so is a hive in
// which an inconsistency turns up while it is loaded. One process loads a
// hive file under one name at a time; a second load of the same file, in this
// process or another, is refused with ERROR_SHARING_VIOLATION while the
// first is loaded.
//
// Key paths are split at backslashes and every component is taken as a name:
// empty, "." and ".." components are refused (ERROR_INVALID_PARAMETER), so a
// path never leaves the hive it starts in. Names compare without case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Registry.h"
#include "WinTypes.h"

#pragma GCC visibility push(default)

// RegLoadKey's answer for a file that is not a valid hive (ERROR_BADDB).
constexpr DWORD kErrorBadDb = 1009;

struct LoadedHive;

class RegistryHiveLoader {
public:
    // Loads hiveFile (a Windows or host path) under root\mountName; see GetResult.
    RegistryHiveLoader(const std::wstring& mountName, const std::wstring& hiveFile, HKEY root);
    // Writes the hive back when it was changed and is sound, then unloads it.
    ~RegistryHiveLoader();
    RegistryHiveLoader(const RegistryHiveLoader&) = delete;
    RegistryHiveLoader& operator=(const RegistryHiveLoader&) = delete;

    // 0 when loaded; ERROR_INVALID_PARAMETER for a mount name that is not one
    // component or a root other than HKEY_LOCAL_MACHINE or HKEY_USERS;
    // ERROR_ALREADY_EXISTS when the name is in use; the file's open error
    // (ERROR_CANT_ACCESS_FILE for a link); ERROR_SHARING_VIOLATION; kErrorBadDb.
    DWORD GetResult() const { return result_; }
    HKEY GetHiveKey() const { return root_; }
    const std::wstring& GetHiveName() const { return name_; }
    // The result of writing the hive back (0 also when nothing changed); set
    // by Unload, which the destructor calls.
    DWORD Unload();

private:
    std::wstring name_;
    HKEY root_;
    DWORD result_ = ERROR_SUCCESS;
    std::shared_ptr<LoadedHive> hive_;
};

class RegistryKey {
public:
    // Opens root\path (RegCreateKeyEx): with an access that may create
    // sub-keys (KEY_CREATE_SUB_KEY, part of KEY_ALL_ACCESS) missing keys on
    // the way are created, unless openOnly is set (RegOpenKeyEx).
    // IsOpen/GetResult tell how it went.
    RegistryKey(HKEY root, const std::wstring& path, DWORD access, bool openOnly = false);
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    bool IsOpen() const;
    DWORD GetResult() const { return result_; }
    void Close();

    // A DWORD value; the default (and 0) when it is missing.
    DWORD GetValue(const std::wstring& name, DWORD* value, DWORD defaultValue);
    // A text value (REG_SZ or REG_EXPAND_SZ); the default (and 0) when it is missing.
    DWORD GetValue(const std::wstring& name, std::wstring* value, const std::wstring& defaultValue);
    // Raw data and type of a value; ERROR_FILE_NOT_FOUND when missing.
    DWORD GetRawValue(const std::wstring& name, std::string* data, DWORD* type);
    DWORD SetValue(const std::wstring& name, DWORD value);
    DWORD SetValue(const std::wstring& name, const std::wstring& value, bool expandable = false);
    DWORD SetValue(const std::wstring& name, const std::vector<std::wstring>& values);
    DWORD SetRawValue(const std::wstring& name, DWORD type, const void* data, size_t length);
    // The value names in their stored order.
    DWORD EnumValueNames(std::vector<std::wstring>* names);

    bool IsExist(const std::wstring& name, DWORD access);
    DWORD GetSubItem(const std::wstring& name, DWORD access, std::unique_ptr<RegistryKey>* key);
    DWORD CreateSubItem(const std::wstring& name, DWORD access, std::unique_ptr<RegistryKey>* key);

private:
    RegistryKey() = default;
    DWORD Resolve(const std::wstring& path, bool create);
    // GetSubItem, and with create CreateSubItem.
    DWORD OpenSubItem(const std::wstring& name, bool create, std::unique_ptr<RegistryKey>* key);

    std::shared_ptr<LoadedHive> hive_;
    size_t node_ = 0;
    DWORD result_ = ERROR_INVALID_HANDLE;
};

// A fresh random GUID and its text: upper case in braces,
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
GUID CreateGuid();
std::wstring GuidToString(const GUID& guid);

#pragma GCC visibility pop
