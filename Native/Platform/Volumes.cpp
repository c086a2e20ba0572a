/*
 * Finds the mount behind a path or volume GUID and answers the Windows volume calls from it. The
 * mount table is read anew for each lookup; VolumeGuidOfMount hashes a mount's device number,
 * source and type into a GUID, and a GUID is found again by hashing the mounts in turn and
 * comparing. Drive and bus types come from the file system type and from sysfs.
 * SetVolumeMountPointW mounts a volume on a folder by making the folder a symbolic link, recorded
 * in a table file under the data root that FolderMountTable locks for its lifetime.
 */
#include "Volumes.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "BlockDevices.h"
#include "DataRoot.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Files.h"
#include "ShareConnections.h"
#include "SysfsFiles.h"
#include "Text.h"
#include "UniqueFd.h"

#pragma GCC visibility pop

namespace plat {

namespace {

// Guards both paths below. The readers return copies, so the lock is not held while files are
// read.
std::mutex g_rootsLock;
std::string g_mountInfoPath;  // empty: /proc/self/mountinfo
std::string g_sysRoot;        // empty: /sys

std::string MountInfoPath() {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    return g_mountInfoPath.empty() ? "/proc/self/mountinfo" : g_mountInfoPath;
}
std::string SysRoot() {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    return g_sysRoot.empty() ? "/sys" : g_sysRoot;
}

// A line: id parent major:minor root mountpoint options [optional fields] - fstype source superoptions
bool ParseMountLine(const std::string& line, MountEntry* entry) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    // The optional fields vary in number, so the lone "-" is searched for from index 6 on; min
    // keeps that start within a short line. The type and the source must follow the dash, which is
    // why three fields are required from it.
    const auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.size() < 6 || fields.end() - dash < 3) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &major, &minor) != 2) return false;
    entry->major = major;
    entry->minor = minor;
    // Unescaping has to come after the split: a space in a mount point is written \040, so
    // "/mnt/my\040stick" stays one field until here.
    entry->mountPoint = UnescapeOctal(fields[4]);
    entry->fsType = UnescapeOctal(*(dash + 1));
    entry->source = UnescapeOctal(*(dash + 2));
    return true;
}

// "/mnt/a" holds "/mnt/a" and "/mnt/a/x" but not "/mnt/ab", as a slash or the end must follow the
// prefix. The root already ends in its slash and needs its own test.
bool IsUnder(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The resolved form of the nearest existing part of a host path.
bool ResolveExisting(const std::string& hostPath, std::string* resolved) {
    // Cuts the last part off until realpath succeeds: with only "/mnt/stick" present,
    // "/mnt/stick/new/a.txt" takes three tries. An absolute path ends at "/" and a relative one at
    // "."; failing there ends the loop.
    std::string p = hostPath.empty() ? "." : hostPath;
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(p.c_str(), buf)) {
            *resolved = buf;
            return true;
        }
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        const size_t slash = p.rfind('/');
        if (slash == std::string::npos) {
            if (p == ".") return false;
            p = ".";
        } else if (slash == 0) {
            if (p == "/") return false;
            p = "/";
        } else {
            p.resize(slash);
        }
    }
}

// The 64-bit FNV-1a hash, whose multiplication is meant to wrap. The seed is a parameter so that
// VolumeGuidOfMount can draw two different values from one text.
uint64_t Fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

DWORD BusTypeOfDevicePath(const std::string& devicePath) {
    struct Rule {
        const char* part;
        DWORD bus;
    };
    // Outermost bus first: a USB bridge in front of a SATA or SCSI disk is USB.
    static const Rule rules[] = {
        {"/usb", BusTypeUsb},        {"/firewire", BusType1394}, {"/fw", BusType1394},
        {"/nvme", BusTypeNvme},      {"/mmc", BusTypeSd},        {"/virtual/block/loop", BusTypeFileBackedVirtual},
        {"/virtio", BusTypeVirtual}, {"/ata", BusTypeSata},      {"/host", BusTypeScsi},
    };
    // The first match wins, so order decides: a SATA disk's path holds "/ata1/" and then
    // "/host0/", and would count as SCSI if "/host" came first.
    for (const Rule& r : rules) {
        if (devicePath.find(r.part) != std::string::npos) return r.bus;
    }
    return BusTypeUnknown;
}

