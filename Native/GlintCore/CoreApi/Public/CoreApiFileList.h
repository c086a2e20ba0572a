// Browsing the folders, files and shares of a machine or destination: the
// entry record of a listed file, folder or share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Time.h"
#include "WinTypes.h"

// One listed file, folder or share.
struct FILE_LIST_ENTRY {
    // The file system attributes. For a folder listed from disk bit 0 is the
    // write test's answer (set: the folder cannot be written); a share: 0x10.
    uint32_t dwFileAttributes = 0;
    uint32_t nFileSizeHigh = 0;
    uint32_t nFileSizeLow = 0;
    FILETIME ftCreationTime{};
    FILETIME ftLastAccessTime{};
    FILETIME ftLastWriteTime{};
    std::wstring strName;  // the entry's own name
    std::wstring strPath;  // the folder that holds it, without a final backslash ("C:" for C:\)
};

#include "NetConnInfo.h"

// Entry filters of a listing.
constexpr int kListFilesAndFolders = 0;
constexpr int kListFoldersOnly = 1;
constexpr int kListFilesOnly = 2;
constexpr uint32_t kListNoLimit = 0xFFFFFFFFu;

// Lists the folders and files of a folder, destination or volume page by page,
// and the shares of a server. count: in, the most entries to add
// (kListNoLimit: all); out, the entries added. Entries are appended.
class IFileListHandler {
public:
    virtual void Release() = 0;
    virtual DWORD GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const NET_CONN_INFO* info) = 0;
    virtual DWORD GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const std::wstring& folder) = 0;
    // A server root lists its shares (neither filter nor limit apply); any other
    // destination is reached and listed as a folder.
    virtual DWORD GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                                const NET_CONN_INFO* info) = 0;
    // A folder starts a new listing; an empty folder continues the open one
    // after the last entry returned (87 when none is open). A symbolic link,
    // or a mount point that shows a volume already shown above it, lists nothing.
    virtual DWORD GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                                const std::wstring& folder) = 0;
    // Whether the folder holds a readable destination signature.
    virtual BOOL CheckFolderContainBackups(const std::wstring& folder) = 0;
    // Whether the path or one of its ancestors holds one.
    virtual BOOL IsFolderInBackupDestination(const std::wstring& path) = 0;

protected:
    virtual ~IFileListHandler() = default;
};

#pragma GCC visibility push(default)
extern "C" {

// A new handler in *out: 0, or 8 with null stored.
DWORD CreateIFileListHandler(IFileListHandler** out);
// Whether the file or folder exists (a bare volume GUID path counts with or
// without its final backslash).
BOOL CheckFileFolderExist(const std::wstring& path);

}  // extern "C"
#pragma GCC visibility pop
