/*
 * Reads the machine's disks, partitions and volumes from sysfs, and asks libblkid what a device or
 * image file holds. A device name is first resolved to its sysfs folder; sizes, numbers and
 * members are then read from files below that folder. The place of a name in the list from
 * WholeDiskNames is its disk number, and listing, lookup and layout code all count by that list.
 * No list is kept here between calls, so a number holds only while the set of disks stays the
 * same. Volumes are joined to the mount table by major:minor, and layouts are found by walking
 * from md and device-mapper devices down to the disks below them.
 */
#include "BlockDevices.h"
#include "Coding.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <memory>

#include "Disks.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Files.h"
#include "FreeWith.h"
#include "SysfsFiles.h"
#include "Text.h"
#include "UniqueFd.h"
#include "Volumes.h"

#pragma GCC visibility pop

namespace plat {

using namespace sysfs;

namespace {

// A folder that cannot be opened gives the same empty list as an empty one, so callers that must
// tell them apart test Exists first.
std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    // readdir promises no order. Disk numbers are places in a list built from these names, so
    // without the sort they could differ between two calls.
    std::sort(names.begin(), names.end());
    return names;
}

// False for a missing folder too, so a device without a "holders" or "slaves" folder counts as
// having none.
bool HasEntries(const std::string& folder) { return !FolderNames(folder).empty(); }

// rfind with position 0 can match only at the start, so the rest of the text is not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The number after a name's prefix ("loop12" -> 12); -1 when there is none.
long NumberAfter(const std::string& name, size_t prefixLength) {
    // The caller must have checked the prefix: substr throws when the name is shorter than
    // prefixLength.
    const std::string digits = name.substr(prefixLength);
    // Nine digits at most keep the value below 1,000,000,000, which fits even a 32-bit long, so
    // stol cannot throw. "loop-control" or "loop1p2" give -1, since something other than digits
    // follows the prefix.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stol(digits);
}

// These devices are built on others. WholeDiskNames leaves them out, and ListBlockVolumes uses
// this test to pick them up in its second pass.
bool IsRaidOrMappedName(const std::string& name) { return StartsWith(name, "md") || StartsWith(name, "dm-"); }

// The major:minor of a device folder: its "dev" file, else the link of
// "dev/block" that leads to it.
void DevNumbersOfFolder(const std::string& folder, unsigned* major, unsigned* minor) {
    *major = *minor = 0;
    // Both numbers end as 0 when neither source works, and callers take major 0 as "unknown". The
    // last reset is needed because sscanf may have stored a major before failing on the minor.
    std::string text;
    if (ReadLine(folder + "/dev", &text) && std::sscanf(text.c_str(), "%u:%u", major, minor) == 2) return;
    const std::string links = VolumeFactsSysRoot() + "/dev/block";
    // The links are named by number, "8:1" for example, so the name gives the answer once the
    // link's target is the folder asked for. This compares resolved paths, so folder must itself
    // come from Resolve or lie directly below such a path.
    for (const std::string& link : FolderNames(links)) {
        std::string target;
        if (Resolve(links + "/" + link, &target) && target == folder &&
            std::sscanf(link.c_str(), "%u:%u", major, minor) == 2)
            return;
    }
    *major = *minor = 0;
}

// The resolved sysfs folder of a block device name.
bool FolderOfDeviceName(const std::string& name, std::string* folder) {
    // The name is joined into paths below, so it is checked before the first of them is built.
    if (!IsDeviceName(name)) return false;
    const std::string sys = VolumeFactsSysRoot();
    // "class/block" lists disks and partitions side by side. The later attempts serve a sysfs root
    // that lacks it: first as a whole device, then as a partition in the folder of each disk.
    if (Resolve(sys + "/class/block/" + name, folder)) return true;
    if (Resolve(sys + "/block/" + name, folder)) return true;
    // IsPartitionFolder is needed here because a disk's folder also has children that are no
    // devices, such as "queue", which would resolve just as well.
    for (const std::string& disk : WholeDiskNames())
        if (Resolve(sys + "/block/" + disk + "/" + name, folder) && IsPartitionFolder(*folder)) return true;
    return false;
}

// sysfs counts size in units of 512 bytes whatever the device's own sector size, so 2048 means 1
// MiB even on a disk with 4096-byte sectors. An unreadable size and a size of zero both give 0.
uint64_t SizeOfFolder(const std::string& folder) {
    uint64_t sectors = 0;
    return ReadNumber(folder + "/size", &sectors) ? sectors * 512 : 0;
}

std::string DeviceFile(const std::string& name) {
    // The device root is Disks.h's: a test's folder of image files, or /dev.
    return DeviceRoot() + "/" + name;
}

using ProbeHolder = std::unique_ptr<std::remove_pointer_t<blkid_probe>, FreeWith<blkid_free_probe>>;

// Empty when the probe has no such value. The data belongs to the probe, so it is copied, and the
// length libblkid reports can count the closing NUL, which must go or comparisons such as type ==
// "ntfs" would fail.
std::string Lookup(blkid_probe probe, const char* name) {
    const char* data = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(probe, name, &data, &len) != 0 || !data) return {};
    std::string value(data, len);
    while (!value.empty() && value.back() == '\0') value.pop_back();
    return value;
}

