#include "Volumes.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Errors.h"
#include "Files.h"
#include "Text.h"

namespace plat {

namespace {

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

// The table escapes blanks, tabs, newlines and backslashes as \ooo.
std::string Unescape(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// A line: id parent major:minor root mountpoint options [optional fields] - fstype source superoptions
bool ParseMountLine(const std::string& line, MountEntry* entry) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string f;
    while (in >> f) fields.push_back(f);
    const auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(), "-");
    if (fields.size() < 6 || fields.end() - dash < 3) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &major, &minor) != 2) return false;
    entry->major = major;
    entry->minor = minor;
    entry->mountPoint = Unescape(fields[4]);
    entry->fsType = Unescape(*(dash + 1));
    entry->source = Unescape(*(dash + 2));
    return true;
}

bool IsUnder(const std::string& path, const std::string& mountPoint) {
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

// The resolved form of the nearest existing part of a host path.
bool ResolveExisting(const std::string& hostPath, std::string* resolved) {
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

uint64_t Fnv1a(const std::string& text, uint64_t seed) {
    uint64_t h = seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

bool ReadSmallFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, *text);
    return true;
}

DWORD BusTypeOfDevicePath(const std::string& devicePath) {
    struct Rule {
        const char* part;
        DWORD bus;
    };
    // Outermost bus first: a USB bridge in front of a SATA or SCSI disk is USB.
    static const Rule rules[] = {
        {"/usb", BusTypeUsb},       {"/firewire", BusType1394}, {"/fw", BusType1394},
        {"/nvme", BusTypeNvme},     {"/mmc", BusTypeSd},        {"/virtual/block/loop", BusTypeFileBackedVirtual},
        {"/virtio", BusTypeVirtual}, {"/ata", BusTypeSata},     {"/host", BusTypeScsi},
    };
    for (const Rule& r : rules) {
        if (devicePath.find(r.part) != std::string::npos) return r.bus;
    }
    return BusTypeUnknown;
}

DWORD FactsOfDeviceFolder(const std::string& sysRoot, const std::string& folder, int depth, BlockDeviceFacts* facts) {
    // A partition has a "partition" file; its disk is the parent folder.
    std::string disk = folder;
    struct stat st;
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
            if (::realpath(link.c_str(), buf)) return FactsOfDeviceFolder(sysRoot, buf, depth + 1, facts);
        }
    }
    std::string removable;
    facts->removable = ReadSmallFile(disk + "/removable", &removable) && removable == "1";
    facts->devicePath = disk;
    facts->busType = BusTypeOfDevicePath(disk.substr(std::min(disk.size(), sysRoot.size())));
    return ERROR_SUCCESS;
}

bool IsVolumeGuidPath(const std::wstring& path) {
    if (path.size() < 48) return false;
    std::wstring head = path.substr(0, 11);
    for (auto& c : head) c = static_cast<wchar_t>(std::towlower(c));
    return (head == L"\\\\?\\volume{" || head == L"\\??\\volume{") && path[47] == L'}';
}

// The mount whose volume GUID the path names.
DWORD FindMountOfVolumeGuid(const std::wstring& volumePath, MountEntry* mount) {
    std::wstring wanted = volumePath.substr(10, 38);
    for (auto& c : wanted) c = static_cast<wchar_t>(std::towlower(c));
    std::vector<MountEntry> mounts;
    const DWORD err = ReadMountTable(&mounts);
    if (err != ERROR_SUCCESS) return err;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (VolumeGuidOfMount(*it) == wanted) {
            *mount = *it;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

UINT DriveTypeOfMount(const MountEntry& m) {
    if (IsRemoteFileSystemType(m.fsType)) return DRIVE_REMOTE;
    if (m.fsType == "tmpfs" || m.fsType == "ramfs") return DRIVE_RAMDISK;
    if (m.fsType == "iso9660" || m.fsType == "udf") return DRIVE_CDROM;
    BlockDeviceFacts facts;
    if (GetBlockDeviceFacts(m.major, m.minor, &facts) == ERROR_SUCCESS && facts.removable) return DRIVE_REMOVABLE;
    return DRIVE_FIXED;
}

bool IsShare(const std::wstring& path) {
    return path.size() >= 3 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
           path[2] != L'?' && path[2] != L'.';
}

}  // namespace

void SetVolumeFactsRootsForTesting(const std::string& mountInfoPath, const std::string& sysRoot) {
    std::lock_guard<std::mutex> guard(g_rootsLock);
    g_mountInfoPath = mountInfoPath;
    g_sysRoot = sysRoot;
}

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
        if (IsUnder(resolved, m.mountPoint) && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
    }
    if (!best) return ERROR_PATH_NOT_FOUND;
    *mount = *best;
    return ERROR_SUCCESS;
}

