/*
 * Finds the disks under a volume and tells their type, size, bus and identity by opening a device
 * path and then asking the plat layer. Questions about a volume start from its extent list: the
 * disk numbers in it lead through PhysicalDrivePath to sizes and identities, and identities are
 * matched bytewise against a list. DeviceHandle closes its device on every return path.
 * GetDiskIdentitiesOfVolume and IsVolumeOn2TDisk discard the extent query's error, so to them a
 * volume that cannot be opened looks like one on no disk.
 */
#include "Volumes/DiskFacts.h"

#include <cstring>

#include "BlockDevices.h"
#include "CoreApiMain.h"
#include "Errors.h"
#include "LogLevels.h"
#include "Registry.h"
#include "Text.h"
#include "Volumes.h"

namespace nsWriterMetadataManager {
namespace {

// The published partition type of LDM data partitions {AF9B60A0-1431-4F62-BC68-3311714A69AD}.
constexpr GUID kLdmDataPartition = {0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}};
constexpr BYTE kLdmMbrType = 0x42;
constexpr const wchar_t* kHyperVContainerId = L"{00000000-0000-0000-ffff-ffffffffffff}";

// Copies the signature or GUID to the front of Id; the default initializer leaves the rest zero,
// so an MBR identity is four signature bytes and twelve zero bytes. The cast must keep giving 0
// for MBR and 1 for GPT, because IsAnyDiskInList picks its compare length from these numbers.
DiskIdentity IdentityOfLayout(const plat::DriveLayout& layout) {
    DiskIdentity id;
    id.PartitionStyle = static_cast<uint32_t>(layout.style);
    if (layout.style == plat::PartitionStyle::Mbr)
        std::memcpy(id.Id, &layout.mbrSignature, sizeof layout.mbrSignature);
    else if (layout.style == plat::PartitionStyle::Gpt)
        std::memcpy(id.Id, &layout.diskId, sizeof layout.diskId);
    return id;
}

// The identity of disk number, after opening it; style RAW and zeros when it
// cannot be opened or laid out.
DiskIdentity IdentityOfDisk(uint32_t diskNumber) {
    DeviceHandle disk;
    plat::DriveLayout layout;
    // The layout is asked by disk number, not through the handle, and only after the open has
    // returned 0.
    if (disk.Open(PhysicalDrivePath(diskNumber)) || plat::GetDriveLayout(diskNumber, &layout)) return DiskIdentity();
    return IdentityOfLayout(layout);
}

}  // namespace

DeviceHandle::~DeviceHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

DWORD DeviceHandle::Open(const std::wstring& device, bool write) {
    // A second Open on the same object gives up the first device. The member is reset at once so
    // that the destructor cannot close the old handle again if the new open stores nothing.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return plat::OpenDevice(VolumeDevicePath(device), write, &handle_);
}

std::wstring PhysicalDrivePath(uint32_t diskNumber) { return plat::Format(L"\\\\.\\PhysicalDrive%u", diskNumber); }

std::wstring VolumeDevicePath(const std::wstring& volume) {
    // The empty test comes first because back() on an empty string is undefined. "C:\" becomes
    // "C:", while a name ending in two backslashes keeps one of them.
    return !volume.empty() && volume.back() == L'\\' ? volume.substr(0, volume.size() - 1) : volume;
}

DWORD GetDiskType(uint32_t diskNumber, uint32_t* type) {
    *type = kDiskTypeNone;
    const std::wstring path = PhysicalDrivePath(diskNumber);
    DeviceHandle disk;
    if (const DWORD rc = disk.Open(path)) {
        coreapi::ApiLog().Log(kLogError, rc, L"[GetDiskType] unable to open disk. (EC=[%u], Disk=[%s]).", rc,
                              path.c_str());
        return rc;
    }
    // The whole layout is read at once, however many entries it has.
    plat::DriveLayout layout;
    // Emptiness is tested before the style, so a disk without partition entries stays type 0
    // whatever its style.
    if (plat::GetDriveLayout(diskNumber, &layout) != ERROR_SUCCESS || layout.partitions.empty()) return 0;
    switch (layout.style) {
        case plat::PartitionStyle::Raw:
            *type = kDiskTypeRaw;
            break;
        case plat::PartitionStyle::Mbr:
            *type = kDiskTypeBasicMbr;
            // One LDM partition makes the whole disk dynamic: types 0x07 and 0x42 side by side
            // give kDiskTypeDynamicMbr.
            for (const plat::PartitionInfo& p : layout.partitions)
                if (p.mbrType == kLdmMbrType) {
                    *type = kDiskTypeDynamicMbr;
                    break;
                }
            break;
        case plat::PartitionStyle::Gpt:
            *type = kDiskTypeBasicGpt;
            for (const plat::PartitionInfo& p : layout.partitions)
                if (p.gptType == kLdmDataPartition) {
                    *type = kDiskTypeDynamicGpt;
                    break;
                }
            break;
    }
    return 0;
}