// Opens a probe of a device file; the file is opened read-only.
DWORD OpenProbe(const std::string& name, ProbeHolder* holder) {
    // Checked before the name becomes part of a device path.
    if (!IsDeviceName(name)) return ERROR_INVALID_NAME;
    const std::string path = DeviceFile(name);
    // Learn why a device cannot be opened before libblkid hides it.
    if (!UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)))
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    // libblkid opens the file a second time and the probe owns that descriptor; ProbeHolder closes
    // it through blkid_free_probe. The first open has already succeeded, so a null probe has no
    // clear cause left and is reported as access denied.
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe) return ERROR_ACCESS_DENIED;
    holder->reset(probe);
    return ERROR_SUCCESS;
}

// The partition-table type and identity of a disk device.
void ProbeTable(const std::string& name, std::string* type, std::string* id) {
    // On any failure type and id keep what the caller had in them, so DiskOfFolder passes the
    // fields of a freshly reset disk.
    ProbeHolder probe;
    if (OpenProbe(name, &probe) != ERROR_SUCCESS) return;
    // libblkid searches for superblocks unless told not to. Only the table is wanted here, so that
    // search is switched off.
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    if (blkid_do_safeprobe(probe.get()) != 0) return;
    *type = Lookup(probe.get(), "PTTYPE");
    *id = Lookup(probe.get(), "PTUUID");
}

// The cluster size a file system states in its boot sector (FAT, exFAT,
// NTFS: bytes per sector and sectors per cluster), or libblkid's block size
// of an ext file system. 0 when it does not say or the values do not hold.
// readBoot fills the volume's first 512 bytes; false when they cannot be read.
template <class ReadBoot>
uint32_t ClusterSizeFrom(const std::string& type, const std::string& blockSize, ReadBoot readBoot) {
    // An ext block size comes from libblkid as decimal text. At most six digits are accepted, so
    // stoull cannot throw; anything else gives 0, and the boot sector is not read.
    if (type == "ext2" || type == "ext3" || type == "ext4") {
        const uint64_t n =
            blockSize.empty() || blockSize.size() > 6 || blockSize.find_first_not_of("0123456789") != std::string::npos
                ? 0
                : std::stoull(blockSize);
        return static_cast<uint32_t>(n);
    }
    // The other types have no boot sector laid out as read below, so nothing is read for them.
    if (type != "vfat" && type != "ntfs" && type != "exfat") return 0;
    unsigned char boot[512] = {};
    if (!readBoot(boot)) return 0;
    uint64_t sector = 0, perCluster = 0;
    // exFAT stores both values as powers of two: 9 and 3 mean 512-byte sectors and 8 of them per
    // cluster, 4096 bytes. The limits are checked before the shifts, so the largest product, 2^12
    // * 2^25 = 2^37, still fits 64 bits and is turned down by the size limit at the end.
    if (type == "exfat") {
        if (boot[108] < 9 || boot[108] > 12 || boot[109] > 25) return 0;
        sector = uint64_t{1} << boot[108];
        perCluster = uint64_t{1} << boot[109];
    } else {
        // FAT and NTFS keep the sector size as a little-endian 16-bit number at byte 11 and the
        // sectors per cluster in byte 13: 512 and 8 give 4096.
        sector = LoadLe<uint16_t>(boot + 11);
        perCluster = boot[13];
        // NTFS writes large cluster counts as a negative power of two.
        if (type == "ntfs" && perCluster > 0x80) perCluster = uint64_t{1} << (256 - perCluster);
    }
    // A power of two has a single bit set, so sector & (sector - 1) is 0: 1024 & 1023 is 0, while
    // 1536 & 1535 is 1024 and is refused.
    if (sector < 512 || sector > 4096 || (sector & (sector - 1)) != 0 || perCluster == 0) return 0;
    const uint64_t size = sector * perCluster;
    // Clusters above 2 GiB are taken as a damaged boot sector; what remains fits 32 bits.
    return size > (uint64_t{1} << 31) ? 0 : static_cast<uint32_t>(size);
}

// Opens the device once more by name, apart from the probe that found the type. A failed read
// gives 0, not an error.
uint32_t ClusterSizeOf(const std::string& name, const std::string& type, const std::string& blockSize) {
    return ClusterSizeFrom(type, blockSize,
                           [&](unsigned char* boot) { return ReadDeviceBytes(name, 0, boot, 512) == ERROR_SUCCESS; });
}