bool IsRemoteFileSystemType(const std::string& fsType) {
    static const char* const remote[] = {"nfs",    "nfs4",      "cifs",      "smb3",       "smbfs", "ncpfs",
                                         "9p",     "ceph",      "glusterfs", "fuse.sshfs", "afs",   "coda",
                                         "lustre", "fuse.glusterfs", "fuse.s3fs", "davfs", "fuse.davfs2"};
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
    if (major == 0 || !::realpath(link.c_str(), buf)) return ERROR_FILE_NOT_FOUND;
    char rootBuf[PATH_MAX];
    const std::string realRoot = ::realpath(root.c_str(), rootBuf) ? std::string(rootBuf) : root;
    return FactsOfDeviceFolder(realRoot, buf, 0, facts);
}

std::wstring VolumeGuidOfMount(const MountEntry& m) {
    const std::string id =
        std::to_string(m.major) + ":" + std::to_string(m.minor) + "|" + m.source + "|" + m.fsType;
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
    if (IsShare(path)) return ERROR_NOT_SUPPORTED;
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
    if (plat::IsShare(path)) return DRIVE_REMOTE;
    plat::MountEntry m;
    if (plat::IsVolumeGuidPath(path)) {
        return plat::FindMountOfVolumeGuid(path, &m) == ERROR_SUCCESS ? plat::DriveTypeOfMount(m) : DRIVE_NO_ROOT_DIR;
    }
    std::string host = ".";
    if (!path.empty() && plat::MapPath(path, &host) != ERROR_SUCCESS) return DRIVE_NO_ROOT_DIR;
    const DWORD err = plat::FindMountOfHostPath(host, &m);
    if (err == ERROR_PATH_NOT_FOUND) return DRIVE_NO_ROOT_DIR;
    if (err != ERROR_SUCCESS) return DRIVE_UNKNOWN;
    return plat::DriveTypeOfMount(m);
}

BOOL GetVolumeNameForVolumeMountPointW(const wchar_t* mountPoint, wchar_t* volumeName, DWORD bufferLength) {
    if (!mountPoint || !*mountPoint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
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
        if (err == ERROR_SUCCESS && parsed.kind == plat::ParsedPath::Kind::Drive && parsed.parts.empty()) {
            isMountPoint = true;
        } else if (err == ERROR_SUCCESS && plat::MapPath(path, &host) == ERROR_SUCCESS) {
            char buf[PATH_MAX];
            std::vector<plat::MountEntry> mounts;
            if (::realpath(host.c_str(), buf) && plat::ReadMountTable(&mounts) == ERROR_SUCCESS) {
                for (const auto& m : mounts) isMountPoint |= m.mountPoint == buf;
            }
        }
        err = isMountPoint ? plat::GetVolumeGuidPathOfPath(path, &name) : ERROR_INVALID_PARAMETER;
    }
    if (err != ERROR_SUCCESS) {
        SetLastError(err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_PARAMETER : err);
        return FALSE;
    }
    if (!volumeName || bufferLength < name.size() + 1) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    std::copy(name.begin(), name.end(), volumeName);
    volumeName[name.size()] = L'\0';
    return TRUE;
}
