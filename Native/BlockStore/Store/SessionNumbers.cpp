// Session numbers and disk lookups over the index files of a destination chain.
#include "Store/SessionNumbers.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Errors.h"
#include "Files.h"
#include "Helpers/BLIHelper.h"
#include "Log/LogStream.h"
#include "Process.h"
#include "Store/BlockStoreBase.h"
#include "Helpers/SessionLayout.h"
#include "Store/VHDMetaFile.h"
#include "Text.h"

namespace {

constexpr DWORD kNoNumber = 0xFFFFFFFF;
// A reservation that loses a race scans again; this bounds a pathological run.
constexpr int kReserveAttempts = 1000;

bool EndsWithNoCase(const std::wstring& name, const wchar_t* suffix) {
    const size_t n = std::wcslen(suffix);
    return name.size() >= n && plat::EqualsNoCase(std::wstring_view(name).substr(name.size() - n), suffix);
}

// The index files (names ending in ".idx") of one destination. A missing
// Index folder holds none; any other listing failure is an error.
DWORD ListIndexFiles(const std::wstring& destination, std::vector<std::wstring>* names) {
    std::vector<plat::DirEntry> entries;
    const DWORD rc = plat::Fs().List(WithTrailingBackslash(destination) + L"Index", &entries);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    for (const auto& e : entries)
        if (!e.info.IsDirectory() && EndsWithNoCase(e.name, L".idx")) names->push_back(e.name);
    return ERROR_SUCCESS;
}

// "S%010u" at the start of text (case ignored); 0 when it does not scan.
DWORD ScanSessionName(const std::wstring& text) {
    DWORD number = 0;
    // The parser reads the component before the last backslash.
    if (GetSessionNumberByFullPath(L"x\\" + text.substr(0, text.find_first_of(L"\\/")) + L"\\", &number) != 1) return 0;
    return number;
}

// The chain of root, walked up to its first empty folder.
DWORD ChainOf(const std::wstring& root, std::vector<std::wstring>* chain) {
    const DWORD rc = BLIHelper::GetAllBackupDestinations(root, *chain);
    if (rc != ERROR_SUCCESS) return rc;
    const auto empty =
        std::find_if(chain->begin(), chain->end(), [](const std::wstring& f) { return f.empty() || f == L"\\"; });
    chain->erase(empty, chain->end());
    return ERROR_SUCCESS;
}

// The highest session number of the chain's index files, and the index file
// that holds it (when highestFile is not null).
DWORD HighestSessionNumber(const std::wstring& root, DWORD* highest, std::wstring* highestFile = nullptr) {
    std::vector<std::wstring> chain;
    DWORD rc = ChainOf(root, &chain);
    if (rc != ERROR_SUCCESS) return rc;
    DWORD best = 0;
    for (const std::wstring& destination : chain) {
        std::vector<std::wstring> names;
        rc = ListIndexFiles(destination, &names);
        if (rc != ERROR_SUCCESS) return rc;
        for (const auto& name : names) {
            const DWORD number = ScanSessionName(name);
            if (number <= best) continue;
            best = number;
            if (highestFile) *highestFile = WithTrailingBackslash(destination) + L"Index\\" + name;
        }
    }
    *highest = best;
    return ERROR_SUCCESS;
}

bool DiskFileExists(const std::wstring& path) {
    plat::FileInfo info;
    return plat::Fs().GetInfo(path, &info) == ERROR_SUCCESS && !info.IsDirectory();
}

}  // namespace

extern "C" DWORD GetNewSessionNumber(const wchar_t* root) {
    return plat::GuardExport(kBlockStoreExports, kNoNumber, [&]() -> DWORD {
        DWORD highest = 0;
        const DWORD rc = root && *root ? HighestSessionNumber(root, &highest) : ERROR_INVALID_PARAMETER;
        if (rc != ERROR_SUCCESS) {
            CLogStream("GetNewSessionNumber", __LINE__, rc, kLogInfo)
                << "GetNewSessionNumber: QxGetAllBackupDestinations failed.";
            return kNoNumber;
        }
        // All numbers taken: there is no next one (0 is no session).
        return highest == kNoNumber ? kNoNumber : highest + 1;
    });
}