// A disk's partitions from sysfs, in number order.
std::vector<BlockPartition> PartitionsOfDisk(const std::string& diskFolder) {
    std::vector<BlockPartition> list;
    for (const std::string& child : FolderNames(diskFolder)) {
        const std::string folder = diskFolder + "/" + child;
        uint64_t number = 0, start = 0, size = 0;
        // Only partitions have all three files, so "queue", "holders" and the like drop out here,
        // as does a partition that vanishes while it is being read.
        if (!ReadNumber(folder + "/partition", &number) || !ReadNumber(folder + "/start", &start) ||
            !ReadNumber(folder + "/size", &size))
            continue;
        BlockPartition p;
        p.name = child;
        p.number = static_cast<DWORD>(number);
        // start and size are in 512-byte units here too: a start of 2048 is byte offset 1,048,576.
        p.start = start * 512;
        p.length = size * 512;
        DevNumbersOfFolder(folder, &p.major, &p.minor);
        list.push_back(std::move(p));
    }
    // The children came sorted as text, which puts "sda10" before "sda2"; this puts 2 before 10.
    std::sort(list.begin(), list.end(),
              [](const BlockPartition& a, const BlockPartition& b) { return a.number < b.number; });
    return list;
}

// number is stored unchecked, so it must be the name's place in WholeDiskNames. Only a folder that
// does not resolve is an error; facts that cannot be read leave their fields at the defaults.
DWORD DiskOfFolder(const std::string& sysRoot, const std::string& name, DWORD number, BlockDisk* disk) {
    std::string folder;
    if (!Resolve(sysRoot + "/block/" + name, &folder)) return ERROR_FILE_NOT_FOUND;
    *disk = BlockDisk();
    disk->name = name;
    disk->number = number;
    DevNumbersOfFolder(folder, &disk->major, &disk->minor);
    disk->size = SizeOfFolder(folder);
    uint64_t value = 0;
    // A value outside 512 to 65536 is ignored and the default sector size of BlockDisk stays.
    if (ReadNumber(folder + "/queue/logical_block_size", &value) && value >= 512 && value <= 65536) {
        disk->sectorSize = static_cast<DWORD>(value);
    }
    disk->removable = ReadNumber(folder + "/removable", &value) && value == 1;
    disk->readOnly = ReadNumber(folder + "/ro", &value) && value == 1;
    BlockDeviceFacts facts;
    if (disk->major != 0 && GetBlockDeviceFacts(disk->major, disk->minor, &facts) == ERROR_SUCCESS)
        disk->busType = facts.busType;
    disk->vendor = ReadTrimmed(folder + "/device/vendor");
    disk->model = ReadTrimmed(folder + "/device/model");
    disk->serial = ReadTrimmed(folder + "/device/serial");
    // Some drivers, virtio among them, put the serial in the block device's own folder and not in
    // that of the device behind it.
    if (disk->serial.empty()) disk->serial = ReadTrimmed(folder + "/serial");
    disk->partitions = PartitionsOfDisk(folder);
    // The table is read from the device file, which an ordinary account often may not open. The
    // disk is still reported then, with table type and id left empty.
    ProbeTable(name, &disk->tableType, &disk->tableId);
    return ERROR_SUCCESS;
}

// The disk number and byte offset on it of a partition or disk folder.
bool PlaceOfFolder(const std::string& folder, DWORD* diskNumber, uint64_t* offset) {
    // A partition's folder lies inside its disk's folder, so cutting the last component of
    // ".../sda/sda1" gives the disk "sda".
    const bool partition = IsPartitionFolder(folder);
    const std::string disk = partition ? folder.substr(0, folder.rfind('/')) : folder;
    const std::vector<std::string> disks = WholeDiskNames();
    const auto it = std::find(disks.begin(), disks.end(), BaseName(disk));
    // md, device-mapper and other devices that WholeDiskNames leaves out end here. MembersOfFolder
    // takes that as the sign to look below the device.
    if (it == disks.end()) return false;
    // Stays 0 for a whole disk, which begins at its own first byte.
    uint64_t start = 0;
    if (partition && !ReadNumber(folder + "/start", &start)) return false;
    *diskNumber = static_cast<DWORD>(it - disks.begin());
    *offset = start * 512;
    return true;
}

// Levels not named here, raid10 among them, give Unknown; the members are still listed.
VolumeLayoutKind KindOfRaidLevel(const std::string& level) {
    if (level == "linear") return VolumeLayoutKind::Linear;
    if (level == "raid0") return VolumeLayoutKind::Striped;
    if (level == "raid1") return VolumeLayoutKind::Mirror;
    if (level == "raid4" || level == "raid5" || level == "raid6") return VolumeLayoutKind::Parity;
    return VolumeLayoutKind::Unknown;
}

