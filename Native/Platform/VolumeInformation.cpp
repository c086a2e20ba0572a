/*
 * Answers which file system, label and serial number a volume root has. GetVolumeInformationW
 * checks the root's final separator, has FactsOfRoot fill one Facts and then copies the results
 * out. FactsOfRoot first turns a root of another form into a volume GUID path, looks that up among
 * the block volumes and falls back on the mount table, which yields the file system type alone.
 * Errors travel back as codes and become FALSE with a last error in the outermost call.
 */
#include "VolumeInformation.h"

#include <cctype>
#include <string>

#include "BlockDevices.h"
#include "ErrorResults.h"
#include "Errors.h"
#include "Files.h"
#include "Text.h"
#include "Volumes.h"

#pragma GCC visibility pop

namespace {

constexpr DWORD kMaxComponent = 255;

// The prefix takes 11 characters and the GUID 36, so the closing brace stands at index 47. The
// digits between are not checked here.
bool IsGuidRoot(const std::wstring& root) {
    return root.size() >= 48 && plat::EqualsNoCase(root.substr(0, 11), L"\\\\?\\Volume{") && root[47] == L'}';
}

// The first 32 bits of a UUID ("1234abcd-..."), a FAT volume id ("ABCD-1234")
// or an NTFS serial ("0123456789ABCDEF": its low half, as Windows shows it).
DWORD SerialOf(const std::string& uuid) {
    std::string hex;
    for (char c : uuid)
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    // Sixteen digits keep the last eight, other long ones the first eight; "ABCD-1234" gives
    // 0xABCD1234. At most eight digits reach stoul, so the value fits 32 bits, and the empty case
    // is split off because stoul throws on it.
    if (hex.size() == 16) hex = hex.substr(8);
    if (hex.size() > 8) hex = hex.substr(0, 8);
    return hex.empty() ? 0 : static_cast<DWORD>(std::stoul(hex, nullptr, 16));
}

// size counts the terminator: "NTFS" needs 5. A null buffer means the text is not wanted and
// counts as success; a short one is left untouched.
bool CopyOut(const std::wstring& text, wchar_t* buffer, DWORD size) {
    if (!buffer) return true;
    if (text.size() + 1 > size) return false;
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return true;
}

struct Facts {
    std::wstring fileSystem;
    std::wstring label;
    DWORD serial = 0;
};

// The facts of a block volume; a mounted one whose device cannot be read
// answers by its mount's type.
DWORD FactsOfBlockVolume(const plat::BlockVolume& volume, Facts* facts) {
    if (!volume.fs.type.empty()) {
        facts->fileSystem = plat::WindowsFileSystemName(volume.fs);
        facts->label = plat::FromUtf8(volume.fs.label);
        facts->serial = SerialOf(volume.fs.uuid);
        return ERROR_SUCCESS;
    }
    // No type was found. Probing once more tells why: denied access, for one, goes to the caller
    // as it is, while a probe that works or finds nothing means an unknown file system.
    if (volume.mountPoints.empty()) {
        plat::FileSystemFacts probe;
        const DWORD rc = plat::ProbeFileSystem(volume.device, &probe);
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? ERROR_UNRECOGNIZED_VOLUME : rc;
    }
    plat::MountEntry mount;
    if (plat::FindMountOfHostPath(volume.mountPoints.back(), &mount) != ERROR_SUCCESS) return ERROR_UNRECOGNIZED_VOLUME;
    plat::FileSystemFacts byType;
    byType.type = mount.fsType;
    facts->fileSystem = plat::WindowsFileSystemName(byType);
    return ERROR_SUCCESS;
}

DWORD FactsOfRoot(const std::wstring& root, Facts* facts) {
    std::wstring guidPath;
    if (IsGuidRoot(root)) {
        guidPath = root;
    } else {
        // A volume name is 49 characters and a terminator, so 64 are enough.
        wchar_t name[64] = {};
        if (!GetVolumeNameForVolumeMountPointW(root.c_str(), name, 64)) {
            // Not a mount point of a volume with a GUID: a file system without
            // a block device still answers by its mount.
            std::string host;
            plat::MountEntry mount;
            if (plat::MapPath(root, &host) != ERROR_SUCCESS || plat::FindMountOfHostPath(host, &mount) != ERROR_SUCCESS)
                return ERROR_PATH_NOT_FOUND;
            std::string resolved = host;
            while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
            // A folder inside the file system is no root: for "/mnt/stick/docs/" the mount found
            // is "/mnt/stick", which differs.
            if (mount.mountPoint != resolved) return ERROR_PATH_NOT_FOUND;
            plat::FileSystemFacts byType;
            byType.type = mount.fsType;
            facts->fileSystem = plat::WindowsFileSystemName(byType);
            return ERROR_SUCCESS;
        }
        guidPath = name;
    }
    plat::BlockVolume volume;
    const DWORD rc = plat::FindBlockVolume(guidPath, &volume);
    if (rc == ERROR_SUCCESS) return FactsOfBlockVolume(volume, facts);
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    // A mounted volume of another kind (network, memory).
    plat::MountEntry mount;
    if (plat::FindMountOfVolumeGuidPath(guidPath, &mount) != ERROR_SUCCESS) return ERROR_FILE_NOT_FOUND;
    plat::FileSystemFacts byType;
    byType.type = mount.fsType;
    facts->fileSystem = plat::WindowsFileSystemName(byType);
    return ERROR_SUCCESS;
}

}  // namespace

BOOL GetVolumeInformationW(const wchar_t* rootPathName, wchar_t* volumeNameBuffer, DWORD volumeNameSize,
                           DWORD* volumeSerialNumber, DWORD* maximumComponentLength, DWORD* fileSystemFlags,
                           wchar_t* fileSystemNameBuffer, DWORD fileSystemNameSize) {
    const std::wstring root = rootPathName ? rootPathName : L"";
    if (root.empty() || (root.back() != L'\\' && root.back() != L'/')) return plat::FailWith(ERROR_INVALID_NAME);
    Facts facts;
    if (const DWORD rc = FactsOfRoot(root, &facts)) return plat::FailWith(rc);
    // When the second buffer is too short, the label has already been written; the numbers below
    // are set only after both copies fit.
    if (!CopyOut(facts.label, volumeNameBuffer, volumeNameSize) ||
        !CopyOut(facts.fileSystem, fileSystemNameBuffer, fileSystemNameSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (volumeSerialNumber) *volumeSerialNumber = facts.serial;
    if (maximumComponentLength) *maximumComponentLength = kMaxComponent;
    if (fileSystemFlags) *fileSystemFlags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    return TRUE;
}
