// Calls into the catalog libraries, loaded by absolute path from the module
// folder: the catalog manager's job queue and the catalog file reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

namespace coreapi {

// A function of the catalog manager (loaded when first asked for, kept
// loaded): null with the loader's code in *rc (ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND) when it cannot be bound.
void* CatalogServiceProc(const char* name, DWORD* rc);

// The session GUIDs whose catalog job of the kind waits in the catalog
// manager's queue. 0, or the loader's or the library's code.
DWORD QueuedCatalogSessions(std::vector<std::wstring>& guids, DWORD kind, const wchar_t* vmInstanceUuid);

// A catalog file opened through the catalog reader, walked node by node.
class CatalogFile {
public:
    struct Node {
        uint32_t id = 0;
        std::wstring name;
    };
    CatalogFile() = default;
    ~CatalogFile();
    CatalogFile(const CatalogFile&) = delete;
    CatalogFile& operator=(const CatalogFile&) = delete;

    // 0; ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND when the reader cannot be
    // bound; ERROR_FILE_NOT_FOUND when the file does not open.
    DWORD Open(const std::wstring& path);
    // The children of a node (kCatalogRootNode: of the root).
    std::vector<Node> Children(uint32_t parent) const;

private:
    uintptr_t handle_ = 0;
    void* getChildren_ = nullptr;
    void* close_ = nullptr;
};

}  // namespace coreapi
