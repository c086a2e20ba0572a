#include "Hive/HiveSession.h"

#include <cstdio>
#include <cwchar>

#include "Errors.h"
#include "FileAccess.h"
#include "Files.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "Registry.h"
#include "Token.h"

namespace {

// True when some component of relative (below folder) is a symbolic link.
bool HasLinkBelow(const std::wstring& folder, const std::wstring& relative) {
    std::wstring path = folder;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) end = relative.size();
        if (end > start) {
            path += L"\\" + relative.substr(start, end - start);
            plat::FileInfo info;
            if (plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS &&
                (info.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool IsOneName(const std::wstring& text) {
    if (text.empty() || text == L"." || text == L"..") return false;
    return text.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos;
}

bool IsKeyPathInside(const std::wstring& path) {
    if (path.size() < 2 || path[0] != L'\\') return false;
    size_t start = 1;
    while (true) {
        size_t end = path.find(L'\\', start);
        std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!IsOneName(part)) return false;
        if (end == std::wstring::npos) return true;
        start = end + 1;
    }
}

DWORD HiveSession::Open(const std::wstring& systemFolder, const std::wstring& relativeHive, const wchar_t* prefix,
                        const HiveLogTexts& texts) {
    CModuleLog& log = GetModuleLog();
    std::wstring file = systemFolder + relativeHive;
    DWORD rc = plat::CheckAccess(file, kAccessExists);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_INVALID_PARAMETER) {
        if (texts.missingFile) log.Log(kLogError, ERROR_BAD_ENVIRONMENT, texts.missingFile, file.c_str());
        return ERROR_BAD_ENVIRONMENT;
    }
    // The guest's volume is foreign content: a link there must not carry the
    // edit to a file outside the guest's Windows folder.
    if (HasLinkBelow(systemFolder, relativeHive)) {
        log.Log(kLogError, ERROR_ACCESS_DENIED, L"the hive file %s is reached through a link, refused", file.c_str());
        return ERROR_ACCESS_DENIED;
    }
    rc = privileges_.EnablePrivilege(SE_BACKUP_NAME);
    if (rc != ERROR_SUCCESS) {
        if (texts.backupFailed) log.Log(kLogError, rc, texts.backupFailed, rc);
        return rc;
    }
    rc = privileges_.EnablePrivilege(SE_RESTORE_NAME);
    if (rc != ERROR_SUCCESS) {
        if (texts.restoreFailed) log.Log(kLogError, rc, texts.restoreFailed, rc);
        return rc;
    }
    mount_ = std::wstring(prefix) + GuidToString(CreateGuid());
    loader_ = std::make_unique<RegistryHiveLoader>(mount_, file, HKEY_LOCAL_MACHINE);
    rc = loader_->GetResult();
    if (rc != ERROR_SUCCESS) {
        log.Log(kLogError, rc, L"fail to load hive %s, rc = %u", file.c_str(), rc);
        loader_.reset();
    }
    return rc;
}

DWORD HiveSession::ControlSet(std::wstring* name) {
    RegistryKey select(HKEY_LOCAL_MACHINE, mount_ + L"\\Select", KEY_READ);
    DWORD current = 1;
    if (select.IsOpen()) (void)select.GetValue(L"Current", &current, 1);
    wchar_t buffer[32];
    (void)std::swprintf(buffer, 32, L"ControlSet%03u", current);
    *name = buffer;
    return ERROR_SUCCESS;
}

std::wstring HiveSession::ControlSetPath() {
    std::wstring name;
    (void)ControlSet(&name);
    return L"\\" + name;
}

std::unique_ptr<RegistryKey> HiveSession::Key(const std::wstring& path, bool openOnly) {
    return std::make_unique<RegistryKey>(HKEY_LOCAL_MACHINE, mount_ + path, KEY_ALL_ACCESS, openOnly);
}

DWORD HiveSession::Close() {
    if (!loader_) return ERROR_SUCCESS;
    DWORD rc = loader_->Unload();
    loader_.reset();
    if (rc != ERROR_SUCCESS) GetModuleLog().Log(kLogError, rc, L"fail to write the hive back, rc = %u", rc);
    return rc;
}
