// The virtual machine lists of a destination (VmList.h) on libxml2, and the
// enumerator's destructor.
#include "VmList.h"

#include <algorithm>
#include <new>

#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace {

using plat::xml::DocPtr;
using plat::xml::GetAttribute;
using plat::xml::IsElement;

constexpr const wchar_t kVmListFile[] = L"VMList.XML";

// The machines of one list file appended to *out; 0 or the failing code.
DWORD ReadOneList(const std::wstring& path, std::vector<RcVmEntry>* out) {
    std::string bytes;
    if (const DWORD rc = plat::xml::ReadBounded(path, kMaxVmListFileSize, &bytes)) return rc;
    plat::xml::SafeParser parser;
    DocPtr doc;
    parser.Parse(bytes, plat::xml::ParseSettings(), &doc);
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!IsElement(root, "VMList")) return ERROR_INVALID_DATA;
    for (const xmlNode* n = root->children; n; n = n->next) {
        if (!IsElement(n, "VM")) continue;
        out->push_back(RcVmEntry{GetAttribute(n, "Name"), GetAttribute(n, "InstanceUUID"), GetAttribute(n, "Host"),
                                 GetAttribute(n, "Folder")});
    }
    return ERROR_SUCCESS;
}

// Is folder an existing folder? 0, or 3 (missing, or not a folder) or the
// files layer's error.
DWORD CheckFolder(const std::wstring& folder) {
    plat::FileInfo info;
    const DWORD rc = plat::Fs().GetInfo(folder, &info);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return ERROR_PATH_NOT_FOUND;
    if (rc) return rc;
    return info.IsDirectory() ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
}

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// TRUE for 0, else FALSE with rc as the last error.
BOOL Answer(DWORD rc) { return rc ? Fail(rc) : TRUE; }

// A list export's failure: FALSE, with the last error ERROR_NOT_ENOUGH_MEMORY
// for a failed allocation, else ERROR_INVALID_DATA.
BOOL ListFailed(const plat::ExportEscape& escape) {
    return Fail(escape.noMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_DATA);
}

}  // namespace

CDeviceEnumerator::~CDeviceEnumerator() {
    // The stand-in's device list is a plain number: nothing to give back.
    deviceList = 0;
    deviceCount = position = 0;
}

extern "C" BOOL RcReadVmList(const wchar_t* folder, RcVmList* list) {
    return plat::GuardExport(plat::kSilentExports, ListFailed, [&]() -> BOOL {
        if (!folder || !*folder || !list) return Fail(ERROR_INVALID_PARAMETER);
        if (const DWORD rc = CheckFolder(folder)) return Answer(rc);
        std::vector<RcVmEntry> machines;
        if (const DWORD rc = ReadOneList(plat::JoinPath(folder, kVmListFile), &machines)) return Answer(rc);
        list->machines = std::move(machines);
        return TRUE;
    });
}

extern "C" BOOL RcReadVmListPerVM(const wchar_t* folder, RcVmList* list) {
    return plat::GuardExport(plat::kSilentExports, ListFailed, [&]() -> BOOL {
        if (!folder || !*folder || !list) return Fail(ERROR_INVALID_PARAMETER);
        if (const DWORD rc = CheckFolder(folder)) return Answer(rc);
        std::vector<plat::DirEntry> entries;
        if (const DWORD rc = plat::Fs().List(folder, &entries)) return Answer(rc);
        std::sort(entries.begin(), entries.end(),
                  [](const plat::DirEntry& a, const plat::DirEntry& b) { return a.name < b.name; });
        std::vector<RcVmEntry> machines;
        for (const plat::DirEntry& e : entries) {
            // Links are not followed: a machine's folder is a real folder of the destination.
            if (!e.info.IsDirectory() || (e.info.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
            const std::wstring file = plat::JoinPath(plat::JoinPath(folder, e.name), kVmListFile);
            const DWORD rc = ReadOneList(file, &machines);
            if (rc == ERROR_FILE_NOT_FOUND) continue;
            if (rc) return Answer(rc);
        }
        list->machines = std::move(machines);
        return TRUE;
    });
}

extern "C" DWORD RcWriteVmList(const RcVmList* list, const wchar_t* path) {
    return plat::GuardCode(plat::kSilentExports, [&]() -> DWORD {
        if (!list || !path || !*path) return ERROR_INVALID_PARAMETER;
        plat::xml::InitParser();
        DocPtr doc(plat::xml::Check(xmlNewDoc(plat::xml::X("1.0"))));
        xmlNode* root = plat::xml::Check(xmlNewDocNode(doc.get(), nullptr, plat::xml::X("VMList"), nullptr));
        xmlDocSetRootElement(doc.get(), root);
        for (const RcVmEntry& m : list->machines) {
            xmlNode* vm = plat::xml::AddElement(root, "VM");
            plat::xml::AddAttribute(vm, "Name", m.name);
            plat::xml::AddAttribute(vm, "InstanceUUID", m.instanceUuid);
            plat::xml::AddAttribute(vm, "Host", m.host);
            plat::xml::AddAttribute(vm, "Folder", m.folder);
        }
        return plat::WriteFileAtomic(path, plat::xml::DumpDocument(doc.get()));
    });
}
