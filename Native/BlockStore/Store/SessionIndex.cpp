// The index files of sessions: where each session's folder lies on the
// destinations of a chain.
#include <memory>
#include <vector>

#include "BlockIo/DriveType.h"
#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Helpers/SessionLayout.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

std::wstring IndexFolderOf(const std::wstring& root) { return WithTrailingBackslash(root) + L"Index"; }

// Opens path for reading (read and write sharing, existing file).
DWORD OpenIndex(const std::wstring& path, std::unique_ptr<plat::IFile>* file) {
    return plat::Fs().Open(path, plat::OpenMode::Read(), file);
}

// The link files of a session folder say whose folder it is: each names its
// parent, an older session, and its child, a newer one. A link that names this
// session or a newer one as its parent, or this session or an older one as
// its child, shows the folder to be another session's (an index file copied
// or planted to hand out that session's data). Link files that cannot be read
// are left to their readers, which report them.
bool LinksFitSession(const std::wstring& folder, DWORD session, std::wstring* why) {
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(folder, &entries) != ERROR_SUCCESS) return true;  // its readers say why
    for (const plat::DirEntry& e : entries) {
        if (e.info.IsDirectory() || e.name.size() < 4 ||
            !plat::EqualsNoCase(std::wstring_view(e.name).substr(e.name.size() - 4), L".mta"))
            continue;
        const std::wstring path = WithTrailingBackslash(folder) + e.name;
        std::unique_ptr<plat::IFile> file;
        VHD_META_RECORD record{};
        if (OpenIndex(path, &file) != ERROR_SUCCESS ||
            plat::ReadExact(*file, 0, &record, sizeof(record)) != ERROR_SUCCESS)
            continue;
        const bool parentFits = record.parentSession < session;
        const bool childFits = record.childSession == 0 || record.childSession > session;
        if (parentFits && childFits) continue;
        *why = plat::Format(L"its link file %s names session %u as parent and %u as child", e.name.c_str(),
                            record.parentSession, record.childSession);
        return false;
    }
    return true;
}

// An index file that is absent or held elsewhere: the next place is looked at.
bool CannotOpen(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_SHARING_VIOLATION ||
           rc == ERROR_ACCESS_DENIED;
}

}  // namespace

DWORD ReadSessionIndexFile(const std::wstring& indexPath, std::wstring* relative) {
    std::unique_ptr<plat::IFile> file;
    DWORD rc = OpenIndex(indexPath, &file);
    if (rc != ERROR_SUCCESS) return rc;
    uint64_t size = 0;
    rc = file->GetSize(&size);
    if (rc != ERROR_SUCCESS) return rc;
    if (size > kMaxIndexFileBytes) return ERROR_INVALID_DATA;
    char bytes[kMaxIndexFileBytes];
    size_t done = 0;
    rc = file->ReadAt(0, bytes, static_cast<size_t>(size), &done);
    if (rc != ERROR_SUCCESS) return rc;
    if (done < size) return ERROR_HANDLE_EOF;
    std::wstring text = plat::FromUtf16LeBytes(bytes, static_cast<size_t>(size) & ~size_t{1});
    const size_t zero = text.find(L'\0');
    if (zero != std::wstring::npos) text.resize(zero);
    // The content becomes a path under the destination: it must stay there.
    if (!text.empty() && !plat::IsContainedRelativePath(text)) return ERROR_INVALID_DATA;
    // And it names the folder of the session the file is named after
    // ("Index\S0000000004.idx" -> "...\S0000000004"): an index file copied
    // from another session would hand out that session's data.
    const std::wstring fileName = plat::FileNamePart(indexPath);
    const std::wstring session = fileName.substr(0, fileName.find(L'.'));
    std::wstring last = text;
    while (!last.empty() && (last.back() == L'\\' || last.back() == L'/')) last.pop_back();
    if (!plat::EqualsNoCase(plat::FileNamePart(last), session)) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_DATA, kLogInfo)
            << "The index file [" << indexPath << "] names the folder [" << text << "], not one of session " << session
            << ".";
        return ERROR_INVALID_DATA;
    }
    *relative = std::move(text);
    return ERROR_SUCCESS;
}

void BLIHelper::GetSessionIndexPath(const std::wstring& root, DWORD session, std::wstring& path, int step) {
    if (root.empty()) return;
    std::wstring out = WithTrailingBackslash(root);
    out += step < 1 ? L"Index\\" : L"ToPurge\\";
    out += SessionName(session);
    out += step == 1 ? L".idx_step1" : step == 2 ? L".idx_step2" : L".idx";
    path = std::move(out);
}

BOOL BLIHelper::GetSessionFolder(const std::wstring& root, DWORD session, std::wstring& folder, BOOL searchPurge,
                                 std::wstring* shortReadIndex) {
    return FindSessionFolder(root, session, searchPurge ? kInIndexOrPurge : kInIndex, folder, nullptr, shortReadIndex);
}

