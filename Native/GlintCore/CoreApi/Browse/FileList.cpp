#include "Browse/FileList.h"
#include "Destinations/DestinationReach.h"

#include <new>

#include "Browse/FileAttrib.h"
#include "CoreApiMain.h"
#include "CoreApiRestPoints.h"
#include "CoreFuncsDestinations.h"
#include "CoreFuncsHostFacts.h"
#include "CoreFuncsHostServices.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Text.h"

namespace coreapi {

// Defined with the destination checks.
DWORD FolderWriteTest(const std::wstring& folder);
DWORD GetDestinationVolumeType(CModuleLog& log, const std::wstring& destination, uint32_t* type);

namespace {

bool IsServerRoot(const std::wstring& path) {
    if (path.size() < 3 || path[0] != L'\\' || path[1] != L'\\') return false;
    const size_t next = path.find(L'\\', 2);
    return next == std::wstring::npos || next == path.size() - 1;
}

std::wstring Component(const std::wstring& path, size_t start) {
    if (start >= path.size()) return {};
    const size_t end = path.find(L'\\', start);
    return path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

void FillEntry(const plat::DirEntry& e, const std::wstring& folder, FILE_LIST_ENTRY& entry) {
    entry.dwFileAttributes = e.info.attributes;
    entry.nFileSizeHigh = static_cast<uint32_t>(e.info.size >> 32);
    entry.nFileSizeLow = static_cast<uint32_t>(e.info.size);
    entry.ftCreationTime = e.info.creationTime;
    entry.ftLastAccessTime = e.info.lastAccessTime;
    entry.ftLastWriteTime = e.info.lastWriteTime;
    entry.strName = e.name;
    entry.strPath = folder;
}

}  // namespace

bool IsExcludedFolder(const std::wstring& folderPath, const std::vector<std::wstring>& excluded) {
    std::wstring p = folderPath;
    if (!p.empty() && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    p += L'\\';
    std::vector<std::wstring> candidates;
    if (p.size() > 1 && p[1] == L':') {
        candidates.push_back(Component(p, 3));
    } else if (p.size() >= 49 && p.rfind(L"\\\\?\\", 0) == 0) {
        candidates.push_back(Component(p, 49));
    } else if (p.size() > 2 && p[0] == L'\\' && p[1] == L'\\') {
        const size_t share = p.find(L'\\', 2);
        if (share != std::wstring::npos) {
            const std::wstring shareName = Component(p, share + 1);
            candidates.push_back(shareName);
            if (shareName.size() == 2 && shareName.find(L'$') != std::wstring::npos)
                candidates.push_back(Component(p, share + 1 + shareName.size() + 1));
        }
    }
    for (const auto& c : candidates)
        for (const auto& name : excluded)
            if (!c.empty() && plat::ToUpper(c) == plat::ToUpper(name)) return true;
    return false;
}

CFileList::CFileList() : excluded_{L"RECYCLER", L"$Recycle.bin", L"Recycled", L"System Volume Information"} {}

CFileList::~CFileList() { Close(); }

void CFileList::Release() { delete this; }

void CFileList::Close() {
    open_ = false;
    listing_.clear();
    next_ = 0;
}

DWORD CFileList::GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const NET_CONN_INFO* info) {
    return GetFileListEx(entries, kListFilesAndFolders, count, info);
}

DWORD CFileList::GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const std::wstring& folder) {
    return GetFileListEx(entries, kListFilesAndFolders, count, folder);
}

DWORD CFileList::GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                               const std::wstring& folder) {
    const wchar_t* fn = L"CFileList::GetFileListEx";
    if (!count) return ERROR_INVALID_PARAMETER;
    const uint32_t limit = *count;
    *count = 0;
    if (filter != kListFoldersOnly && filter != kListFilesOnly) filter = kListFilesAndFolders;
    if (folder.empty()) {
        if (!open_) {
            log_.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input strDir is invalid", fn);
            return ERROR_INVALID_PARAMETER;
        }
    } else {
        Close();
        current_.clear();
        if (!CheckFileFolderExist(folder)) {
            const DWORD rc = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
            log_.Log(kLogError, rc, L"%s: Input Directory[%s] doesn't exist", fn, folder.c_str());
            return rc;
        }
        CFileAttrib attrib;
        attrib.Initialize(folder.c_str(), FALSE);
        if (attrib.dwAttributes != 0xFFFFFFFFu && (attrib.dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (attrib.dwReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
                log_.Log(kLogWarning, 0,
                         L"CFileList::GetFileListEx : Symbolic link %s is not supported to expend in GUI. skip it.",
                         folder.c_str());
                return 0;
            }
            if (CFileAttrib::IsCircleReparse(folder.c_str())) {
                log_.Log(kLogWarning, 0,
                         L"CFileList::GetFileListEx : Mount point %s is expended in parent path. skip it.",
                         folder.c_str());
                return 0;
            }
        }
        std::wstring dir = folder;
        if (dir.size() > 1 && dir.back() == L'\\') dir.pop_back();
        std::vector<plat::DirEntry> listing;
        if (const DWORD rc = plat::Fs().List(folder, &listing)) {
            log_.Log(kLogError, rc, L"%s: FindFirstFileW[%s] failed", fn,
                     (AddTrailingBackslash(folder) + L"*").c_str());
            return 0;
        }
        current_ = dir;
        listing_ = std::move(listing);
        next_ = 0;
        open_ = true;
    }
    while (next_ < listing_.size()) {
        if (*count >= limit) return 0;
        const plat::DirEntry& e = listing_[next_++];
        if (e.name == L"." || e.name == L"..") continue;
        const bool isFolder = e.info.IsDirectory();
        // A name that holds a backslash cannot be part of a path here: it is
        // listed, and no path is ever built from it.
        const bool pathSafe = e.name.find(L'\\') == std::wstring::npos;
        const std::wstring path = current_ + L"\\" + e.name;
        if (isFolder && pathSafe && IsExcludedFolder(path, excluded_)) continue;
        if (filter == kListFoldersOnly && !isFolder) continue;
        if (filter == kListFilesOnly && isFolder) continue;
        FILE_LIST_ENTRY entry;
        FillEntry(e, current_, entry);
        if (isFolder) {
            if (pathSafe && FolderWriteTest(path) == 0)
                entry.dwFileAttributes &= ~FILE_ATTRIBUTE_READONLY;
            else
                entry.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
        }
        entries.push_back(std::move(entry));
        ++*count;
    }
    return 0;
}

DWORD CFileList::GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                               const NET_CONN_INFO* info) {
    const wchar_t* fn = L"CFileList::GetFileListEx";
    if (!info || !count) return ERROR_INVALID_PARAMETER;
    const std::wstring path = NetConnField(info->szDestPath);
    DriveTypeAndImpersonate(log_, fn, info);
    if (IsServerRoot(path)) {
        std::vector<std::wstring> shares;
        if (const DWORD rc = QxEnumNetworkShare(info, shares)) {
            log_.Log(kLogError, rc, L"%s: Cannot enumerate share source on [%s, %s]", fn, path.c_str(),
                     NetConnField(info->szUserName).c_str());
            return rc;
        }
        // The filter and the limit do not apply to shares; the count tells how
        // many were added, as for a folder.
        *count = 0;
        for (const std::wstring& remote : shares) {
            if (IsExcludedFolder(remote, excluded_)) continue;
            FILE_LIST_ENTRY entry;
            entry.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            const size_t slash = remote.rfind(L'\\');
            entry.strName = slash == std::wstring::npos ? remote : remote.substr(slash + 1);
            entry.strPath = path;
            entries.push_back(std::move(entry));
            ++*count;
        }
        return 0;
    }
    if (const DWORD rc = QxCheckDestAccess(info, 0)) {
        log_.Log(kLogError, rc, L"%s: Cannot access folder[%s]", fn, path.c_str());
        return rc;
    }
    return GetFileListEx(entries, filter, count, path);
}

