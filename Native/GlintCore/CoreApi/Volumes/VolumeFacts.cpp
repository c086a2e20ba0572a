/*
 * Classifies a volume by file system, drive kind, layout and type, and tests whether it is the
 * boot, system, page file, recovery or backup destination volume. Functions that return a DWORD
 * hand their result through a pointer, while the bool tests turn failures into false, so false may
 * also mean that the question could not be answered. Disk-level answers come from DeviceHandle,
 * GetDriveBusType and GetDiskType, and volume names are brought to a form with or without a
 * trailing backslash before they are compared or passed on. The two exported functions at the end
 * build on the others, and nothing is kept between calls.
 */
#include "Volumes/VolumeFacts.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <cwchar>

#include "BlockDevices.h"
#include "CoreApiMain.h"
#include "CoreFuncsSessions.h"
#include "Disks.h"
#include "Errors.h"
#include "Files.h"
#include "LogLevels.h"
#include "PageFiles.h"
#include "Registry.h"
#include "Text.h"
#include "VolumeInformation.h"
#include "VolumePaths.h"
#include "Volumes.h"
#include "Volumes/DiskFacts.h"

namespace nsWriterMetadataManager {
namespace {

// The published partition type of Windows recovery partitions.
constexpr GUID kRecoveryPartition = {0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}};
// Volume offsets of a Windows stripe set lie within one 64 KiB stripe of each other.
constexpr int64_t kStripeUnit = 65536;
// Buffer size in characters; GetShortestVolumePath only starts with it, and GetSystemPartition
// uses it as a limit in bytes.
constexpr DWORD kPathChars = 260;

CModuleLog& Log() { return coreapi::ApiLog(); }

std::wstring WithBackslash(const std::wstring& path) {
    return !path.empty() && path.back() == L'\\' ? path : path + L'\\';
}

std::wstring WithoutBackslash(const std::wstring& path) {
    return !path.empty() && path.back() == L'\\' ? path.substr(0, path.size() - 1) : path;
}

// Compares whole names without regard to case or to one trailing backslash on either side, so
// callers may mix both spellings.
bool SameVolume(const std::wstring& a, const std::wstring& b) {
    return plat::EqualsNoCase(WithoutBackslash(a), WithoutBackslash(b));
}

// The host's page files as the system lists them ("\??\C:\pagefile.sys"):
// each swap file under a drive letter's root. Swap partitions and files
// without a drive letter have no such name (VolumeHoldsPageFile sees them).
DWORD HostPageFileNames(std::vector<std::wstring>* names) {
    std::vector<plat::PageFileArea> areas;
    if (const DWORD rc = plat::ListPageFileAreas(&areas)) return rc;
    for (const plat::PageFileArea& area : areas) {
        if (area.partition) continue;
        plat::MountEntry mount;
        std::wstring volume;
        // A swap file whose mount or volume cannot be found is left out; only a failure to list
        // the areas is returned as an error.
        if (plat::FindMountOfHostPath(area.path, &mount) != ERROR_SUCCESS ||
            plat::GetVolumeGuidPathOfPath(plat::FromUtf8(area.path), &volume) != ERROR_SUCCESS)
            continue;
        std::string rest = area.path.substr(std::min(area.path.size(), mount.mountPoint.size()));
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        std::wstring relative = plat::FromUtf8(rest);
        for (wchar_t& c : relative)
            if (c == L'/') c = L'\\';
        std::vector<std::wstring> roots;
        (void)plat::ListVolumeMountPoints(volume, &roots);
        // Only three-character roots such as "C:\" pass, so folder mount points give no name, and
        // a volume with two drive letters gives two.
        for (const std::wstring& root : roots)
            if (root.size() == 3 && root[1] == L':' && root[2] == L'\\') names->push_back(L"\\??\\" + root + relative);
    }
    return 0;
}

// The block device name of a host device path ("/dev/loop3p2" -> "loop3p2"),
// links (/dev/mapper/...) resolved.
std::string DeviceNameOfPath(const std::string& path) {
    std::string resolved = path;
    char buf[PATH_MAX];
    // When realpath fails, buf is not used and the name is cut from the path as given.
    if (::realpath(path.c_str(), buf)) resolved = buf;
    const size_t slash = resolved.rfind('/');
    return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

}  // namespace

// Names are compared without regard to case, and the order matters: FAT32 must be tested before
// the three-letter prefix, which takes the other names beginning with FAT, such as FAT12 and
// FAT16. exFAT and TexFAT do not begin with FAT, so they may follow it. An empty name gives
// kFsTypeOther.
DWORD FileSystemTypeOfName(const std::wstring& name) {
    if (plat::EqualsNoCase(name, L"NTFS")) return kFsTypeNtfs;
    if (plat::EqualsNoCase(name, L"FAT32")) return kFsTypeFat32;
    if (name.size() >= 3 && plat::EqualsNoCase(name.substr(0, 3), L"FAT")) return kFsTypeFat;
    if (plat::EqualsNoCase(name, L"exFAT")) return kFsTypeExFat;
    if (plat::EqualsNoCase(name, L"TexFAT")) return kFsTypeTexFat;
    if (plat::EqualsNoCase(name, L"HPFS")) return kFsTypeHpfs;
    if (plat::EqualsNoCase(name, L"ReFS")) return kFsTypeReFs;
    return kFsTypeOther;
}

DWORD GetShortestVolumePath(const wchar_t* volume, std::wstring* path) {
    if (!volume) return static_cast<DWORD>(E_INVALIDARG);
    std::vector<wchar_t> buffer(kPathChars);
    DWORD needed = 0;
    while (!GetVolumePathNamesForVolumeNameW(volume, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        const DWORD rc = GetLastError();
        // Retries only when a larger size was asked for, so the buffer grows on each round and the
        // loop cannot repeat with the same size. If 300 characters are needed, the second call
        // gets 300 instead of 260.
        if (rc != ERROR_MORE_DATA || needed <= buffer.size()) {
            Log().Log(kLogError, rc, L"Failed to GetVolumePathNamesForVolumeName. (EC=[%u], Volume=[%s])", rc, volume);
            return rc;
        }
        buffer.assign(needed, L'\0');
    }
    path->clear();
    // The buffer holds strings one after another, ended by an empty one. Of "C:\mnt\data\" and
    // "C:\" the second wins with 3 characters; among equal lengths the first stays. A volume
    // without mount paths gives an empty *path and 0.
    for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1) {
        const size_t n = std::wcslen(p);
        if (path->empty() || n < path->size()) path->assign(p, n);
    }
    return 0;
}

bool GetVolumeLabel(const std::wstring& volume, std::wstring* label) {
    wchar_t buffer[kPathChars + 1] = {};
    // The volume name is passed on as given, without adding a backslash as QxGetFileSystemType
    // does. *label keeps its old value on failure.
    if (!GetVolumeInformationW(volume.c_str(), buffer, kPathChars + 1, nullptr, nullptr, nullptr, nullptr, 0)) {
        Log().Log(kLogError, GetLastError(), L"Failed to get label for volume [%s]", volume.c_str());
        return false;
    }
    *label = buffer;
    Log().Log(kLogDetail, 0, L"Volume label of [%s] is: [%s]", volume.c_str(), buffer);
    return true;
}

bool IsBootVol(const std::wstring& volume) {
    Log().Log(kLogDetail, 0, L"Entering IsBootVol");
    // The system folder lies in the Windows folder: both give the same drive root.
    wchar_t folder[kPathChars] = {};
    const UINT n = GetWindowsDirectoryW(folder, kPathChars);
    // Zero means failure, with the reason in GetLastError; a value of 260 or more is the size
    // needed, and the folder was not stored.
    if (n == 0 || n >= kPathChars) {
        const DWORD rc = n == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        Log().Log(kLogError, rc, L"Failed to GetSystemDirectory, error[%u]", rc);
        return false;
    }
    std::wstring root = folder;
    const size_t slash = root.find(L'\\');
    if (slash == std::wstring::npos) {
        Log().Log(kLogError, static_cast<DWORD>(-2), L"GetSystemDirectory returns an incorrect path: [%s]", folder);
        return false;
    }
    // Keeps the first backslash: in "C:\Windows" it is at index 2, so the root becomes "C:\", the
    // form with a trailing backslash that the mount point call requires.
    root.resize(slash + 1);
    wchar_t bootVolume[kPathChars] = {};
    if (!GetVolumeNameForVolumeMountPointW(root.c_str(), bootVolume, kPathChars)) {
        const DWORD rc = GetLastError();
        Log().Log(kLogError, rc, L"GetVolumeNameForVolumeMountPoint([%s]) failed: error[%u]", root.c_str(), rc);
        return false;
    }
    const std::wstring boot = WithoutBackslash(bootVolume);
    Log().Log(kLogDetail, 0, L"Comparing wsVolGUID [%s] and szVolGUID [%s], comparison len [%u]", volume.c_str(),
              boot.c_str(), static_cast<unsigned>(boot.size()));
    // Only the beginning of volume is compared, against the boot volume's name without its
    // backslash, so a volume name with a trailing backslash or a path behind it matches too. The
    // length test keeps shorter names from being compared.
    return volume.size() >= boot.size() && plat::EqualsNoCase(volume.substr(0, boot.size()), boot);
}

DWORD GetSystemPartition(std::wstring* device) {
    plat::RegKey key;
    const LSTATUS opened = key.Open(HKEY_LOCAL_MACHINE, L"SYSTEM\\Setup", KEY_READ);
    if (opened == ERROR_SUCCESS) {
        std::wstring value;
        DWORD type = 0;
        const LSTATUS rc = plat::RegGetString(key.get(), L"SystemPartition", &value, &type);
        // The limit counts two bytes per character plus a two-byte terminator: 129 characters make
        // 260 and pass, 130 make 262 and do not.
        if (rc == ERROR_SUCCESS && type == REG_SZ && value.size() * 2 + 2 <= kPathChars) {
            *device = value;
            return 0;
        }
        // Only a missing value falls through to the host's answer. Other read errors are returned,
        // and a value that was read but has the wrong type or is too long gives ERROR_MORE_DATA.
        if (rc != ERROR_FILE_NOT_FOUND) return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : static_cast<DWORD>(rc);
    }
    // No setup recorded it: the host's own system partition.
    const DWORD rc = plat::GetSystemPartitionDeviceName(device);
    // A key that could not be opened is logged only if the host's answer failed as well; the code
    // returned is then the host's, not the registry's.
    if (rc && opened != ERROR_SUCCESS)
        Log().Log(kLogError, static_cast<DWORD>(opened),
                  L"Unable to open registry key \"SYSTEM\\Setup\". (EC=[0x%08x])", static_cast<unsigned>(opened));
    return rc;
}

bool IsVolumeOfDevice(const wchar_t* device, const wchar_t* volume) {
    // The log line below skips the first four characters, the "\\?\" of a volume path, so at least
    // five are required before anything else is done.
    if (!device || !volume || std::wcslen(volume) < 5) return false;
    std::wstring target;
    if (const DWORD rc = plat::QueryVolumeDosDevice(WithoutBackslash(volume), &target)) {
        Log().Log(kLogError, rc, L"Fail to QueryDosDevice[%s], error[%u]", WithoutBackslash(volume + 4).c_str(), rc);
        return false;
    }
    // The whole device name must match, without regard to case; a longer or shorter name is a
    // different device.
    return plat::EqualsNoCase(target, device);
}

bool IsSystemPartition(const std::wstring& volume) {
    std::wstring device;
    if (GetSystemPartition(&device)) return false;
    return IsVolumeOfDevice(device.c_str(), volume.c_str());
}

DWORD IsPageFileInVolume(const std::wstring& text, bool* answer) {
    *answer = false;
    // Meant for a drive such as "C:" or "C:\". Text of four or more characters, such as a volume
    // GUID path, answers false with code 0 and without listing the page files.
    if (text.empty() || text.size() >= 4) return 0;
    std::vector<std::wstring> files;
    if (const DWORD rc = HostPageFileNames(&files)) {
        Log().Log(kLogError, rc, L"[IsPageFileInVolume] RegQueryValueEx[%s] error<%u>.", L"ExistingPageFiles", rc);
        return rc;
    }
    for (const std::wstring& f : files)
        if (f.find(text) != std::wstring::npos) {
            *answer = true;
            break;
        }
    return 0;
}

bool VolumeHoldsPageFile(const std::wstring& volume) {
    std::vector<plat::PageFileArea> areas;
    if (plat::ListPageFileAreas(&areas) != ERROR_SUCCESS) return false;
    plat::BlockVolume block;
    // A volume without a block device is no failure: swap partitions then cannot match, but swap
    // files are still compared through the volume that holds them.
    const bool isBlock = plat::FindBlockVolume(WithoutBackslash(volume), &block) == ERROR_SUCCESS;
    for (const plat::PageFileArea& area : areas) {
        if (area.partition) {
            // isBlock is tested first because block is filled in only by a successful lookup. Both
            // sides are bare device names, so links to the same partition compare equal.
            if (isBlock && DeviceNameOfPath(area.path) == block.device) return true;
            continue;
        }
        std::wstring holder;
        if (plat::GetVolumeGuidPathOfPath(plat::FromUtf8(area.path), &holder) == ERROR_SUCCESS &&
            SameVolume(holder, volume))
            return true;
    }
    return false;
}

bool IsUefiRecoveryVol(const std::wstring& volume, std::wstring* name) {
    std::wstring device = volume;
    while (!device.empty() && device.back() == L'\\') device.pop_back();
    while (!device.empty() && device.back() == L'/') device.pop_back();
    DeviceHandle handle;
    // Opened for reading and writing, so a volume that refuses write access is logged and answered
    // with false.
    if (const DWORD rc = handle.Open(device, true)) {
        Log().Log(kLogError, rc, L"Failed to Open Volume(%s):%d", device.c_str(), static_cast<int>(rc));
        return false;
    }
    plat::PartitionStyle style = plat::PartitionStyle::Raw;
    plat::PartitionInfo info;
    if (const DWORD rc = plat::GetVolumePartitionInfo(device, &style, &info)) {
        Log().Log(kLogError, rc, L"Failed to DeviceIoControl(IOCTL_DISK_GET_PARTITION_INFO_EX:%s):%d", device.c_str(),
                  static_cast<int>(rc));
        return false;
    }
    Log().Log(kLogWarning, 0, L"IsUefiRecoveryVol():Partition Style is %d", static_cast<int>(style));
    // Both conditions are needed, because the type GUID has a meaning only on a GPT disk. *name
    // stays unchanged unless the answer is true; it then takes at most 36 characters, the length
    // of a GPT partition name.
    if (style != plat::PartitionStyle::Gpt || info.gptType != kRecoveryPartition) return false;
    Log().Log(kLogWarning, 0, L"IsUefiRecoveryVol(%s) is a Microsoft recovery partition...", device.c_str());
    *name = info.gptName.substr(0, 36);
    return true;
}

DWORD GetVolumeDriveKind(const wchar_t* volume, uint32_t* kind) {
    if (!volume) return static_cast<DWORD>(E_INVALIDARG);
    *kind = kDriveKindUnknown;
    const std::wstring name = WithBackslash(volume);
    // A type without a case of its own leaves kDriveKindUnknown and still returns 0, so callers
    // must look at *kind and not only at the code.
    switch (GetDriveTypeW(name.c_str())) {
        case DRIVE_NO_ROOT_DIR:
            *kind = kDriveKindNoRoot;
            break;
        case DRIVE_REMOVABLE: {
            *kind = kDriveKindRemovable;
            std::wstring device;
            // The general kind is already set, so a failed query leaves the drive removable; a
            // target such as "\Device\Floppy0" narrows it to floppy.
            if (plat::QueryVolumeDosDevice(WithoutBackslash(name), &device) == ERROR_SUCCESS &&
                device.find(L"\\Device\\Floppy") != std::wstring::npos)
                *kind = kDriveKindFloppy;
            break;
        }
        case DRIVE_FIXED: {
            *kind = kDriveKindFixed;
            uint32_t bus = 0;
            // A failed bus query, which GetDriveBusType logs itself, leaves the plain fixed kind.
            if (GetDriveBusType(name, &bus) == 0 && bus == BusTypeUsb) *kind = kDriveKindFixedUsb;
            break;
        }
        case DRIVE_REMOTE:
            *kind = kDriveKindRemote;
            break;
        case DRIVE_CDROM:
            *kind = kDriveKindCdRom;
            break;
        case DRIVE_RAMDISK:
            *kind = kDriveKindRamDisk;
            break;
        default:
            break;
    }
    return 0;
}

// Infers the layout from the extents in a fixed order: none or one, all on one disk, unequal
// lengths, and only then the offsets at which the extents appear in the volume. Each step relies
// on the earlier ones having returned. Failure to open or measure the volume is an error, while
// later failures leave kLayoutUnknown or a less specific path and return 0.
DWORD GetVolumeLayout(const wchar_t* volume, uint32_t* layout) {
    if (!volume) return static_cast<DWORD>(E_INVALIDARG);
    *layout = kLayoutUnknown;
    DeviceHandle handle;
    if (const DWORD rc = handle.Open(volume)) {
        Log().Log(kLogError, rc, L"[GetVolumeLayout] unable to open volume. (EC=[%u], Volume=[%s]).", rc, volume);
        return rc;
    }
    int64_t length = 0;
    if (const DWORD rc = plat::GetDeviceLengthOfHandle(handle.get(), &length)) {
        Log().Log(kLogError, rc, L"[GetVolumeLayout] IOCTL_DISK_GET_LENGTH_INFO error. (EC=[%u], Volume=[%s]).", rc,
                  volume);
        return rc;
    }
    const std::wstring device = VolumeDevicePath(volume);
    std::vector<plat::VolumeExtent> extents;
    if (plat::GetVolumeDiskExtents(device, &extents) != ERROR_SUCCESS) return 0;
    if (extents.empty()) {
        *layout = kLayoutSimple;
        return 0;
    }
    // A single extent is simple only if it is as long as the volume itself; otherwise the layout
    // stays unknown.
    if (extents.size() == 1) {
        *layout = extents[0].length == length ? kLayoutSimple : kLayoutUnknown;
        return 0;
    }
    bool oneDisk = true, equalLengths = true;
    std::vector<int64_t> offsets;  // volume offsets of the extents, up to the first that does not convert
    bool walking = true;
    for (const plat::VolumeExtent& e : extents) {
        oneDisk &= e.diskNumber == extents[0].diskNumber;
        equalLengths &= e.length == extents[0].length;
        int64_t logical = 0;
        // After the first extent that does not convert, no further one is tried. offsets is thus
        // an unbroken prefix, and offsets[i] belongs to extents[i].
        if (walking && plat::VolumePhysicalToLogical(device, e.diskNumber, e.startingOffset, &logical) == ERROR_SUCCESS)
            offsets.push_back(logical);
        else
            walking = false;
    }
    if (oneDisk) {
        *layout = kLayoutSimple;
        return 0;
    }
    // Mirror, stripe and parity sets need parts of equal size, so unequal lengths on several disks
    // settle the answer without the offsets.
    if (!equalLengths) {
        *layout = kLayoutSpanned;
        return 0;
    }
    // A stripe set of this host may have larger stripes than Windows' 64 KiB:
    // its offsets lie within one of its own stripes.
    int64_t unit = kStripeUnit;
    plat::VolumeLayout host;
    plat::BlockVolume block;
    const std::wstring guidPath = WithoutBackslash(volume);
    std::string deviceName;
    if (plat::FindBlockVolume(guidPath, &block) == ERROR_SUCCESS) deviceName = block.device;
    // The unit can only grow: a host stripe of 512 KiB raises it to 524288, one of 16 KiB leaves
    // 65536. An empty device name skips the query.
    if (!deviceName.empty() && plat::GetVolumeLayout(deviceName, &host) == ERROR_SUCCESS &&
        static_cast<int64_t>(host.stripeSize) > unit)
        unit = static_cast<int64_t>(host.stripeSize);
    if (extents.size() == 2) {
        if (offsets.size() < 2) return 0;
        // Two copies of the same data both begin at volume offset 0. Otherwise the distance
        // decides: offsets 0 and 65536 are striped with the default unit, while 0 and 10 GiB are
        // spanned.
        if (offsets[0] == 0 && offsets[1] == 0)
            *layout = kLayoutMirror;
        else
            *layout = std::llabs(offsets[1] - offsets[0]) <= unit ? kLayoutStriped : kLayoutSpanned;
        return 0;
    }
    // With the walk stopping at the first failure, one offset too few means that just the last
    // extent did not convert: three extents with two offsets are RAID 5.
    if (offsets.size() + 1 == extents.size()) {
        *layout = kLayoutRaid5;
        return 0;
    }
    if (offsets.empty()) {
        // No extent maps to the volume: a parity layout of this host maps none.
        if (!deviceName.empty() && host.kind == plat::VolumeLayoutKind::Parity) *layout = kLayoutRaid5;
        return 0;
    }
    *layout = kLayoutStriped;
    // Neighbours are compared, not each offset with the first: 0, 65536 and 131072 stay striped
    // although the last lies two units from the start. One larger gap makes the volume spanned.
    for (size_t i = 1; i < offsets.size(); ++i)
        if (std::llabs(offsets[i] - offsets[i - 1]) > unit) {
            *layout = kLayoutSpanned;
            break;
        }
    return 0;
}

DWORD GetVolumeType(const std::wstring& volume, uint32_t* type) {
    *type = kVolumeTypeUnknown;
    DeviceHandle handle;
    if (const DWORD rc = handle.Open(volume)) {
        Log().Log(kLogError, rc, L"[GetVolumeType] unable to open volume. (EC=[%u], Volume=[%s]).", rc, volume.c_str());
        return rc;
    }
    std::vector<plat::VolumeExtent> extents;
    if (const DWORD rc = plat::GetVolumeDiskExtents(VolumeDevicePath(volume), &extents)) {
        Log().Log(kLogError, rc, L"[GetVolumeType] IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS error. (EC=[%u], Volume=[%s]).",
                  rc, volume.c_str());
        return rc;
    }
    // Two or more extents mean dynamic without a look at the disks, even if all of them lie on one
    // disk.
    if (extents.size() >= 2) {
        *type = kVolumeTypeDynamic;
    } else if (extents.size() == 1) {
        uint32_t disk = kDiskTypeNone;
        // The return code is not needed: on failure disk stays kDiskTypeNone, which matches
        // neither group, so the type remains unknown and the function returns 0. A RAW disk ends
        // the same way.
        GetDiskType(extents[0].diskNumber, &disk);
        if (disk == kDiskTypeBasicMbr || disk == kDiskTypeBasicGpt)
            *type = kVolumeTypeBasic;
        else if (disk == kDiskTypeDynamicMbr || disk == kDiskTypeDynamicGpt)
            *type = kVolumeTypeDynamic;
    }
    return 0;
}

bool IsBackupDestVolume(const std::wstring& volume, const std::wstring& destination) {
    std::vector<std::wstring> volumes;
    if (QxGetLocalDestVolPath(destination, volumes) != 0) return false;
    // Unlike SameVolume, this ignores only case; a trailing backslash on one side alone makes the
    // names differ.
    for (const std::wstring& v : volumes)
        if (plat::EqualsNoCase(v, volume)) return true;
    return false;
}

}  // namespace nsWriterMetadataManager