// Declared ahead because the layout functions call each other: LayoutOfFolder calls RaidLayout or
// MappedLayout, these call MembersOfFolder for each device below, and that calls LayoutOfFolder
// again when the device is itself stacked.
DWORD LayoutOfFolder(const std::string& folder, int depth, VolumeLayout* layout);

// The members a device folder adds to a layout: itself when it lies on a
// disk, else the members of its own layout, cut to length bytes.
DWORD MembersOfFolder(const std::string& folder, uint64_t skip, uint64_t length, int depth,
                      std::vector<LayoutMember>* members) {
    LayoutMember m;
    // The usual end of the walk: the member lies on a numbered disk, and skip is added to where it
    // begins. A partition at 1 MiB whose data starts another 1 MiB in gives a disk offset of 2
    // MiB.
    if (PlaceOfFolder(folder, &m.diskNumber, &m.diskOffset)) {
        m.diskOffset += skip;
        m.length = length;
        members->push_back(m);
        return ERROR_SUCCESS;
    }
    // Bounds the recursion. GetVolumeLayout starts at depth 0, so a device found at depth 4 must
    // lie directly on a disk, or the whole layout fails.
    if (depth >= 4) return ERROR_INVALID_FUNCTION;
    VolumeLayout inner;
    const DWORD rc = LayoutOfFolder(folder, depth + 1, &inner);
    if (rc) return rc;
    // Only a device that is one run of one disk can be cut; others are taken whole.
    if (inner.members.size() == 1 && inner.kind == VolumeLayoutKind::Single) {
        LayoutMember x = inner.members[0];
        x.diskOffset += skip;
        x.length = std::min(length, x.length > skip ? x.length - skip : 0);
        members->push_back(x);
    } else {
        members->insert(members->end(), inner.members.begin(), inner.members.end());
    }
    return ERROR_SUCCESS;
}

DWORD RaidLayout(const std::string& folder, int depth, VolumeLayout* layout) {
    layout->kind = KindOfRaidLevel(ReadTrimmed(folder + "/md/level"));
    uint64_t chunk = 0;
    // An array without a readable chunk size keeps the default stripeSize.
    if (ReadNumber(folder + "/md/chunk_size", &chunk)) layout->stripeSize = chunk;
    struct Slot {
        uint64_t slot;
        LayoutMember member;
    };
    // The entries come in order of device name, which need not be their order in the array. Each
    // member is kept with its slot so the list can be sorted afterwards.
    std::vector<Slot> slots;
    for (const std::string& entry : FolderNames(folder + "/md")) {
        if (!StartsWith(entry, "dev-")) continue;
        const std::string rdev = folder + "/md/" + entry;
        uint64_t slot = 0, offset = 0, sizeKiB = 0;
        if (!ReadNumber(rdev + "/slot", &slot)) continue;  // a spare ("none") holds no data
        // The two files use different units: offset counts 512-byte sectors, size counts KiB. An
        // offset of 2048 and a size of 1048576 place 1 GiB of data 1 MiB into the member device.
        if (!ReadNumber(rdev + "/offset", &offset) || !ReadNumber(rdev + "/size", &sizeKiB))
            return ERROR_INVALID_FUNCTION;
        std::string member;
        // The "block" link leads to the member's folder. Failing that, the name is taken from the
        // entry: "dev-sda1" without its first four characters is "sda1".
        if (!Resolve(rdev + "/block", &member) && !FolderOfDeviceName(entry.substr(4), &member))
            return ERROR_INVALID_FUNCTION;
        std::vector<LayoutMember> placed;
        // One slot can yield several members when its device is itself stacked, hence the list.
        const DWORD rc = MembersOfFolder(member, offset * 512, sizeKiB * 1024, depth, &placed);
        if (rc) return rc;
        for (const LayoutMember& m : placed) slots.push_back(Slot{slot, m});
    }
    // The sort is stable so that members sharing a slot keep the order in which their own layout
    // listed them.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.slot < b.slot; });
    for (const Slot& s : slots) layout->members.push_back(s.member);
    if (layout->members.size() != slots.size()) layout->kind = VolumeLayoutKind::Unknown;
    return layout->members.empty() ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
}

DWORD MappedLayout(const std::string& folder, int depth, VolumeLayout* layout) {
    // The "slaves" folder tells which devices lie below, not how the mapping divides them. So the
    // kind is Unknown and each device is listed with its full size, which can be more than the
    // mapped volume uses.
    layout->kind = VolumeLayoutKind::Unknown;
    for (const std::string& slave : FolderNames(folder + "/slaves")) {
        std::string member;
        if (!Resolve(folder + "/slaves/" + slave, &member)) return ERROR_INVALID_FUNCTION;
        const DWORD rc = MembersOfFolder(member, 0, SizeOfFolder(member), depth, &layout->members);
        if (rc) return rc;
    }
    return layout->members.empty() ? ERROR_INVALID_FUNCTION : ERROR_SUCCESS;
}

