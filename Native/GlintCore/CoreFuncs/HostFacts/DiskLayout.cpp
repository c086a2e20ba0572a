// Disk extents and disk layout files (DiskLayout.h).
#include "HostFacts/DiskLayout.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "CfgReader.h"
#include "CoreFuncsMain.h"
#include "CoreFuncsSessions.h"
#include "Errors.h"
#include "Handle.h"
#include "HostFacts/VolumeMgr.h"
#include "Runtime/XmlParserApi.h"
#include "Text.h"

namespace {

constexpr DWORD kInvalidArgHr = 0x80070057u;

bool EndsWithSep(const std::wstring& s) { return !s.empty() && (s.back() == L'\\' || s.back() == L'/'); }

// The reader of one file, released with its lists.
struct Reader {
    ICfgReader* p = nullptr;
    ~Reader() { ReleaseCfgReader(p); }
};

void CopyText(char16_t (&field)[kVolNameChars], const std::wstring& text) {
    plat::ToU16Field(text.substr(0, kVolNameChars - 1), field, kVolNameChars);
}

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" void QxFreeVolDiskInfo(VOL_DISK_LIST* list) {
    plat::GuardVoid(kCoreFuncsExports, [&] {
        if (!list) return;
        for (uint32_t i = 0; i < list->dwVolumeCount; ++i) std::free(list->Volumes[i]);
        std::free(list);
    });
}

extern "C" DWORD QxGetVolumeDiskExtendFromAdfCfg(const wchar_t* dest, DWORD number, VOL_DISK_LIST** out) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetVolumeDiskExtendFromAdfCfg";
        CModuleLog log(L"CoreFuncs");
        log.Log(kLogVerbose, 0, L"%s: begin get info", fn);
        if (!dest || !out) return ERROR_INVALID_PARAMETER;
        std::wstring sessPath, root;
        DWORD rc = QxGetSessPathByNo(dest, number, root, sessPath, FALSE);
        if (rc) {
            log.Log(kLogError, rc, L"%s: Cannot get session path for[%d] from[%s]", fn, number, dest);
            return rc;
        }
        log.Log(kLogVerbose, 0, L"%s: Get Sess path[%s]", fn, sessPath.c_str());
        if (EndsWithSep(sessPath)) sessPath.pop_back();
        const std::wstring file = sessPath + L"\\AdrConfigure.xml";

        Reader reader;
        CfgDiskList disks;
        CfgVolumeList volumes;
        VOL_DISK_LIST* list = nullptr;
        if (!CreateCfgReader(&reader.p) || !reader.p) {
            rc = 10;
            log.Log(kLogError, rc, L"%s: Fail to get reader for adrconfigure.xml", fn);
        } else if ((rc = reader.p->Init(file.c_str(), &log)) != 0) {
            log.Log(kLogError, rc, L"%s: Fail to init reader for[%s]", fn, file.c_str());
        } else if (!reader.p->GetDiskLayout(&disks, &volumes)) {
            rc = 10;
            log.Log(kLogError, rc, L"%s: Fail to get disk layout info from[%s]", fn, file.c_str());
        } else if (volumes.empty()) {
            rc = 1359;
            log.Log(kLogError, rc, L"%s: There is no any volume infomation in %s", fn, file.c_str());
        } else {
            // NOLINTNEXTLINE(bugprone-sizeof-expression): the list holds pointers to the volumes
            const size_t listBytes = sizeof(VOL_DISK_LIST) + volumes.size() * sizeof(VOL_DISK_INFO*);
            list = static_cast<VOL_DISK_LIST*>(std::calloc(1, listBytes));
            if (!list) {
                rc = ERROR_NOT_ENOUGH_MEMORY;
                log.Log(kLogError, rc, L"%s: Allocate [%d] memory failed.", fn, static_cast<int>(listBytes));
            }
            for (size_t v = 0; list && v < volumes.size(); ++v) {
                const CFG_VOLUME* vol = volumes[v].get();
                std::vector<VOL_DISK_EXTENT> extents;
                for (const auto& disk : disks) {
                    if (!vol || !disk || (disk->PartitionStyle != 1 && disk->PartitionStyle != 2)) continue;
                    for (const CFG_DISK_EXTENT& e : disk->Extents) {
                        if (!SameGuid(e.VolumeGuid, vol->VolumeGuid)) continue;
                        VOL_DISK_EXTENT x{};
                        x.dwDiskSignature =
                            disk->PartitionStyle == 1 ? disk->MbrSignature : DiskIdFromGuid(disk->GptDiskGuid);
                        x.dwDiskNumber = disk->DiskNumber;
                        x.llStartingOffset = e.StartingOffset;
                        x.llExtentLength = e.Length;
                        x.llVolumeOffset = e.VolumeOffset;
                        x.dwDiskValue2 = disk->DiskValue2;
                        extents.push_back(x);
                    }
                }
                std::stable_sort(extents.begin(), extents.end(),
                                 [](const VOL_DISK_EXTENT& a, const VOL_DISK_EXTENT& b) {
                                     return a.llVolumeOffset < b.llVolumeOffset;
                                 });
                const size_t slots = std::max<size_t>(1, extents.size());
                const size_t infoBytes = sizeof(VOL_DISK_INFO) + (slots - 1) * sizeof(VOL_DISK_EXTENT);
                auto* info = static_cast<VOL_DISK_INFO*>(std::calloc(1, infoBytes));
                if (!info) {
                    rc = ERROR_NOT_ENOUGH_MEMORY;
                    log.Log(kLogError, rc, L"%s: Allocate [%d] memory for disk extend info failed.", fn,
                            static_cast<int>(infoBytes));
                    break;
                }
                list->Volumes[v] = info;
                list->dwVolumeCount = static_cast<uint32_t>(v + 1);
                if (vol) {
                    info->dwClusterSize = vol->ClusterSize;
                    info->dwTypeCode = vol->TypeCode;
                    info->dwBackedUp = vol->BackedUp;
                    CopyText(info->szName, vol->Name);
                    CopyText(info->szAltName, vol->AltName);
                }
                info->dwExtentCount = static_cast<uint32_t>(extents.size());
                if (!extents.empty())
                    std::memcpy(info->Extents, extents.data(), extents.size() * sizeof(VOL_DISK_EXTENT));
            }
            if (list) list->dwVolumeCount = static_cast<uint32_t>(volumes.size());
        }
        if (rc) {
            QxFreeVolDiskInfo(list);
        } else {
            *out = list;
        }
        log.Log(kLogVerbose, rc, L"%s: finish get info", fn);
        return rc;
    });
}