BOOL BLIHelper::FindSessionFolder(const std::wstring& root, DWORD session, DWORD places, std::wstring& folder,
                                  std::wstring* destinationOut, std::wstring* shortReadIndex) {
    CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "Parameters: " << root << ", " << session << ", " << places;
    if (session == 0) return FALSE;
    std::vector<std::wstring> chain;
    const DWORD chainRc = GetAllBackupDestinations(root, chain);
    if (chainRc != ERROR_SUCCESS || chain.empty()) {
        CLogStream(__FUNCTION__, __LINE__, chainRc, kLogInfo)
            << "QxGetAllBackupDestinations failed, Error code:" << chainRc;
        return FALSE;
    }
    for (const std::wstring& destination : chain) {
        if (destination.empty()) break;
        CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "   Destination:" << destination;
        std::vector<std::wstring> candidates;
        if (places & kInIndex) {
            candidates.emplace_back();
            GetSessionIndexPath(destination, session, candidates.back(), 0);
        }
        if (places & kInPurge) {
            for (int step : {1, 2}) {
                candidates.emplace_back();
                GetSessionIndexPath(destination, session, candidates.back(), step);
            }
        }
        for (const std::wstring& path : candidates) {
            std::wstring relative;
            const DWORD rc = ReadSessionIndexFile(path, &relative);
            if (CannotOpen(rc)) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogDetail)
                    << "Cannot open [" << path << "], LastErrorCode=" << rc;
                continue;
            }
            // The first index file found decides, whether or not it reads.
            if (rc == ERROR_INVALID_DATA) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "BLIHelper::GetSessionFolder: idx file is invalid. [" << path << "]";
                return FALSE;
            }
            if (rc != ERROR_SUCCESS) {
                CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                    << "BLIHelper::GetSessionFolder: ReadFile failed. [" << path << "]";
                if (shortReadIndex) *shortReadIndex = path;
                return FALSE;
            }
            const std::wstring found = WithTrailingBackslash(destination) + relative;
            std::wstring why;
            if (!LinksFitSession(found, session, &why)) {
                CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_DATA, kLogInfo)
                    << "BLIHelper::GetSessionFolder: the folder [" << found << "] that [" << path
                    << "] names is not session " << session << "'s: " << why << ".";
                return FALSE;
            }
            folder = found;
            if (destinationOut) *destinationOut = destination;
            return TRUE;
        }
    }
    CLogStream(__FUNCTION__, __LINE__, ERROR_FILE_NOT_FOUND, kLogInfo)
        << "Cannot find target session in all destinations.";
    return FALSE;
}

BOOL BLIHelper::SetSessionFolder(const std::wstring& root, DWORD session, const std::wstring& relativeFolder) {
    if (root.empty() || relativeFolder.size() > kMaxIndexFileBytes / 2 ||
        !plat::IsContainedRelativePath(relativeFolder)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // it may exist; the write below fails and says so when it is missing
    (void)plat::Fs().CreateDirectory(IndexFolderOf(root));
    std::wstring path;
    GetSessionIndexPath(root, session, path, 0);
    const std::string bytes = plat::ToUtf16LeBytes(relativeFolder);
    const DWORD rc = plat::WriteFileAtomic(path, bytes);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "BLIHelper::SetSessionFolder: WriteFile failed. [" << path << "] err=" << rc;
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

DWORD BLIHelper::GetSessionRelativePath(const std::wstring& root, DWORD session, std::wstring& relative) {
    const std::wstring base = WithTrailingBackslash(root, true);
    std::wstring path = base + plat::Format(L"%s\\S%010u%s", L"Index", session, L".idx");
    std::wstring text;
    DWORD rc = ReadSessionIndexFile(path, &text);
    if (CannotOpen(rc)) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogDetail) << "Open " << path << " failed, Error code:" << rc;
        path = base + plat::Format(L"%s\\S%010u%s", L"ToPurge", session, L".idx_step1");
        rc = ReadSessionIndexFile(path, &text);
    }
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Read idx content failed from [" << path << "], Error code:" << rc;
        return rc;
    }
    // As for a lookup of the folder: an index file that names another
    // session's folder is not taken.
    std::wstring why;
    if (!LinksFitSession(base + text, session, &why)) {
        CLogStream(__FUNCTION__, __LINE__, ERROR_INVALID_DATA, kLogInfo)
            << "the folder [" << base << text << "] that [" << path << "] names is not session " << session
            << "'s: " << why << ".";
        return ERROR_INVALID_DATA;
    }
    relative = std::move(text);
    return ERROR_SUCCESS;
}

DWORD BLIHelper::GetDestType(const std::wstring& path) {
    std::wstring folder = path.substr(0, std::min<size_t>(path.size(), 259));
    const size_t sep = folder.rfind(L'\\');
    if (sep != std::wstring::npos) folder.resize(sep);
    const UINT type = GetDriveTypeOfPath(folder);
    CLogStream(__FUNCTION__, __LINE__, 0, kLogDetail) << "File: " << folder << ", Type: " << type;
    if (type == 2) return 1;  // DRIVE_REMOVABLE
    if (type == 4) return 2;  // DRIVE_REMOTE
    return 0;
}
