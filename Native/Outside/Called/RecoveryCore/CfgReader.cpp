// The configuration reader of "AdrConfigure.xml" (CfgReader.h) on libxml2.
#include "CfgReader.h"

#include <new>

#include "Errors.h"
#include "ExportGuard.h"
#include "Files.h"
#include "Guid.h"
#include "Text.h"
#include "Xml.h"

#pragma GCC visibility pop

namespace {

using plat::xml::GetAttribute;

uint64_t U64(const xmlNode* n, const char* name) {
    return plat::xml::ParseUnsignedValue(GetAttribute(n, name), UINT64_MAX);
}
uint32_t U32(const xmlNode* n, const char* name) {
    return static_cast<uint32_t>(plat::xml::ParseUnsignedValue(GetAttribute(n, name), 0xFFFFFFFFull));
}
int64_t I64(const xmlNode* n, const char* name) { return static_cast<int64_t>(U64(n, name)); }

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with its braces and dashes
// optional and anywhere: the writers of these files vary, the 32 digits are
// what count. Zero otherwise.
GUID ParseGuid(const std::wstring& text) {
    std::wstring hex;
    for (wchar_t c : text)
        if (c != L'{' && c != L'}' && c != L'-') hex += c;
    GUID g{};
    if (hex.size() != 32) return g;
    const std::wstring dashed = hex.substr(0, 8) + L"-" + hex.substr(8, 4) + L"-" + hex.substr(12, 4) + L"-" +
                                hex.substr(16, 4) + L"-" + hex.substr(20);
    return plat::ParseGuid(dashed, &g, plat::GuidBraces::kBare) ? g : GUID{};
}

bool Named(const xmlNode* n, const char* name) {
    return n && n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

class CfgReader final : public ICfgReader {
public:
    DWORD Init(const wchar_t* path, CModuleLog*) override {
        if (!path) return ERROR_INVALID_PARAMETER;
        uint64_t size = 0;
        DWORD rc = plat::GetFileSize64(path, &size);
        if (rc) return rc;
        if (size > kMaxCfgFileSize) return ERROR_FILE_TOO_LARGE;
        std::string bytes;
        rc = plat::ReadWholeFile(path, &bytes);
        if (rc) return rc;
        plat::xml::SafeParser parser;
        plat::xml::DocPtr doc;
        parser.Parse(bytes, plat::xml::ParseSettings(), &doc);
        const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
        if (!Named(root, "Adr")) return ERROR_INVALID_DATA;
        doc_ = std::move(doc);
        return ERROR_SUCCESS;
    }

    BOOL QuerySystemInfo(DWORD selector, CFG_SYSTEM_INFO* info) override {
        if (!doc_ || selector != kCfgSystemInfo || !info) return FALSE;
        const xmlNode* n = plat::xml::FirstChildElement(xmlDocGetRootElement(doc_.get()), "SystemInfo");
        if (!n) return FALSE;
        info->ProcessorArchitecture = U32(n, "ProcessorArchitecture");
        info->MajorVersion = U32(n, "MajorVersion");
        info->MinorVersion = U32(n, "MinorVersion");
        info->BuildNumber = U32(n, "BuildNumber");
        return TRUE;
    }

    BOOL GetDiskLayout(CfgDiskList* disks, CfgVolumeList* volumes) override {
        if (!doc_ || !disks || !volumes) return FALSE;
        try {
            const xmlNode* root = xmlDocGetRootElement(doc_.get());
            CfgDiskList d;
            CfgVolumeList v;
            if (const xmlNode* layout = plat::xml::FirstChildElement(root, "DiskLayout")) {
                for (const xmlNode* n = layout->children; n; n = n->next) {
                    if (!Named(n, "Disk")) continue;
                    auto disk = std::make_unique<CFG_DISK>();
                    disk->DiskNumber = U32(n, "Number");
                    disk->DiskValue2 = U32(n, "Value2");
                    disk->PartitionStyle = U32(n, "PartitionStyle");
                    disk->MbrSignature = U32(n, "Signature");
                    disk->GptDiskGuid = ParseGuid(GetAttribute(n, "DiskGuid"));
                    for (const xmlNode* e = n->children; e; e = e->next) {
                        if (!Named(e, "Extent")) continue;
                        CFG_DISK_EXTENT x;
                        x.VolumeGuid = ParseGuid(GetAttribute(e, "VolumeGuid"));
                        x.StartingOffset = I64(e, "StartingOffset");
                        x.Length = I64(e, "Length");
                        x.VolumeOffset = I64(e, "VolumeOffset");
                        disk->Extents.push_back(x);
                    }
                    d.push_back(std::move(disk));
                }
            }
            if (const xmlNode* list = plat::xml::FirstChildElement(root, "Volumes")) {
                for (const xmlNode* n = list->children; n; n = n->next) {
                    if (!Named(n, "Volume")) continue;
                    auto vol = std::make_unique<CFG_VOLUME>();
                    vol->VolumeGuid = ParseGuid(GetAttribute(n, "Guid"));
                    vol->Value1 = U32(n, "Value1");
                    vol->Size = U64(n, "Size");
                    vol->Size2 = U64(n, "Size2");
                    vol->TypeCode = U32(n, "TypeCode");
                    vol->FirstText = GetAttribute(n, "FirstText");
                    vol->Name = GetAttribute(n, "Name");
                    vol->AltName = GetAttribute(n, "AltName");
                    vol->LastText = GetAttribute(n, "LastText");
                    vol->Value2 = U32(n, "Value2");
                    vol->BackedUp = U32(n, "BackedUp");
                    vol->ClusterSize = U32(n, "ClusterSize");
                    v.push_back(std::move(vol));
                }
            }
            *disks = std::move(d);
            *volumes = std::move(v);
            return TRUE;
        } catch (const std::bad_alloc&) {
            return FALSE;
        }
    }

private:
    plat::xml::DocPtr doc_;
};

}  // namespace

extern "C" BOOL CreateCfgReader(ICfgReader** reader) {
    return plat::GuardExport(plat::kSilentExports, FALSE, [&]() -> BOOL {
        if (!reader) return FALSE;
        *reader = new (std::nothrow) CfgReader();
        return *reader ? TRUE : FALSE;
    });
}

extern "C" void ReleaseCfgReader(ICfgReader* reader) {
    plat::GuardVoid(plat::kSilentExports, [&] { delete static_cast<CfgReader*>(reader); });
}