DWORD ReserveNewSessionNumber(const std::wstring& root, const std::wstring& baseFolder, DWORD* session) {
    const std::wstring base = baseFolder.empty() ? std::wstring(L"VStore") : baseFolder;
    if (root.empty() || !session || !plat::IsContainedRelativePath(base)) return ERROR_INVALID_PARAMETER;
    const std::wstring indexFolder = WithTrailingBackslash(root) + L"Index";
    DWORD rc = plat::CreateDirectoryTree(indexFolder);
    if (rc != ERROR_SUCCESS) {
        CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
            << "Create folder [" << indexFolder << "] failed, Error code:" << rc;
        return rc;
    }
    for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
        DWORD highest = 0;
        std::wstring highestFile;
        rc = HighestSessionNumber(root, &highest, &highestFile);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Reserve session number: the index files of the chain of " << root << " cannot be listed.";
            return rc;
        }
        // The number space ends at 4294967294 (4294967295 is no session). An
        // index file that far up is most likely planted or damaged: say which.
        if (highest >= kNoNumber - 1) {
            CLogStream(__FUNCTION__, __LINE__, ERROR_NO_MORE_ITEMS, kLogError)
                << "No session number is left on " << root << ": the index file [" << highestFile
                << "] holds the highest possible number. Remove it if it does not belong to a session.";
            return ERROR_NO_MORE_ITEMS;
        }
        const DWORD number = highest + 1;
        // The index file appears whole or not at all: written beside it under
        // a private name, then renamed without replacing. Losing the rename to
        // another backup means the number is taken.
        const std::wstring content = WithTrailingBackslash(base) + SessionName(number);
        if (content.size() > kMaxIndexFileBytes / 2) return ERROR_INVALID_PARAMETER;
        std::wstring indexPath;
        BLIHelper::GetSessionIndexPath(root, number, indexPath, 0);
        const std::wstring temp = indexFolder + plat::Format(L"\\~%s.%u.%u.rsv", SessionName(number).c_str(),
                                                             ::GetCurrentProcessId(), ::GetCurrentThreadId());
        const std::string bytes = plat::ToUtf16LeBytes(content);
        {
            std::unique_ptr<plat::IFile> file;
            rc = plat::Fs().Open(temp, plat::OpenMode::ReadWrite(plat::Disposition::CreateAlways), &file);
            if (rc == ERROR_SUCCESS) rc = plat::WriteAll(*file, 0, bytes.data(), bytes.size());
            if (rc == ERROR_SUCCESS) rc = file->Sync();
        }
        if (rc == ERROR_SUCCESS) rc = plat::Fs().Rename(temp, indexPath, false);
        if (rc != ERROR_SUCCESS) plat::Fs().Delete(temp);
        if (rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) continue;
        if (rc == ERROR_SUCCESS) rc = plat::Fs().SyncDirectory(indexFolder);
        if (rc != ERROR_SUCCESS) {
            CLogStream(__FUNCTION__, __LINE__, rc, kLogInfo)
                << "Reserve session index [" << indexPath << "] failed, Error code:" << rc;
            return rc;
        }
        *session = number;
        return ERROR_SUCCESS;
    }
    CLogStream(__FUNCTION__, __LINE__, ERROR_BUSY, kLogInfo) << "Reserve session number on " << root << " gave up.";
    return ERROR_BUSY;
}

DWORD FindParentDisk(const std::wstring& root, DWORD disk, DWORD* session, std::wstring* diskPath) {
    std::vector<std::wstring> chain;
    if (root.empty() || ChainOf(root, &chain) != ERROR_SUCCESS) return kNoNumber;
    DWORD best = 0;
    std::wstring bestPath;
    for (const std::wstring& destination : chain) {
        std::vector<std::wstring> names;
        if (ListIndexFiles(destination, &names) != ERROR_SUCCESS) continue;
        const std::wstring folder = WithTrailingBackslash(destination);
        for (const auto& name : names) {
            std::wstring relative;
            if (ReadSessionIndexFile(folder + L"Index\\" + name, &relative) != ERROR_SUCCESS) continue;
            // The session number comes from the content: base folder, '\', session name.
            const size_t sep = relative.find(L'\\');
            if (sep == std::wstring::npos) continue;
            const DWORD number = ScanSessionName(relative.substr(sep + 1));
            if (number <= best) continue;
            for (DWORD format : {kDiskFormatNative, kDiskFormatVhd}) {
                const std::wstring candidate = folder + relative + L"\\" + DiskImageName(disk, format);
                if (DiskFileExists(candidate)) {
                    best = number;
                    bestPath = candidate;
                    break;
                }
            }
        }
    }
    if (session) *session = best;
    if (diskPath) *diskPath = bestPath;
    return ERROR_SUCCESS;
}