extern "C" DWORD QxGetVolumeInfoFromVUZidi(std::vector<DR_VOLUME_INFO>& out, const wchar_t* dest, DWORD number,
                                           bool backedUpOnly) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxGetVolumeInfoFromVUZidi";
        CModuleLog& log = CfLog();
        if (!dest || !*dest) {
            log.Log(kLogError, kInvalidArgHr, L"%s : Invalide parameter: pwzBKDest=%p.", fn,
                    static_cast<const void*>(dest));
            return kInvalidArgHr;
        }
        out.clear();
        std::wstring sessPath = dest;
        if (number != 0) {
            std::wstring root;
            DWORD rc = QxGetSessPathByNo(dest, number, root, sessPath, FALSE);
            if (rc) {
                log.Log(kLogWarning, rc, L"%s : Failed to get session path under index folder for %u under %s.", fn,
                        number, dest);
                rc = QxGetSessPathByNo(dest, number, root, sessPath, TRUE);
                if (rc) {
                    log.Log(kLogError, rc, L"%s : Failed to get session path under topurge folder for %u under %s.", fn,
                            number, dest);
                    return rc;
                }
            }
        }
        if (sessPath.empty() || sessPath.back() != L'\\') sessPath += L'\\';
        const std::wstring file = sessPath + L"AdrConfigure.xml";
        log.Log(kLogVerbose, 0, L"%s : ADR configuration path: %s", fn, file.c_str());

        Reader reader;
        if (!CreateCfgReader(&reader.p) || !reader.p) {
            log.Log(kLogError, kInvalidArgHr, L"%s : Unable to create ICfgReader", fn);
            return kInvalidArgHr;
        }
        DWORD rc = reader.p->Init(file.c_str(), &log);
        if (rc) {
            log.Log(kLogError, rc, L"%s : Failed to initialize ICfgReader. EC=[%d]", fn, static_cast<int>(rc));
            return rc;
        }
        CfgDiskList disks;
        CfgVolumeList volumes;
        if (!reader.p->GetDiskLayout(&disks, &volumes)) {
            // Reported, not answered with an empty success: the caller cannot
            // tell "no volumes" from "the file could not be described".
            log.Log(kLogError, kInvalidArgHr, L"%s : Failed to get volume information from ADRConfiguration.xml", fn);
            return kInvalidArgHr;
        }
        for (const auto& vol : volumes) {
            if (!vol) continue;
            if (backedUpOnly && vol->BackedUp == 0) {
                log.Log(kLogVerbose, 0, L"%s : Volume %s(%s) is skipped because it is not backed up.", fn,
                        vol->Name.c_str(), vol->AltName.c_str());
                continue;
            }
            DR_VOLUME_INFO info{};
            uint64_t size = vol->Size;
            if (vol->TypeCode == 9) size &= ~((uint64_t{1} << 26) - 1);
            info.ullClusterCount = vol->ClusterSize ? size / vol->ClusterSize : 0;
            info.dwSizeFlag = vol->Size > vol->Size2 ? 1 : 0;
            info.ullSize = vol->Size;
            info.dwValue2 = vol->Value2;
            info.dwBackedUp = vol->BackedUp;
            info.dwValue1 = vol->Value1;
            info.dwClusterSize = vol->ClusterSize;
            info.dwTypeCode = vol->TypeCode;
            CopyText(info.szName, vol->Name);
            CopyText(info.szAltName, vol->AltName);
            CopyText(info.szLastText, vol->LastText);
            CopyText(info.szFirstText, vol->FirstText);
            out.push_back(info);
        }
        return ERROR_SUCCESS;
    });
}