DWORD LayoutOfFolder(const std::string& folder, int depth, VolumeLayout* layout) {
    *layout = VolumeLayout();
    // Must come before the test for slaves: an array has a "slaves" folder as well and would
    // otherwise go to MappedLayout, losing its level, stripe size and member order.
    if (Exists(folder + "/md")) return RaidLayout(folder, depth, layout);
    if (HasEntries(folder + "/slaves")) return MappedLayout(folder, depth, layout);
    LayoutMember m;
    // A plain disk or partition: one member, and the kind that a new VolumeLayout has.
    if (!PlaceOfFolder(folder, &m.diskNumber, &m.diskOffset)) return ERROR_INVALID_FUNCTION;
    m.length = SizeOfFolder(folder);
    layout->members.push_back(m);
    return ERROR_SUCCESS;
}

// GUIDs are compared as plain text in FindBlockVolume, so both the stored and the wanted one go
// through here.
std::wstring LowerGuid(const std::wstring& guid) {
    std::wstring out = guid;
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(c));
    return out;
}

BlockVolume VolumeOfFolder(const std::string& name, const std::string& folder, const std::vector<MountEntry>& mounts,
                           bool removable) {
    BlockVolume v;
    v.device = name;
    DevNumbersOfFolder(folder, &v.major, &v.minor);
    v.length = SizeOfFolder(folder);
    v.removable = removable;
    v.optical = StartsWith(name, "sr");
    // The result is not looked at: a device that cannot be opened still becomes a volume, with
    // empty file system facts.
    ProbeFileSystem(name, &v.fs);
    const MountEntry* last = nullptr;
    for (const MountEntry& m : mounts) {
        // Major 0 means the numbers are unknown, and matching on it could tie the volume to mounts
        // of file systems that have no block device. A device mounted in several places collects
        // all of them in table order, and the last one supplies the GUID.
        if (v.major == 0 || m.major != v.major || m.minor != v.minor) continue;
        v.mountPoints.push_back(m.mountPoint);
        last = &m;
    }
    if (last) {
        v.guid = LowerGuid(VolumeGuidOfMount(*last));
    } else {
        // An unmounted volume has no entry to derive a GUID from, so one is filled in with what is
        // known of the device and passed to the same function as a real mount.
        MountEntry future;
        future.major = v.major;
        future.minor = v.minor;
        future.source = "/dev/" + name;
        future.fsType = v.fs.type;
        v.guid = LowerGuid(VolumeGuidOfMount(future));
    }
    return v;
}

}  // namespace

std::vector<std::string> WholeDiskNames() {
    std::vector<std::string> disks;
    // Loop devices are kept apart with their numbers so that they sort by number and follow the
    // other disks. With loop10, loop2, sda and sdb attached, the list is sda, sdb, loop2, loop10,
    // numbered 0 to 3.
    std::vector<std::pair<long, std::string>> loops;
    const std::string block = VolumeFactsSysRoot() + "/block";
    for (const std::string& name : FolderNames(block)) {
        if (StartsWith(name, "loop")) {
            // Only an attached loop device is a (virtual) disk.
            const long number = NumberAfter(name, 4);
            if (number >= 0 && SizeOfFolder(block + "/" + name) > 0) loops.emplace_back(number, name);
            continue;
        }
        // Matched as prefixes. Arrays, mapped devices and optical drives ("md", "dm-", "sr") are
        // no disks here, but ListBlockVolumes still offers them as volumes.
        static const char* const notDisks[] = {"ram", "zram", "dm-", "md", "nbd", "sr", "fd"};
        bool skip = false;
        for (const char* prefix : notDisks) skip |= StartsWith(name, prefix);
        if (!skip) disks.push_back(name);
    }
    std::sort(loops.begin(), loops.end());
    for (const auto& l : loops) disks.push_back(l.second);
    return disks;
}

DWORD ListBlockDisks(std::vector<BlockDisk>* disks) {
    if (!disks) return ERROR_INVALID_PARAMETER;
    disks->clear();
    const std::string sys = VolumeFactsSysRoot();
    if (!Exists(sys + "/block")) return ERROR_FILE_NOT_FOUND;
    const std::vector<std::string> names = WholeDiskNames();
    for (size_t i = 0; i < names.size(); ++i) {
        BlockDisk disk;
        // A disk that disappears during the walk is left out, while the others keep their number.
        // A disk's position in the result can therefore differ from its number field.
        if (DiskOfFolder(sys, names[i], static_cast<DWORD>(i), &disk) == ERROR_SUCCESS)
            disks->push_back(std::move(disk));
    }
    return ERROR_SUCCESS;
}