extern "C" DWORD FindSessNumOfParentDisk(const wchar_t* root, DWORD disk) {
    return plat::GuardExport(kBlockStoreExports, kNoNumber, [&]() -> DWORD {
        DWORD session = 0;
        if (!root || FindParentDisk(root, disk, &session, nullptr) != ERROR_SUCCESS) {
            CLogStream("FindSessNumOfParentDisk", __LINE__, 0, kLogInfo)
                << "FindSessNumOfParentDisk: QxGetAllBackupDestinations failed.";
            return kNoNumber;
        }
        return session;
    });
}

extern "C" DWORD GetVDiskName(const wchar_t* root, DWORD session, DWORD disk, wchar_t* buffer, INT size) {
    return plat::GuardExport(kBlockStoreExports, 1, [&]() -> DWORD {
        if (!root || !buffer || size < 1) return ERROR_INVALID_PARAMETER;
        std::wstring folder;
        if (!BLIHelper::GetSessionFolder(root, session, folder, FALSE)) {
            CLogStream("GetVDiskName", __LINE__, 0, kLogInfo)
                << "GetVDiskName: GetSessionFolder[" << root << ", " << session << "] failed.";
            return 1;
        }
        folder = WithTrailingBackslash(folder);
        std::wstring path = folder + DiskImageName(disk, kDiskFormatNative);
        if (disk != 0) {
            plat::FileInfo info;
            DWORD rc = plat::Fs().GetInfo(path, &info);
            if (rc != ERROR_SUCCESS) {
                CLogStream("GetVDiskName", __LINE__, rc, kLogInfo)
                    << "Can't find file:" << path << "error=" << rc << ",trying to find .VHD file";
                path = folder + DiskImageName(disk, kDiskFormatVhd);
                rc = plat::Fs().GetInfo(path, &info);
                if (rc != ERROR_SUCCESS)
                    CLogStream("GetVDiskName", __LINE__, rc, kLogInfo) << "Can't find file:" << path << "error=" << rc;
            }
        }
        if (path.size() + 1 > static_cast<size_t>(size)) return ERROR_INSUFFICIENT_BUFFER;
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return ERROR_SUCCESS;
    });
}

extern "C" DWORD BlockStoreIsFullSess(BYTE* isFull, const wchar_t* sessionFolder) {
    return plat::GuardExport(kBlockStoreExports, BS_ERR_GENERAL, [&]() -> DWORD {
        if (!sessionFolder || !isFull) return static_cast<DWORD>(E_INVALIDARG);
        const std::wstring folder = WithTrailingBackslash(sessionFolder);
        std::vector<plat::DirEntry> entries;
        // A folder that cannot be read tells nothing: it is no proof of a full session.
        if (const DWORD listed = plat::Fs().List(folder, &entries)) {
            CLogStream("BlockStoreIsFullSess", __LINE__, listed, kLogInfo)
                << "[Merge] BlockStoreIsFullSess: Cannot list " << folder;
            return listed;
        }
        BYTE full = TRUE;
        for (const auto& e : entries) {
            if (e.info.IsDirectory() || !EndsWithNoCase(e.name, L".mta")) continue;
            CVHDMetaFile link;
            const std::wstring path = folder + e.name;
            if (!link.Open2(path)) {
                CLogStream("BlockStoreIsFullSess", __LINE__, 0, kLogInfo)
                    << "[Merge] BlockStoreIsFullSess: Failed to open metadata file: " << path;
                return BS_ERR_BAD_DISK_OR_RECORD;
            }
            const bool hasParent = link.Record().parentSession != 0;
            link.Close();  // read only: nothing to write back
            if (hasParent) {
                full = FALSE;
                break;
            }
        }
        *isFull = full;
        return ERROR_SUCCESS;
    });
}
