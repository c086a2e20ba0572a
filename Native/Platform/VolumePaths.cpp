/*
 * Names the volume that holds a path, in the form the path was written in, and gives a volume's
 * GUID path, host folder or device name. The work rests on two lookups: FindMountOfVolumeGuidPath
 * goes from a GUID to a mount, FindMountOfHostPath from a host path to the mount that holds it.
 * For a drive path the mount point is then put back into Windows form. No state is kept here; a
 * later lookup reads the mount table again.
 */
#include "VolumePaths.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cwctype>

#include "BlockDevices.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Volumes.h"

#pragma GCC visibility pop

namespace plat {

namespace {

bool IsSepChar(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\?\Volume{GUID}" (48 characters), followed by nothing or a separator.
bool IsVolumeGuidPrefix(const std::wstring& path) {
    if (path.size() < 48) return false;
    if (path.size() > 48 && !IsSepChar(path[48])) return false;
    // "Volume{" starts at index 4, the 36 GUID characters at 11, and the brace closes at 47.
    // Either slash is accepted, unlike in IsVolumeGuidPath, so callers rebuild the prefix before a
    // lookup.
    return IsSepChar(path[0]) && IsSepChar(path[1]) && path[2] == L'?' && IsSepChar(path[3]) &&
           EqualsNoCase(path.substr(4, 7), L"Volume{") && path[47] == L'}';
}

bool Resolve(const std::string& host, std::string* resolved) {
    char buf[PATH_MAX];
    if (!::realpath(host.c_str(), buf)) return false;
    *resolved = buf;
    return true;
}

// Linux gives major number 0 to mounts without a block device of their own, such as tmpfs.
bool IsBlockDeviceMount(const MountEntry& m) { return m.major != 0; }

}  // namespace

DWORD ListVolumeGuidPaths(std::vector<std::wstring>* volumes) {
    volumes->clear();
    std::vector<MountEntry> mounts;
    const DWORD err = ReadMountTable(&mounts);
    if (err != ERROR_SUCCESS) return err;
    for (const MountEntry& m : mounts) {
        if (!IsBlockDeviceMount(m)) continue;
        const std::wstring name = L"\\\\?\\Volume" + VolumeGuidOfMount(m) + L"\\";
        // A file system mounted in several places has one GUID, so a name may turn up again.
        if (std::find(volumes->begin(), volumes->end(), name) == volumes->end()) volumes->push_back(name);
    }
    return volumes->empty() ? ERROR_NO_MORE_FILES : ERROR_SUCCESS;
}

DWORD HostFolderOfVolume(const std::wstring& volumeGuidName, std::string* hostFolder) {
    // "Volume{" with 7 characters, the GUID with 36 and the brace make 44; the brace itself is
    // checked in the lookup.
    if (volumeGuidName.size() != 44 || !EqualsNoCase(volumeGuidName.substr(0, 7), L"Volume{"))
        return ERROR_PATH_NOT_FOUND;
    MountEntry mount;
    if (FindMountOfVolumeGuidPath(L"\\\\?\\" + volumeGuidName, &mount) != ERROR_SUCCESS) return ERROR_PATH_NOT_FOUND;
    *hostFolder = mount.mountPoint;
    return ERROR_SUCCESS;
}

DWORD GetVolumePathName(const std::wstring& path, std::wstring* mountPoint) {
    if (!mountPoint || path.empty()) return ERROR_INVALID_PARAMETER;
    if (IsVolumeGuidPrefix(path)) {
        std::string host;
        // Asked only to learn that the volume is mounted; host is not used, and the answer keeps
        // the caller's spelling.
        const DWORD err = HostFolderOfVolume(path.substr(4, 44), &host);
        if (err != ERROR_SUCCESS) return err;
        *mountPoint = path.substr(0, 48) + L"\\";
        return ERROR_SUCCESS;
    }
    ParsedPath parsed;
    DWORD err = ParseWinPath(path, &parsed);
    if (err != ERROR_SUCCESS) return err;
    // A share is answered from its text; nothing is looked up, so it need not exist.
    if (parsed.kind == ParsedPath::Kind::Share) {
        *mountPoint = L"\\\\" + parsed.server + L"\\" + parsed.share + L"\\";
        return ERROR_SUCCESS;
    }
    if (parsed.kind == ParsedPath::Kind::Relative) return ERROR_INVALID_PARAMETER;

    std::string host;
    err = MapPath(path, &host);
    if (err != ERROR_SUCCESS) return err;
    MountEntry mount;
    // The lookup falls back to the nearest existing folder, so the end of the path may be missing.
    err = FindMountOfHostPath(host, &mount);
    if (err != ERROR_SUCCESS) return err;

    if (parsed.kind == ParsedPath::Kind::Posix) {
        *mountPoint = FromUtf8(mount.mountPoint);
        if (mountPoint->empty() || mountPoint->back() != L'/') mountPoint->push_back(L'/');
        return ERROR_SUCCESS;
    }
    // A drive: its folder must be the volume's root, or hold the mount point.
    std::string driveRoot;
    if (!Resolve(PathMap::GetDrive(parsed.drive), &driveRoot)) return ERROR_PATH_NOT_FOUND;
    const std::wstring letterRoot = std::wstring(1, parsed.drive) + L":\\";
    if (mount.mountPoint == driveRoot) {
        *mountPoint = letterRoot;
        return ERROR_SUCCESS;
    }
    // The added slash keeps "/srv/c" from matching "/srv/cd". With C: on "/srv/c", a mount at
    // "/srv/c/mnt/stick" leaves "mnt/stick" and gives "C:\mnt\stick\"; a mount at "/" does not
    // start with "/srv/c/" and is refused.
    const std::string prefix = driveRoot == "/" ? driveRoot : driveRoot + "/";
    if (mount.mountPoint.compare(0, prefix.size(), prefix) != 0) return ERROR_NOT_SUPPORTED;
    std::wstring rest = FromUtf8(mount.mountPoint.substr(prefix.size()));
    std::replace(rest.begin(), rest.end(), L'/', L'\\');
    *mountPoint = letterRoot + rest + L"\\";
    return ERROR_SUCCESS;
}

DWORD QueryVolumeDosDevice(const std::wstring& volumeName, std::wstring* deviceName) {
    if (!deviceName || !IsVolumeGuidPrefix(volumeName)) return ERROR_INVALID_PARAMETER;
    // The prefix may be written with either separator; the lookup wants backslashes.
    MountEntry mount;
    const std::wstring guidPath = L"\\\\?\\" + volumeName.substr(4, 44);
    const DWORD err = FindMountOfVolumeGuidPath(guidPath, &mount);
    if (err == ERROR_FILE_NOT_FOUND) {
        // A volume that nothing mounts is still the volume of its device.
        BlockVolume volume;
        if (const DWORD rc = FindBlockVolume(guidPath, &volume)) return rc;
        mount.source = "/dev/" + volume.device;
    } else if (err != ERROR_SUCCESS) {
        return err;
    }
    const std::string& source = mount.source;
    const size_t slash = source.rfind('/');
    const std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
    // "/dev/fd0" gives "\Device\Floppy0"; otherwise the last part of the source counts, so
    // "/dev/mapper/data" gives "\Device\data".
    if (source.compare(0, 7, "/dev/fd") == 0) {
        *deviceName = L"\\Device\\Floppy" + FromUtf8(source.substr(7));
    } else {
        *deviceName = L"\\Device\\" + FromUtf8(base);
    }
    return ERROR_SUCCESS;
}

}  // namespace plat
