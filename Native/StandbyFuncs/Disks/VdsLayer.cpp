#include "Disks/VdsLayer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "Disks.h"
#include "Files.h"
#include "Helpers.h"
#include "LogLevels.h"
#include "Module/ModuleBase.h"
#include "ShareConnections.h"
#include "Text.h"

namespace {

std::mutex g_vdsLock;
std::wstring g_logModule = L"StandbyFuncs";
HRESULT g_lastVdsError = 0;

void Enter(const wchar_t* operation, DWORD level = kLogDetail) { GetModuleLog().Log(level, 0, L"Enter %s", operation); }

uint64_t Fnv(const std::string& text, uint64_t h = 0xCBF29CE484222325ull) {
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

GUID GuidOfText(const std::string& text) {
    const uint64_t a = Fnv(text), b = Fnv(text, a ^ 0x9E3779B97F4A7C15ull);
    GUID g{};
    std::memcpy(&g, &a, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&g) + 8, &b, 8);
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x5000);  // a name-based id
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
    return g;
}

DWORD VolumeType(const plat::VolumeLayout& layout) {
    switch (layout.kind) {
        case plat::VolumeLayoutKind::Linear:
            return VDS_VT_SPAN;
        case plat::VolumeLayoutKind::Striped:
            return VDS_VT_STRIPE;
        case plat::VolumeLayoutKind::Mirror:
            return VDS_VT_MIRROR;
        case plat::VolumeLayoutKind::Parity:
            return VDS_VT_PARITY;
        default:
            return VDS_VT_SIMPLE;
    }
}

DWORD FileSystemType(const plat::FileSystemFacts& fs) {
    const std::wstring name = plat::WindowsFileSystemName(fs);
    if (name.empty()) return VDS_FST_RAW;
    if (name == L"NTFS") return VDS_FST_NTFS;
    if (name == L"FAT32") return VDS_FST_FAT32;
    if (name == L"FAT") return VDS_FST_FAT;
    if (name == L"exFAT") return VDS_FST_EXFAT;
    if (name == L"ReFS") return VDS_FST_REFS;
    if (name == L"UDF") return VDS_FST_UDF;
    if (name == L"CDFS") return VDS_FST_CDFS;
    return VDS_FST_UNKNOWN;
}

bool IsRaid(const std::string& device) { return device.rfind("md", 0) == 0; }

}  // namespace

void SetVdsLogModule(const std::wstring& name) {
    std::lock_guard<std::mutex> g(g_vdsLock);
    g_logModule = name;
}
std::wstring GetVdsLogModule() {
    std::lock_guard<std::mutex> g(g_vdsLock);
    return g_logModule;
}
HRESULT GetLastVdsError() {
    std::lock_guard<std::mutex> g(g_vdsLock);
    return g_lastVdsError;
}

GUID DiskIdOf(const plat::BlockDisk& disk) {
    if (disk.tableType == "gpt") return WStrToGuid(L"{" + plat::FromUtf8(disk.tableId) + L"}");
    return GuidOfText("disk|" + disk.name + "|" + disk.tableType + "|" + disk.tableId);
}

GUID VolumeIdOf(const plat::BlockVolume& volume) { return WStrToGuid(volume.guid); }

DWORD DiskNumberOfName(const std::wstring& name) {
    size_t i = name.size();
    while (i > 0 && name[i - 1] >= L'0' && name[i - 1] <= L'9') --i;
    const std::wstring digits = name.substr(i);
    if (digits.empty() || digits.size() > 9) return 0;
    return static_cast<DWORD>(std::stoul(digits));
}

// ---- Service ----------------------------------------------------------------------------

DWORD CVdsService::Enumerate() {
    DWORD rc = plat::ListBlockDisks(&disks_);
    if (rc == ERROR_SUCCESS) rc = plat::ListBlockVolumes(&volumes_);
    if (rc != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> g(g_vdsLock);
        g_lastVdsError = HRESULT_FROM_WIN32(rc);
    }
    return rc;
}