BOOL CFileList::CheckFolderContainBackups(const std::wstring& folder) {
    IQorGlintDev* dev = nullptr;
    if (const DWORD rc = CreateIQorGlintDev(&dev)) {
        log_.Log(kLogError, rc, L"%s: Fail to CreateIQorGlintDev", L"CFileList::CheckFolderContainBackups");
        SetLastError(rc);
        return FALSE;
    }
    const BOOL holds = dev->IsBackupDev(folder.c_str());
    dev->Release();
    return holds;
}

BOOL CFileList::IsFolderInBackupDestination(const std::wstring& path) {
    if (CheckFolderContainBackups(path)) return TRUE;
    if (!CheckFileFolderExist(path)) return FALSE;
    for (size_t i = 0; i < path.size(); ++i)
        if ((path[i] == L'\\' || path[i] == L'/') && i > 0 && CheckFolderContainBackups(path.substr(0, i))) return TRUE;
    return FALSE;
}

DWORD CFileList::GetDestinationVolumeType(const std::wstring& destination, uint32_t* type) {
    return coreapi::GetDestinationVolumeType(log_, destination, type);
}

}  // namespace coreapi

extern "C" DWORD CreateIFileListHandler(IFileListHandler** out) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!out) return ERROR_INVALID_PARAMETER;
        *out = new (std::nothrow) coreapi::CFileList;
        return *out ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    });
}

extern "C" BOOL CheckFileFolderExist(const std::wstring& path) {
    return plat::GuardExport<BOOL>(coreapi::kCoreApiExports, FALSE, [&]() -> BOOL {
        std::wstring p = path;
        if (p.size() == 48 && p.rfind(L"\\\\?\\Volume", 0) == 0) p += L'\\';
        return ::GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
    });
}
