// Which disk files of a session hold a volume, and where: from the block
// metadata file "block0000000002.ctf" when the session has one, else from its
// "BackupInfo.XML" with the disk layout file "AdrConfigure.xml".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "WinTypes.h"

// One extent of the volume: a session disk file and the extent's place on it.
struct SessionDiskExtent {
    std::wstring path;    // session folder + "Disk%010u.Nox"
    uint64_t offset = 0;  // byte offset of the extent on the disk
    uint64_t length = 0;  // bytes
};

// One extent of a volume layout record.
struct LayoutExtent {
    DWORD diskSignature = 0;
    uint64_t diskOffset = 0;
    uint64_t length = 0;
    uint64_t volumeOffset = 0;  // where the extent lies within the volume
};

// Volume layout types.
constexpr DWORD kLayoutNone = 0;
constexpr DWORD kLayoutSimple = 10;
constexpr DWORD kLayoutSpanned = 11;
constexpr DWORD kLayoutStriped = 12;
constexpr DWORD kLayoutMirror = 13;
constexpr DWORD kLayoutParity = 14;

DWORD ClassifyVolumeLayout(const std::vector<LayoutExtent>& extents);
// The mirror's extents grouped by disk signature (ascending); the group with
// the fewest extents (lowest signature on a tie) is the whole list.
std::vector<LayoutExtent> AddMirrorDisks(const std::vector<LayoutExtent>& extents);

// The block metadata file's name.
inline constexpr const wchar_t* kCtfFileName = L"block0000000002.ctf";
bool IsCtfPresent(const std::wstring& sessionFolder);

class ConfigFile {
public:
    // sessionFolder with a final backslash; volumeName is the caller's volume
    // name followed by a backslash.
    ConfigFile(std::wstring sessionFolder, std::wstring volumeName);

    // Fill the disk list (an empty list: the volume was not found).
    void GetDiskListFromCtf(DWORD* volumeType);
    void GetDiskListFromXML(DWORD* volumeType);

    const std::vector<SessionDiskExtent>& Disks() const { return disks_; }

private:
    void TakeLayout(const std::vector<LayoutExtent>& extents, DWORD* volumeType);
    std::wstring DiskFile(DWORD signature) const;

    std::wstring sessionFolder_;
    std::wstring volumeName_;
    std::vector<SessionDiskExtent> disks_;
};