DWORD GetDriveBusType(const std::wstring& volume, uint32_t* busType) {
    const wchar_t* fn = L"nsWriterMetadataManager::GetDriveBusType";
    DeviceHandle device;
    if (const DWORD rc = device.Open(volume)) {
        coreapi::ApiLog().Log(kLogError, rc, L"[%s] unable to open volume. (EC=[%u], Volume=[%s]).", fn, rc,
                              volume.c_str());
        return rc;
    }
    // The storage device property of the volume's device: the bus of the
    // disk that holds it.
    std::vector<plat::VolumeExtent> extents;
    DWORD rc = plat::GetVolumeDiskExtents(VolumeDevicePath(volume), &extents);
    plat::BlockDisk disk;
    // Only the first extent counts: a volume with extents on disks 1 and 3, in that order, gets
    // the bus of disk 1. No extent at all is an error here, since there is no disk to ask.
    if (rc == ERROR_SUCCESS)
        rc = extents.empty() ? ERROR_INVALID_FUNCTION : plat::GetBlockDisk(extents[0].diskNumber, &disk);
    if (rc) {
        coreapi::ApiLog().Log(kLogError, rc, L"[%s] IOCTL_STORAGE_QUERY_PROPERTY error. (EC=[%u], Volume=[%s]).", fn,
                              rc, volume.c_str());
        return rc;
    }
    *busType = disk.busType;
    return 0;
}

DWORD GetDiskLengthByHandle(HANDLE device, uint64_t* length) {
    // The HRESULT is returned as a DWORD, so callers should test for nonzero and not expect a
    // small Win32 code. The handle stays the caller's to close, and *length is written only on
    // success.
    if (device == INVALID_HANDLE_VALUE) return static_cast<DWORD>(E_INVALIDARG);
    int64_t bytes = 0;
    if (const DWORD rc = plat::GetDeviceLengthOfHandle(device, &bytes)) {
        coreapi::ApiLog().Log(kLogError, rc, L"Failed to get disk size using IOCTL_DISK_GET_LENGTH_INFO.(EC=[%u])", rc);
        return rc;
    }
    *length = static_cast<uint64_t>(bytes);
    return 0;
}

DWORD GetDiskLength(const std::wstring& device, uint64_t* length) {
    DeviceHandle handle;
    if (const DWORD rc = handle.Open(device)) return rc;
    return GetDiskLengthByHandle(handle.get(), length);
}

DWORD GetVolumeDiskExtents(const std::wstring& volume, std::vector<DiskExtent>* extents) {
    DeviceHandle device;
    if (const DWORD rc = device.Open(volume)) return rc;
    std::vector<plat::VolumeExtent> found;
    // The plat qualifier selects the host layer's function; the bare name would mean this one.
    // Nothing is appended until both the open and the query have succeeded, and entries already in
    // *extents are kept.
    if (const DWORD rc = plat::GetVolumeDiskExtents(VolumeDevicePath(volume), &found)) return rc;
    for (const plat::VolumeExtent& e : found) extents->push_back(DiskExtent{e.diskNumber, e.startingOffset, e.length});
    return 0;
}

DWORD GetDiskIdentitiesOfVolume(const std::wstring& volume, std::vector<DiskIdentity>* identities) {
    std::vector<DiskExtent> extents;
    (void)GetVolumeDiskExtents(volume, &extents);
    // Each extent opens its disk anew and adds exactly one identity, so positions in *identities
    // match those of the extents even where a disk cannot be read.
    for (const DiskExtent& e : extents) identities->push_back(IdentityOfDisk(e.DiskNumber));
    return 0;
}