DWORD GetBlockDisk(DWORD number, BlockDisk* disk) {
    if (!disk) return ERROR_INVALID_PARAMETER;
    const std::vector<std::string> names = WholeDiskNames();
    // Numbers start at 0, so the count itself is already out of range.
    if (number >= names.size()) return ERROR_FILE_NOT_FOUND;
    return DiskOfFolder(VolumeFactsSysRoot(), names[number], number, disk);
}

// ERROR_SUCCESS means that the device could be opened, not that a file system was found: an empty
// type says that nothing was recognised.
DWORD ProbeFileSystem(const std::string& deviceName, FileSystemFacts* facts) {
    if (!facts) return ERROR_INVALID_PARAMETER;
    *facts = FileSystemFacts();
    ProbeHolder probe;
    const DWORD rc = OpenProbe(deviceName, &probe);
    if (rc) return rc;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(
        probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(probe.get(), 1);
    // The entry details make libblkid look up the device's own entry in the table of the disk
    // around it, which is where PART_ENTRY_UUID comes from.
    blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
    // 0: found; 1: nothing; -2: signatures that contradict each other (taken as nothing).
    if (blkid_do_safeprobe(probe.get()) != 0) return ERROR_SUCCESS;
    facts->type = Lookup(probe.get(), "TYPE");
    facts->version = Lookup(probe.get(), "VERSION");
    facts->label = Lookup(probe.get(), "LABEL");
    facts->uuid = Lookup(probe.get(), "UUID");
    facts->partUuid = Lookup(probe.get(), "PART_ENTRY_UUID");
    facts->clusterSize = ClusterSizeOf(deviceName, facts->type, Lookup(probe.get(), "BLOCK_SIZE"));
    return ERROR_SUCCESS;
}

namespace {

// What libblkid finds in length bytes at offset of an open file.
FileSystemFacts ProbeRange(int fd, uint64_t offset, uint64_t length) {
    // Any failure returns these empty facts, so a caller cannot tell an unreadable range from one
    // without a file system.
    FileSystemFacts facts;
    ProbeHolder probe(blkid_new_probe());
    // Limits the probe to the range, so signatures are looked for relative to the partition's
    // start. The descriptor stays the caller's; freeing the probe does not close it.
    if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(length)) != 0)
        return facts;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(
        probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    // The range is already a single volume, so no table is looked for inside it, and partUuid
    // stays empty.
    blkid_probe_enable_partitions(probe.get(), 0);
    if (blkid_do_safeprobe(probe.get()) != 0) return facts;
    facts.type = Lookup(probe.get(), "TYPE");
    facts.version = Lookup(probe.get(), "VERSION");
    facts.label = Lookup(probe.get(), "LABEL");
    facts.uuid = Lookup(probe.get(), "UUID");
    // The boot sector is the first 512 bytes of the range, not of the file, hence the offset. A
    // shorter read counts as a failure and gives cluster size 0.
    facts.clusterSize = ClusterSizeFrom(facts.type, Lookup(probe.get(), "BLOCK_SIZE"), [&](unsigned char* boot) {
        return ::pread(fd, boot, 512, static_cast<off_t>(offset)) == 512;
    });
    return facts;
}

// libblkid returns null for a value that is not there, and building a std::string from null is
// undefined.
std::string OrEmpty(const char* s) { return s ? s : ""; }

}  // namespace