BOOL CVdsService::Initialize2() {
    Enter(L"CVdsService::Initialize2", kLogInfo);
    if (initialized_) return TRUE;
    const DWORD rc = Enumerate();
    if (rc != ERROR_SUCCESS) {
        GetModuleLog().Log(kLogError, rc, L"%s : Service is not ready. Err[0x%08X], Msg[%s]",
                           L"CVdsService::Initialize2", static_cast<unsigned>(HRESULT_FROM_WIN32(rc)),
                           GetErrorText(rc).c_str());
        return FALSE;
    }
    initialized_ = true;
    return TRUE;
}

BOOL CVdsService::Initialize() {
    static const wchar_t* const fn = L"CVdsService::Initialize";
    Enter(fn, kLogInfo);
    if (!Initialize2()) {
        GetModuleLog().Log(kLogDetail, 0, L"%s : Initialize Vds service failed.", fn);
        return FALSE;
    }
    // The disks are only counted: no raw disk is given a layout and no foreign
    // disk imported while disks and volumes are being listed.
    VdsDisks unallocated;
    GetUnallocatedDisks(unallocated);
    GetModuleLog().Log(kLogInfo, 0, L"%s : Found %d uncallocated disks", fn, static_cast<int>(unallocated.size()));
    VdsDisks all;
    GetAllDisks(all);
    GetModuleLog().Log(kLogInfo, 0, L"%s : Found total %d disks", fn, static_cast<int>(all.size()));
    return TRUE;
}

BOOL CVdsService::Reenumerate() {
    Enter(L"CVdsService::Reenumerate");
    if (!initialized_) return FALSE;
    return Enumerate() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CVdsService::Uninitialize() {
    Enter(L"CVdsService::Uninitialize", kLogInfo);
    GetModuleLog().Log(kLogDetail, 0, L"Delete Vds Service object");
    disks_.clear();
    volumes_.clear();
}

bool CVdsService::IsDynamicVolume(const std::string& device) const { return IsRaid(device); }

bool CVdsService::IsDynamicDisk(DWORD diskNumber) const {
    for (const plat::BlockVolume& v : volumes_) {
        if (!IsRaid(v.device)) continue;
        plat::VolumeLayout layout;
        if (plat::GetVolumeLayout(v.device, &layout) != ERROR_SUCCESS) continue;
        for (const plat::LayoutMember& m : layout.members)
            if (m.diskNumber == diskNumber) return true;
    }
    return false;
}

bool CVdsService::IsUnallocated(const plat::BlockDisk& disk) const {
    if (!disk.tableType.empty() || !disk.partitions.empty() || IsDynamicDisk(disk.number)) return false;
    return VolumeOfDevice(disk.name) == nullptr;
}

const plat::BlockVolume* CVdsService::VolumeOfDevice(const std::string& device) const {
    for (const plat::BlockVolume& v : volumes_)
        if (v.device == device) return &v;
    return nullptr;
}

std::unique_ptr<CVdsPack> CVdsService::PackOfDisk(DWORD diskNumber) const {
    if (IsDynamicDisk(diskNumber)) {
        std::vector<DWORD> members;
        std::vector<std::string> raid;
        for (const plat::BlockDisk& d : disks_)
            if (IsDynamicDisk(d.number)) members.push_back(d.number);
        // The arrays, and the plain volumes that lie on the group's disks.
        for (const plat::BlockVolume& v : volumes_) {
            plat::VolumeLayout layout;
            if (IsRaid(v.device) || (plat::GetVolumeLayout(v.device, &layout) == ERROR_SUCCESS &&
                                     !layout.members.empty() && IsDynamicDisk(layout.members[0].diskNumber)))
                raid.push_back(v.device);
        }
        return std::make_unique<CVdsPack>(this, true, members, raid);
    }
    std::vector<std::string> own;
    for (const plat::BlockVolume& v : volumes_) {
        plat::VolumeLayout layout;
        if (IsRaid(v.device) || plat::GetVolumeLayout(v.device, &layout) != ERROR_SUCCESS || layout.members.empty())
            continue;
        if (layout.members[0].diskNumber == diskNumber) own.push_back(v.device);
    }
    return std::make_unique<CVdsPack>(this, false, std::vector<DWORD>{diskNumber}, own);
}

std::unique_ptr<CVdsPack> CVdsService::PackOfVolume(const std::string& device) const {
    plat::VolumeLayout layout;
    if (plat::GetVolumeLayout(device, &layout) != ERROR_SUCCESS || layout.members.empty()) return nullptr;
    return PackOfDisk(layout.members[0].diskNumber);
}

void CVdsService::GetSWProviders(VdsProviders& providers) const {
    Enter(L"CVdsService::GetSWProviders");
    if (!initialized_) return;
    providers.push_back(std::make_unique<CSWProvider>(this, false));
    providers.push_back(std::make_unique<CSWProvider>(this, true));
}

void CVdsService::GetUnallocatedDisks(VdsDisks& disks) const {
    Enter(L"CVdsService::GetUnallocatedDisks");
    for (const plat::BlockDisk& d : disks_)
        if (IsUnallocated(d)) disks.push_back(std::make_unique<CVdsDisk>(this, d));
}

void CVdsService::GetAllPacks(VdsPacks& packs) const {
    Enter(L"CVdsService::GetAllPacks");
    VdsProviders providers;
    GetSWProviders(providers);
    for (const auto& p : providers) p->GetPacks(packs);
}

void CVdsService::GetAllDisks(VdsDisks& disks) const {
    Enter(L"CVdsService::GetAllDisks");
    VdsPacks packs;
    GetAllPacks(packs);
    for (const auto& p : packs) p->GetDisks(disks);
}

void CVdsService::GetAllDriveLetter(std::vector<PropDriveLetter>& letters) const {
    Enter(L"CVdsService::GetAllDriveLetter");
    const DWORD present = plat::LogicalDriveMask();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        PropDriveLetter entry;
        entry.letter = letter;
        if ((present & (1u << (letter - L'A'))) && !plat::IsNetworkDrive(letter) && plat::PathMap::HasDrive(letter)) {
            std::string folder;
            char buf[4096];
            const std::string drive = plat::PathMap::GetDrive(letter);
            folder = ::realpath(drive.c_str(), buf) ? std::string(buf) : drive;
            for (const plat::BlockVolume& v : volumes_) {
                if (std::find(v.mountPoints.begin(), v.mountPoints.end(), folder) == v.mountPoints.end()) continue;
                entry.volumeId = VolumeIdOf(v);
                entry.used = TRUE;
            }
        }
        letters.push_back(entry);
    }
}