bool IsAnyDiskInList(const std::vector<DiskIdentity>& volumeDisks, const std::vector<DiskIdentity>& list) {
    for (const DiskIdentity& v : volumeDisks) {
        // The volume side's style sets the length: 4 bytes for MBR, 16 for GPT. RAW gives 0 and
        // must be skipped, because memcmp over zero bytes returns 0 and a disk that could not be
        // read would then match the first entry.
        const size_t bytes = v.PartitionStyle == 0 ? 4 : v.PartitionStyle == 1 ? 16 : 0;
        if (bytes == 0) continue;
        for (const DiskIdentity& entry : list)
            if (std::memcmp(v.Id, entry.Id, bytes) == 0) return true;
    }
    return false;
}

DWORD GetVirtualDiskSignatureByReg(std::vector<DiskIdentity>* identities) {
    identities->clear();
    std::vector<plat::BlockDisk> disks;
    if (plat::ListBlockDisks(&disks) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    // The host's virtual disks are the disks it attached from image files;
    // it has no Hyper-V guest SCSI disks to pass over.
    for (const plat::BlockDisk& d : disks) {
        if (d.busType != BusTypeFileBackedVirtual) continue;
        DeviceHandle disk;
        plat::DriveLayout layout;
        // A disk that fails here is left out, unlike in GetDiskIdentitiesOfVolume, where it
        // becomes a RAW entry.
        if (disk.Open(PhysicalDrivePath(d.number)) || plat::GetDriveLayout(d.number, &layout)) continue;
        identities->push_back(IdentityOfLayout(layout));
    }
    return 0;
}

bool IsHyperVScsiDisk(const wchar_t* registryPath) {
    if (!registryPath) return false;
    const std::wstring path = registryPath;
    plat::RegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) == ERROR_SUCCESS) {
        std::wstring container;
        DWORD type = 0;
        if (plat::RegGetString(key.get(), L"ContainerID", &container, &type) == ERROR_SUCCESS && type == REG_SZ &&
            container.size() < 260 && plat::EqualsNoCase(container, kHyperVContainerId))
            return true;
    }
    // Reached when the key cannot be opened or its ContainerID does not match. A path ending in
    // "\5&1a&0" gives "5&1a&0" and true, one ending in "\2&1a&0" gives false. A path that ends in
    // the separator gives an empty name, hence false.
    size_t cut = path.rfind(L'#');
    if (cut == std::wstring::npos) cut = path.rfind(L'\\');
    const std::wstring instance = cut == std::wstring::npos ? path : path.substr(cut + 1);
    return !instance.empty() && instance[0] != L'2';
}

bool IsVolumeOnVirtualDisk(const std::wstring& volume, const std::vector<DiskIdentity>* list) {
    std::vector<DiskIdentity> machine;
    // Null asks for the machine's own list, while an empty list matches nothing. The local vector
    // is declared outside this block because list points to it until the final comparison.
    if (!list) {
        (void)GetVirtualDiskSignatureByReg(&machine);
        list = &machine;
    }
    std::vector<DiskIdentity> disks;
    GetDiskIdentitiesOfVolume(volume, &disks);
    return IsAnyDiskInList(disks, *list);
}

bool IsVolumeOn2TDisk(const wchar_t* volume) {
    if (!volume) return false;
    const wchar_t* fn = L"nsWriterMetadataManager::IsVolumeOn2TDisk";
    std::vector<DiskExtent> extents;
    (void)GetVolumeDiskExtents(volume, &extents);
    for (const DiskExtent& e : extents) {
        uint64_t length = 0;
        // A disk whose size cannot be read is passed over, so the remaining disks can still give
        // true.
        if (const DWORD rc = GetDiskLength(PhysicalDrivePath(e.DiskNumber), &length)) {
            coreapi::ApiLog().Log(kLogWarning, rc, L"[%s] Unable to get disk size. (Volume=[%s], DiskNo=[%u])", fn,
                                  volume, e.DiskNumber);
            continue;
        }
        coreapi::ApiLog().Log(kLogDetail, 0, L"[%s] Disk size: %llu. (Volume=[%s], DiskNo=[%u])", fn,
                              static_cast<unsigned long long>(length), volume, e.DiskNumber);
        // The whole disk is measured, not the volume's share: a 10 GiB volume on a 3 TiB disk
        // gives true. The limit is inclusive, so exactly 2199023255552 bytes count.
        if (length >= kTwoTiB) return true;
    }
    return false;
}

}  // namespace nsWriterMetadataManager