namespace {

XmlParserNode Element(const wchar_t* name, std::vector<std::pair<std::wstring, std::wstring>> attributes = {}) {
    XmlParserNode n;
    n.Name = name;
    n.Attributes = std::move(attributes);
    return n;
}

XmlParserNode DiskTree(const PYX_VM_DISK_INFO& info) {
    XmlParserNode properties = Element(L"DiskProperty");
    for (const PYX_VM_DISK_ENTRY& d : info.Disks)
        properties.Children.push_back(Element(L"Disk", {{L"Size", d.Size},
                                                        {L"BusType", d.BusType},
                                                        {L"PartitionStyle", d.PartitionStyle},
                                                        {L"DiskSignature", d.DiskSignature},
                                                        {L"vmDiskUrl", d.DiskUrl},
                                                        {L"diskUnitNumber", d.UnitNumber},
                                                        {L"DiskGuid", d.DiskGuid}}));
    XmlParserNode layout = Element(L"DiskLayout");
    layout.Children.push_back(std::move(properties));
    XmlParserNode client = Element(L"ClientServer");
    client.Children.push_back(std::move(layout));
    XmlParserNode root = Element(L"VuZidi", {{L"Version", L"1.0"}, {L"BackupInfoExist", L"0"}});
    root.Children.push_back(Element(L"BackupServer"));
    root.Children.push_back(std::move(client));
    return root;
}

}  // namespace

extern "C" DWORD QxWritePYXVMDiskXml(const PYX_VM_DISK_INFO* info, const wchar_t* file) {
    return plat::GuardExport<DWORD>(kCoreFuncsExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        const wchar_t* fn = L"QxWritePYXVMDiskXml";
        CModuleLog log(L"CoreFuncs");
        if (!info || !file) {
            log.Log(kLogError, ERROR_INVALID_PARAMETER, L"%s: Input xml node/file name parameter is null", fn);
            return ERROR_INVALID_PARAMETER;
        }
        const wchar_t* update = L"NS_PYX::QxPYXVMDiskInfo::UpdateVmInfoXml";
        CXmlParserApi api(L"NS_PYX::QxPYXVMDiskInfo");
        DWORD rc = api.GetXmlParserApi(log);
        if (rc) {
            log.Log(kLogError, rc, L"%s: fail to GetXmlParserApi", update);
        } else {
            CXmlParserApi::Step failed = CXmlParserApi::kStepNone;
            rc = api.WriteTree(file, DiskTree(*info), &failed);
            if (rc && failed == CXmlParserApi::kStepOpen)
                log.Log(kLogError, rc, L"%s: Cannot init xml parser[%s]", update, file);
            if (rc && failed == CXmlParserApi::kStepSetRoot)
                log.Log(kLogError, rc, L"%s: Fail to set xml root", update);
            if (rc && failed == CXmlParserApi::kStepSave)
                log.Log(kLogError, rc, L"%s: Fail to save xml file[%s]", update, file);
        }
        if (rc) log.Log(kLogError, rc, L"%s: Fail to update xml node into[%s]", fn, file);
        return rc;
    });
}