// Fills facts step by step, so after an error it may hold the size and some partitions; only
// ERROR_SUCCESS makes it complete.
DWORD ProbeDiskImage(const std::string& hostPath, DiskImageFacts* facts) {
    if (!facts) return ERROR_INVALID_PARAMETER;
    *facts = DiskImageFacts();
    const UniqueFd file(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    const int fd = file.Get();
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // An empty file is refused here as invalid data, before libblkid sees it.
    if (end <= 0) return end < 0 ? LastHostError() : ERROR_INVALID_DATA;
    facts->size = static_cast<uint64_t>(end);
    ProbeHolder probe(blkid_new_probe());
    // A size of 0 tells libblkid to use everything from the offset to the end of the file.
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, 0) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    const int count = list ? blkid_partlist_numof_partitions(list) : 0;
    // A table without any partition is treated like no table: the image is then reported as one
    // volume.
    if (list && count > 0) {
        if (blkid_parttable table = blkid_partlist_get_table(list)) {
            facts->tableType = OrEmpty(blkid_parttable_get_type(table));
            facts->tableId = OrEmpty(blkid_parttable_get_id(table));
        }
        for (int i = 0; i < count; ++i) {
            blkid_partition part = blkid_partlist_get_partition(list, i);
            if (!part) return ERROR_INVALID_DATA;
            ImagePartition p;
            const long long start = blkid_partition_get_start(part), size = blkid_partition_get_size(part);
            // An extended partition holds the logical ones; it is no volume itself.
            if (blkid_partition_is_extended(part) || start < 0 || size <= 0) continue;
            p.number = static_cast<DWORD>(blkid_partition_get_partno(part));
            p.start = static_cast<uint64_t>(start) * 512;
            p.length = static_cast<uint64_t>(size) * 512;
            // The start is tested first so that the subtraction cannot wrap below zero. In a 10
            // MiB image a partition at 1 MiB may be up to 9 MiB long; one sector more means the
            // image is cut short or its table is wrong, and the whole call fails.
            if (p.start >= facts->size || p.length > facts->size - p.start) return ERROR_INVALID_DATA;
            p.entryUuid = OrEmpty(blkid_partition_get_uuid(part));
            p.entryName = OrEmpty(blkid_partition_get_name(part));
            p.entryType = OrEmpty(blkid_partition_get_type_string(part));
            // Tables that give no type as text, such as MBR, have a numeric one, written in
            // hexadecimal: "0x83".
            if (p.entryType.empty()) p.entryType = FormatA("0x%x", blkid_partition_get_type(part));
            p.fs = ProbeRange(fd, p.start, p.length);
            facts->partitions.push_back(std::move(p));
        }
        return ERROR_SUCCESS;
    }
    // No partitions were found, so the whole file is offered as a single volume, and tableType and
    // tableId stay empty.
    ImagePartition whole;
    whole.length = facts->size;
    whole.fs = ProbeRange(fd, 0, facts->size);
    facts->partitions.push_back(std::move(whole));
    return ERROR_SUCCESS;
}

