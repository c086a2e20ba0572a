#include "Helpers/BLIHelper.h"

#include <cwctype>

#include "Errors.h"
#include "Files.h"
#include "Log/LogStream.h"
#include "Registry.h"
#include "Text.h"
#include "Time.h"

namespace {

const wchar_t* const kQxBackupDllKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox\\QxBackupDll";

// Errors that another process holding the file causes, and that may clear
// while waiting; anything else is not retried.
bool IsTransient(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

bool Exists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS;
}

}  // namespace

DWORD BLIHelper::SafeMoveFile(const std::wstring& source, const std::wstring& target, const wchar_t* suffix,
                              DWORD tries, DWORD waitMs) {
    if (source.empty() || target.empty()) return ERROR_INVALID_PARAMETER;
    if (!Exists(source)) return Exists(target) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    if (Exists(target)) {
        const std::wstring aside = target + (suffix ? suffix : L"_ToMove");
        const DWORD rc = plat::Fs().Rename(target, aside, false);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Rename " << target << " to " << aside << " failed, Error code:" << rc;
            return rc;
        }
    }
    DWORD rc = ERROR_SUCCESS;
    for (DWORD attempt = 0; attempt < (tries == 0 ? 1 : tries); ++attempt) {
        rc = plat::Fs().Rename(source, target, false);
        if (rc == ERROR_SUCCESS) break;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Rename " << source << " to " << target << " failed, retry:" << attempt << ", Error code:" << rc;
        if (!IsTransient(rc)) break;
        ::Sleep(waitMs);
    }
    if (Exists(source) || !Exists(target)) return rc != ERROR_SUCCESS ? rc : ERROR_FILE_NOT_FOUND;
    // The new name must survive a power cut before callers act on it.
    const std::wstring fromFolder = plat::ParentPath(source);
    const std::wstring toFolder = plat::ParentPath(target);
    DWORD sync = plat::Fs().SyncDirectory(toFolder);
    if (sync == ERROR_SUCCESS && !plat::EqualsNoCase(fromFolder, toFolder)) sync = plat::Fs().SyncDirectory(fromFolder);
    if (sync != ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, sync, kLogInfo)
            << "Flush folder of " << target << " failed, Error code:" << sync;
    return sync;
}

DWORD BLIHelper::SafeDeleteFile(const std::wstring& path, DWORD tries, DWORD waitMs) {
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    plat::FileInfo info;
    DWORD rc = plat::Fs().GetInfo(path, &info);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc == ERROR_SUCCESS && info.IsDirectory()) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_ACCESS_DENIED, kLogInfo) << path << " is not a file, It is a folder";
        return ERROR_ACCESS_DENIED;
    }
    if (rc == ERROR_SUCCESS && (info.attributes & FILE_ATTRIBUTE_READONLY))
        // the delete below fails and says so if it stays read-only
        (void)plat::Fs().SetAttributes(path, info.attributes & ~FILE_ATTRIBUTE_READONLY);
    for (DWORD attempt = 0; attempt < (tries == 0 ? 1 : tries); ++attempt) {
        rc = plat::Fs().Delete(path);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) break;
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Delete file " << path << " failed, Error code:" << rc;
        if (!IsTransient(rc)) break;
        ::Sleep(waitMs);
    }
    if (!Exists(path)) return ERROR_SUCCESS;
    return rc != ERROR_SUCCESS ? rc : ERROR_ACCESS_DENIED;
}

bool BLIHelper::SessionNumberOfPath(const std::wstring& path, DWORD* session) {
    // Components of the form S + ten digits; the last one names the session.
    bool found = false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = path.size();
        const std::wstring part = path.substr(start, end - start);
        if (part.size() == 11 && (part[0] == L'S' || part[0] == L's')) {
            bool digits = true;
            unsigned long long value = 0;
            for (size_t i = 1; i < part.size(); ++i) {
                if (!std::iswdigit(part[i])) {
                    digits = false;
                    break;
                }
                value = value * 10 + static_cast<unsigned>(part[i] - L'0');
            }
            if (digits && value <= 0xFFFFFFFFull) {
                *session = static_cast<DWORD>(value);
                found = true;
            }
        }
        start = end + 1;
    }
    return found;
}

void BLIHelper::SetCorruptedSessionNumber(const std::wstring& imagePath) {
    DWORD session = 0;
    if (!SessionNumberOfPath(imagePath, &session)) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "No session number in " << imagePath;
        return;
    }
    plat::RegKey key;
    LSTATUS rc = key.Create(HKEY_LOCAL_MACHINE, kQxBackupDllKey, KEY_ALL_ACCESS);
    if (rc == ERROR_SUCCESS) rc = plat::RegSetDword(key.get(), L"CorruptedSessNumber", session);
    CLogStream(__FUNCTION__, __LINE__, static_cast<DWORD>(rc), kLogInfo)
        << "Set corrupted session number " << session << " of " << imagePath << ", result:" << static_cast<DWORD>(rc);
}