// ---- Providers and packs -----------------------------------------------------------------

void CSWProvider::GetPacks(VdsPacks& packs) const {
    Enter(L"CSWProvider::GetPacks.");
    if (!service_) return;
    if (dynamic_) {
        for (const plat::BlockDisk& d : service_->Disks()) {
            if (!service_->IsDynamicDisk(d.number)) continue;
            packs.push_back(service_->PackOfDisk(d.number));
            return;  // one disk group
        }
        return;
    }
    for (const plat::BlockDisk& d : service_->Disks())
        if (!service_->IsDynamicDisk(d.number) && !service_->IsUnallocated(d))
            packs.push_back(service_->PackOfDisk(d.number));
}

std::unique_ptr<PropProvider> CSWProvider::GetProperties() const {
    Enter(L"CSWProvider::GetProperties.");
    auto p = std::make_unique<PropProvider>();
    p->id = GuidOfText(dynamic_ ? "provider|dynamic" : "provider|basic");
    p->name = dynamic_ ? L"Software RAID provider" : L"Basic disk provider";
    p->version = L"1.0";
    p->flags = dynamic_ ? VDS_PF_DYNAMIC : 0;
    return p;
}

std::unique_ptr<CVdsPack> CSWProvider::CreatePack() const {
    Enter(L"CSWProvider::CreatePack.");
    GetModuleLog().Log(kLogError, ERROR_NOT_SUPPORTED, L"%s : Failed to create pack. Err[0x%08X],Msg[%s]",
                       L"CSWProvider::CreatePack", static_cast<unsigned>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)),
                       GetErrorText(ERROR_NOT_SUPPORTED).c_str());
    return nullptr;
}

