// The volume information document of the backup source browse: the volumes
// of this machine as one "VolumeInfo" element each under "Volumes", in the
// order of the volume enumeration. The light mode lists only the volumes that
// can be offered for backup and reads few facts; the detail mode lists every
// volume with its layout, type, status flags and sizes, and why one cannot be
// offered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Volumes/DiskFacts.h"
#include "WinTypes.h"

namespace nsWriterMetadataManager {

// Status flags ("VolSubStatus").
constexpr uint32_t kVolSqlWriter = 0x1;
constexpr uint32_t kVolExchangeWriter = 0x2;
constexpr uint32_t kVolSystem = 0x10000;
constexpr uint32_t kVolBoot = 0x20000;
constexpr uint32_t kVolPageFile = 0x40000;
constexpr uint32_t kVolRemovable = 0x100000;
constexpr uint32_t kVolVirtualDisk = 0x200000;
constexpr uint32_t kVol2TDisk = 0x400000;
constexpr uint32_t kVolRecovery = 0x800000;

// Why a volume is not offered ("ReasonMsgID").
constexpr uint32_t kReasonDestination = 0x1;
constexpr uint32_t kReasonNotSupported = 0x2;

struct VOLUME_BROWSE_INFO {
    uint32_t layout = 0;
    uint32_t volumeType = 0;
    uint32_t fileSystem = 0;
    uint32_t status = 0;
    uint32_t statusFlags = 0;
    uint32_t driveType = 0;
    uint64_t capacity = 0;
    uint64_t freeBytes = 0;
    std::wstring guidPath;
    std::wstring mountPath;
    std::wstring displayName;  // keeps a final backslash until it is written
    bool deduped = false;
    bool holdsDestination = false;
    bool onVirtualDisk = false;
    bool on2TDisk = false;
    bool empty = false;
};

// A writer and the mount points of the volumes that hold its component files.
struct WriterVolumes {
    std::wstring writerId;
    std::vector<std::wstring> volumes;
};

class CVolumeInfoMgr {
public:
    // Reads "SaveBrowseInfo" and "ShowVolGuidPath".
    CVolumeInfoMgr();

    // Builds the document: into *xml (toFile false; left as it was when no
    // text results), or into the file named by *xml (toFile true). In the file
    // form the result is the enumeration's (0, or 0x80070000 + its error); in
    // the text form 0, or 0xFFFFFFFF when the text cannot be produced.
    DWORD GatherVolumeInformation(std::wstring* xml, bool toFile, bool detail, const wchar_t* destination);
    // The facts of one volume (its GUID path) into *info, emptied first. 0.
    DWORD GatherVolumeDetails(const std::wstring& guidPath, VOLUME_BROWSE_INFO* info, bool detail,
                              const std::vector<WriterVolumes>& writers, const std::vector<DiskIdentity>& virtualDisks,
                              const wchar_t* destination);

    uint32_t BrowseFlags() const { return browseFlags_; }
    uint32_t ShowGuidPath() const { return showGuidPath_; }

private:
    uint32_t browseFlags_ = 0;
    uint32_t showGuidPath_ = 0;
};

// Whether the volume may be browsed at all: optical volumes and floppy drives
// may not, nor a removable volume whose device name cannot be read.
bool IsBrowsableVolume(const std::wstring& guidPath);
// Whether the volume's root holds nothing but the system's own entries
// ("System Volume Information", "$RECYCLE.BIN", "ZQVolTrc.dat"); a root that
// cannot be listed counts as empty.
bool IsVolumeEmpty(const std::wstring& guidPath);

}  // namespace nsWriterMetadataManager