using namespace nsWriterMetadataManager;

extern "C" DWORD QxGetFileSystemType(const wchar_t* path, DWORD* type) {
    return plat::GuardExport<DWORD>(coreapi::kCoreApiExports, ERROR_NOT_ENOUGH_MEMORY, [&]() -> DWORD {
        if (!path || !type) return static_cast<DWORD>(E_INVALIDARG);
        *type = kFsTypeOther;
        const std::wstring root = WithBackslash(path);
        wchar_t name[kPathChars + 1] = {};
        if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, name, kPathChars + 1)) {
            const DWORD rc = GetLastError();
            // The error is returned in this case too, so a caller that wants to recognize an
            // unformatted volume must read *type despite the nonzero code. For other errors *type
            // is kFsTypeOther.
            if (rc == ERROR_UNRECOGNIZED_VOLUME) *type = kFsTypeNone;
            return rc;
        }
        Log().Log(kLogDetail, 0, L"wzFileSystemNameBuffer is [%s].", name);
        *type = FileSystemTypeOfName(name);
        return 0;
    });
}

extern "C" bool QxIsDedupedNTFSVolume(std::wstring& volume) {
    return plat::GuardExport<bool>(coreapi::kCoreApiExports, false, [&] {
        if (volume.empty()) return false;
        // Volumes needed by the system are ruled out before the file system is asked. Both tests
        // also give false when they fail, so a failure there lets the check go on to the file
        // system type.
        if (IsSystemPartition(volume) || IsBootVol(volume)) return false;
        DWORD type = kFsTypeOther;
        if (QxGetFileSystemType(volume.c_str(), &type) != 0 || type != kFsTypeNtfs) return false;
        // Deduplication of NTFS volumes is a Windows server feature: its backup
        // support class is never installed on this host, so no volume here is
        // deduplicated.
        return false;
    });
}