// Succeeds only when all length bytes were read. On an error the start of the buffer may already
// have been overwritten.
DWORD ReadDeviceBytes(const std::string& deviceName, uint64_t offset, void* buffer, size_t length) {
    if (!IsDeviceName(deviceName)) return ERROR_INVALID_NAME;
    const UniqueFd file(::open(DeviceFile(deviceName).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : LastHostError();
    const int fd = file.Get();
    DWORD rc = ERROR_SUCCESS;
    size_t done = 0;
    // pread may return fewer bytes than asked for, so reading goes on from where it stopped. A
    // signal only repeats the call, while the end of the device before length is reached gives
    // ERROR_HANDLE_EOF.
    while (done < length) {
        const ssize_t n =
            ::pread(fd, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = n == 0 ? ERROR_HANDLE_EOF : LastHostError();
            break;
        }
        done += static_cast<size_t>(n);
    }
    return rc;
}

std::wstring WindowsFileSystemName(const FileSystemFacts& facts) {
    const std::string& t = facts.type;
    if (t == "ntfs") return L"NTFS";
    // libblkid calls all FAT sizes "vfat" and tells them apart by version; FAT12 and FAT16 both
    // become "FAT".
    if (t == "vfat") return facts.version == "FAT32" ? L"FAT32" : L"FAT";
    if (t == "exfat") return L"exFAT";
    if (t == "refs") return L"ReFS";
    if (t == "udf") return L"UDF";
    if (t == "iso9660") return L"CDFS";
    // Types without a Windows name keep libblkid's own, "ext4" for example.
    return FromUtf8(t);
}

DWORD GetMountSpace(const std::string& hostPath, MountSpace* space) {
    if (!space) return ERROR_INVALID_PARAMETER;
    struct statvfs sv {};
    if (::statvfs(hostPath.c_str(), &sv) != 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : LastHostError();
    // f_blocks counts units of f_frsize, not of f_bsize. The cast comes before the multiplication
    // so that it is done in 64 bits: 262144 blocks of 4096 bytes are 1 GiB.
    space->totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    space->freeBytes = static_cast<uint64_t>(sv.f_bfree) * sv.f_frsize;
    // f_bfree includes blocks reserved for privileged users and f_bavail does not, so
    // availableBytes can be smaller than freeBytes.
    space->availableBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    space->blockSize = static_cast<uint32_t>(sv.f_frsize);
    return ERROR_SUCCESS;
}

DWORD GetVolumeLayout(const std::string& deviceName, VolumeLayout* layout) {
    if (!layout) return ERROR_INVALID_PARAMETER;
    *layout = VolumeLayout();
    std::string folder;
    if (!FolderOfDeviceName(deviceName, &folder)) return ERROR_FILE_NOT_FOUND;
    // An error met further down can leave layout partly filled, so its content counts only with
    // ERROR_SUCCESS.
    return LayoutOfFolder(folder, 0, layout);
}

DWORD ListDiskPartitions(const std::string& diskName, std::vector<BlockPartition>* partitions) {
    if (!partitions) return ERROR_INVALID_PARAMETER;
    partitions->clear();
    std::string folder;
    // Looks below "block" directly, so it also accepts devices that have no disk number. A device
    // without partitions gives ERROR_SUCCESS and an empty list.
    if (!IsDeviceName(diskName) || !Resolve(VolumeFactsSysRoot() + "/block/" + diskName, &folder))
        return ERROR_FILE_NOT_FOUND;
    *partitions = PartitionsOfDisk(folder);
    return ERROR_SUCCESS;
}

DWORD SysfsFolderOfDevice(const std::string& deviceName, std::string* folder) {
    if (!folder) return ERROR_INVALID_PARAMETER;
    return FolderOfDeviceName(deviceName, folder) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

DWORD ListBlockVolumes(std::vector<BlockVolume>* volumes) {
    if (!volumes) return ERROR_INVALID_PARAMETER;
    volumes->clear();
    const std::string sys = VolumeFactsSysRoot();
    if (!Exists(sys + "/block")) return ERROR_FILE_NOT_FOUND;
    std::vector<MountEntry> mounts;
    (void)ReadMountTable(&mounts);  // without a table every volume is unmounted
    // A device with holders is part of an array or a mapping. It is skipped so that its data
    // appears once, as the device on top, and not again as each part.
    auto held = [](const std::string& folder) { return HasEntries(folder + "/holders"); };
    for (const std::string& name : WholeDiskNames()) {
        std::string folder;
        if (!Resolve(sys + "/block/" + name, &folder)) continue;
        uint64_t removable = 0;
        const bool isRemovable = ReadNumber(folder + "/removable", &removable) && removable == 1;
        const std::vector<BlockPartition> parts = PartitionsOfDisk(folder);
        if (parts.empty()) {
            if (held(folder) || SizeOfFolder(folder) == 0) continue;
            BlockVolume v = VolumeOfFolder(name, folder, mounts, isRemovable);
            // A disk without partitions is a volume only when it holds a file system.
            if (!v.fs.type.empty() || !v.mountPoints.empty()) volumes->push_back(std::move(v));
            continue;
        }
        for (const BlockPartition& p : parts) {
            // The kernel shows an extended partition's container as a stub of
            // at most two sectors: it holds no volume.
            if (p.length <= 1024 || held(folder + "/" + p.name)) continue;
            volumes->push_back(VolumeOfFolder(p.name, folder + "/" + p.name, mounts, isRemovable));
        }
    }
    // The second pass covers what WholeDiskNames left out: arrays, mapped devices and optical
    // drives. Unlike a disk without partitions, these are listed even when no file system is
    // recognised.
    for (const std::string& name : FolderNames(sys + "/block")) {
        std::string folder;
        const bool optical = StartsWith(name, "sr");
        if ((!IsRaidOrMappedName(name) && !optical) || !Resolve(sys + "/block/" + name, &folder)) continue;
        if (held(folder) || SizeOfFolder(folder) == 0) continue;
        // An optical drive is marked removable by its name alone, an array or mapped device never;
        // the "removable" file is not read here.
        volumes->push_back(VolumeOfFolder(name, folder, mounts, optical));
    }
    return ERROR_SUCCESS;
}

DWORD FindBlockVolume(const std::wstring& volumeGuidPath, BlockVolume* volume) {
    if (!volume || !IsVolumeGuidPath(volumeGuidPath)) return ERROR_INVALID_PARAMETER;
    // The ten characters before the GUID are two backslashes, a question mark, a backslash and
    // "Volume". The 38 that follow are the 36 of the GUID and its two braces.
    const std::wstring wanted = LowerGuid(volumeGuidPath.substr(10, 38));
    std::vector<BlockVolume> volumes;
    // Each lookup lists and probes every volume afresh, so a caller with several GUIDs to find
    // does better to list once. The first match wins.
    const DWORD rc = ListBlockVolumes(&volumes);
    if (rc) return rc;
    for (BlockVolume& v : volumes) {
        if (v.guid != wanted) continue;
        *volume = std::move(v);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

}  // namespace plat

BOOL GetDiskFreeSpaceExW(const wchar_t* directory, uint64_t* freeToCaller, uint64_t* totalBytes,
                         uint64_t* totalFreeBytes) {
    std::string host;
    // A null directory is passed on as an empty name.
    if (DWORD rc = plat::MapPath(directory ? directory : L"", &host)) return plat::FailWith(rc);
    plat::MountSpace space;
    if (DWORD rc = plat::GetMountSpace(host, &space)) return plat::FailWith(rc);
    // Each output may be null. They are written only after both calls have succeeded, so a failure
    // leaves the caller's values as they were.
    if (freeToCaller) *freeToCaller = space.availableBytes;
    if (totalBytes) *totalBytes = space.totalBytes;
    if (totalFreeBytes) *totalFreeBytes = space.freeBytes;
    return TRUE;
}