void CVdsPack::GetVolumes(VdsVolumes& volumes) const {
    Enter(L"CVdsPack::GetVolumes.");
    for (const std::string& device : volumes_)
        if (const plat::BlockVolume* v = service_->VolumeOfDevice(device))
            volumes.push_back(std::make_unique<CVdsVolume>(service_, *v, dynamic_));
}

void CVdsPack::GetDisks(VdsDisks& disks) const {
    Enter(L"CVdsPack::GetDisks.");
    for (DWORD number : disks_)
        for (const plat::BlockDisk& d : service_->Disks())
            if (d.number == number) disks.push_back(std::make_unique<CVdsDisk>(service_, d));
}

std::unique_ptr<PropPack> CVdsPack::GetProperties() const {
    Enter(L"CVdsPack::GetProperties.");
    auto p = std::make_unique<PropPack>();
    std::string key = dynamic_ ? "pack|dynamic" : "pack|basic";
    for (DWORD n : disks_) {
        key += '|';
        key += std::to_string(n);
    }
    p->id = GuidOfText(key);
    p->name = dynamic_ ? L"Software RAID disk group" : L"Basic disk";
    p->status = VDS_PS_ONLINE;
    return p;
}

std::unique_ptr<CSWProvider> CVdsPack::GetSWProvider() const {
    Enter(L"CVdsPack::GetSWProvider.");
    return std::make_unique<CSWProvider>(service_, dynamic_);
}

BOOL CVdsPack::MigrateDisks(const GUID& /*diskId*/, const GUID& /*targetPack*/, BOOL* restartNeeded) const {
    Enter(L"CVdsPack::MigrateDisks.");
    if (restartNeeded) *restartNeeded = FALSE;
    return FALSE;
}

bool IsDynamicPack(const CVdsPack& pack) {
    const auto provider = pack.GetSWProvider();
    const auto props = provider ? provider->GetProperties() : nullptr;
    return props && (props->flags & VDS_PF_DYNAMIC);
}

// ---- Disks ------------------------------------------------------------------------------

std::unique_ptr<_PROP_DISK> CVdsDisk::GetProperties() const {
    Enter(L"CVdsDisk::GetProperties.");
    auto p = std::make_unique<_PROP_DISK>();
    p->id = DiskIdOf(disk_);
    p->name = L"\\\\?\\PhysicalDrive" + std::to_wstring(disk_.number);
    p->devicePath = p->name;
    p->diskAddress = plat::FromUtf8(disk_.name);
    p->friendlyName = plat::FromUtf8(disk_.model.empty() ? disk_.name : disk_.model);
    p->adaptorName = plat::FromUtf8(disk_.vendor);
    p->diskNumber = DiskNumberOfName(p->name);
    p->status = disk_.size > 0 ? VDS_DS_ONLINE : 0;
    p->health = VDS_H_HEALTHY;
    p->mediaType = disk_.removable ? VDS_MT_REMOVABLEMEDIA : VDS_MT_FIXEDMEDIA;
    p->size = disk_.size;
    p->bytesPerSector = disk_.sectorSize;
    p->sectorsPerTrack = 63;
    p->tracksPerCylinder = 255;
    p->busType = disk_.busType;
    if (disk_.tableType == "dos") {
        p->partitionStyle = VDS_PST_MBR;
        p->signature = disk_.tableId.size() == 8 ? static_cast<DWORD>(std::stoul(disk_.tableId, nullptr, 16)) : 0;
        std::memcpy(p->diskGuid, &p->signature, 4);
    } else if (disk_.tableType == "gpt") {
        p->partitionStyle = VDS_PST_GPT;
        const GUID id = DiskIdOf(disk_);
        std::memcpy(p->diskGuid, &id, 16);
    }
    p->foreign = IsForeignDisk();
    p->bytesPerLogicalSector = disk_.sectorSize;
    p->bytesPerPhysicalSector = disk_.sectorSize;
    p->dynamic = service_->IsDynamicDisk(disk_.number) ? 2 : 1;
    return p;
}

