#include "Bindings/CatalogBindings.h"

#include <cstdlib>
#include <cstring>

#include "Catalog.h"
#include "CoreApiCatalogManager.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "Module.h"

namespace coreapi {

namespace {

// The catalog libraries stay loaded once bound, as the process keeps them.
void* Bind(const wchar_t* file, const char* name, DWORD* rc) {
    plat::Library library;
    if ((*rc = library.Load(ModuleFolder() + L"/" + file)) != 0) return nullptr;
    void* proc = library.GetProc(name);
    if (!proc) {
        *rc = ERROR_PROC_NOT_FOUND;
        return nullptr;
    }
    library.Detach();
    return proc;
}

}  // namespace

void* CatalogServiceProc(const char* name, DWORD* rc) { return Bind(L"libCatalogService.so", name, rc); }

DWORD QueuedCatalogSessions(std::vector<std::wstring>& guids, DWORD kind, const wchar_t* vmInstanceUuid) {
    DWORD rc = 0;
    auto fn = reinterpret_cast<PFN_QxOCGetSessGUIDInJobQueue>(
        Bind(L"libCatalogService.so", "QxOCGetSessGUIDInJobQueue", &rc));
    if (!fn) return rc;
    return fn(&guids, kind, vmInstanceUuid);
}

CatalogFile::~CatalogFile() {
    if (handle_ && close_) reinterpret_cast<PFN_CloseCatalogFile>(close_)(handle_);
}

DWORD CatalogFile::Open(const std::wstring& path) {
    DWORD rc = 0;
    auto open = reinterpret_cast<PFN_OpenCatalogFile>(Bind(L"libCatalog.so", "OpenCatalogFile", &rc));
    if (!open) return rc;
    if ((getChildren_ = Bind(L"libCatalog.so", "GetChildren", &rc)) == nullptr) return rc;
    if ((close_ = Bind(L"libCatalog.so", "CloseCatalogFile", &rc)) == nullptr) return rc;
    handle_ = open(path.c_str());
    return handle_ ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

std::vector<CatalogFile::Node> CatalogFile::Children(uint32_t parent) const {
    std::vector<Node> nodes;
    if (!handle_) return nodes;
    uint32_t count = 0;
    auto* entries =
        static_cast<unsigned char*>(reinterpret_cast<PFN_GetChildren>(getChildren_)(handle_, parent, &count));
    if (!entries) return nodes;
    nodes.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* entry = entries + static_cast<size_t>(i) * kCatalogNodeEntrySize;
        Node node;
        std::memcpy(&node.id, entry, sizeof node.id);
        // The name field is read up to its terminator and never past the entry.
        for (size_t c = 0; c < kCatalogNodeNameChars; ++c) {
            char16_t ch;
            std::memcpy(&ch, entry + kCatalogNodeNameOffset + 2 * c, 2);
            if (!ch) break;
            node.name += static_cast<wchar_t>(ch);
        }
        nodes.push_back(std::move(node));
    }
    std::free(entries);
    return nodes;
}

}  // namespace coreapi
