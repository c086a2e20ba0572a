// The file list handler: folders and files of a folder, destination or volume,
// page by page, and the shares of a server.
#pragma once

#include <string>
#include <vector>

#include "CoreApiFileList.h"
#include "Files.h"
#include "ModuleLog.h"

namespace coreapi {

// Whether a folder path is one of the hidden system folders directly below a
// volume, share or administrative share root.
bool IsExcludedFolder(const std::wstring& folderPath, const std::vector<std::wstring>& excluded);

class CFileList final : public IFileListHandler {
public:
    CFileList();
    ~CFileList() override;

    void Release() override;
    DWORD GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const NET_CONN_INFO* info) override;
    DWORD GetFileList(std::vector<FILE_LIST_ENTRY>& entries, uint32_t* count, const std::wstring& folder) override;
    DWORD GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                        const NET_CONN_INFO* info) override;
    DWORD GetFileListEx(std::vector<FILE_LIST_ENTRY>& entries, int filter, uint32_t* count,
                        const std::wstring& folder) override;
    BOOL CheckFolderContainBackups(const std::wstring& folder) override;
    BOOL IsFolderInBackupDestination(const std::wstring& path) override;

    DWORD GetDestinationVolumeType(const std::wstring& destination, uint32_t* type);

private:
    void Close();

    bool open_ = false;
    std::vector<plat::DirEntry> listing_;  // the open enumeration
    size_t next_ = 0;
    std::wstring current_;
    std::vector<std::wstring> excluded_;
    CModuleLog log_;
};

}  // namespace coreapi
