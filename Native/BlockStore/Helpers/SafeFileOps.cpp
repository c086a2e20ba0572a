// Folder removals and deletions of session files that retry, verify the
// result on disk and log who holds a locked file.
#include "Helpers/SafeFileOps.h"

#include <vector>

#include "Errors.h"
#include "FileHolders.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "NameMatch.h"
#include "Text.h"
#include "Time.h"

namespace {

constexpr DWORD kStillThere = 0xFFFFFFFF;

std::wstring WithoutOneTrailingSeparator(std::wstring path) {
    if (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return path;
}

bool IsMissing(DWORD rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

}  // namespace

DWORD BLIHelper::SafeRemoveDirectory(const std::wstring& folder, DWORD tries, DWORD waitMs) {
    if (folder.empty()) return ERROR_INVALID_PARAMETER;
    const std::wstring path = WithoutOneTrailingSeparator(folder);
    // 0 attempts still try once: a caller asking for a removal wants one.
    const DWORD attempts = tries == 0 ? 1 : tries;
    for (DWORD attempt = 0; attempt < attempts; ++attempt) {
        DWORD rc = plat::Fs().RemoveDirectory(path);
        if (IsMissing(rc)) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Delete folder " << path << " failed, Error code:" << rc;
            if (attempt + 1 < attempts) ::Sleep(waitMs);
        }
        plat::FileInfo info;
        const DWORD present = plat::Fs().GetInfo(path, &info);
        if (present != ERROR_SUCCESS) return IsMissing(present) ? ERROR_SUCCESS : present;
        if (rc == ERROR_SUCCESS)
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
                << "Call RemoveDirectory succeeded, but the folder " << path << " was not removed.";
    }
    CLogStream(__FUNCTION__, __LINE__, kStillThere, kLogInfo) << "Force change the return code to Error";
    return kStillThere;
}

DWORD BLIHelper::SafeDeleteFiles(const std::wstring& folder, BOOL descend, BOOL removeFolder, DWORD tries,
                                 DWORD waitMs) {
    if (folder.empty()) return ERROR_INVALID_PARAMETER;
    const std::wstring path = WithoutOneTrailingSeparator(folder);
    if (path.empty()) return ERROR_INVALID_PARAMETER;
    plat::FileInfo info;
    if (plat::Fs().GetInfo(path, &info) != ERROR_SUCCESS) return ERROR_SUCCESS;
    std::vector<plat::DirEntry> entries;
    const DWORD listRc = plat::Fs().List(path, &entries);
    if (listRc != ERROR_SUCCESS && !IsMissing(listRc)) {
        CLogStream(__FUNCTION__, __LINE__, listRc, kLogInfo) << "FindFirstFile " << path << "\\*"
                                                             << "failed, Error code:" << listRc;
        return listRc;
    }
    for (const auto& entry : entries) {
        const std::wstring child = path + L"\\" + entry.name;
        if (entry.info.IsDirectory()) {
            if (!descend) continue;
            const DWORD rc = SafeDeleteFiles(child, descend, removeFolder, tries, waitMs);
            if (rc != ERROR_SUCCESS) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "Delete all file from " << child << " failed, Error code:" << rc;
                return rc;
            }
            continue;
        }
        const DWORD rc = SafeDeleteFile(child, tries, waitMs);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Delete file " << child << " failed, Error code:" << rc;
            return rc;
        }
        CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "Deleted file " << child;
    }
    if (!removeFolder) return ERROR_SUCCESS;
    const DWORD rc = SafeRemoveDirectory(path, tries, waitMs);
    if (rc == ERROR_SUCCESS)
        CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "Removded folder " << path;
    else
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "Delete folder " << path << " failed, Error code:" << rc;
    return rc;
}

DWORD BLIHelper::DeleteFileByPattern(const std::wstring& folder, const std::wstring& pattern) {
    // A pattern with a separator would reach outside the folder.
    if (folder.empty() || pattern.empty() || pattern.find_first_of(L"\\/") != std::wstring::npos)
        return ERROR_INVALID_PARAMETER;
    const std::wstring base = folder.back() == L'\\' ? folder : folder + L"\\";
    CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "_DeleteFileByPattern: " << base << pattern;
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(base, &entries) != ERROR_SUCCESS) return ERROR_SUCCESS;
    for (const auto& entry : entries) {
        if (!MatchesSearchPattern(entry.name, pattern)) continue;
        const std::wstring path = base + entry.name;
        const DWORD rc = entry.info.IsDirectory() ? ERROR_ACCESS_DENIED : plat::Fs().Delete(path);
        if (rc != ERROR_SUCCESS && !IsMissing(rc)) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "_DeleteFileByPattern, delete failed, file = " << path << ", rc = " << rc;
            return rc;
        }
    }
    return ERROR_SUCCESS;
}

std::wstring FileHandleListing(const std::wstring& path) {
    std::vector<plat::FileHolder> holders;
    const DWORD rc = plat::ListFileHolders(path, &holders);
    if (rc != ERROR_SUCCESS) return plat::Format(L"Listing holders of %s failed, Error code:%u\n", path.c_str(), rc);
    std::wstring text = plat::Format(L"Holders of %s: %u\n", path.c_str(), static_cast<unsigned>(holders.size()));
    for (const auto& h : holders)
        text += plat::Format(L"Process name:%s, Pid:%u, Process full name:%s\n", h.name.c_str(), h.pid,
                             h.imagePath.c_str());
    return text;
}

DWORD DumpFileHandle(const std::wstring& path) {
    std::vector<plat::FileHolder> holders;
    const DWORD rc = plat::ListFileHolders(path, &holders);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo) << "RmGetList failed, Error code:" << rc;
        return rc;
    }
    CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo)
        << "There are " << static_cast<DWORD>(holders.size()) << " process infos.";
    for (const auto& h : holders) {
        CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Process name:" << h.name << ", Pid:" << h.pid;
        if (h.imagePath.empty())
            CLogStream(__FUNCTION__, __LINE__, ERROR_ACCESS_DENIED, kLogInfo)
                << "QueryFullProcessImageName failed, Error code:" << ERROR_ACCESS_DENIED;
        else
            CLogStream(__FUNCTION__, __LINE__, 0, kLogInfo) << "Process full name:" << h.imagePath;
    }
    return ERROR_SUCCESS;
}