void CVdsDisk::GetDiskExtents(std::vector<VdsDiskExtent>& extents) const {
    Enter(L"CVdsDisk::GetDiskExtents.");
    const GUID diskId = DiskIdOf(disk_);
    std::vector<VdsDiskExtent> found;
    for (const plat::BlockVolume& v : service_->Volumes()) {
        plat::VolumeLayout layout;
        if (plat::GetVolumeLayout(v.device, &layout) != ERROR_SUCCESS) continue;
        for (const plat::LayoutMember& m : layout.members) {
            if (m.diskNumber != disk_.number) continue;
            found.push_back(VdsDiskExtent{diskId, VDS_DET_DATA, m.diskOffset, m.length, VolumeIdOf(v)});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const VdsDiskExtent& a, const VdsDiskExtent& b) { return a.offset < b.offset; });
    extents.insert(extents.end(), found.begin(), found.end());
}

std::unique_ptr<CVdsPack> CVdsDisk::GetVdsPack() const {
    Enter(L"CVdsDisk::GetVdsPack.");
    if (service_->IsUnallocated(disk_)) return nullptr;
    return service_->PackOfDisk(disk_.number);
}

BOOL CVdsDisk::Initialize() const {
    Enter(L"CVdsDisk::Initialize.");
    GetModuleLog().Log(kLogWarning, 0, L"%s : Disk [%s] is left as it is: listing writes no layout",
                       L"CVdsDisk::Initialize", plat::FromUtf8(disk_.name).c_str());
    return FALSE;
}

BOOL CVdsDisk::IsForeignDisk() const {
    // Disk groups of other machines are not taken in on this host: no pack is foreign.
    return FALSE;
}

BOOL CVdsDisk::ImportDisk() const {
    Enter(L"CVdsDisk::ImportDisk.");
    return FALSE;
}

// ---- Volumes ----------------------------------------------------------------------------

std::unique_ptr<_PROP_VOLUME> CVdsVolume::GetProperties() const {
    Enter(L"CVdsVolume::GetProperties.");
    auto p = std::make_unique<_PROP_VOLUME>();
    p->id = VolumeIdOf(volume_);
    plat::VolumeLayout layout;
    p->type = plat::GetVolumeLayout(volume_.device, &layout) == ERROR_SUCCESS ? VolumeType(layout) : VDS_VT_SIMPLE;
    p->status = VDS_VS_ONLINE;
    p->health = VDS_H_HEALTHY;
    p->size = volume_.length;
    p->name = L"\\\\?\\GLOBALROOT\\Device\\" + plat::FromUtf8(volume_.device);
    if (auto fs = GetFileSystemProperties()) {
        p->fileSystemType = fs->type;
        p->allocationUnitSize = fs->allocationUnitSize ? fs->allocationUnitSize : 512;
    }
    std::vector<PropDriveLetter> letters;
    service_->GetAllDriveLetter(letters);
    for (const PropDriveLetter& l : letters) {
        if (!l.used || l.volumeId != p->id) continue;
        p->driveLetter = l.letter;
        p->rootPath = std::wstring(1, l.letter) + L":\\";
    }
    p->volumeGuidPath = L"\\\\?\\Volume" + volume_.guid + L"\\";
    p->dynamic = dynamic_ ? 1 : 0;
    p->label = plat::FromUtf8(volume_.fs.label);
    return p;
}

std::unique_ptr<PropFileSystem> CVdsVolume::GetFileSystemProperties() const {
    Enter(L"CVdsVolume::GetFileSystemProperties.");
    auto p = std::make_unique<PropFileSystem>();
    p->type = FileSystemType(volume_.fs);
    p->allocationUnitSize = volume_.fs.clusterSize;
    p->label = plat::FromUtf8(volume_.fs.label);
    return p;
}

std::unique_ptr<CVdsPack> CVdsVolume::GetVdsPack() const {
    Enter(L"CVdsVolume::GetVdsPack.");
    return service_->PackOfVolume(volume_.device);
}
