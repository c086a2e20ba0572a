#include "VolumeBrowse/VolumeInfoMgr.h"

#include "BlockDevices.h"
#include "CoreApiMain.h"
#include "CoreApiVolumes.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "Registry.h"
#include "Support/BrowseSupport.h"
#include "Support/FuncTimer.h"
#include "Text.h"
#include "VolumePaths.h"
#include "Volumes.h"
#include "Volumes/VolumeFacts.h"
#include "Writers/ExcludedItems.h"
#include "Writers/WriterMetadataMgr.h"
#include "XMLFileMgr.h"

namespace nsWriterMetadataManager {
namespace {

constexpr const wchar_t* kProductKey = L"SOFTWARE\\ZQ\\ZQ Lumeno Nox";
constexpr DWORD kBrowseFailed = 0xFFFFFFFFu;

CModuleLog& Log() { return coreapi::ApiLog(); }

const wchar_t* TrueFalse(bool value) { return value ? L"TRUE" : L"FALSE"; }

std::wstring WithoutFinalBackslash(const std::wstring& text) {
    return !text.empty() && text.back() == L'\\' ? text.substr(0, text.size() - 1) : text;
}

// A display name without its final separator ("C:\\" is shown as "C:",
// "/mnt/data/" as "/mnt/data"); the host's root "/" stays.
std::wstring DisplayText(const std::wstring& name) {
    if (name.size() > 1 && (name.back() == L'\\' || name.back() == L'/')) return name.substr(0, name.size() - 1);
    return name;
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix, size_t count) {
    return text.size() >= count && plat::EqualsNoCase(text.substr(0, count), std::wstring(prefix, count));
}

DWORD ReadShowGuidPath() {
    plat::RegKey key;
    DWORD value = 0;
    if (key.Open(HKEY_LOCAL_MACHINE, kProductKey, KEY_READ) != ERROR_SUCCESS) return 0;
    return plat::RegGetDword(key.get(), L"ShowVolGuidPath", &value) == ERROR_SUCCESS && value != 0 ? 1 : 0;
}

// The writers whose component files lie on volumes of this machine, as the
// writer metadata manager gathers them for a backup of no volume.
void GatherWriterVolumes(std::vector<WriterVolumes>* writers) {
    writers->clear();
    CWriterMetadataMgr manager;
    std::vector<std::wstring> none;
    std::vector<WriterExcludedInfo> excluded;
    (void)manager.GatherExcludedItemsOfAllWriters(none, excluded);
    for (WriterExcludedInfo& e : excluded) writers->push_back(WriterVolumes{e.writerId, std::move(e.volumes)});
}

// The volume GUID paths of the system's volume enumeration, in its order.
DWORD EnumerateVolumes(std::vector<std::wstring>* volumes) {
    std::vector<plat::BlockVolume> found;
    if (const DWORD rc = plat::ListBlockVolumes(&found)) return 0x80070000u + (rc & 0xFFFF);
    for (const plat::BlockVolume& v : found) volumes->push_back(L"\\\\?\\Volume" + v.guid + L"\\");
    return 0;
}

}  // namespace

bool IsBrowsableVolume(const std::wstring& guidPath) {
    switch (GetDriveTypeW(guidPath.c_str())) {
        case DRIVE_CDROM:
            return false;
        case DRIVE_REMOVABLE: {
            std::wstring device;
            return plat::QueryVolumeDosDevice(WithoutFinalBackslash(guidPath), &device) == ERROR_SUCCESS &&
                   device.find(L"\\Device\\Floppy") == std::wstring::npos;
        }
        default:
            return true;
    }
}

bool IsVolumeEmpty(const std::wstring& guidPath) {
    std::wstring root = guidPath;
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    std::vector<plat::DirEntry> entries;
    if (plat::Fs().List(root + L"\\", &entries) != ERROR_SUCCESS) return true;
    for (const plat::DirEntry& e : entries) {
        if (StartsWithNoCase(e.name, L"System Volume Information", 25) ||
            StartsWithNoCase(e.name, L"$RECYCLE.BIN", 12) || StartsWithNoCase(e.name, L"ZQVolTrc.dat", 12))
            continue;
        return false;
    }
    return true;
}

CVolumeInfoMgr::CVolumeInfoMgr() {
    DWORD flags = 0;
    browseFlags_ = ReadSaveBrowseInfo(&flags) == 0 ? flags : 0;
    showGuidPath_ = ReadShowGuidPath();
}

DWORD CVolumeInfoMgr::GatherVolumeDetails(const std::wstring& guidPath, VOLUME_BROWSE_INFO* info, bool detail,
                                          const std::vector<WriterVolumes>& writers,
                                          const std::vector<DiskIdentity>& virtualDisks, const wchar_t* destination) {
    const wchar_t* fn = L"nsWriterMetadataManager::CVolumeInfoMgr::GatherVolumeDetails";
    *info = VOLUME_BROWSE_INFO();
    info->empty = IsVolumeEmpty(guidPath);
    CFuncTimer timer((browseFlags_ & kBrowseLogTiming) == 0);

    info->guidPath = guidPath;
    (void)GetShortestVolumePath(guidPath.c_str(), &info->mountPath);
    info->displayName = info->mountPath;
    const uint32_t tMount = timer.Mark(0);
    DWORD fsType = kFsTypeOther;
    (void)QxGetFileSystemType(guidPath.c_str(), &fsType);
    info->fileSystem = fsType;
    std::wstring name = guidPath;
    info->deduped = QxIsDedupedNTFSVolume(name);
    const uint32_t tFs = timer.Mark(1);
    const std::wstring& shown = info->mountPath.empty() ? guidPath : info->mountPath;

    if (!detail) {
        if (browseFlags_ & kBrowseLogLightTiming)
            Log().Log(kLogInfo, 0, L"[%s] Detail[%s] Cost %u ms: Mnt[%u], FS[%u] (Volume=[%s])", fn, L"FALSE",
                      timer.Span(3, 1), tMount, tFs, shown.c_str());
        return 0;
    }

    std::string host;
    plat::MountSpace space;
    DWORD rc = plat::HostFolderOfVolume(WithoutFinalBackslash(guidPath).substr(4), &host);
    if (rc == 0) rc = plat::GetMountSpace(host, &space);
    if (rc == 0) {
        info->capacity = space.totalBytes;
        info->freeBytes = space.freeBytes;
    } else {
        Log().Log(kLogError, rc, L"Unable to get free space for volume. (EC=[%u], VolName=[%s])", rc, guidPath.c_str());
    }
    const uint32_t tSpace = timer.Mark(2);
    (void)GetVolumeDriveKind(guidPath.c_str(), &info->driveType);
    const uint32_t tDrive = timer.Mark(3);
    (void)GetVolumeLayout(guidPath.c_str(), &info->layout);
    const uint32_t tLayout = timer.Mark(4);
    (void)GetVolumeType(guidPath, &info->volumeType);
    const uint32_t tType = timer.Mark(5);
    info->holdsDestination = destination && *destination && IsBackupDestVolume(guidPath, destination);
    const uint32_t tDest = timer.Mark(6);
    info->onVirtualDisk = IsVolumeOnVirtualDisk(guidPath, &virtualDisks);
    const uint32_t tVhd = timer.Mark(7);
    info->on2TDisk = IsVolumeOn2TDisk(guidPath.c_str());
    const uint32_t t2T = timer.Mark(8);

    info->status = 1;
    if (info->on2TDisk) info->statusFlags |= kVol2TDisk;
    if (info->onVirtualDisk) info->statusFlags |= kVolVirtualDisk;
    if (info->driveType == kDriveKindRemovable || info->driveType == kDriveKindFloppy ||
        info->driveType == kDriveKindFixedUsb)
        info->statusFlags |= kVolRemovable;
    if (IsBootVol(guidPath)) info->statusFlags |= kVolBoot;
    const uint32_t tBoot = timer.Mark(9);
    // A page file on the drive the mount path names, or one of the host's
    // paging areas (a swap file or partition) on the volume.
    bool pageFile = false;
    (void)IsPageFileInVolume(info->mountPath, &pageFile);
    if (pageFile || VolumeHoldsPageFile(guidPath)) info->statusFlags |= kVolPageFile;
    const uint32_t tPage = timer.Mark(10);
    if (IsSystemPartition(guidPath)) {
        info->statusFlags |= kVolSystem;
        if (info->mountPath.empty()) (void)GetVolumeLabel(guidPath, &info->displayName);
    }
    const uint32_t tSys = timer.Mark(11);
    if (info->displayName.empty()) {
        std::wstring partitionName, label;
        const bool hasLabel = GetVolumeLabel(guidPath, &label) && !label.empty();
        if (IsUefiRecoveryVol(guidPath, &partitionName)) {
            info->statusFlags |= kVolRecovery;
            info->displayName = hasLabel ? label : partitionName;
        } else if (hasLabel) {
            info->displayName = label;
        }
    }
    if (!info->mountPath.empty()) {
        for (const WriterVolumes& w : writers) {
            bool here = false;
            for (const std::wstring& v : w.volumes) here |= plat::EqualsNoCase(v, info->mountPath);
            if (!here) continue;
            if (plat::EqualsNoCase(w.writerId, kExchangeWriterClassId))
                info->statusFlags |= kVolExchangeWriter;
            else if (plat::EqualsNoCase(w.writerId, kSqlServerWriterId))
                info->statusFlags |= kVolSqlWriter;
        }
    }
    const uint32_t tApp = timer.Mark(12);
    if (browseFlags_ & kBrowseLogTiming)
        Log().Log(kLogInfo, 0,
                  L"[%s] Detail[%s] Cost %u ms: Mnt[%u], FS[%u], Space[%u], DrvTy[%u], Layout[%u], VolTp[%u], "
                  L"Dstlnk[%u], VHD[%u], 2T[%u], Boot[%u], PG[%u], Sys[%u], App[%u], (Volume=[%s])",
                  fn, L"TRUE", timer.Span(14, 1), tMount, tFs, tSpace, tDrive, tLayout, tType, tDest, tVhd, t2T, tBoot,
                  tPage, tSys, tApp, shown.c_str());
    return 0;
}

DWORD CVolumeInfoMgr::GatherVolumeInformation(std::wstring* xml, bool toFile, bool detail, const wchar_t* destination) {
    CFuncTimer timer((browseFlags_ & kBrowseLogTiming) == 0);
    const DWORD flags = toFile ? (XMLFILE_SAVE | XMLFILE_FROM_FILE) : (XMLFILE_SAVE | XMLFILE_FROM_TEXT);
    DWORD enumerated = 0;
    int produced = -1;
    std::wstring text;
    {
        CXMLFileMgr doc(toFile ? xml->c_str() : L"", flags);
        if (!doc.IsLoaded()) doc.Open(toFile ? xml->c_str() : L"", flags);
        XmlNodePtr root = nullptr;
        doc.CreateElement(nullptr, L"Volumes", &root);

        std::vector<WriterVolumes> writers;
        std::vector<DiskIdentity> virtualDisks;
        if (detail) {
            GatherWriterVolumes(&writers);
            (void)GetVirtualDiskSignatureByReg(&virtualDisks);
        }
        std::vector<std::wstring> volumes;
        enumerated = EnumerateVolumes(&volumes);
        for (const std::wstring& guidPath : volumes) {
            if (!IsBrowsableVolume(guidPath)) continue;
            VOLUME_BROWSE_INFO info;
            GatherVolumeDetails(guidPath, &info, detail, writers, virtualDisks, destination);
            bool shown = true;
            uint32_t reason = 0;
            if (detail) {
                if (info.holdsDestination) reason |= kReasonDestination;
                if ((info.fileSystem != kFsTypeNtfs && info.fileSystem != kFsTypeReFs) ||
                    info.driveType != kDriveKindFixed || info.layout == kLayoutRaid5 || info.onVirtualDisk)
                    reason |= kReasonNotSupported;
                shown = reason == 0;
            } else if (info.fileSystem == kFsTypeNone || (showGuidPath_ == 0 && info.mountPath.empty())) {
                shown = false;
                reason = kReasonNotSupported;
            }
            const std::wstring volName = info.mountPath.empty() ? guidPath : info.mountPath;
            if (browseFlags_ & kBrowseLogDetail)
                Log().Log(kLogInfo, 0,
                          L"VolDetail: [%s], DN[%s], LO[%u], VT[%u], FS[%u], VS[%u], VSS[%u], DT[%u], [%I64u/%I64u], "
                          L"Dest[%s], VHD[%s], Dedup[%s], 2T[%s], Empty[%s], Show[%s], ID[%u].",
                          volName.c_str(), info.displayName.c_str(), info.layout, info.volumeType, info.fileSystem,
                          info.status, info.statusFlags, info.driveType, info.freeBytes, info.capacity,
                          TrueFalse(info.holdsDestination), TrueFalse(info.onVirtualDisk), TrueFalse(info.deduped),
                          TrueFalse(info.on2TDisk), TrueFalse(info.empty), TrueFalse(shown), reason);
            if (!detail && !shown) continue;
            XmlNodePtr item = nullptr;
            if (doc.CreateElement(root, L"VolumeInfo", &item)) continue;
            doc.SetAttribute(item, L"VolName", volName.c_str());
            doc.SetAttribute(item, L"VolGUID", guidPath.c_str());
            doc.SetAttribute(item, L"DispalyName", DisplayText(info.displayName).c_str());
            doc.SetAttribute(item, L"VolLayOut", info.layout);
            doc.SetAttribute(item, L"VolType", info.volumeType);
            doc.SetAttribute(item, L"FSType", info.fileSystem);
            doc.SetAttribute(item, L"VolStatus", info.status);
            doc.SetAttribute(item, L"VolSubStatus", info.statusFlags);
            doc.SetAttribute(item, L"Capacity", info.capacity);
            doc.SetAttribute(item, L"IsDeduped", static_cast<uint32_t>(info.deduped));
            doc.SetAttribute(item, L"FreeSpace", info.freeBytes);
            doc.SetAttribute(item, L"IsShown", static_cast<uint32_t>(shown));
            doc.SetAttribute(item, L"ReasonMsgID", reason);
            doc.SetAttribute(item, L"IsEmpty", static_cast<uint32_t>(info.empty));
        }
        if (!toFile) produced = doc.GetXmlString(text);
        // In the file form the document is written when it goes out of scope.
    }
    if (browseFlags_ & kBrowseLogTiming)
        Log().Log(kLogInfo, 0, L"[%s] Cost %u ms, Detail[%s].",
                  L"nsWriterMetadataManager::CVolumeInfoMgr::GatherVolumeInformation", timer.Mark(0),
                  TrueFalse(detail));
    if (toFile) return enumerated;
    if (produced != 0) return kBrowseFailed;
    if (!text.empty()) {
        *xml = text;
        if (browseFlags_ & kBrowseSaveCopy) {
            const std::string bytes = plat::ToUtf8(text);
            (void)SaveBrowseInfoFile(bytes.data(), static_cast<DWORD>(bytes.size()));
        }
    }
    return 0;
}

}  // namespace nsWriterMetadataManager

