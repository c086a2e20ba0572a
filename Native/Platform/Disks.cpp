#include "Disks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "BlockDevices.h"
#include "Coding.h"
#include "Errors.h"
#include "SysfsFiles.h"
#include "Text.h"
#include "UniqueFd.h"
#include "Volumes.h"

#pragma GCC visibility pop

namespace plat {

using namespace sysfs;

namespace {

// On-disk layouts (little-endian).
constexpr size_t kMbrSize = 512;
constexpr size_t kMbrSignatureOffset = 440;  // 32-bit disk signature
constexpr size_t kMbrTableOffset = 446;      // four 16-byte entries
constexpr BYTE kMbrProtectiveGpt = 0xEE;
constexpr size_t kGptHeaderMinSize = 92;
constexpr size_t kGptDiskGuidOffset = 56;
constexpr size_t kGptEntriesLbaOffset = 72;
constexpr size_t kGptEntryCountOffset = 80;
constexpr size_t kGptEntrySizeOffset = 84;
constexpr size_t kGptEntryNameUnits = 36;
constexpr uint32_t kGptMaxEntries = 128;  // what one layout buffer of the system holds
constexpr size_t kGptMinEntrySize = 128;
constexpr size_t kGptMaxEntrySize = 4096;

std::mutex g_devLock;
std::string g_devRoot;

uint32_t Le32(const unsigned char* p) { return plat::LoadLe<uint32_t>(p); }
uint64_t Le64(const unsigned char* p) { return plat::LoadLe<uint64_t>(p); }
GUID GuidAt(const unsigned char* p) {
    GUID g;
    std::memcpy(&g, p, sizeof g);  // mixed-endian on disk, as in memory on a little-endian host
    return g;
}
bool IsZeroGuid(const GUID& g) {
    static const GUID zero{};
    return std::memcmp(&g, &zero, sizeof g) == 0;
}

bool FolderOfDiskNumber(DWORD number, std::string* folder) {
    const std::vector<std::string> disks = WholeDiskNames();
    if (number >= disks.size()) return false;
    return Resolve(VolumeFactsSysRoot() + "/block/" + disks[number], folder);
}

bool FolderOfName(const std::string& name, std::string* folder) {
    return SysfsFolderOfDevice(name, folder) == ERROR_SUCCESS;
}

bool FolderOfNumbers(unsigned major, unsigned minor, std::string* folder) {
    return major != 0 &&
           Resolve(VolumeFactsSysRoot() + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), folder);
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = std::wcslen(prefix);
    return text.size() >= n && EqualsNoCase(text.substr(0, n), prefix);
}

// The sysfs folder of the block device a device path names.
DWORD FolderOfDevice(const std::wstring& device, std::string* folder) {
    std::wstring path = device;
    while (path.size() > 4 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (StartsWithNoCase(path, L"\\\\?\\GLOBALROOT\\Device\\")) {
        return FolderOfName(ToUtf8(path.substr(22)), folder) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    if (StartsWithNoCase(path, L"\\\\.\\PHYSICALDRIVE")) {
        const std::wstring digits = path.substr(17);
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of(L"0123456789") != std::wstring::npos)
            return ERROR_FILE_NOT_FOUND;
        return FolderOfDiskNumber(static_cast<DWORD>(std::stoul(digits)), folder) ? ERROR_SUCCESS
                                                                                  : ERROR_FILE_NOT_FOUND;
    }
    MountEntry mount;
    const DWORD rc = FindMountOfVolumeGuidPath(path, &mount);
    if (rc == ERROR_INVALID_PARAMETER) return ERROR_INVALID_NAME;
    if (rc == ERROR_FILE_NOT_FOUND) {
        // A volume that nothing mounts is still a volume of its device.
        BlockVolume volume;
        const DWORD found = FindBlockVolume(path, &volume);
        if (found) return found;
        return FolderOfName(volume.device, folder) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    if (rc != ERROR_SUCCESS) return rc;
    return FolderOfNumbers(mount.major, mount.minor, folder) ? ERROR_SUCCESS : ERROR_NOT_SUPPORTED;
}

// The layout of the block device a device path names.
DWORD LayoutOfDevice(const std::wstring& device, VolumeLayout* layout) {
    std::string folder;
    DWORD rc = FolderOfDevice(device, &folder);
    if (rc) return rc;
    rc = GetVolumeLayout(BaseName(folder), layout);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_INVALID_FUNCTION;
    if (rc == ERROR_SUCCESS && layout->members.empty()) return ERROR_INVALID_FUNCTION;
    return rc;
}

// A striped layout maps by its chunk only when every member holds the same
// number of whole chunks.
bool StripesAreEven(const VolumeLayout& layout) {
    if (layout.stripeSize == 0 || layout.members.empty()) return false;
    for (const LayoutMember& m : layout.members)
        if (m.length != layout.members[0].length || m.length % layout.stripeSize != 0) return false;
    return true;
}

// Reads exactly len bytes at offset; ERROR_HANDLE_EOF when the device ends first.
DWORD ReadAt(int fd, uint64_t offset, void* buffer, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LastHostError();
        if (n == 0) return ERROR_HANDLE_EOF;
        done += static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

DWORD ReadGpt(int fd, uint64_t deviceSize, uint32_t sector, DriveLayout* layout) {
    std::vector<unsigned char> header(sector);
    DWORD rc = ReadAt(fd, sector, header.data(), header.size());
    if (rc) return rc == ERROR_HANDLE_EOF ? ERROR_FILE_CORRUPT : rc;
    if (std::memcmp(header.data(), "EFI PART", 8) != 0) return ERROR_FILE_CORRUPT;
    const uint32_t headerSize = Le32(&header[12]);
    if (headerSize < kGptHeaderMinSize || headerSize > sector) return ERROR_FILE_CORRUPT;
    const uint64_t entriesLba = Le64(&header[kGptEntriesLbaOffset]);
    const uint32_t count = Le32(&header[kGptEntryCountOffset]);
    const uint32_t entrySize = Le32(&header[kGptEntrySizeOffset]);
    if (entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize || entrySize % 8 != 0) return ERROR_FILE_CORRUPT;
    const uint32_t used = std::min(count, kGptMaxEntries);
    const uint64_t bytes = static_cast<uint64_t>(used) * entrySize;
    if (entriesLba == 0 || entriesLba > deviceSize / sector || entriesLba * sector + bytes > deviceSize)
        return ERROR_FILE_CORRUPT;
    std::vector<unsigned char> entries(bytes);
    rc = ReadAt(fd, entriesLba * sector, entries.data(), entries.size());
    if (rc) return rc == ERROR_HANDLE_EOF ? ERROR_FILE_CORRUPT : rc;
    layout->style = PartitionStyle::Gpt;
    layout->diskId = GuidAt(&header[kGptDiskGuidOffset]);
    for (uint32_t i = 0; i < used; ++i) {
        const unsigned char* e = &entries[static_cast<size_t>(i) * entrySize];
        PartitionInfo p;
        p.gptType = GuidAt(e);
        if (IsZeroGuid(p.gptType)) continue;
        const uint64_t first = Le64(e + 32), last = Le64(e + 40);
        if (last < first || last >= deviceSize / sector) return ERROR_FILE_CORRUPT;
        p.number = i + 1;
        p.gptId = GuidAt(e + 16);
        p.gptAttributes = Le64(e + 48);
        p.startingOffset = static_cast<int64_t>(first * sector);
        p.length = static_cast<int64_t>((last - first + 1) * sector);
        std::u16string name;
        for (size_t k = 0; k < kGptEntryNameUnits; ++k) {
            const char16_t unit = plat::LoadLe<uint16_t>(e + 56 + 2 * k);
            if (!unit) break;
            name.push_back(unit);
        }
        p.gptName = FromU16(name);
        layout->partitions.push_back(std::move(p));
    }
    return ERROR_SUCCESS;
}

// The partitions sysfs knows below a disk folder, in number order.
std::vector<PartitionInfo> SysfsPartitions(const std::string& diskFolder) {
    std::vector<PartitionInfo> list;
    std::vector<BlockPartition> parts;
    if (ListDiskPartitions(BaseName(diskFolder), &parts) != ERROR_SUCCESS) return list;
    for (const BlockPartition& b : parts) {
        PartitionInfo p;
        p.number = b.number;
        p.startingOffset = static_cast<int64_t>(b.start);
        p.length = static_cast<int64_t>(b.length);
        list.push_back(p);
    }
    return list;
}

DWORD ReadLayoutOfDiskFolder(const std::string& diskFolder, DriveLayout* layout) {
    *layout = DriveLayout();
    uint64_t sector = 512;
    ReadNumber(diskFolder + "/queue/logical_block_size", &sector);
    if (sector < 512 || sector > 65536 || (sector & (sector - 1)) != 0) sector = 512;
    const std::string devFile = DeviceRoot() + "/" + BaseName(diskFolder);
    const UniqueFd file(::open(devFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    const int fd = file.Get();
    struct stat st;
    uint64_t deviceSize = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        deviceSize = static_cast<uint64_t>(st.st_size);
    } else {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        deviceSize = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    unsigned char mbr[kMbrSize];
    DWORD rc = ReadAt(fd, 0, mbr, sizeof mbr);
    if (rc == ERROR_SUCCESS && mbr[510] == 0x55 && mbr[511] == 0xAA) {
        bool protective = false;
        for (int i = 0; i < 4; ++i) protective |= mbr[kMbrTableOffset + 16 * i + 4] == kMbrProtectiveGpt;
        if (protective) {
            rc = ReadGpt(fd, deviceSize, static_cast<uint32_t>(sector), layout);
        } else {
            layout->style = PartitionStyle::Mbr;
            layout->mbrSignature = Le32(&mbr[kMbrSignatureOffset]);
            // Offsets and lengths as the kernel reads them (logical partitions too);
            // types and boot flags of the primary entries from the table.
            layout->partitions = SysfsPartitions(diskFolder);
            for (PartitionInfo& p : layout->partitions) {
                if (p.number < 1 || p.number > 4) continue;
                const unsigned char* e = &mbr[kMbrTableOffset + 16 * (p.number - 1)];
                p.bootIndicator = e[0] == 0x80;
                p.mbrType = e[4];
            }
        }
    } else if (rc == ERROR_SUCCESS || rc == ERROR_HANDLE_EOF) {
        layout->style = PartitionStyle::Raw;
        rc = ERROR_SUCCESS;
    }
    return rc;
}

// An open device and the lock it may hold.
class DeviceObject : public HandleObject {
public:
    DeviceObject(int fd, std::string path, std::string folder)
        : fd_(fd), path_(std::move(path)), folder_(std::move(folder)) {}
    ~DeviceObject() override {
        std::lock_guard<std::mutex> g(lock_);
        exclusive_.Reset();
        fd_.Reset();
    }
    DWORD Lock() {
        std::lock_guard<std::mutex> g(lock_);
        if (locked_) return ERROR_SUCCESS;
        if (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) return ERROR_ACCESS_DENIED;
        struct stat st;
        if (::fstat(fd_.Get(), &st) == 0 && S_ISBLK(st.st_mode)) {
            // A block device opened exclusively fails while the host mounts or holds it.
            exclusive_.Reset(::open(path_.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC));
            if (!exclusive_) {
                ::flock(fd_.Get(), LOCK_UN);
                return ERROR_ACCESS_DENIED;
            }
        }
        locked_ = true;
        return ERROR_SUCCESS;
    }
    DWORD Unlock() {
        std::lock_guard<std::mutex> g(lock_);
        if (!locked_) return ERROR_NOT_LOCKED;
        exclusive_.Reset();
        ::flock(fd_.Get(), LOCK_UN);
        locked_ = false;
        return ERROR_SUCCESS;
    }
    // The device's sysfs folder.
    const std::string& Folder() const { return folder_; }

private:
    std::mutex lock_;
    UniqueFd fd_;
    UniqueFd exclusive_;
    bool locked_ = false;
    std::string path_;
    std::string folder_;
};

}  // namespace

std::wstring PhysicalDriveName(DWORD diskNumber) { return L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(diskNumber); }

DWORD GetDriveLayout(DWORD diskNumber, DriveLayout* layout) {
    if (!layout) return ERROR_INVALID_PARAMETER;
    std::string folder;
    if (!FolderOfDiskNumber(diskNumber, &folder)) return ERROR_FILE_NOT_FOUND;
    return ReadLayoutOfDiskFolder(folder, layout);
}

DWORD GetVolumeDiskExtents(const std::wstring& device, std::vector<VolumeExtent>* extents) {
    if (!extents) return ERROR_INVALID_PARAMETER;
    extents->clear();
    VolumeLayout layout;
    const DWORD rc = LayoutOfDevice(device, &layout);
    if (rc) return rc;
    for (const LayoutMember& m : layout.members)
        extents->push_back(
            VolumeExtent{m.diskNumber, static_cast<int64_t>(m.diskOffset), static_cast<int64_t>(m.length)});
    return ERROR_SUCCESS;
}

DWORD GetDeviceLength(const std::wstring& device, int64_t* length) {
    if (!length) return ERROR_INVALID_PARAMETER;
    std::string folder;
    const DWORD rc = FolderOfDevice(device, &folder);
    if (rc) return rc;
    uint64_t sectors = 0;
    if (!ReadNumber(folder + "/size", &sectors)) return ERROR_NOT_READY;
    *length = static_cast<int64_t>(sectors * 512);
    return ERROR_SUCCESS;
}

DWORD GetDeviceLengthOfHandle(HANDLE device, int64_t* length) {
    if (!length) return ERROR_INVALID_PARAMETER;
    auto object = LookupHandleAs<DeviceObject>(device);
    if (!object) return ERROR_INVALID_HANDLE;
    uint64_t sectors = 0;
    if (!ReadNumber(object->Folder() + "/size", &sectors)) return ERROR_NOT_READY;
    *length = static_cast<int64_t>(sectors * 512);
    return ERROR_SUCCESS;
}

DWORD VolumeLogicalToPhysical(const std::wstring& device, int64_t logical, DWORD* diskNumber, int64_t* physical) {
    if (!diskNumber || !physical) return ERROR_INVALID_PARAMETER;
    VolumeLayout layout;
    const DWORD rc = LayoutOfDevice(device, &layout);
    if (rc) return rc;
    if (logical < 0) return ERROR_INVALID_PARAMETER;
    const uint64_t at = static_cast<uint64_t>(logical);
    const auto& m = layout.members;
    switch (layout.kind) {
        case VolumeLayoutKind::Single:
        case VolumeLayoutKind::Mirror:
            if (at >= m[0].length) return ERROR_INVALID_PARAMETER;
            *diskNumber = m[0].diskNumber;
            *physical = static_cast<int64_t>(m[0].diskOffset + at);
            return ERROR_SUCCESS;
        case VolumeLayoutKind::Linear: {
            uint64_t base = 0;
            for (const LayoutMember& x : m) {
                if (at < base + x.length) {
                    *diskNumber = x.diskNumber;
                    *physical = static_cast<int64_t>(x.diskOffset + (at - base));
                    return ERROR_SUCCESS;
                }
                base += x.length;
            }
            return ERROR_INVALID_PARAMETER;
        }
        case VolumeLayoutKind::Striped: {
            if (!StripesAreEven(layout)) return ERROR_INVALID_PARAMETER;
            const uint64_t chunk = layout.stripeSize, n = m.size();
            const uint64_t stripe = at / chunk;
            const LayoutMember& x = m[stripe % n];
            const uint64_t inMember = (stripe / n) * chunk + at % chunk;
            if (inMember >= x.length) return ERROR_INVALID_PARAMETER;
            *diskNumber = x.diskNumber;
            *physical = static_cast<int64_t>(x.diskOffset + inMember);
            return ERROR_SUCCESS;
        }
        case VolumeLayoutKind::Parity:
            return ERROR_INVALID_PARAMETER;
        case VolumeLayoutKind::Unknown:
            break;
    }
    return ERROR_NOT_SUPPORTED;
}

DWORD VolumePhysicalToLogical(const std::wstring& device, DWORD diskNumber, int64_t physical, int64_t* logical) {
    if (!logical) return ERROR_INVALID_PARAMETER;
    VolumeLayout layout;
    const DWORD rc = LayoutOfDevice(device, &layout);
    if (rc) return rc;
    if (physical < 0) return ERROR_INVALID_PARAMETER;
    const uint64_t at = static_cast<uint64_t>(physical);
    if (layout.kind == VolumeLayoutKind::Parity) return ERROR_INVALID_PARAMETER;
    if (layout.kind == VolumeLayoutKind::Unknown) return ERROR_NOT_SUPPORTED;
    if (layout.kind == VolumeLayoutKind::Striped && !StripesAreEven(layout)) return ERROR_INVALID_PARAMETER;
    uint64_t base = 0;
    for (size_t i = 0; i < layout.members.size(); ++i) {
        const LayoutMember& x = layout.members[i];
        if (x.diskNumber == diskNumber && at >= x.diskOffset && at - x.diskOffset < x.length) {
            const uint64_t inMember = at - x.diskOffset;
            uint64_t result = inMember;  // single disk, or one side of a mirror
            if (layout.kind == VolumeLayoutKind::Linear) {
                result = base + inMember;
            } else if (layout.kind == VolumeLayoutKind::Striped) {
                const uint64_t chunk = layout.stripeSize, n = layout.members.size();
                result = ((inMember / chunk) * n + i) * chunk + inMember % chunk;
            }
            *logical = static_cast<int64_t>(result);
            return ERROR_SUCCESS;
        }
        base += x.length;
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD GetVolumePartitionInfo(const std::wstring& device, PartitionStyle* style, PartitionInfo* info) {
    if (!style || !info) return ERROR_INVALID_PARAMETER;
    std::string folder;
    DWORD rc = FolderOfDevice(device, &folder);
    if (rc) return rc;
    uint64_t number = 0;
    if (!IsPartitionFolder(folder) || !ReadNumber(folder + "/partition", &number)) return ERROR_INVALID_FUNCTION;
    DriveLayout layout;
    rc = ReadLayoutOfDiskFolder(folder.substr(0, folder.rfind('/')), &layout);
    if (rc) return rc;
    for (const PartitionInfo& p : layout.partitions) {
        if (p.number != number) continue;
        *style = layout.style;
        *info = p;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_FUNCTION;
}

DWORD GetSystemPartitionDeviceName(std::wstring* deviceName) {
    if (!deviceName) return ERROR_INVALID_PARAMETER;
    std::vector<MountEntry> mounts;
    const DWORD rc = ReadMountTable(&mounts);
    if (rc) return rc;
    for (const char* candidate : {"/boot/efi", "/efi", "/boot", "/"}) {
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
            if (it->mountPoint != candidate) continue;
            std::string folder;
            if (!FolderOfNumbers(it->major, it->minor, &folder)) break;
            *deviceName = L"\\Device\\" + FromUtf8(BaseName(folder));
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD OpenDevice(const std::wstring& device, bool write, HANDLE* handle) {
    if (!handle) return ERROR_INVALID_PARAMETER;
    *handle = INVALID_HANDLE_VALUE;
    std::string folder;
    const DWORD rc = FolderOfDevice(device, &folder);
    if (rc) return rc;
    const std::string path = DeviceRoot() + "/" + BaseName(folder);
    const int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    *handle = NewHandle(std::make_shared<DeviceObject>(fd, path, folder));
    return ERROR_SUCCESS;
}

DWORD LockVolume(HANDLE device) {
    auto object = LookupHandleAs<DeviceObject>(device);
    return object ? object->Lock() : ERROR_INVALID_HANDLE;
}

DWORD UnlockVolume(HANDLE device) {
    auto object = LookupHandleAs<DeviceObject>(device);
    return object ? object->Unlock() : ERROR_INVALID_HANDLE;
}

std::string DeviceRoot() {
    std::lock_guard<std::mutex> g(g_devLock);
    return g_devRoot.empty() ? "/dev" : g_devRoot;
}

void SetDeviceRootForTesting(const std::string& devRoot) {
    std::lock_guard<std::mutex> g(g_devLock);
    g_devRoot = devRoot;
}

}  // namespace plat