DWORD FactsOfDeviceFolder(const std::string& sysRoot, const std::string& folder, int depth, BlockDeviceFacts* facts) {
    // A partition has a "partition" file; its disk is the parent folder.
    std::string disk = folder;
    struct stat st;
    // The removable flag belongs to the disk, so ".../block/sdc/sdc1" becomes ".../block/sdc".
    if (::stat((folder + "/partition").c_str(), &st) == 0) disk = folder.substr(0, folder.rfind('/'));

    // A mapped device (LVM, LUKS, RAID) answers for the first device under it.
    if (depth < 4) {
        const std::string slaves = disk + "/slaves";
        std::vector<DirEntry> entries;
        if (HostFs().List(FromUtf8(slaves), &entries) == ERROR_SUCCESS && !entries.empty()) {
            std::sort(entries.begin(), entries.end(),
                      [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
            char buf[PATH_MAX];
            const std::string link = slaves + "/" + ToUtf8(entries[0].name);
            // The entry is a link; resolved, it may be a partition's folder, which the next call
            // takes to its disk. If it cannot be resolved, this device answers for itself.
            if (::realpath(link.c_str(), buf)) return FactsOfDeviceFolder(sysRoot, buf, depth + 1, facts);
        }
    }
    std::string removable;
    facts->removable = sysfs::ReadLine(disk + "/removable", &removable) && removable == "1";
    facts->devicePath = disk;
    // The sysfs root is cut off so that its own text cannot match a rule; min keeps substr from
    // throwing on a shorter path.
    facts->busType = BusTypeOfDevicePath(disk.substr(std::min(disk.size(), sysRoot.size())));
    return ERROR_SUCCESS;
}

// The mount whose volume GUID the path names.
DWORD FindMountOfVolumeGuid(const std::wstring& volumePath, MountEntry* mount) {
    // Characters 10 to 47 are the GUID with its braces. The caller must have checked the path with
    // IsVolumeGuidPath, as substr throws on a path shorter than 10. Lower case matches what
    // VolumeGuidOfMount prints.
    std::wstring wanted = volumePath.substr(10, 38);
    for (auto& c : wanted) c = static_cast<wchar_t>(std::towlower(c));
    std::vector<MountEntry> mounts;
    const DWORD err = ReadMountTable(&mounts);
    if (err != ERROR_SUCCESS) return err;
    // Mounts of one file system share a GUID; going backwards makes the latest of them the answer.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (VolumeGuidOfMount(*it) == wanted) {
            *mount = *it;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

UINT DriveTypeOfMount(const MountEntry& m) {
    // The type settles network, memory and disc file systems before sysfs is asked. A mount whose
    // device facts cannot be had counts as fixed.
    if (IsRemoteFileSystemType(m.fsType)) return DRIVE_REMOTE;
    if (m.fsType == "tmpfs" || m.fsType == "ramfs") return DRIVE_RAMDISK;
    if (m.fsType == "iso9660" || m.fsType == "udf") return DRIVE_CDROM;
    BlockDeviceFacts facts;
    if (GetBlockDeviceFacts(m.major, m.minor, &facts) == ERROR_SUCCESS && facts.removable) return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

bool IsShare(const std::wstring& path) {
    // "\\server\share" and "//server/share" qualify; the third character rules out "\\?\" and
    // "\\.\" paths.
    return path.size() >= 3 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
           path[2] != L'?' && path[2] != L'.';
}

// A path on a drive letter that the calling session mapped to a share.
bool IsOnNetworkDrive(const std::wstring& path) {
    return path.size() >= 2 && path[1] == L':' && path[0] < 0x80 && std::iswalpha(path[0]) && IsNetworkDrive(path[0]);
}

}  // namespace

bool IsVolumeGuidPath(const std::wstring& path) {
    if (path.size() < 48) return false;
    std::wstring head = path.substr(0, 11);
    for (auto& c : head) c = static_cast<wchar_t>(std::towlower(c));
    return (head == L"\\\\?\\volume{" || head == L"\\??\\volume{") && path[47] == L'}';
}

std::string VolumeFactsSysRoot() { return SysRoot(); }

DWORD FindMountOfVolumeGuidPath(const std::wstring& volumePath, MountEntry* mount) {
    if (!mount || !IsVolumeGuidPath(volumePath)) return ERROR_INVALID_PARAMETER;
    return FindMountOfVolumeGuid(volumePath, mount);
}

void SetVolumeFactsRootsForTesting(const std::string& mountInfoPath, const std::string& sysRoot) {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    g_mountInfoPath = mountInfoPath;
    g_sysRoot = sysRoot;
}

// Lines that do not parse are left out. An empty result is an error, so success promises at least
// one mount.
DWORD ReadMountTable(std::vector<MountEntry>* mounts) {
    mounts->clear();
    std::ifstream in(MountInfoPath());
    if (!in) return ERROR_FILE_NOT_FOUND;
    std::string line;
    while (std::getline(in, line)) {
        MountEntry e;
        if (ParseMountLine(line, &e)) mounts->push_back(std::move(e));
    }
    return mounts->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
}

DWORD FindMountOfHostPath(const std::string& hostPath, MountEntry* mount) {
    std::string resolved;
    if (!ResolveExisting(hostPath, &resolved)) return ERROR_PATH_NOT_FOUND;
    std::vector<MountEntry> mounts;
    const DWORD err = ReadMountTable(&mounts);
    if (err != ERROR_SUCCESS) return err;
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        // The longest mount point that holds the path wins: for "/mnt/stick/a", "/mnt/stick" beats
        // "/". At equal length >= takes the later line, since a later mount on the same folder
        // hides the earlier one.
        if (IsUnder(resolved, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
    }
    if (!best) return ERROR_PATH_NOT_FOUND;
    *mount = *best;
    return ERROR_SUCCESS;
}

bool IsRemoteFileSystemType(const std::string& fsType) {
    static const char* const remote[] = {"nfs",    "nfs4",           "cifs",      "smb3",       "smbfs",      "ncpfs",
                                         "9p",     "ceph",           "glusterfs", "fuse.sshfs", "afs",        "coda",
                                         "lustre", "fuse.glusterfs", "fuse.s3fs", "davfs",      "fuse.davfs2"};
    for (const char* r : remote) {
        if (fsType == r) return true;
    }
    return false;
}

DWORD GetBlockDeviceFacts(unsigned major, unsigned minor, BlockDeviceFacts* facts) {
    *facts = BlockDeviceFacts();
    const std::string root = SysRoot();
    const std::string link = root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    char buf[PATH_MAX];
    // Device 8:33 is reached through "/sys/dev/block/8:33", a link into the device tree. Major
    // number 0 means there is no block device to look for.
    if (major == 0 || !::realpath(link.c_str(), buf)) return ERROR_FILE_NOT_FOUND;
    char rootBuf[PATH_MAX];
    // The device folder is a resolved path, so the root must be resolved too, or the length cut
    // off later would be wrong.
    const std::string realRoot = ::realpath(root.c_str(), rootBuf) ? std::string(rootBuf) : root;
    return FactsOfDeviceFolder(realRoot, buf, 0, facts);
}

// The GUID is derived, not read from the volume: equal device number, source and type give the
// same GUID whatever the mount point, and a change in one of them gives another. The first hash is
// printed as 8, 4 and 4 digits, the second as 4 and 12. The folder mount table keeps these GUIDs
// on disk, so a change to the text or the seeds would orphan its entries.
std::wstring VolumeGuidOfMount(const MountEntry& m) {
    const std::string id = std::to_string(m.major) + ":" + std::to_string(m.minor) + "|" + m.source + "|" + m.fsType;
    const uint64_t a = Fnv1a(id, 0xCBF29CE484222325ull);
    const uint64_t b = Fnv1a(id, a ^ 0x9E3779B97F4A7C15ull);
    return Format(L"{%08x-%04x-%04x-%04x-%012I64x}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
}

DWORD GetVolumeGuidPathOfPath(const std::wstring& path, std::wstring* volumeName) {
    if (IsVolumeGuidPath(path)) {
        MountEntry m;
        const DWORD err = FindMountOfVolumeGuid(path, &m);
        if (err != ERROR_SUCCESS) return err;
        *volumeName = L"\\\\?\\Volume" + VolumeGuidOfMount(m) + L"\\";
        return ERROR_SUCCESS;
    }
    if (IsShare(path) || IsOnNetworkDrive(path)) return ERROR_NOT_SUPPORTED;
    std::string host;
    DWORD err = MapPath(path, &host);
    if (err != ERROR_SUCCESS) return err;
    MountEntry m;
    err = FindMountOfHostPath(host, &m);
    if (err != ERROR_SUCCESS) return err;
    *volumeName = L"\\\\?\\Volume" + VolumeGuidOfMount(m) + L"\\";
    return ERROR_SUCCESS;
}

DWORD GetStorageBusTypeOfVolume(const std::wstring& volumeName, DWORD* busType) {
    if (!busType || !IsVolumeGuidPath(volumeName)) return ERROR_INVALID_PARAMETER;
    MountEntry m;
    DWORD err = FindMountOfVolumeGuid(volumeName, &m);
    if (err != ERROR_SUCCESS) return err;
    BlockDeviceFacts facts;
    if (GetBlockDeviceFacts(m.major, m.minor, &facts) != ERROR_SUCCESS) return ERROR_NOT_SUPPORTED;
    *busType = facts.busType;
    return ERROR_SUCCESS;
}

}  // namespace plat

UINT GetDriveTypeW(const wchar_t* rootPath) {
    const std::wstring path = rootPath ? rootPath : L"";
    if (plat::IsShare(path) || plat::IsOnNetworkDrive(path)) return DRIVE_REMOTE;
    plat::MountEntry m;
    if (plat::IsVolumeGuidPath(path)) {
        if (plat::FindMountOfVolumeGuid(path, &m) == ERROR_SUCCESS) return plat::DriveTypeOfMount(m);
        // A volume that nothing mounts: the kind of its block device.
        plat::BlockVolume volume;
        if (plat::FindBlockVolume(path, &volume) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
        return volume.optical ? DRIVE_CDROM : volume.removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    // A null or empty root means the current folder, whose mount then answers.
    std::string host = ".";
    if (!path.empty() && plat::MapPath(path, &host) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
    const DWORD err = plat::FindMountOfHostPath(host, &m);
    if (err == ERROR_PATH_NOT_FOUND) return DRIVE_NO_ROOT_DIR;
    if (err != ERROR_SUCCESS) return DRIVE_UNKNOWN;
    return plat::DriveTypeOfMount(m);
}

BOOL GetVolumeNameForVolumeMountPointW(const wchar_t* mountPoint, wchar_t* volumeName, DWORD bufferLength) {
    if (!mountPoint || !*mountPoint) return plat::FailWith(ERROR_INVALID_PARAMETER);
    const std::wstring path = mountPoint;
    std::wstring name;
    DWORD err;
    if (plat::IsVolumeGuidPath(path)) {
        err = plat::GetVolumeGuidPathOfPath(path, &name);
    } else if (plat::IsShare(path)) {
        err = ERROR_INVALID_PARAMETER;
    } else {
        // Only a mount point has a volume name: a drive root, or a folder on
        // which the host mounted a file system.
        plat::ParsedPath parsed;
        err = plat::ParseWinPath(path, &parsed);
        bool isMountPoint = false;
        std::string host;
        // A drive root passes without a look at the mount table, even when its folder lies inside
        // a volume; the name is then that of the volume holding the folder.
        if (err == ERROR_SUCCESS && parsed.kind == plat::ParsedPath::Kind::Drive && parsed.parts.empty()) {
            isMountPoint = true;
        } else if (err == ERROR_SUCCESS && plat::MapPath(path, &host) == ERROR_SUCCESS) {
            char buf[PATH_MAX];
            std::vector<plat::MountEntry> mounts;
            if (::realpath(host.c_str(), buf) && plat::ReadMountTable(&mounts) == ERROR_SUCCESS) {
                // Equality is wanted, not a prefix: a folder inside a mount has no volume name.
                for (const auto& m : mounts) isMountPoint |= m.mountPoint == buf;
            }
        }
        err = isMountPoint ? plat::GetVolumeGuidPathOfPath(path, &name) : ERROR_INVALID_PARAMETER;
    }
    if (err != ERROR_SUCCESS)
        return plat::FailWith(err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER
                                                                                         : err);
    if (!volumeName || bufferLength < name.size() + 1) return plat::FailWith(ERROR_FILENAME_EXCED_RANGE);
    std::copy(name.begin(), name.end(), volumeName);
    volumeName[name.size()] = L'\0';
    return TRUE;
}

// ---- Mount points of volumes ------------------------------------------------------------

namespace plat {

namespace {

struct FolderMount {
    std::wstring folder;  // the Windows path as mounted, with its final backslash
    std::wstring volume;  // "Volume{GUID}", lower-case GUID
};

std::string MountPointsFile() { return DataRoot() + "/volume-mountpoints"; }

// The machine's folder mounts, under an exclusive or shared lock of their file.
class FolderMountTable {
public:
    // The mutex orders the threads of this process, the file lock the processes. The lock sits on
    // a file of its own because Save replaces the table file, and a lock on the replaced file
    // would no longer hold others off. The mutex is not recursive, so a thread must not build a
    // second table while it has one.
    explicit FolderMountTable(bool exclusive) : guard_(Lock()) {
        fd_.Reset(::open((MountPointsFile() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd_) {
            while (::flock(fd_.Get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
        std::ifstream in(MountPointsFile());
        std::string line;
        while (std::getline(in, line)) {
            // The first tab parts folder and volume, which is why SetVolumeMountPointW refuses a
            // folder with a tab.
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            entries.push_back(FolderMount{FromUtf8(line.substr(0, tab)), FromUtf8(line.substr(tab + 1))});
        }
    }
    FolderMountTable(const FolderMountTable&) = delete;
    FolderMountTable& operator=(const FolderMountTable&) = delete;

    // Writes the whole table from entries, so a caller that changed them must have built the
    // object with the exclusive lock.
    DWORD Save() const {
        std::string text;
        for (const FolderMount& m : entries) text += ToUtf8(m.folder) + "\t" + ToUtf8(m.volume) + "\n";
        // The files layer's atomic rewrite: flushed, renamed, folder flushed, each failure reported.
        return WriteFileAtomicBytes(FromUtf8(MountPointsFile()), text.data(), text.size(), 0600);
    }

    std::vector<FolderMount> entries;

private:
    static std::mutex& Lock() {
        // Allocated and not freed, so the mutex outlives static destructors that may still use it.
        static auto* m = new std::mutex;
        return *m;
    }
    // Declared before fd_, so it is released after the file lock: members are destroyed in reverse
    // order.
    std::lock_guard<std::mutex> guard_;
    UniqueFd fd_;
};

std::string ResolvedOrSelf(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool EndsWithSeparator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

}  // namespace

// Collects the points in three steps: drive letters, folders recorded in the table and the host's
// mount points. One place may appear both as a drive and as a host path.
DWORD ListVolumeMountPoints(const std::wstring& volumeName, std::vector<std::wstring>* mountPoints) {
    if (!mountPoints) return ERROR_INVALID_PARAMETER;
    mountPoints->clear();
    if (!IsVolumeGuidPath(volumeName)) return ERROR_INVALID_NAME;
    MountEntry volume;
    DWORD err = FindMountOfVolumeGuid(volumeName, &volume);
    if (err == ERROR_FILE_NOT_FOUND) {
        // A volume of a block device that nothing mounts has no mount point.
        BlockVolume unmounted;
        return FindBlockVolume(volumeName, &unmounted);
    }
    if (err != ERROR_SUCCESS) return err;
    const std::wstring guid = VolumeGuidOfMount(volume);

    // Drive letters whose folder is the volume's mount point.
    const DWORD present = LogicalDriveMask();
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        // Bit 0 stands for A, bit 2 for C. A network drive is a share and belongs to no volume
        // here.
        if (!(present & (1u << (letter - L'A'))) || IsNetworkDrive(letter) || !PathMap::HasDrive(letter)) continue;
        if (ResolvedOrSelf(PathMap::GetDrive(letter)) == volume.mountPoint)
            mountPoints->push_back(std::wstring{letter, L':', L'\\'});
    }
    // Folders the volume was mounted on.
    {
        FolderMountTable table(false);
        for (const FolderMount& m : table.entries)
            if (EqualsNoCase(m.volume, L"Volume" + guid)) mountPoints->push_back(m.folder);
    }
    // The host's own mount points of the volume.
    std::vector<MountEntry> mounts;
    if (ReadMountTable(&mounts) == ERROR_SUCCESS) {
        for (const MountEntry& m : mounts) {
            if (VolumeGuidOfMount(m) != guid) continue;
            std::wstring point = FromUtf8(m.mountPoint);
            if (!EndsWithSeparator(point)) point.push_back(L'/');
            if (std::find(mountPoints->begin(), mountPoints->end(), point) == mountPoints->end())
                mountPoints->push_back(point);
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace plat

UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size) {
    static const wchar_t kWindows[] = L"C:\\Windows";
    const UINT length = static_cast<UINT>(std::wcslen(kWindows));
    // "C:\Windows" has 10 characters: a buffer of 11 takes it and 10 is returned, a smaller one
    // gets 11 as the size needed.
    if (!buffer || size <= length) return length + 1;
    std::copy(kWindows, kWindows + length + 1, buffer);
    return length;
}

BOOL GetVolumePathNamesForVolumeNameW(const wchar_t* volumeName, wchar_t* buffer, DWORD length, DWORD* returnLength) {
    std::vector<std::wstring> points;
    const DWORD err = plat::ListVolumeMountPoints(volumeName ? volumeName : L"", &points);
    if (err != ERROR_SUCCESS) return plat::FailWith(err);
    // Each text ends in a null and one more ends the list: "X:\" and "/mnt/stick/" need 1 + 4 + 12
    // = 17. Without mount points the list is the single null.
    size_t needed = 1;
    for (const std::wstring& p : points) needed += p.size() + 1;
    // Set before the size check, so that a caller with a short or null buffer learns what to
    // allocate.
    if (returnLength) *returnLength = static_cast<DWORD>(needed);
    if (!buffer || length < needed) return plat::FailWith(ERROR_MORE_DATA);
    wchar_t* out = buffer;
    for (const std::wstring& p : points) {
        out = std::copy(p.begin(), p.end(), out);
        *out++ = L'\0';
    }
    *out = L'\0';
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetVolumeMountPointW(const wchar_t* folder, const wchar_t* volumeName) {
    const std::wstring f = folder ? folder : L"", v = volumeName ? volumeName : L"";
    auto fail = [](DWORD err) {
        SetLastError(err);
        return FALSE;
    };
    if (!plat::EndsWithSeparator(f) || !plat::EndsWithSeparator(v) || f.find(L'\t') != std::wstring::npos)
        return fail(ERROR_INVALID_NAME);
    // 49 characters are the GUID path with its final separator and nothing below it.
    if (!plat::IsVolumeGuidPath(v) || v.size() != 49) return fail(ERROR_INVALID_PARAMETER);
    plat::MountEntry volume;
    DWORD err = plat::FindMountOfVolumeGuid(v, &volume);
    if (err != ERROR_SUCCESS) return fail(err);
    std::string host;
    if ((err = plat::MapPath(f, &host)) != ERROR_SUCCESS) return fail(err);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    // Taken before the folder is examined and held to the end, so that another call using the
    // table cannot change the folder between the check and the link.
    plat::FolderMountTable table(true);
    struct stat st;
    // lstat sees a link as a link; stat would report a folder mounted earlier as a plain
    // directory.
    if (::lstat(host.c_str(), &st) != 0) return fail(ERROR_PATH_NOT_FOUND);
    if (!S_ISDIR(st.st_mode)) return fail(ERROR_DIR_NOT_EMPTY);  // a file, or a folder mounted already
    // rmdir removes a folder only when it is empty, so this is also the test for emptiness.
    if (::rmdir(host.c_str()) != 0)
        return fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : LastHostError());
    if (::symlink(volume.mountPoint.c_str(), host.c_str()) != 0) {
        err = LastHostError();
        ::mkdir(host.c_str(), st.st_mode & 07777);
        return fail(err);
    }
    table.entries.push_back(plat::FolderMount{f, L"Volume" + plat::VolumeGuidOfMount(volume)});
    // The link exists by now. If the table cannot be written, the link would stand without an
    // entry, so a folder is put back instead.
    if ((err = table.Save()) != ERROR_SUCCESS) {
        ::unlink(host.c_str());
        ::mkdir(host.c_str(), st.st_mode & 07777);
        return fail(err);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteVolumeMountPointW(const wchar_t* folder) {
    const std::wstring f = folder ? folder : L"";
    auto fail = [](DWORD err) {
        SetLastError(err);
        return FALSE;
    };
    if (!plat::EndsWithSeparator(f)) return fail(ERROR_INVALID_NAME);
    std::string host;
    DWORD err = plat::MapPathLexical(f, &host);
    if (err != ERROR_SUCCESS) return fail(err);
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    plat::FolderMountTable table(true);
    // Entries are compared by host path, so the caller may write the folder differently from the
    // way it was recorded. host has lost its final slash, while a mapped entry may still have one.
    auto it = std::find_if(table.entries.begin(), table.entries.end(), [&](const plat::FolderMount& m) {
        std::string other;
        return plat::MapPathLexical(m.folder, &other) == ERROR_SUCCESS && (other == host || other == host + "/");
    });
    struct stat st;
    // An entry in the table and a link on the host must both be there, so a real folder or a link
    // that was not recorded is left alone. The order matters, as st is set only once lstat has
    // succeeded.
    if (it == table.entries.end() || ::lstat(host.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return fail(ERROR_NOT_A_REPARSE_POINT);
    // Takes away the link itself; the volume's files it leads to stay.
    if (::unlink(host.c_str()) != 0) return fail(LastHostError());
    ::mkdir(host.c_str(), 0755);
    table.entries.erase(it);
    if ((err = table.Save()) != ERROR_SUCCESS) return fail(err);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