using namespace nsWriterMetadataManager;

extern "C" DWORD BrowseVolumeInforamtion(wchar_t** xml, uint32_t* length, int toFile, int detail,
                                         const wchar_t* destination) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, kBrowseFailed, [&]() -> DWORD {
        if (!xml || (toFile && !*xml) || (!toFile && *xml)) return kBrowseFailed;
        CVolumeInfoMgr mgr;
        if (toFile) {
            std::wstring path = *xml;
            return mgr.GatherVolumeInformation(&path, true, detail != 0, destination);
        }
        std::wstring text;
        const DWORD rc = mgr.GatherVolumeInformation(&text, false, detail != 0, destination);
        if (rc == 0 && !text.empty()) {
            auto* out = new wchar_t[text.size() + 1];
            text.copy(out, text.size());
            out[text.size()] = L'\0';
            *xml = out;
            if (length) *length = static_cast<uint32_t>(text.size());
        }
        return rc;
    });
}

extern "C" DWORD ReleaseBrowseInformation(wchar_t** xml) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (xml && *xml) {
            delete[] * xml;
            *xml = nullptr;
        }
        return 0;
    });
}

extern "C" DWORD BrowseAppInforamtion(wchar_t** xml, uint32_t* length, int toFile) {
    return plat::GuardCode(coreapi::kCoreApiExports, [&]() -> DWORD {
        if (!xml || (toFile && !*xml) || (!toFile && *xml)) return kBrowseFailed;
        return 0;
    });
}
